#include "transport/kcptun/kcptun.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "testing/log_capture.h"
#include "testing/task.h"
#include "testing/udp_impair.h"
#include "transport/internal/io.h"
#include "transport/kcptun/comp.h"
#include "transport/kcptun/session.h"

namespace drovane::transport::kcptun {
namespace {

namespace asio = boost::asio;
using kalvento::testing::Eventually;
using kalvento::testing::LogCapture;
using kalvento::testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, std::uint32_t seed) {
  std::mt19937 r(seed);
  Bytes v(n);
  // Half random, half repeated: both chunk kinds of the compressed stream.
  for (std::size_t i = 0; i < n; ++i) v[i] = (i / 4096) % 2 ? static_cast<std::uint8_t>(i / 4096) : static_cast<std::uint8_t>(r());
  return v;
}

TEST(KcptunConfig, DefaultsAndModes) {
  LogCapture log;
  Config empty;
  empty.FillDefaults();
  EXPECT_EQ(empty.Key, "bravo lantern9");
  EXPECT_EQ(log.Count("the built-in default key is used"), 1);
  EXPECT_EQ(empty.Crypt, "aes");
  EXPECT_EQ(empty.Mode, "fast");
  EXPECT_EQ(std::tie(empty.NoDelay, empty.Interval, empty.Resend, empty.NoCongestion), std::tuple(0, 30, 2, 1));
  EXPECT_EQ(empty.Conn, 1);
  EXPECT_EQ(empty.ScavengeTTL, 600);
  EXPECT_EQ(empty.MTU, 1350);
  EXPECT_EQ(std::tie(empty.SndWnd, empty.RcvWnd), std::tuple(128, 512));
  EXPECT_EQ(std::tie(empty.DataShard, empty.ParityShard), std::tuple(10, 3));
  EXPECT_EQ(empty.SockBuf, 4194304);
  EXPECT_EQ(empty.SmuxVer, 1);
  EXPECT_EQ(empty.SmuxBuf, 4194304);
  EXPECT_EQ(empty.FrameSize, 8192);
  EXPECT_EQ(empty.StreamBuf, 2097152);
  EXPECT_EQ(empty.KeepAlive, 10);
  EXPECT_EQ(SmuxSettings(empty).keep_alive_timeout, std::chrono::seconds(30));

  struct Case {
    std::string mode;
    int nodelay, interval, resend, nc;
    std::tuple<int, int, int, int> want;
  };
  const Case modes[] = {
      {"normal", 1, 99, 9, 0, {0, 40, 2, 1}},
      {"fast2", 0, 0, 0, 0, {1, 20, 2, 1}},
      {"fast3", 0, 0, 0, 0, {1, 10, 2, 1}},
      {"manual", 1, 0, 5, 0, {1, 50, 5, 0}},  // outside the table: as given, interval 50
      {"manual", 2, 15, 0, 1, {2, 15, 0, 1}},
  };
  for (const auto& m : modes) {
    Config c;
    c.Key = "k";
    c.Mode = m.mode;
    c.NoDelay = m.nodelay;
    c.Interval = m.interval;
    c.Resend = m.resend;
    c.NoCongestion = m.nc;
    c.FillDefaults();
    EXPECT_EQ(std::tie(c.NoDelay, c.Interval, c.Resend, c.NoCongestion), m.want) << m.mode;
  }

  Config v3;
  v3.Key = "k";
  v3.SmuxVer = 3;
  v3.KeepAlive = 40;
  v3.Conn = 70000;
  v3.Crypt = "rot13";
  v3.FillDefaults();
  EXPECT_EQ(v3.SmuxVer, 2);
  EXPECT_EQ(log.Count("unsupported smux version: 3"), 1);
  EXPECT_EQ(SmuxSettings(v3).keep_alive_timeout, std::chrono::seconds(120));
  EXPECT_EQ(v3.Conn, 65535);
  ASSERT_TRUE(v3.NewBlock());
  EXPECT_EQ(v3.Crypt, "aes");

  Config race;
  race.Key = "k";
  race.AutoExpire = 10;
  race.ScavengeTTL = 60;
  race.FillDefaults();
  EXPECT_EQ(log.Count("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth."), 1);
  EXPECT_EQ(log.Count("Try limiting scavengettl to a smaller value."), 1);
  EXPECT_EQ(race.ScavengeTTL, 60);

  Config null;
  null.Key = "k";
  null.Crypt = "null";
  null.FillDefaults();
  EXPECT_FALSE(null.NewBlock());
}

TEST(KcptunSnappy, StreamFormat) {
  Bytes out;
  const auto data = pattern(200000, 1);
  SnappyEncode(data, true, out);
  ASSERT_GE(out.size(), 10u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), Bytes(std::begin(kSnappyStreamIdentifier), std::end(kSnappyStreamIdentifier)));
  // Byte by byte, the decoder gives back what went in.
  SnappyDecoder dec;
  Bytes back;
  for (auto b : out) ASSERT_TRUE(dec.Feed(std::span(&b, 1), back));
  EXPECT_EQ(back, data);
  // A changed byte fails the checksum; so does a stream without its identifier.
  auto bad = out;
  bad[bad.size() / 2] ^= 1;
  SnappyDecoder d2;
  Bytes sink;
  EXPECT_FALSE(d2.Feed(bad, sink));
  SnappyDecoder d3;
  EXPECT_FALSE(d3.Feed(std::span(out).subspan(10), sink));
  // A chunk claiming more than a block's compressed size is refused at its header.
  SnappyDecoder d4;
  Bytes huge(std::begin(kSnappyStreamIdentifier), std::end(kSnappyStreamIdentifier));
  for (std::uint8_t b : {0x00, 0xFF, 0xFF, 0xFF}) huge.push_back(b);
  EXPECT_FALSE(d4.Feed(huge, sink));
  // The masked CRC-32C of "123456789" (CRC-32C 0xE3069283).
  const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32c(digits), 0xE3069283u);
}

