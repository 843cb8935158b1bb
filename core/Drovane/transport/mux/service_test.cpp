#include "transport/mux/service.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <mutex>
#include <thread>
#include <memory>
#include <vector>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "common/net/waiter.h"
#include "testing/task.h"
#include "transport/internal/io.h"

namespace drovane::transport::mux {
namespace {

namespace asio = boost::asio;
using kalvento::testing::Await;
using kalvento::testing::Eventually;
using kalvento::testing::Go;
using kalvento::testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

// Our service on a loopback port: streams are echoed after a prefix naming
// their destination; datagrams come back to their source.
class MuxServiceTest : public ::testing::Test {
 protected:
  std::uint16_t StartServer(ServiceOptions opts) {
    auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(l);
    listener = *l;
    ServiceHandler h;
    h.stream = [](socks5::Addr target, net::ConnPtr c) -> Task<void> {
      const auto name = target.String() + "|";
      Bytes b(name.begin(), name.end());
      if (!(co_await WriteAll(*c, b))) co_return;
      b.resize(16384);
      for (;;) {
        auto r = co_await c->Read(b);
        if (r.n > 0 && !(co_await WriteAll(*c, std::span(b).first(r.n)))) break;
        if (r.err) break;
      }
      (void)c->Close();
    };
    h.packet = [](net::PacketConnPtr pc) -> Task<void> {
      Bytes b(2048);
      for (;;) {
        auto r = co_await pc->ReadFrom(b);
        if (r.err) break;
        if ((co_await pc->WriteTo(std::span(b).first(r.n), r.addr)).err) break;
      }
      (void)pc->Close();
    };
    spawn(ex, [l = *l, opts, h, this]() -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        serving.fetch_add(1);
        spawn(ex, [c = *c, opts, h, this]() -> Task<void> {
          auto st = co_await ServeConn(c, opts, h);
          // A client that closes while the server's last frames (a window
          // update, a stream's end) are in flight resets the connection:
          // that is its leaving, not a fault of the session.
          if (!st && !st.error().is_errno(ECONNRESET)) {
            std::lock_guard lk(mu);
            errors.push_back(st.error().text());
          }
          serving.fetch_sub(1);
        }, "serve");
      }
    }, "accept");
    return (*l)->Addr()->AddrPort()->Port();
  }
  MuxDialer Dialer(std::uint16_t port) {
    return [this, port]() -> Task<Result<net::ConnPtr>> {
      dials.fetch_add(1);
      const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
      auto c = co_await net::DialTcp(ex, to);
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    };
  }
  // The server's sessions end once their clients have gone: awaited here,
  // since a session still waiting for streams when the pool stops keeps
  // itself and its waiters alive for good.
  void TearDown() override {
    if (listener) (void)listener->Close();
    EXPECT_TRUE(Eventually([&] { return serving.load() == 0; })) << serving.load() << " serving";
  }

  IoPool pool{2};
  Executor ex = pool.at(0);
  net::ListenerPtr listener;
  std::atomic<int> dials{0}, serving{0};
  std::mutex mu;
  std::vector<std::string> errors;
};

struct Case {
  const char* name;
  Protocol protocol;
  bool padding;
};

class MuxServiceKinds : public MuxServiceTest, public ::testing::WithParamInterface<Case> {};

