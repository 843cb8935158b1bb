// The "hysteria" kind as a user meets it: curl through our mixed port and
// dig through a `tunnels` forward, the engine sending everything to a
// hysteria proxy, which reaches the test server of testing/ on loopback and
// through it nginx and dnsmasq; over plain UDP, XPlus, the video-call
// disguise and port hopping over three server ports.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "listener/auth/auth.h"
#include "listener/listener.h"
#include "adapter/outbound/mixed_testutil.h"
#include "listener/mixed/mixed.h"
#include "testing/hysteria_server.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "tunnel/tunnel.h"

namespace drovane::outbound {
namespace {

using namespace transport::testing;
using structure::Value;
namespace kt = kalvento::testing;
using namespace std::chrono_literals;

// One row of the suite. An empty obfs means no key is configured, and hop gives the server three
// ports and tells the client about all of them. The name becomes the suffix of the gtest name, so
// it has to be unique and free of spaces and dashes.
struct Mode {
  const char* name;
  const char* obfs;
  const char* protocol;
  bool hop;
};
// gtest finds this by argument-dependent lookup and prints the row's name in failures; without it
// the struct would be shown as raw bytes.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class HysteriaPeer : public ::testing::TestWithParam<Mode> {
 protected:
  // Runs after a failed StartPeers too, when the server may never have been made, hence the null
  // check.
  void TearDown() override {
    if (server) server->Stop();
  }

  ::testing::AssertionResult StartPeers() {
    if (!nginx.Start(300000)) return ::testing::AssertionFailure() << "nginx did not start";
    // dnsmasq binds UDP, then TCP, and exits when the TCP port is taken:
    // holding the UDP port alone says nothing yet.
    dnsmasq = StartDnsmasq(dns_port, "hy.test", "10.1.2.3");
    if (!dnsmasq) return ::testing::AssertionFailure() << "dnsmasq did not listen";
    kt::HysteriaServerOptions o;
    o.auth = "user-pass";
    o.obfs = GetParam().obfs;
    // The string_view makes this a comparison of characters; == between two const char* would
    // compare addresses.
    o.wechat = std::string_view(GetParam().protocol) == "wechat-video";
    // Port 0 lets the system pick, three times over; the numbers it chose are read back with
    // port_at in Proxy().
    if (GetParam().hop) o.ports = {0, 0, 0};
    server = kt::HysteriaServer::Start(io_pool().next(), o);
    if (!server) return ::testing::AssertionFailure() << "the hysteria server did not start";
    return ::testing::AssertionSuccess();
  }

  // Builds the client from a config entry, so the option names and their parsing are exercised as
  // well. It reads the server's ports, so StartPeers must have succeeded first.
  Result<std::shared_ptr<constant::Proxy>> Proxy() {
    std::vector<std::pair<std::string, Value>> e = {
        {"name", Value::String("hy")},          {"type", Value::String("hysteria")},
        {"server", Value::String("127.0.0.1")}, {"port", Value::Int(server->port())},
        {"up", Value::String("50 Mbps")},       {"down", Value::String("100 Mbps")},
        {"auth-str", Value::String("user-pass")}, {"skip-cert-verify", Value::Bool(true)},
        {"protocol", Value::String(GetParam().protocol)}};
    // Tests the first character: for an empty string that is the terminator, and the key stays out
    // of the entry altogether.
    if (*GetParam().obfs) e.emplace_back("obfs", Value::String(GetParam().obfs));
    if (GetParam().hop) {
      // A comma-separated list such as "40001,40002,40003", one item for each socket the server
      // opened.
      e.emplace_back("ports", Value::String(fmt::format("{},{},{}", server->port_at(0), server->port_at(1),
                                                        server->port_at(2))));
      e.emplace_back("hop-interval", Value::Int(1));
    }
    return adapter::ParseProxy(Value::TextMap(std::move(e)));
  }

  Nginx nginx;
  std::uint16_t dns_port = 0;
  std::unique_ptr<kt::Peer> dnsmasq;
  std::shared_ptr<kt::HysteriaServer> server;
};

// The order matters: the pages go first through the mixed port, which is closed before the tunnel
// forward is set up, and the connection count is read after both. The engine's mode, proxies and
// allow list are process-wide, so the end of the test puts back what would reach the next one.
TEST_P(HysteriaPeer, CurlAndDigThroughTheEngine) {
  REQUIRE_PROGRAMS("nginx", "dnsmasq", "curl", "dig");
  ASSERT_TRUE(StartPeers());
  auto proxy = Proxy();
  ASSERT_TRUE(proxy) << proxy.error().text();
  auto mixed = outbound::testing::MixedPortTo(*proxy);
  ASSERT_TRUE(mixed) << mixed.error().text();
  const std::string addr = (*mixed)->Address();
  // Counts the server ports that have received at least one datagram. It asks for indexes 0 to 2,
  // so it is called only in the hopping mode, where three ports exist; both callers test hop
  // first.
  auto ports_used = [&] {
    int used = 0;
    for (std::size_t i = 0; i < 3; ++i) used += server->datagrams_from(i) > 0;
    return used;
  };
  // Hopping: pages keep coming while the port is drawn anew every second,
  // until a second port has carried some (each draw is random).
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Round 0 is unconditional, and without hopping it is the only one. The deadline is looked at
  // between rounds, so a round under way still finishes.
  for (int round = 0; round == 0 || (GetParam().hop && ports_used() < 2 && std::chrono::steady_clock::now() < until);
       ++round) {
    for (const char* scheme : {"socks5h", "http"}) {
      // The empty --noproxy list overrides a no_proxy variable in the environment, which could
      // otherwise send loopback requests straight to nginx and let the test pass without the
      // proxy. The two schemes cover both protocols the one port speaks.
      auto r = kt::Run({"curl", "-sS", "--max-time", "30", "--noproxy", "", "-x", fmt::format("{}://{}", scheme, addr),
                        fmt::format("http://127.0.0.1:{}/index.html", nginx.port)});
      EXPECT_TRUE(r.ok()) << scheme << ": " << r.output.substr(0, 300);
      // Compared inside EXPECT_TRUE so that a mismatch reports the size received and not two whole
      // pages.
      EXPECT_TRUE(r.output == nginx.page) << scheme << ": " << r.output.size() << " bytes";
    }
    // With a hop interval of one second, the pause spreads the rounds over several draws instead
    // of spending them all on one port.
    if (GetParam().hop) std::this_thread::sleep_for(600ms);
  }
  (void)(*mixed)->Close();

  // dig through a forward of a local UDP port to dnsmasq.
  kt::LogCapture logs;
  auto engine = tunnel::Tunnel();
  std::uint16_t port = 0;
  std::vector<listener::Tunnel> tunnels;
  // Another process can take the port between FreePort and the bind. The log line is how success
  // is recognised; without it the forward is withdrawn and a new port tried, up to five times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = kt::FreePort(kt::Proto::UDP);
    tunnels = {{{"udp"}, fmt::format("127.0.0.1:{}", port), fmt::format("127.0.0.1:{}", dns_port), ""}};
    listener::PatchTunnel(tunnels, engine);
    if (logs.Count("listening at: 127.0.0.1:" + std::to_string(port)) == 1) break;
    listener::PatchTunnel({}, engine);
  }
  auto dig = kt::Run({"dig", "+short", "+time=5", "+tries=2", "@127.0.0.1", "-p", std::to_string(port), "hy.test", "A"});
  EXPECT_TRUE(dig.ok()) << dig.output;
  EXPECT_EQ(dig.output, "10.1.2.3\n");
  listener::PatchTunnel({}, engine);