class KcptunTest : public ::testing::Test {
 protected:
  // A server on a loopback socket; its streams echo.
  std::uint16_t StartServer(const Config& cfg) {
    auto sock = net::ListenUdp(ex, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(sock);
    server_sock = *sock;
    server = Server::NewServer(cfg);
    auto srv = server;
    auto pc = server_sock;
    spawn(ex, [srv, pc, this]() -> Task<void> {
      Handler echo = [this](net::ConnPtr c) -> Task<void> {
        streams.fetch_add(1);
        std::vector<std::uint8_t> b(16384);
        for (;;) {
          auto r = co_await c->Read(b);
          if (r.n > 0 && !(co_await WriteAll(*c, std::span(b).first(r.n)))) break;
          if (r.err) break;
        }
        (void)c->Close();
      };
      served_err = co_await srv->Serve(pc, std::move(echo));
      serve_done = true;
    }, "serve");
    return server_sock->LocalAddr()->AddrPort()->Port();
  }

  DialFunc Dialer(std::uint16_t port) {
    return [this, port](Context::Ptr) -> Task<Result<DialResult>> {
      dials.fetch_add(1);
      if (fail_dials) co_return Fail(Error::New("dial refused"));
      auto s = net::ListenUdp(ex, {asio::ip::make_address("127.0.0.1"), 0});
      if (!s) co_return Fail(s.error());
      {
        std::lock_guard lk(socks_mu);
        client_socks.push_back(*s);
      }
      co_return DialResult{*s, std::make_shared<netip::UDPAddr>(*netip::Addr::Parse("127.0.0.1"), port)};
    };
  }

  // A stream on the client's pool, dialling our server.
  Result<net::ConnPtr> Open(Client& client, std::uint16_t port) {
    return RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
      DialFunc dial = Dialer(port);
      co_return co_await client.OpenStream(Context::Background(), dial);
    });
  }

  // The pool's clock at *now seconds, which the test moves; its scavenger
  // ticks every 20 ms.
  static PoolClock MovedClock(std::shared_ptr<std::atomic<std::int64_t>> now) {
    const auto base = std::chrono::steady_clock::now();
    return PoolClock{.now = [now, base] { return base + std::chrono::seconds(now->load()); },
                     .tick = std::chrono::milliseconds(20)};
  }

  // One stream: data out and back.
  void Echo(const std::shared_ptr<Client>& c, std::uint16_t port, const Bytes& data) {
    auto got = RunOn(ex, [&]() -> Task<Bytes> {
      DialFunc dial = Dialer(port);
      auto s = co_await c->OpenStream(Context::Background(), dial);
      EXPECT_TRUE(s) << (s ? "" : s.error().text());
      if (!s) co_return Bytes{};
      auto conn = *s;
      auto writer = kalvento::testing::Go(ex, [conn, &data]() -> Task<bool> { co_return bool(co_await WriteAll(*conn, data)); });
      Bytes back(data.size());
      auto st = co_await ReadFull(*conn, back);
      EXPECT_TRUE(st);
      (void)conn->Close();
      co_return back;
    });
    EXPECT_TRUE(got == data);
  }

  // Nothing of a server or a client may outlive the pool their sockets and
  // timers live on: Serve returns once its sessions and streams have ended,
  // and a client's socket is let go with the last of its session. A client's
  // close drains its sessions on the core's io threads, so that is awaited.
  void TearDown() override {
    if (server_sock) (void)server_sock->Close();
    EXPECT_TRUE(Eventually([&] { return serve_done.load(); }));
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lk(socks_mu);
      return std::ranges::all_of(client_socks, [](const auto& w) { return w.expired(); });
    }));
  }

  IoPool pool{2};
  Executor ex = pool.at(0);
  std::shared_ptr<Server> server;
  std::shared_ptr<net::UdpConn> server_sock;
  Error served_err;
  std::atomic<bool> serve_done{false}, fail_dials{false};
  std::atomic<int> streams{0}, dials{0};
  std::mutex socks_mu;
  std::vector<std::weak_ptr<net::UdpConn>> client_socks;
};

