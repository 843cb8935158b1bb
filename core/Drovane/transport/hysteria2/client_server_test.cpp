// Our Hysteria2 client against our Hysteria2 server on loopback: TCP and
// UDP (fragmented) relays, plain, with Salamander and with Gecko, a wrong password
// answered by the masquerade, and the bandwidth negotiation's tables.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "testing/quic_config.h"
#include "testing/task.h"
#include "transport/hysteria/congestion/brutal.h"
#include "transport/hysteria/conns/udp/obfs.h"
#include "transport/hysteria2/client.h"
#include "transport/hysteria2/gecko.h"
#include "transport/hysteria2/salamander.h"
#include "transport/hysteria2/server.h"
#include "transport/tuic/common/quic.h"

namespace drovane::transport::hysteria2 {
namespace {

using kalvento::testing::RunOn;
namespace asio = boost::asio;
using udp = asio::ip::udp;

// Stands in for the real dialer on loopback. The requested local address is ignored in favour of a
// free port, and RemoteAddr only parses, so the server must be given as an IP address and port,
// not a host name.
class LoopDialer final : public hysteria::utils::PacketDialer {
 public:
  Context::Ptr Ctx() override { return Context::Background(); }
  Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort) override {
    // The socket is bound to the executor of the coroutine that dials, which is the client's.
    const Executor ex = co_await asio::this_coro::executor;
    auto c = net::ListenUdp(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!c) co_return Fail(c.error());
    co_return net::PacketConnPtr(*c);
  }
  Task<Result<netip::AddrPort>> RemoteAddr(std::string hostport) override {
    auto ap = netip::AddrPort::Parse(hostport);
    if (!ap) co_return Fail(ap.error());
    co_return *ap;
  }
};

// Written by the server's handler and read by the test's own thread, hence the mutex. Both vectors
// grow together, so the same index means the same stream.
struct Seen {
  std::mutex mu;
  std::vector<std::string> tcp, users;
};

enum class Obfs { kPlain, kSalamander, kGecko };

// Runs a real server and client on two executors of one pool, so that traffic crosses between them
// as it would between separate parties. The pool is declared first and so destroyed last, after
// the objects that use its executors.
class Hysteria2Loop : public ::testing::TestWithParam<Obfs> {
 protected:
  IoPool pool{2};
  Executor cex = pool.at(0), sex = pool.at(1);
  std::shared_ptr<LoopDialer> dialer = std::make_shared<LoopDialer>();
  std::shared_ptr<Server> server;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<SalamanderObfuscator> obfs;
  std::optional<GeckoSizes> gecko;
  std::shared_ptr<GeckoConn> serverGecko;