TEST_P(MuxServiceKinds, StreamsAndDatagramsThroughFewSessions) {
  const auto port = StartServer({GetParam().padding, {}});
  ClientOptions o;
  o.protocol = GetParam().protocol;
  o.padding = GetParam().padding;
  o.max_connections = 2;
  auto client = Client::New(Dialer(port), o);
  ASSERT_TRUE(client);
  auto cl = *client;
  constexpr int kStreams = 60;
  std::vector<kalvento::testing::TaskFuture<bool>> fs;
  for (int i = 0; i < kStreams; ++i) {
    fs.push_back(Go(ex, [cl, i]() -> Task<bool> {
      const auto dst = socks5::ParseAddr(fmt::format("host{}.test:{}", i, 1000 + i));
      auto c = co_await cl->DialContext(dst);
      if (!c) co_return false;
      Bytes want(20000 + i * 100, static_cast<std::uint8_t>(i));
      if (!(co_await WriteAll(**c, want))) co_return false;
      const auto prefix = dst.String() + "|";
      Bytes got(prefix.size() + want.size());
      if (!(co_await ReadFull(**c, got))) co_return false;
      (void)(*c)->Close();
      co_return std::string(got.begin(), got.begin() + prefix.size()) == prefix &&
          Bytes(got.begin() + prefix.size(), got.end()) == want;
    }));
  }
  for (auto& f : fs) EXPECT_TRUE(Await(f));
  EXPECT_LE(dials.load(), 2);

  auto udp = RunOn(ex, [cl]() -> Task<bool> {
    // A fixed destination, then addresses on every packet.
    auto pc = co_await cl->ListenPacket(socks5::ParseAddr("10.0.0.1:53"));
    if (!pc) co_return false;
    const Bytes q{0xAB, 0xCD, 0x01};
    if ((co_await (*pc)->WriteTo(q, nullptr)).err) co_return false;
    Bytes b(64);
    auto r = co_await (*pc)->ReadFrom(b);
    if (r.err || Bytes(b.begin(), b.begin() + r.n) != q || r.addr->String() != "10.0.0.1:53") co_return false;
    auto pa = co_await cl->ListenPacket(socks5::ParseAddr("0.0.0.0:0"), true);
    if (!pa) co_return false;
    net::Socksaddr to;
    to.addr = netip::Addr::From4({10, 0, 0, 2});
    to.port = 5353;
    const auto to_addr = to.ToUdpAddr();
    if ((co_await (*pa)->WriteTo(q, to_addr)).err) co_return false;
    r = co_await (*pa)->ReadFrom(b);
    co_return !r.err && r.n == q.size() && r.addr && r.addr->String() == "10.0.0.2:5353";
  });
  EXPECT_TRUE(udp);
  cl->Reset();
  EXPECT_EQ(cl->Sessions(), 0u);
  std::lock_guard lk(mu);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

INSTANTIATE_TEST_SUITE_P(All, MuxServiceKinds,
                         ::testing::Values(Case{"smux", Protocol::kSmux, false}, Case{"smux_padded", Protocol::kSmux, true},
                                           Case{"yamux", Protocol::kYamux, false},
                                           Case{"yamux_padded", Protocol::kYamux, true},
                                           Case{"h2mux", Protocol::kH2mux, false},
                                           Case{"h2mux_padded", Protocol::kH2mux, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MuxServiceTest, OptionsAndRefusals) {
  EXPECT_EQ(ParseProtocol("").value(), Protocol::kH2mux);
  EXPECT_EQ(ParseProtocol("yamux").value(), Protocol::kYamux);
  EXPECT_EQ(ParseProtocol("mplex").error().text(), "unknown protocol: mplex");
  // Only the defaults: 8 streams a session before another is dialled.
  auto c = Client::New(Dialer(1), {});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Options().min_streams, 8);
  EXPECT_EQ((*c)->Options().tcp_timeout, std::chrono::seconds(5));
  EXPECT_FALSE((*c)->Options().padding);
  EXPECT_FALSE((*c)->Options().brutal.enabled);
  // Brutal with a rate that parsed as 0 is refused, naming the key.
  ClientOptions bad;
  bad.brutal = {true, 0, 1000000};
  auto b = Client::New(Dialer(1), bad);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().text().find("up"), std::string::npos);
  EXPECT_FALSE(CheckBrutal({true, 1, 0}));
}

TEST_F(MuxServiceTest, PaddedServerRefusesUnpaddedClient) {
  const auto port = StartServer({true, {}});
  ClientOptions o;
  o.protocol = Protocol::kSmux;
  auto client = *Client::New(Dialer(port), o);
  auto r = RunOn(ex, [client]() -> Task<bool> {
    auto c = co_await client->DialContext(socks5::ParseAddr("a.test:1"));
    if (!c) co_return true;
    const Bytes x{1};
    (void)co_await WriteAll(**c, x);
    Bytes one(1);
    auto got = co_await (*c)->Read(one);
    co_return got.err && got.n == 0;
  });
  EXPECT_TRUE(r);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !errors.empty() && errors.front() == "mux: padding is required";
  }));
}