// Ours to ours over each packet form, with and without FEC, compression
// and either multiplexer version.
TEST_F(KcptunTest, StreamsEchoOverEveryForm) {
  struct Case {
    const char* crypt;
    int ds, ps;
    bool nocomp;
    int smuxver;
  };
  const Case cases[] = {
      {"aes", 10, 3, false, 1},   {"aes-128", 0, 0, true, 2}, {"salsa20", 10, 3, true, 1},
      {"blowfish", 0, 0, false, 2}, {"none", 10, 3, false, 2}, {"xor", 10, 3, true, 1},
      {"null", 0, 0, true, 1},    {"aes-128-gcm", 10, 3, false, 2}, {"tea", 0, 0, true, 1},
      {"xtea", 0, 0, true, 1},    {"3des", 10, 3, true, 1},   {"cast5", 0, 0, true, 2},
      {"twofish", 0, 0, true, 2}, {"aes-192", 10, 3, true, 1},
  };
  Config cfg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crypt);
    cfg.Key = "secret";
    cfg.Crypt = c.crypt;
    cfg.DataShard = c.ds;
    cfg.ParityShard = c.ps;
    cfg.NoComp = c.nocomp;
    cfg.SmuxVer = c.smuxver;
    // 0/0 stays 0/0 only when asked for; 0 is "use the default".
    if (c.ps == 0) cfg.ParityShard = -1;
    if (c.ds == 0) cfg.DataShard = -1;
    serve_done = false;
    const auto port = StartServer(cfg);
    auto client = Client::NewClient(cfg);
    Echo(client, port, pattern(300000, 2));
    (void)server_sock->Close();
    ASSERT_TRUE(Eventually([&] { return serve_done.load(); }));
    for (auto& s : client->Sessions()) {
      if (s) s->Close();
    }
  }
}

// Different keys never meet: the server drops what it cannot open.
TEST_F(KcptunTest, WrongKeyGetsNoStream) {
  Config cfg;
  cfg.Key = "right";
  const auto port = StartServer(cfg);
  cfg.Key = "wrong";
  auto client = Client::NewClient(cfg);
  RunOn(ex, [&]() -> Task<void> {
    DialFunc dial = Dialer(port);
    auto s = co_await client->OpenStream(Context::Background(), dial);
    EXPECT_TRUE(s);
    if (!s) co_return;
    (void)co_await (*s)->Write(Bytes(100, 1));
    (void)(*s)->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(500));
    Bytes b(10);
    auto r = co_await (*s)->Read(b);
    EXPECT_EQ(r.n, 0u);
  });
  EXPECT_EQ(streams.load(), 0);
}