  void SetUp() override {
    if (GetParam() != Obfs::kPlain) obfs = *SalamanderObfuscator::New("obfs-secret");
    if (GetParam() == Obfs::kGecko) gecko = GeckoSizes{};
    ServerConfig cfg;
    cfg.QUIC = kalvento::testing::QuicServerConfig("h3");
    // Above the 10'000'000 that the echo test's client offers, so the client's own figure is the
    // smaller one.
    cfg.BandwidthRx = 12'500'000;
    cfg.Authenticate = [](std::string_view a) -> std::optional<std::string> {
      if (a == "pw-alice") return "alice";
      return std::nullopt;
    };
    // An echo for every stream and UDP session, recording what it saw.
    cfg.HandleTCP = [seen = seen](net::ConnPtr c, std::string addr, std::string user) {
      {
        std::lock_guard l(seen->mu);
        seen->tcp.push_back(addr);
        seen->users.push_back(user);
      }
      spawn(c->executor(), [c]() -> Task<void> {
        std::vector<std::uint8_t> b(16384);
        for (;;) {
          auto r = co_await c->Read(b);
          // Bytes can arrive together with an error, so they are echoed before the error ends the
          // loop.
          if (r.n) co_await c->Write(std::span(b).first(r.n));
          if (r.err || r.n == 0) break;
        }
        (void)c->Close();
      }, "echo");
    };
    cfg.HandleUDP = [](net::PacketConnPtr pc, std::string, net::AddrPtr) {
      spawn(pc->executor(), [pc]() -> Task<void> {
        std::vector<std::uint8_t> b(8192);
        for (;;) {
          auto r = co_await pc->ReadFrom(b);
          // Replying to the address the datagram was sent to is what lets the client compare it
          // with its own target.
          if (r.err) break;
          (void)co_await pc->WriteTo(std::span(b).first(r.n), r.addr);
        }
      }, "udp echo");
    };
    cfg.Brutal = [](std::uint64_t bps) -> std::unique_ptr<quic::CongestionControl> {
      return hysteria::congestion::NewBrutalSender(bps);
    };
    auto pc = net::ListenUdp(sex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(pc);
    net::PacketConnPtr p = *pc;
    // The wrapping order matters: Salamander sits next to the socket and Gecko outside it, so a
    // datagram is first unscrambled and then reassembled. The client stacks its layers the same
    // way.
    if (obfs) p = std::make_shared<hysteria::conns::ObfsUDPConn>(p, obfs);
    // The Gecko layer is also kept in the fixture so that a test can read its counter.
    if (gecko) p = serverGecko = std::make_shared<GeckoConn>(p, *gecko, kSalamanderSaltLen);
    server = Server::New(tuic::common::PathOf(p), std::move(cfg));
    spawn(sex, [s = server]() -> Task<void> { co_await s->Serve(); }, "serve");
  }
  void TearDown() override { server->Close(); }

  // With the default tx of 0 the client has no rate of its own, so ClientSendRate picks BBR.
  std::shared_ptr<Client> NewClient(std::string auth, std::uint64_t tx = 0) {
    ClientConfig c;
    c.ServerAddr = "127.0.0.1:" + std::to_string(server->LocalAddress().port());
    c.Auth = std::move(auth);
    c.BandwidthTx = tx;
    c.BandwidthRx = 25'000'000;
    c.Obfs = obfs;
    c.Gecko = gecko;
    c.QUIC = kalvento::testing::QuicClientConfig("h3");
    c.Brutal = [](std::uint64_t bps) -> std::unique_ptr<quic::CongestionControl> {
      return hysteria::congestion::NewBrutalSender(bps);
    };
    return std::make_shared<Client>(cex, std::move(c));
  }
};

TEST_P(Hysteria2Loop, TcpAndUdpEchoWithTheUsersName) {
  auto c = NewClient("pw-alice", 10'000'000);
  // The coroutine reports the first failure as text, and an empty string means success. The checks
  // stay outside, on the test's thread.
  std::string err = RunOn(cex, [&]() -> Task<std::string> {
    auto conn = co_await c->DialTCP("example.com:80", dialer);
    if (!conn) co_return conn.error().text();
    // 100'000 bytes exceed the echo's 16384-byte buffer, so the data needs several reads there.
    std::vector<std::uint8_t> out(100'000), in(out.size());
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so most lost
    // or shifted bytes would show.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    if (auto w = co_await (*conn)->Write(out); w.err) co_return "write: " + w.err.text();
    std::size_t got = 0;
    while (got < in.size()) {
      // A stream read may return less than asked, so each one continues where the last stopped.
      auto r = co_await (*conn)->Read(std::span(in).subspan(got));
      got += r.n;
      if (r.err) co_return "read: " + r.err.text();
    }
    (void)(*conn)->Close();
    if (in != out) co_return "bytes differ";

    auto u = co_await c->ListenUDP(dialer);
    if (!u) co_return u.error().text();
    // 5 bytes fit in a single datagram, while 3000 exceed the default UDP MTU of 1197.
    for (std::size_t n : {5, 3000}) {  // 3000 goes in fragments both ways
      std::vector<std::uint8_t> p(n);
      for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i + 1);
      if (auto st = co_await (*u)->WriteTo(p, "dns.example:53"); !st) co_return "udp write: " + st.error().text();
      auto m = co_await (*u)->ReadFrom();
      if (m.err) co_return "udp read: " + m.err.text();
      if (m.data != p || m.addr != "dns.example:53") co_return "udp differs at " + std::to_string(n);
    }
    (void)(*u)->Close();
    co_return "";
  });
  EXPECT_EQ(err, "");
  std::lock_guard l(seen->mu);
  ASSERT_EQ(seen->tcp.size(), 1u);
  EXPECT_EQ(seen->tcp[0], "example.com:80");
  EXPECT_EQ(seen->users[0], "alice");
  // Brutal at min(up, server's rate) on the client's sending side.
  auto info = RunOn(cex, [&]() -> Task<quic::CongestionInfo> { co_return c->session()->Congestion(); });
  // No BBR hook is set in NewClient, so this name can only come from the Brutal factory having
  // been used.
  EXPECT_EQ(info.name, "brutal");
  (void)c->CloseWithError("proxy removed");
  // The client's handshake came in Gecko frames.
  if (serverGecko) {
    // The counter is read on the server's executor, where the server's reads change it.
    EXPECT_GT(RunOn(sex, [&]() -> Task<std::uint64_t> { co_return serverGecko->Reassembled(); }), 0u);
  }
}

// The refusal arrives as an ordinary HTTP status and comes out of DialTCP as its error. The empty
// list shows that no stream reached the handler.
TEST_P(Hysteria2Loop, WrongPasswordGetsTheMasquerade) {
  auto c = NewClient("pw-mallory");
  std::string err = RunOn(cex, [&]() -> Task<std::string> {
    auto conn = co_await c->DialTCP("example.com:80", dialer);
    co_return conn ? "" : conn.error().text();
  });
  EXPECT_EQ(err, "auth failed (status 404)");
  std::lock_guard l(seen->mu);
  EXPECT_TRUE(seen->tcp.empty());
}

// Each test above runs once per wrapping, and the lambda gives the runs readable names.
INSTANTIATE_TEST_SUITE_P(Obfs, Hysteria2Loop, ::testing::Values(Obfs::kPlain, Obfs::kSalamander, Obfs::kGecko),
                         [](const auto& i) {
                           return i.param == Obfs::kPlain ? "plain" : i.param == Obfs::kSalamander ? "salamander" : "gecko";
                         });

TEST(Hysteria2Negotiation, ServerDecisionTable) {
  // (down set, ignore client bandwidth, client rx) -> the server's own sender.
  struct Row {
    std::uint64_t down;
    bool ignore;
    std::uint64_t rx;
    ServerControl want;
    std::uint64_t rate;
  } rows[] = {
      {0, true, 5000, ServerControl::kBBR, 0},
      {0, false, 0, ServerControl::kBBR, 0},
      {0, false, 5000, ServerControl::kBrutal, 3000},
      {100, true, 0, ServerControl::kRefuse, 0},  // "BBR disabled by server"
      {100, true, 5000, ServerControl::kBrutal, 3000},
      {100, false, 0, ServerControl::kBBR, 0},
  };
  for (const auto& r : rows) {
    // The first argument caps the server's own sending at 3000, so a client rx of 5000 yields 3000
    // in the Brutal rows.
    auto [kind, rate] = ServerSendRate(3000, r.down, r.ignore, r.rx);
    EXPECT_EQ(kind, r.want) << r.down << r.ignore << r.rx;
    EXPECT_EQ(rate, r.rate) << r.down << r.ignore << r.rx;
  }
  EXPECT_EQ(ServerSendRate(0, 0, false, 5000).second, 5000u);  // no cap without "up"
}

TEST(Hysteria2Negotiation, ClientSendRate) {
  // The third field, RxAuto, wins over the rate of 50 beside it.
  EXPECT_EQ(ClientSendRate(100, {true, 50, true, ""}).first, SendControl::kBBR);
  EXPECT_EQ(ClientSendRate(100, {true, 0, false, ""}), std::pair(SendControl::kBrutal, std::uint64_t{100}));
  EXPECT_EQ(ClientSendRate(100, {true, 50, false, ""}), std::pair(SendControl::kBrutal, std::uint64_t{50}));
  // A client without a rate gets BBR even though the server named 50.
  EXPECT_EQ(ClientSendRate(0, {true, 50, false, ""}).first, SendControl::kBBR);
}

}  // namespace
}  // namespace drovane::transport::hysteria2