  // Pages and DNS query must have shared one connection, and a change of port must not have opened
  // another.
  EXPECT_EQ(server->connections(), 1u);
  if (GetParam().hop) {
    EXPECT_GE(ports_used(), 2);
  }
  inbound::SetAllowedIPs({});
  tunnel::UpdateProxies({}, {});
  tunnel::OnSuspend();
}

// The adapter's own paths: a refused hello reaches the caller with the
// server's message, and a UDP answer longer than the reader's buffer is cut.
TEST_P(HysteriaPeer, AuthErrorAndShortUdpReads) {
  REQUIRE_PROGRAMS("nginx", "dnsmasq");
  ASSERT_TRUE(StartPeers());
  // Key and protocol match the server's, so the hello can be read there and only the password is
  // wrong. Here obfs is passed even when empty, unlike in Proxy().
  auto bad = adapter::ParseProxy(Value::TextMap({{"name", Value::String("hy")},
                                                {"type", Value::String("hysteria")},
                                                {"server", Value::String("127.0.0.1")},
                                                {"port", Value::Int(server->port())},
                                                {"up", Value::String("10")},
                                                {"down", Value::String("10")},
                                                {"obfs", Value::String(GetParam().obfs)},
                                                {"protocol", Value::String(GetParam().protocol)},
                                                {"auth-str", Value::String("not-it")},
                                                {"skip-cert-verify", Value::Bool(true)}}));
  ASSERT_TRUE(bad) << bad.error().text();
  auto page = std::make_shared<constant::Metadata>();
  page->DstIP = netip::Addr::MustParse("127.0.0.1");
  page->DstPort = nginx.port;
  const auto ex = io_pool().next();
  auto err = kt::RunOn(ex, [&]() -> Task<std::string> {
    auto c = co_await (*bad)->DialContext(Context::Background(), page);
    // Returning text in both cases makes an unexpected success show up as "dialled" in the
    // comparison below.
    co_return c ? "dialled" : c.error().text();
  });
  EXPECT_EQ(err, "auth error: wrong password");

  auto good = Proxy();
  ASSERT_TRUE(good) << good.error().text();
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = netip::Addr::MustParse("127.0.0.1");
  m->DstPort = dns_port;
  m->SrcIP = netip::Addr::MustParse("127.0.0.1");
  m->SrcPort = 40000;
  auto got = kt::RunOn(ex, [&]() -> Task<std::string> {
    auto pc = co_await (*good)->ListenPacketContext(Context::Background(), m);
    if (!pc) co_return "listen: " + pc.error().text();
    std::vector<std::uint8_t> q{0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'h', 'y', 4, 't', 'e', 's', 't',
                                0,    0,    1,    0,    1};
    const auto to = std::make_shared<netip::UDPAddr>(m->DstIP, m->DstPort);
    auto w = co_await (*pc)->WriteTo(q, to);
    if (w.err) co_return "write: " + w.err.text();
    // A DNS answer repeats the id and the question of the query, so it is always longer than these
    // ten bytes.
    std::uint8_t b[10];
    auto r = co_await (*pc)->ReadFrom(b);
    (void)(*pc)->Close();
    if (r.err) co_return "read: " + r.err.text();
    // The read must fill the buffer exactly and begin with the query's first byte, which shows the
    // head of the answer was kept and the tail dropped.
    if (r.n != sizeof b || b[0] != 0x42) co_return "read " + std::to_string(r.n);
    co_return "from " + r.addr->String();
  });
  EXPECT_EQ(got, fmt::format("from 127.0.0.1:{}", dns_port));
}

INSTANTIATE_TEST_SUITE_P(Modes, HysteriaPeer,
                         ::testing::Values(Mode{"udp", "", "udp", false}, Mode{"xplus", "a-key", "", false},
                                           Mode{"wechat", "", "wechat-video", false},
                                           Mode{"hopping", "a-key", "udp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drovane::outbound
