// A `tunnels` forward to dnsmasq through the real engine going DIRECT:
// dig gets its answer over TCP and over UDP, the UDP query through the
// engine's UDP road with the forward's target as its destination.

#include <mutex>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "listener/listener.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "tunnel/tunnel.h"

namespace drovane::tunnel_listener {
namespace {

namespace kt = kalvento::testing;
using namespace std::chrono_literals;

// The real engine, with the UDP packets it is handed counted.
class CountingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> m) override {
    co_await tunnel::Tunnel()->HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu);
      udp.push_back(*m);
    }
    tunnel::Tunnel()->HandleUDPPacket(std::move(p), std::move(m));
  }
  constant::NatTable& NatTable() override { return tunnel::Tunnel()->NatTable(); }
  std::mutex mu;
  std::vector<constant::Metadata> udp;
};

TEST(ForwardPeerTest, TunnelsEntryAnswersDigOverTcpAndUdp) {
  REQUIRE_PROGRAMS("dnsmasq", "dig");
  // dnsmasq binds UDP, then TCP: it is up once it holds the TCP port.
  std::uint16_t dns_port = 0;
  std::string why;
  auto dnsmasq = kt::StartOnFreePort(
      [](std::uint16_t port) {
        return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                        "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1", "-p",
                                        std::to_string(port), "--address=/fwd.test/10.1.2.3"};
      },
      kt::Proto::TCP, &dns_port, &why);
  ASSERT_TRUE(dnsmasq) << "dnsmasq did not listen: " << why;

  auto direct = adapter::NewProxy(outbound::NewDirect());
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::OnRunning();

  auto engine = std::make_shared<CountingTunnel>();
  kt::LogCapture logs;
  std::uint16_t port = 0;
  std::vector<listener::Tunnel> tunnels;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = kt::FreeTcpUdpPort();
    tunnels = {{{"tcp", "udp"}, fmt::format("127.0.0.1:{}", port), fmt::format("127.0.0.1:{}", dns_port), ""}};
    listener::PatchTunnel(tunnels, engine);
    if (logs.Count("listening at: 127.0.0.1:" + std::to_string(port)) == 2) break;
    listener::PatchTunnel({}, engine);
  }
  ASSERT_EQ(logs.Count("listening at: 127.0.0.1:" + std::to_string(port)), 2);
  const int opened = logs.Count("listening at: ");

  auto tcp = kt::Run({"dig", "+tcp", "+short", "+time=5", "+tries=1", "@127.0.0.1", "-p", std::to_string(port),
                      "fwd.test", "A"});
  EXPECT_TRUE(tcp.ok()) << tcp.output;
  EXPECT_EQ(tcp.output, "10.1.2.3\n");

  // UDP: the query goes through the engine's UDP road to dnsmasq and the
  // answer comes back to dig from the forward's port.
  auto udp = kt::Run({"dig", "+short", "+time=3", "+tries=2", "@127.0.0.1", "-p", std::to_string(port), "fwd.test",
                      "A"});
  EXPECT_TRUE(udp.ok()) << udp.output;
  EXPECT_EQ(udp.output, "10.1.2.3\n");
  ASSERT_TRUE(kt::Eventually([&] {
    std::lock_guard lk(engine->mu);
    return !engine->udp.empty();
  }, 5s));
  {
    std::lock_guard lk(engine->mu);
    EXPECT_EQ(engine->udp[0].Type, constant::Type::Tunnel);
    EXPECT_EQ(engine->udp[0].DstPort, dns_port);
    EXPECT_EQ(engine->udp[0].DstIP.String(), "127.0.0.1");
  }

  // The same list again opens nothing new.
  listener::PatchTunnel(tunnels, engine);
  EXPECT_EQ(logs.Count("listening at: "), opened);
  listener::PatchTunnel({}, engine);
  tunnel::UpdateProxies({}, {});
  tunnel::OnSuspend();
}

}  // namespace
}  // namespace drovane::tunnel_listener
