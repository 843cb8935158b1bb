// Port hopping between two network namespaces: the server listens on every
// port of 20000-20010 at 10.77.0.2, the client hops across them from
// 10.77.0.1 while TCP and fragmented UDP echoes go through.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "testing/hysteria_server.h"
#include "testing/netns_link.h"
#include "testing/ns_loop.h"
#include "testing/quic_config.h"
#include "testing/task.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/core/client.h"

namespace drovane::transport::hysteria::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace kt = kalvento::testing;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// Opens an IPv4 socket on a port the system picks, whatever address was asked for, and counts the
// sockets. Each hop asks for a new one, so the count shows hops from the client's side.
class AnyDialer final : public utils::PacketDialer {
 public:
  Context::Ptr Ctx() override { return Context::Background(); }
  Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort) override {
    const Executor ex = co_await asio::this_coro::executor;
    ++opened;
    auto c = net::ListenUdp(ex, udp::endpoint(udp::v4(), 0));
    if (!c) co_return Fail(c.error());
    co_return net::PacketConnPtr(*c);
  }
  Task<Result<netip::AddrPort>> RemoteAddr(std::string hostport) override {
    auto ap = netip::AddrPort::Parse(hostport);
    if (!ap) co_return Fail(ap.error());
    co_return *ap;
  }
  std::atomic<int> opened{0};
};