// The rates are exchanged on a stream of their own; both ends then pace.
TEST_F(MuxServiceTest, BrutalExchange) {
  const auto port = StartServer({false, {true, 10'000'000, 20'000'000}});
  ClientOptions o;
  o.protocol = Protocol::kYamux;
  o.brutal = {true, 50'000'000, 30'000'000};
  auto client = *Client::New(Dialer(port), o);
  auto ok = RunOn(ex, [client]() -> Task<bool> {
    auto c = co_await client->DialContext(socks5::ParseAddr("b.test:2"));
    if (!c) co_return false;
    const Bytes x{'x'};
    if (!(co_await WriteAll(**c, x))) co_return false;
    Bytes got(std::string("b.test:2|").size() + 1);
    co_return (co_await ReadFull(**c, got)) && got.back() == 'x';
  });
  EXPECT_TRUE(ok);
  // A server without brutal tells the client so.
  const auto plain = StartServer({});
  auto refused = *Client::New(Dialer(plain), o);
  auto r = RunOn(ex, [refused]() -> Task<Result<net::ConnPtr>> {
    co_return co_await refused->DialContext(socks5::ParseAddr("b.test:2"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "brutal: brutal is not enabled by the server");
  client->Reset();
  refused->Reset();
}

// The plain smux server of multiplexing inside another protocol's stream.
TEST_F(MuxServiceTest, ServeStreamsServesEachStream) {
  auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(l);
  listener = *l;
  std::atomic<bool> ended{false};
  spawn(ex, [l = *l, &ended]() -> Task<void> {
    auto c = co_await l->Accept();
    if (!c) co_return;
    co_await ServeStreams(*c, SmuxConfig(1), [](net::ConnPtr s) -> Task<void> {
      Bytes b(3);
      if (co_await ReadFull(*s, b)) (void)co_await WriteAll(*s, b);
      (void)s->Close();
    });
    ended = true;
  }, "serve streams");
  const auto port = (*l)->Addr()->AddrPort()->Port();
  auto ok = RunOn(ex, [this, port]() -> Task<bool> {
    auto raw = co_await Dialer(port)();
    if (!raw) co_return false;
    auto s = NewSession(*raw, true, SmuxConfig(1));
    for (int i = 0; i < 3; ++i) {
      auto c = co_await s->Open();
      if (!c) co_return false;
      const Bytes abc{'a', 'b', static_cast<std::uint8_t>('0' + i)};
      if (!(co_await WriteAll(**c, abc))) co_return false;
      Bytes got(3);
      if (!(co_await ReadFull(**c, got)) || got != abc) co_return false;
    }
    s->Close();
    co_return true;
  });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
}


// A session's only stream is served on the session's thread; streams beside
// others on other io threads, so that their destinations are read side by
// side. Each kind, through the plain stream server.
// A stream's request however it is cut: whole with the first data (taken
// from what the stream holds), or in pieces that come apart (waited for).
// Either way exactly the request is taken: the destination is the one
// named and the data behind it comes back byte for byte after the status.
TEST_F(MuxServiceTest, RequestsAreTakenWholeHoweverTheyAreCut) {
  const auto port = StartServer({});
  const struct {
    const char* target;
    std::size_t cut;  // bytes of the request in the first write; all when 0
    bool data_with_request;
  } kCuts[] = {
      {"10.1.2.3:443", 0, true},   {"[2001:db8::7]:8080", 0, true}, {"some.example.test:80", 0, true},
      {"some.example.test:80", 0, false}, {"10.1.2.3:443", 1, true}, {"10.1.2.3:443", 2, true},
      {"10.1.2.3:443", 5, true},   {"some.example.test:80", 3, true}, {"some.example.test:80", 4, false},
      {"some.example.test:80", 10, true}, {"[2001:db8::7]:8080", 20, true},
  };
  // The preamble names no smux version: the service speaks version 1.
  for (const auto& cfg : {SmuxConfig(1), YamuxConfig(), H2muxConfig()}) {
    auto raw = RunOn(ex, [this, port]() -> Task<Result<net::ConnPtr>> { co_return co_await Dialer(port)(); });
    ASSERT_TRUE(raw);
    const auto pre = EncodePreamble({cfg.protocol, false});
    ASSERT_TRUE(RunOn(ex, [&]() -> Task<bool> { co_return static_cast<bool>(co_await WriteAll(**raw, pre)); }));
    auto session = NewSession(*raw, true, cfg);
    for (const auto& c : kCuts) {
      SCOPED_TRACE(fmt::format("{} {} {}", static_cast<int>(cfg.protocol), c.target, c.cut));
      const auto dst = socks5::ParseAddr(c.target);
      const Bytes req = EncodeRequest({false, false, dst});
      const Bytes data{'d', 'a', 't', 'a', 0, 0xFF};
      const std::size_t cut = c.cut == 0 ? req.size() : c.cut;
      ASSERT_LT(cut, req.size() + 1);
      const bool ok = RunOn(ex, [&]() -> Task<bool> {
        auto s = co_await session->Open();
        if (!s) co_return false;
        Bytes first(req.begin(), req.begin() + static_cast<std::ptrdiff_t>(cut));
        Bytes rest(req.begin() + static_cast<std::ptrdiff_t>(cut), req.end());
        if (c.data_with_request) rest.insert(rest.end(), data.begin(), data.end());
        if (!(co_await WriteAll(**s, first))) co_return false;
        // The rest comes apart, after the server has looked at the first.
        boost::asio::steady_timer t(ex, std::chrono::milliseconds(20));
        (void)co_await t.async_wait(kAwaitTuple);
        if (!rest.empty() && !(co_await WriteAll(**s, rest))) co_return false;
        if (!c.data_with_request && !(co_await WriteAll(**s, data))) co_return false;
        const std::string echo = dst.String() + "|";
        Bytes want{kStatusSuccess};
        want.insert(want.end(), echo.begin(), echo.end());
        want.insert(want.end(), data.begin(), data.end());
        Bytes got(want.size());
        if (!(co_await ReadFull(**s, got))) co_return false;
        (void)(*s)->Close();
        co_return got == want;
      });
      EXPECT_TRUE(ok);
    }
    session->Close();
  }
  std::lock_guard lk(mu);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(MuxServiceTest, StreamsBesideOthersServedOffTheSessionThread) {
  for (const auto& cfg : {SmuxConfig(1), YamuxConfig(), H2muxConfig()}) {
    SCOPED_TRACE(static_cast<int>(cfg.protocol));
    auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(l);
    std::mutex threads_mu;
    std::vector<std::thread::id> threads;
    std::atomic<int> finished{0};
    std::atomic<bool> ended{false};
    spawn(ex, [l = *l, cfg, &threads_mu, &threads, &finished, &ended]() -> Task<void> {
      auto c = co_await l->Accept();
      (void)l->Close();
      if (!c) co_return;
      co_await ServeStreams(*c, cfg, [&](net::ConnPtr s) -> Task<void> {
        {
          std::lock_guard lk(threads_mu);
          threads.push_back(std::this_thread::get_id());
        }
        // Echoes, then holds the stream until the client ends it.
        Bytes b(3);
        if (co_await ReadFull(*s, b)) (void)co_await WriteAll(*s, b);
        while (!(co_await s->Read(b)).err) {
        }
        (void)s->Close();
        finished.fetch_add(1);
      });
      ended = true;
    }, "serve streams");
    const auto session_thread = RunOn(ex, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); });
    auto raw = RunOn(ex, [this, port = (*l)->Addr()->AddrPort()->Port()]() -> Task<Result<net::ConnPtr>> {
      co_return co_await Dialer(port)();
    });
    ASSERT_TRUE(raw);
    auto client = NewSession(*raw, true, cfg);
    const auto open = [client](int i) -> Task<net::ConnPtr> {
      auto c = co_await client->Open();
      if (!c) co_return nullptr;
      const Bytes abc{'a', 'b', static_cast<std::uint8_t>('0' + i)};
      Bytes got(3);
      if (!(co_await WriteAll(**c, abc)) || !(co_await ReadFull(**c, got)) || got != abc) co_return nullptr;
      co_return *c;
    };
    // One at a time, each served to its end before the next.
    for (int i = 0; i < 3; ++i) {
      auto c = RunOn(ex, [&]() -> Task<net::ConnPtr> { co_return co_await open(i); });
      ASSERT_TRUE(c);
      (void)c->Close();
      ASSERT_TRUE(Eventually([&] { return finished.load() == i + 1; }));
    }
    // Four held at once.
    std::vector<net::ConnPtr> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(RunOn(ex, [&]() -> Task<net::ConnPtr> { co_return co_await open(i); }));
      ASSERT_TRUE(held.back());
    }
    for (auto& c : held) (void)c->Close();
    EXPECT_TRUE(Eventually([&] { return finished.load() == 7; }));
    client->Close();
    EXPECT_TRUE(Eventually([&] { return ended.load(); }));
    std::lock_guard lk(threads_mu);
    ASSERT_EQ(threads.size(), 7u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(threads[static_cast<std::size_t>(i)], session_thread) << i;
    // The first of the four was alone when it came.
    EXPECT_EQ(std::count(threads.begin() + 3, threads.end(), session_thread), 1);
  }
}

}  // namespace
}  // namespace drovane::transport::mux