TEST_F(KcptunTest, PoolRoundRobinReplacesDeadSlots) {
  Config cfg;
  cfg.Key = "k";
  cfg.Conn = 3;
  const auto port = StartServer(cfg);
  auto client = Client::NewClient(cfg);
  std::vector<mux::SessionPtr> used;
  auto open = [&] { return Open(*client, port); };
  std::vector<net::ConnPtr> keep;
  for (int i = 0; i < 4; ++i) {
    auto s = open();
    ASSERT_TRUE(s);
    keep.push_back(*s);
  }
  auto sessions = client->Sessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(std::set<mux::SessionPtr>(sessions.begin(), sessions.end()).size(), 3u);
  EXPECT_EQ(sessions[0]->NumStreams(), 2u);  // the fourth went to the first again
  EXPECT_EQ(dials.load(), 3);
  // Slot 1 dies: the next stream on it (the sixth) gets a new session.
  (void)client->KcpSessions()[1]->Close();
  ASSERT_TRUE(Eventually([&] { return sessions[1]->IsClosed(); }));
  ASSERT_TRUE(open());  // slot 1 of the second round: rr is 4
  EXPECT_NE(client->Sessions()[1], sessions[1]);
  EXPECT_EQ(dials.load(), 4);
  // A failing dial leaves the slot empty and the counter where it was.
  (void)client->KcpSessions()[2]->Close();
  ASSERT_TRUE(Eventually([&] { return client->Sessions()[2]->IsClosed(); }));
  fail_dials = true;
  EXPECT_FALSE(open());
  EXPECT_FALSE(client->Sessions()[2]);
  fail_dials = false;
  ASSERT_TRUE(open());  // slot 2 again
  EXPECT_TRUE(client->Sessions()[2]);
  EXPECT_EQ(dials.load(), 6);
  for (auto& s : client->Sessions()) s->Close();
}