// Runs rounds of one TCP echo and one UDP echo through a single client while it hops, then checks
// from both ends that several ports were used and that the QUIC connection survived.
TEST(HysteriaHopNetns, HopsAcrossTwentyThousandToTwentyThousandTen) {
  REQUIRE_NETNS();
  std::string why;
  auto link = kt::NetnsLink::Create(0, &why);
  ASSERT_TRUE(link) << why;
  kt::NsLoop client_loop(link->a()), server_loop(link->b());
  ASSERT_TRUE(client_loop.ok() && server_loop.ok());
  const Executor cex = client_loop.ex(), sex = server_loop.ex();

  // Echo peers beside the server.
  auto echo_tcp = kt::RunOn(sex, [&]() -> Task<std::shared_ptr<net::TcpListener>> {
    auto l = net::ListenTcp(sex, tcp::endpoint(asio::ip::make_address("10.77.0.2"), 7));
    if (!l) co_return nullptr;
    // Accepts until the listener is closed at the end of the test.
    spawn(sex, [l = *l]() -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        spawn((*c)->executor(), [c = *c]() -> Task<void> {
          Bytes b(16384);
          for (;;) {
            auto r = co_await c->Read(b);
            // Bytes that arrive together with an error are echoed before the loop ends.
            if (r.n) co_await c->Write(std::span(b).first(r.n));
            if (r.err) break;
          }
          (void)c->Close();
        }, "echo conn");
      }
    }, "echo accept");
    co_return *l;
  });
  ASSERT_TRUE(echo_tcp);
  auto echo_udp = kt::RunOn(sex, [&]() -> Task<std::shared_ptr<udp::socket>> {
    auto s = std::make_shared<udp::socket>(sex, udp::endpoint(asio::ip::make_address("10.77.0.2"), 7));
    spawn(sex, [s]() -> Task<void> {
      Bytes b(65536);
      for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await s->async_receive_from(asio::buffer(b), from, kAwaitTuple);
        if (ec) co_return;
        boost::system::error_code sec;
        s->send_to(asio::buffer(b.data(), n), from, 0, sec);
      }
    }, "echo udp");
    co_return s;
  });

  kt::HysteriaServerOptions o;
  o.ip = "10.77.0.2";
  o.ports.clear();
  // Eleven ports in order, so index i in used() is port 20000 + i.
  for (std::uint16_t p = 20000; p <= 20010; ++p) o.ports.push_back(p);
  o.auth = "pw";
  o.obfs = "hop-key";
  // Bound from the server namespace's own thread.
  auto server = kt::RunOn(sex, [&]() -> Task<std::shared_ptr<kt::HysteriaServer>> {
    co_return kt::HysteriaServer::Start(sex, o);
  });
  ASSERT_TRUE(server);

  ClientSettings s;
  s.serverAddr = "10.77.0.2:20000";
  s.serverPorts = "20000-20010";
  s.protocol = "udp";
  s.sendBPS = s.recvBPS = 12'500'000;
  s.auth = Bytes{'p', 'w'};
  // The same seven bytes as the server's "hop-key"; both ends need the same key to read each
  // other.
  s.obfuscator = std::make_shared<obfs::XPlusObfuscator>(Bytes{'h', 'o', 'p', '-', 'k', 'e', 'y'});
  s.congestionFactory = [](std::uint64_t bps) -> std::unique_ptr<quic::CongestionControl> {
    return congestion::NewBrutalSender(bps);
  };
  s.quicConfig = kt::QuicClientConfig("hysteria");
  s.quicConfig.enable_datagrams = true;
  // Long enough for the server to validate each new path on a loaded machine.
  s.hopInterval = std::chrono::milliseconds(500);
  auto client = std::make_shared<Client>(cex, s);
  auto dialer = std::make_shared<AnyDialer>();

  // Counts the server ports that at least one datagram has reached.
  auto used = [&] {
    int n = 0;
    for (std::size_t i = 0; i < o.ports.size(); ++i) n += server->datagrams_from(i) > 0;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int rounds = 0;
  // Twenty rounds at least. Their pauses of 50 ms add up to just one second, or two hop intervals
  // of 500 ms, and a drawn port may repeat, so further rounds run until four ports are used or 30
  // seconds have passed.
  while (rounds < 20 || (used() < 4 && std::chrono::steady_clock::now() < until)) {
    ++rounds;
    auto got = kt::RunOn(cex, [&]() -> Task<std::string> {
      auto c = co_await client->DialTCP("10.77.0.2", 7, dialer);
      if (!c) co_return "tcp: " + c.error().text();
      // The fill byte changes with the round, so bytes left over from the round before would not
      // match.
      Bytes out(50000, static_cast<std::uint8_t>(rounds)), in(out.size());
      co_await (*c)->Write(out);
      std::size_t n = 0;
      // A read may return part of the echo, so reading goes on until all 50,000 bytes are in.
      while (n < in.size()) {
        auto r = co_await (*c)->Read(std::span(in).subspan(n));
        n += r.n;
        if (r.err) co_return "read: " + r.err.text();
      }
      (void)(*c)->Close();
      if (in != out) co_return "tcp bytes differ";
      auto u = co_await client->DialUDP(dialer);
      if (!u) co_return "udp: " + u.error().text();
      // Too large for one QUIC datagram, so it has to be fragmented and put together again;
      // fragmented_in() below checks that the server saw this.
      Bytes big(4000, static_cast<std::uint8_t>(rounds + 1));
      auto w = co_await (*u)->WriteTo(big, "10.77.0.2:7");
      if (!w) co_return "udp write: " + w.error().text();
      auto m = co_await (*u)->ReadFrom();
      (void)(*u)->Close();
      if (m.err) co_return "udp read: " + m.err.text();
      // An empty text means the round passed; otherwise it names the step that failed.
      co_return m.data == big ? "" : "udp bytes differ";
    });
    EXPECT_EQ(got, "") << "round " << rounds;
    // Stops at the first failed round, since later ones would use the same client.
    if (!got.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(used(), 4) << "after " << rounds << " rounds";
  // Four ports take at least four sockets, as every move opens a new one.
  EXPECT_GE(dialer->opened.load(), 4);
  // A hop changes the path, not the connection. A second connection would mean that the client had
  // lost the first and dialled again, which the echoes alone would not show.
  EXPECT_EQ(server->connections(), 1u);
  EXPECT_GE(server->fragmented_in(), 1u);
  (void)client->Close();
  server->Stop();
  // The echo sockets are used on the server loop, so they are closed there; that ends the accept
  // and receive loops.
  kt::RunOn(sex, [&]() -> Task<void> {
    (void)echo_tcp->Close();
    boost::system::error_code ec;
    echo_udp->close(ec);
    co_return;
  });
}

}  // namespace
}  // namespace drovane::transport::hysteria::core