// A closed pool ends its sessions as their streams end: an idle one at once,
// a busy one after its last stream, an expired one the scavenger remembered
// too. Their keep-alives would otherwise hold them open after a reload.
TEST_F(KcptunTest, CloseEndsEachSessionAfterItsLastStream) {
  Config cfg;
  cfg.Key = "k";
  cfg.Conn = 2;
  cfg.AutoExpire = 30;
  cfg.ScavengeTTL = 600;
  const auto port = StartServer(cfg);
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  auto client = Client::NewClient(cfg, MovedClock(now));
  auto open = [&] { return Open(*client, port); };
  auto expiring = open();  // slot 0
  ASSERT_TRUE(expiring);
  auto expired = client->Sessions()[0];
  *now = 31;
  auto idle = open();  // slot 1
  auto busy = open();  // slot 0 again: expired, so a new session
  ASSERT_TRUE(idle && busy);
  const auto sessions = client->Sessions();
  ASSERT_NE(sessions[0], expired);
  (void)(*idle)->Close();
  (void)(*expiring)->Close();
  ASSERT_TRUE(Eventually([&] { return sessions[1]->NumStreams() == 0 && expired->NumStreams() == 0; }));
  EXPECT_FALSE(expired->IsClosed());  // remembered, well within its ttl
  client->Close();
  EXPECT_TRUE(Eventually([&] { return sessions[1]->IsClosed() && expired->IsClosed(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(sessions[0]->IsClosed());  // its stream is still open
  (void)(*busy)->Close();
  EXPECT_TRUE(Eventually([&] { return sessions[0]->IsClosed(); }));
}

TEST_F(KcptunTest, ExpiredSessionsTakeNoStreamsAndAreScavenged) {
  LogCapture log;
  log::SetLevel(log::LogLevel::Debug);
  Config cfg;
  cfg.Key = "k";
  cfg.AutoExpire = 30;
  cfg.ScavengeTTL = 20;
  const auto port = StartServer(cfg);
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  auto client = Client::NewClient(cfg, MovedClock(now));
  auto open = [&] { return Open(*client, port); };
  ASSERT_TRUE(open());
  auto first = client->Sessions()[0];
  *now = 29;
  ASSERT_TRUE(open());
  EXPECT_EQ(client->Sessions()[0], first);
  *now = 31;  // expired: the next stream gets a new session, the old one lives on
  ASSERT_TRUE(open());
  ASSERT_FALSE(client->Sessions().empty());
  auto second = client->Sessions()[0];
  EXPECT_NE(second, first);
  EXPECT_FALSE(first->IsClosed());
  *now = 49;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(first->IsClosed());
  *now = 51;  // past expiry + scavengettl
  EXPECT_TRUE(Eventually([&] { return first->IsClosed(); }));
  EXPECT_TRUE(log.Next("scavenger: session closed due to ttl: 127.0.0.1:"));
  // The client's close may already have let go of its sessions: the one
  // held here is closed by hand.
  client->Close();
  second->Close();
  // The client's drain lets go of both sessions on the core's io threads;
  // their deadline timers live on this fixture's pool, which must outlast
  // them (destroyed after it, a timer reads a context that is gone).
  const std::weak_ptr<mux::Session> gone[] = {first, second};
  first.reset();
  second.reset();
  EXPECT_TRUE(Eventually([&] { return gone[0].expired() && gone[1].expired(); }));
  log::SetLevel(log::LogLevel::Info);
}

// At 2 % loss each way, FEC 10/3 rebuilds most lost packets, so fewer are
// fast-retransmitted than without it (a time-out may be a stall, not a
// loss). The timing keeps a loaded machine's stalls
// from passing for losses: both ends run in this process and FEC's parity
// adds a third more packets to handle, so a flush only every second puts
// the time-out beyond their stalls. Acknowledgements go at once, and fast
// retransmit waits for 20 later ones: more than a 13-shard group, so that a
// loss the parity can rebuild is rebuilt before it is sent again.
TEST_F(KcptunTest, FecSavesRetransmissionsUnderLoss) {
  // A stall beyond the time-out sends the whole window again: such rounds
  // only add, so each setting counts its fewest of three.
  std::uint64_t fewest[2] = {~0ull, ~0ull};
  const auto data = pattern(1 << 20, 3);
  for (int fec = 0; fec < 2; ++fec) {
    SCOPED_TRACE(fec ? "FEC 10/3" : "FEC off");
    Config cfg;
    cfg.Key = "k";
    cfg.Mode = "manual";
    cfg.Interval = 1000;
    cfg.Resend = 20;
    cfg.NoCongestion = 1;
    cfg.AckNodelay = true;
    cfg.DataShard = fec ? 10 : -1;
    cfg.ParityShard = fec ? 3 : -1;
    cfg.NoComp = true;
    serve_done = false;
    const auto port = StartServer(cfg);
    for (int round = 0; round < 3; ++round) {
      // A relay serves the first address that sends to it: one per session.
      kalvento::testing::UdpImpairRelay relay(port, {.loss = 0.02}, {.loss = 0.02}, 7 + round);
      auto client = Client::NewClient(cfg);
      Echo(client, relay.port(), data);
      EXPECT_GT(relay.dropped(), 0u);
      auto kcp = std::dynamic_pointer_cast<UDPSession>(client->KcpSessions()[0]);
      ASSERT_TRUE(kcp);
      fewest[fec] = std::min(fewest[fec], kcp->FastRetransmits());
      if (fec) {
        EXPECT_GT(kcp->Recovered(), 0u);
      }
      client->Sessions()[0]->Close();
    }
    (void)server_sock->Close();
    ASSERT_TRUE(Eventually([&] { return serve_done.load(); }));
  }
  EXPECT_LT(fewest[1], fewest[0]) << "FEC off " << fewest[0] << ", FEC 10/3 " << fewest[1];
}

}  // namespace
}  // namespace drovane::transport::kcptun
