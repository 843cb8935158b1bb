#include "transport/mux/session.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/layer.h"
#include "common/net/relay/in_place.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "testing/task.h"
#include "transport/internal/io.h"
#include "transport/mux/frame.h"
#include "common/net/h2/session.h"
#include "component/tls/client.h"
#include "component/tls/own_client.h"
#include "component/tls/server.h"
#include "component/tls/testutil.h"
#include "transport/mux/h2mux.h"
#include "transport/mux/protocol.h"
#include "transport/gun/gun.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/core/ss2022.h"
#include "transport/vmess/client.h"
#include "transport/vmess/server.h"
#include "transport/simple-obfs/obfs.h"
#include "transport/vmess/websocket.h"

namespace drovane::transport::mux {
namespace {

namespace asio = boost::asio;
using kalvento::testing::Await;
using kalvento::testing::Eventually;
using kalvento::testing::Go;
using kalvento::testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

Bytes Filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

struct Pair {
  net::ConnPtr near, far;
};

// Opens a stream on client, writes size bytes of its own in writes of
// chunk bytes from the caller's executor and half-closes; true when all of
// them come back, then the end.
Task<bool> EchoedStream(SessionPtr client, int i, std::size_t size, std::size_t chunk) {
  auto c = co_await client->Open();
  if (!c) co_return false;
  auto conn = *c;
  const auto want = Filled(size, static_cast<std::uint8_t>(i));
  const Executor ex = co_await asio::this_coro::executor;
  spawn(ex, [conn, want, chunk]() -> Task<void> {
    for (std::size_t off = 0; off < want.size(); off += chunk) {
      if (!co_await WriteAll(*conn, std::span(want).subspan(off, std::min(chunk, want.size() - off)))) co_return;
    }
    (void)conn->CloseWrite();
  }, "writer");
  Bytes got(size);
  if (!co_await ReadFull(*conn, got)) co_return false;
  std::uint8_t one[1];
  auto r = co_await conn->Read(one);
  co_return got == want && r.n == 0 && r.err.is(kEOF);
}

// Fills a reserved room with src's first bytes.
std::size_t Fill(const net::InPlaceWriter::Room& room, std::span<const std::uint8_t> src) {
  const std::size_t a = std::min(src.size(), room.first.size());
  std::memcpy(room.first.data(), src.data(), a);
  const std::size_t b = std::min(src.size() - a, room.second.size());
  if (b > 0) std::memcpy(room.second.data(), src.data() + a, b);
  return a + b;
}

// Writes want to c turn by turn in place (the whole room, part of its
// first frame, into its second, or nothing at all) and through Write, so
// that both kinds of frames follow each other on the stream and mix with
// other streams'; then half-closes. rooms: the size of each full room.
Task<bool> MixedWrites(net::ConnPtr c, Bytes want, unsigned seed, std::vector<std::size_t>* rooms = nullptr) {
  auto* w = dynamic_cast<net::InPlaceWriter*>(c.get());
  if (!w) co_return false;
  std::minstd_rand rng(seed);
  std::size_t at = 0;
  while (at < want.size()) {
    const std::size_t left = want.size() - at;
    if (rng() % 4 == 0) {
      const std::size_t k = std::min<std::size_t>(left, 1 + rng() % 70000);
      if (!co_await WriteAll(*c, std::span(want).subspan(at, k))) co_return false;
      at += k;
      continue;
    }
    auto room = co_await w->ReserveWrite(SIZE_MAX);
    if (!room) co_return false;
    if (rooms) rooms->push_back(room->first.size() + room->second.size());
    std::size_t k = 0;
    switch (rng() % 4) {
      case 0:
        k = room->first.size() + room->second.size();
        break;
      case 1:
        k = 1 + rng() % room->first.size();
        break;
      case 2:
        k = room->first.size() + (room->second.empty() ? 0 : 1 + rng() % room->second.size());
        break;
      default:
        break;  // given back
    }
    k = Fill(*room, std::span(want).subspan(at, std::min(k, left)));
    w->CommitWrite(k);
    at += k;
  }
  (void)c->CloseWrite();
  co_return true;
}

// All of a stream until its end.
Task<Bytes> ReadToEnd(net::ConnPtr c) {
  Bytes got;
  std::array<std::uint8_t, 16384> b{};
  for (;;) {
    auto r = co_await c->Read(b);
    got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) co_return r.err.is(kEOF) ? got : Bytes{};
  }
}

// Sends a SOCKS address in front of its first write, as the Shadowsocks
// 2022 client wants it (the proxy's own header layer does this).
class AddrFirst final : public net::Layer {
 public:
  explicit AddrFirst(net::ConnPtr inner) : Layer(std::move(inner)) {}
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    if (sent_) co_return co_await inner_->Write(p);
    sent_ = true;
    Bytes first(kAddr.begin(), kAddr.end());
    first.insert(first.end(), p.begin(), p.end());
    auto w = co_await inner_->Write(first);
    co_return net::IoResult{w.n > kAddr.size() ? w.n - kAddr.size() : 0, std::move(w.err)};
  }
  static constexpr std::array<std::uint8_t, 7> kAddr{1, 127, 0, 0, 1, 0, 80};

 private:
  bool sent_ = false;  // the writer's alone
};

// Echoes c until it ends, then closes it.
Task<void> EchoConn(net::ConnPtr c) {
  std::vector<std::uint8_t> b(16384);
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.n > 0 && !(co_await WriteAll(*c, std::span(b).first(r.n)))) break;
    if (r.err) break;
  }
  (void)c->Close();
}

// Echoes each stream of s until the session ends.
Task<void> EchoStreams(SessionPtr s) {
  const Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await s->Accept();
    if (!c) co_return;
    spawn(ex, EchoConn(*c), "echo stream");
  }
}

// A one-byte read of c started on ex, given once it has begun; its error.
kalvento::testing::TaskFuture<Error> ReadOneStarted(const Executor& ex, net::ConnPtr c) {
  // Shared: the task may still be in set_value as this returns.
  auto reading = std::make_shared<std::promise<void>>();
  auto started = reading->get_future();
  auto read = Go(ex, [c, reading]() -> Task<Error> {
    std::uint8_t one[1];
    reading->set_value();
    co_return (co_await c->Read(one)).err;
  });
  started.wait();
  return read;
}

class MuxSessionTest : public ::testing::Test {
 protected:
  Pair TcpPair() { return TcpPairOn(ex); }
  Pair TcpPairOn(const Executor& on) {
    return RunOn(on, [on]() -> Task<Pair> {
      auto l = net::ListenTcp(on, {asio::ip::make_address("127.0.0.1"), 0});
      const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), (*l)->Addr()->AddrPort()->Port());
      auto near = co_await net::DialTcp(on, to);
      auto far = co_await (*l)->Accept();
      (void)(*l)->Close();
      co_return Pair{*near, *far};
    });
  }

  // TLS over TcpPair: our OpenSSL server; the client through OpenSSL or
  // through our own engine.
  Pair TlsPair(bool own_engine) {
    auto [a, b] = TcpPair();
    auto [near, far] = tls::testing::TlsOver(ex, a, b, own_engine);
    return Pair{near, far};
  }

  // Echoes every stream the session accepts until it ends.
  void Echo(SessionPtr s) {
    spawn(ex, [s, this]() -> Task<void> {
      for (;;) {
        auto c = co_await s->Accept();
        if (!c) co_return;
        echoed.fetch_add(1);
        spawn(ex, EchoConn(*c), "echo stream");
      }
    }, "echo accept");
  }

  IoPool pool{2};
  Executor ex = pool.at(0);
  std::atomic<int> echoed{0};
};

struct Kind {
  const char* name;
  SessionConfig cfg;
};

class MuxKinds : public MuxSessionTest, public ::testing::WithParamInterface<Kind> {};

// Many streams at once, each its own bytes, half-closed by the client.
TEST_P(MuxKinds, ConcurrentStreamsEchoAndHalfClose) {
  auto [a, b] = TcpPair();
  auto client = NewSession(a, true, GetParam().cfg);
  auto server = NewSession(b, false, GetParam().cfg);
  Echo(server);
  constexpr int kStreams = 40;
  constexpr std::size_t kSize = 300 * 1024;
  std::vector<kalvento::testing::TaskFuture<bool>> fs;
  for (int i = 0; i < kStreams; ++i) {
    fs.push_back(Go(ex, [client, i]() -> Task<bool> { co_return co_await EchoedStream(client, i, kSize, kSize); }));
  }
  for (auto& f : fs) EXPECT_TRUE(Await(f));
  EXPECT_EQ(echoed.load(), kStreams);
  EXPECT_TRUE(Eventually([&] { return client->NumStreams() == 0 && server->NumStreams() == 0; }));
  client->Close();
  EXPECT_TRUE(Eventually([&] { return server->IsClosed(); }));
}

// The sizes of the writes made through it.
class WriteLog final : public net::Layer {
 public:
  explicit WriteLog(net::ConnPtr inner) : Layer(std::move(inner)) {}
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    {
      std::lock_guard lk(mu);
      sizes.push_back(p.size());
      writes.emplace_back(p.begin(), p.end());
    }
    co_return co_await inner_->Write(p);
  }
  std::mutex mu;
  std::vector<std::size_t> sizes;
  std::vector<Bytes> writes;
};

// Marks each read of the connection below it in a log shared with a test.
class ReadLog final : public net::Layer {
 public:
  ReadLog(net::ConnPtr inner, std::shared_ptr<std::vector<std::string>> log)
      : Layer(std::move(inner)), log_(std::move(log)) {}
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    log_->push_back("read");
    co_return co_await inner_->Read(p);
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

// A stream's reader woken by a short frame (an answer it waits for) gets
// it before the session reads its connection on, rather than after that
// read has found nothing and gone to wait. All on one thread, so the order
// is the code's, not the scheduler's.
TEST_F(MuxSessionTest, AReaderWokenByAShortFrameRunsBeforeTheSessionReadsOn) {
  for (const auto& cfg : {SmuxConfig(1), SmuxConfig(2), YamuxConfig()}) {
    SCOPED_TRACE(static_cast<int>(cfg.protocol) * 10 + cfg.smux_version);
    auto [a, b] = TcpPair();
    auto log = std::make_shared<std::vector<std::string>>();
    auto client = NewSession(a, true, cfg);
    auto server = NewSession(std::make_shared<ReadLog>(b, log), false, cfg);
    auto pair = RunOn(ex, [&]() -> Task<std::pair<net::ConnPtr, net::ConnPtr>> {
      auto c = co_await client->Open();
      const Bytes one{'a'};
      if (!c || !(co_await WriteAll(**c, one))) co_return std::pair<net::ConnPtr, net::ConnPtr>{};
      auto s = co_await server->Accept();
      Bytes got(1);
      if (!s || !(co_await ReadFull(**s, got))) co_return std::pair<net::ConnPtr, net::ConnPtr>{};
      co_return std::pair<net::ConnPtr, net::ConnPtr>{*c, *s};
    });
    ASSERT_TRUE(pair.first && pair.second);
    // The server's stream waits in a read before the answer is sent.
    std::atomic<bool> got{false};
    spawn(ex, [s = pair.second, log, &got]() -> Task<void> {
      Bytes b(16);
      auto r = co_await s->Read(b);
      log->push_back("got");
      got = r.n > 0;
    }, "waiting reader");
    ASSERT_TRUE(RunOn(ex, [c = pair.first]() -> Task<bool> {
      const Bytes answer{'o', 'k'};
      co_return static_cast<bool>(co_await WriteAll(*c, answer));
    }));
    // The session reads on after the reader has its bytes.
    EXPECT_TRUE(Eventually([&] {
      return RunOn(ex, [&]() -> Task<bool> {
        const auto at = std::find(log->begin(), log->end(), "got");
        co_return at != log->end() && std::find(at, log->end(), "read") != log->end();
      });
    }));
    EXPECT_TRUE(got.load());
    client->Close();
    server->Close();
    EXPECT_TRUE(Eventually([&] { return server->IsClosed() && client->IsClosed(); }));
  }
}

// The HTTP/2 frames of one write, the client preface passed over.
struct H2Frame {
  int type;
  std::uint32_t id;
  std::span<const std::uint8_t> payload;
  bool is(int t, std::uint32_t sid) const { return type == t && id == sid; }
};
std::vector<H2Frame> H2Frames(const Bytes& w) {
  std::vector<H2Frame> out;
  std::size_t at = 0;
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (w.size() >= kPreface.size() && std::equal(kPreface.begin(), kPreface.end(), w.begin())) at = kPreface.size();
  while (at + 9 <= w.size()) {
    const std::size_t len = std::size_t{w[at]} << 16 | std::size_t{w[at + 1]} << 8 | w[at + 2];
    const std::uint32_t id = (std::uint32_t{w[at + 5]} << 24 | std::uint32_t{w[at + 6]} << 16 |
                              std::uint32_t{w[at + 7]} << 8 | w[at + 8]) & 0x7FFFFFFF;
    const std::size_t end = std::min(w.size(), at + 9 + len);
    out.push_back({w[at + 3], id, std::span(w).subspan(at + 9, end - (at + 9))});
    at += 9 + len;
  }
  return out;
}

// A new stream's open leaves in the same write as its first data, and a
// stream opened but never used still reaches the peer's Accept.
TEST_P(MuxKinds, OpenLeavesWithTheFirstData) {
  auto [a, b] = TcpPair();
  auto log = std::make_shared<WriteLog>(a);
  auto client = NewSession(log, true, GetParam().cfg);
  auto server = NewSession(b, false, GetParam().cfg);
  const bool smux = GetParam().cfg.protocol == Protocol::kSmux;
  const bool h2 = GetParam().cfg.protocol == Protocol::kH2mux;
  const std::size_t header = smux ? smux::kHeaderSize : yamux::kHeaderSize;
  constexpr int kData = 0, kHeaders = 1;
  const auto sent = [log](int type) {
    std::lock_guard lk(log->mu);
    for (const auto& w : log->writes)
      for (const auto& f : H2Frames(w))
        if (f.is(type, 1)) return true;
    return false;
  };
  // Opened on another thread than the session's: its writer may run
  // between the open and the first write.
  auto ok = RunOn(pool.at(1), [client, server, h2, sent]() -> Task<bool> {
    auto c = co_await client->Open();
    if (!c) co_return false;
    // Time for a request sent on its own to show (the thread is held, so
    // nothing of the open's own turn runs meanwhile).
    for (int i = 0; h2 && i < 50 && !sent(kHeaders); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Bytes hi{'h', 'i'};
    if (!co_await WriteAll(**c, hi)) co_return false;
    auto s = co_await server->Accept();
    Bytes got(2);
    if (!s || !co_await ReadFull(**s, got) || got != hi) co_return false;
    auto idle = co_await client->Open();
    co_return idle && co_await server->Accept();
  });
  EXPECT_TRUE(ok);
  (void)sent;
  std::lock_guard lk(log->mu);
  ASSERT_FALSE(log->sizes.empty());
  if (h2) {
    // The request's HEADERS and the stream's DATA in one write.
    bool together = false;
    for (const auto& w : log->writes) {
      const auto frames = H2Frames(w);
      const auto h = std::find_if(frames.begin(), frames.end(), [](const H2Frame& f) { return f.is(kHeaders, 1); });
      if (h == frames.end()) continue;
      together = std::find_if(h, frames.end(), [](const H2Frame& f) { return f.is(kData, 1); }) != frames.end();
      break;
    }
    EXPECT_TRUE(together);
  } else {
    EXPECT_EQ(log->sizes.front(), 2 * header + 2);
  }
  client->Close();
  server->Close();
}

// The stream beyond the limit is refused at once; the others go on.
TEST_P(MuxKinds, StreamBeyondTheLimitIsRefused) {
  auto [a, b] = TcpPair();
  // h2mux's client keeps to the limit the server announced, so there the
  // stream beyond it is refused on our side; the others send it.
  const bool h2 = GetParam().cfg.protocol == Protocol::kH2mux;
  auto ccfg = GetParam().cfg;
  if (!h2) ccfg.max_streams = 4096;
  auto client = NewSession(a, true, ccfg);
  auto server = NewSession(b, false, GetParam().cfg);
  Echo(server);
  auto ok = RunOn(ex, [client, server, h2]() -> Task<bool> {
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < 1024; ++i) {
      auto c = co_await client->Open();
      if (!c) co_return false;
      open.push_back(*c);
    }
    auto extra = co_await client->Open();
    if (h2) {
      if (extra) co_return false;
    } else {
      if (!extra) co_return false;
      std::uint8_t one[1];
      auto r = co_await (*extra)->Read(one);
      if (r.n != 0 || !r.err) co_return false;
    }
    const Bytes hi{'h', 'i'};
    if (!co_await WriteAll(*open.front(), hi)) co_return false;
    Bytes back(2);
    if (!co_await ReadFull(*open.front(), back)) co_return false;
    if (!co_await WriteAll(*open.back(), hi)) co_return false;
    if (!co_await ReadFull(*open.back(), back)) co_return false;
    // Counted while the client still holds its streams.
    co_return back == hi && server->NumStreams() == 1024u;
  });
  EXPECT_TRUE(ok);
  EXPECT_FALSE(server->IsClosed());
  client->Close();
  (void)server->Close();
}

// A stream whose reader never reads stops only its own writer, writing
// through Write or (smux, yamux) in place as well.
TEST_P(MuxKinds, UnreadStreamStallsOnlyItself) {
  // bare skip: smux version 1 has no stream windows, its budget is session-wide.
  if (GetParam().cfg.protocol == Protocol::kSmux && GetParam().cfg.smux_version == 1) GTEST_SKIP();
  for (const bool in_place : {false, true}) {
    // h2mux streams take no in-place writes.
    if (in_place && GetParam().cfg.protocol == Protocol::kH2mux) continue;
    SCOPED_TRACE(in_place ? "in place" : "through Write");
    auto [a, b] = TcpPair();
    auto client = NewSession(a, true, GetParam().cfg);
    auto server = NewSession(b, false, GetParam().cfg);
    auto stalled = RunOn(ex, [client, server]() -> Task<Result<std::pair<net::ConnPtr, net::ConnPtr>>> {
      auto c = co_await client->Open();
      if (!c) co_return Fail(c.error());
      auto s = co_await server->Accept();
      if (!s) co_return Fail(s.error());
      co_return std::pair{*c, *s};
    });
    ASSERT_TRUE(stalled);
    std::atomic<bool> done{false};
    auto big = Go(ex, [c = stalled->first, &done, in_place]() -> Task<void> {
      const auto bytes = Filled(4 << 20, 1);
      if (in_place) (void)co_await MixedWrites(c, bytes, 5);
      else (void)co_await WriteAll(*c, bytes);
      done = true;
    });
    Echo(server);
    auto ok = RunOn(ex, [client, in_place]() -> Task<bool> {
      auto c = co_await client->Open();
      if (!c) co_return false;
      const auto want = Filled(1 << 20, 9);
      auto conn = *c;
      spawn(conn->executor(), [conn, want, in_place]() -> Task<void> {
        if (in_place) (void)co_await MixedWrites(conn, want, 6);
        else (void)co_await WriteAll(*conn, want);
      }, "writer");
      Bytes got(want.size());
      co_return (co_await ReadFull(*conn, got)) && got == want;
    });
    EXPECT_TRUE(ok);
    EXPECT_FALSE(done.load());
    client->Close();
    (void)server->Close();
    Await(big);
    echoed = 0;
  }
}

// A stream the server drops without writing to it ends at the client.
TEST_P(MuxKinds, StreamDroppedUnwrittenEndsAtTheClient) {
  auto [a, b] = TcpPair();
  auto client = NewSession(a, true, GetParam().cfg);
  auto server = NewSession(b, false, GetParam().cfg);
  auto ok = RunOn(ex, [client, server]() -> Task<bool> {
    auto c = co_await client->Open();
    const Bytes x{'x'};
    if (!c || !co_await WriteAll(**c, x)) co_return false;
    {
      auto s = co_await server->Accept();
      std::uint8_t one[1];
      if (!s || !co_await ReadFull(**s, one)) co_return false;
    }
    std::uint8_t one[1];
    auto r = co_await (*c)->Read(one);
    co_return r.n == 0 && r.err;
  });
  EXPECT_TRUE(ok);
  client->Close();
  server->Close();
}

// A read deadline set from another thread ends a read already waiting on a
// stream that never had one (the deadline is made then); cleared, the
// stream reads on.
TEST_P(MuxKinds, FirstReadDeadlineEndsAWaitingRead) {
  auto [a, b] = TcpPair();
  auto client = NewSession(a, true, GetParam().cfg);
  auto server = NewSession(b, false, GetParam().cfg);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto opened = RunOn(ex, [client, server]() -> Task<std::pair<net::ConnPtr, net::ConnPtr>> {
      auto c = co_await client->Open();
      const Bytes x{'x'};
      if (!c || !co_await WriteAll(**c, x)) co_return std::pair<net::ConnPtr, net::ConnPtr>{};
      auto s = co_await server->Accept();
      std::uint8_t one[1];
      if (!s || !co_await ReadFull(**s, one)) co_return std::pair<net::ConnPtr, net::ConnPtr>{};
      co_return std::pair<net::ConnPtr, net::ConnPtr>{*c, *s};
    });
    auto [c, s] = opened;
    ASSERT_TRUE(c && s);
    auto read = ReadOneStarted(pool.at(1), c);
    (void)c->SetReadDeadline(net::Clock::now());
    EXPECT_TRUE(Await(read).is(kTimeout));
    (void)c->SetReadDeadline(net::kNoDeadline);
    const bool ok = RunOn(ex, [c, s]() -> Task<bool> {
      const Bytes hi{'h', 'i'};
      Bytes got(2);
      co_return co_await WriteAll(*s, hi) && co_await ReadFull(*c, got) && got == hi;
    });
    EXPECT_TRUE(ok);
    (void)c->Close();
    (void)s->Close();
  }
  client->Close();
  server->Close();
}

// Streams used from another thread than their session's connection, over
// TLS (both of its clients): the session writes from the stream's thread
// while the connection reads on its own, so the TLS layer's sending state
// is shared between two threads. Run under tsan this is the race check.
TEST_P(MuxKinds, StreamsOnAnotherThreadOverTls) {
  for (const bool own_engine : {false, true}) {
    SCOPED_TRACE(own_engine ? "own engine" : "OpenSSL");
    auto [a, b] = TlsPair(own_engine);
    ASSERT_TRUE(a && b);
    auto client = NewSession(a, true, GetParam().cfg);
    auto server = NewSession(b, false, GetParam().cfg);
    Echo(server);
    const Executor other = pool.at(1);
    constexpr int kStreams = 8;
    constexpr std::size_t kSize = 256 * 1024;
    std::vector<kalvento::testing::TaskFuture<bool>> fs;
    for (int i = 0; i < kStreams; ++i) {
      // Small writes: many frames, each its own flush.
      fs.push_back(Go(other, [client, i]() -> Task<bool> { co_return co_await EchoedStream(client, i, kSize, 1000); }));
    }
    for (auto& f : fs) EXPECT_TRUE(Await(f));
    client->Close();
    EXPECT_TRUE(Eventually([&] { return server->IsClosed(); }));
    echoed = 0;
  }
}

// The same over the other layers a session can ride on, from the client's
// end to the server's over TCP: each is read on the connection's thread
// and written from the streams' (under tsan, the race check of each).
TEST_P(MuxKinds, StreamsOnAnotherThreadOverLayers) {
  auto aead = shadowsocks::PickCipher("aes-128-gcm", {}, "password");
  ASSERT_TRUE(aead);
  using Side = std::function<net::ConnPtr(net::ConnPtr)>;
  struct Layer {
    const char* name;
    Side client, server;
  };
  const Layer layers[] = {
      // The client's handshake waits for the first write, from a stream's
      // thread, while the session's reader waits on the connection's.
      {"websocket early data", nullptr, nullptr},
      {"websocket", [](net::ConnPtr c) { return vmess::newWebsocketConn(c, vmess::WebsocketSide::kClient); },
       [](net::ConnPtr c) { return vmess::newWebsocketConn(c, vmess::WebsocketSide::kServer); }},
      {"shadowsocks aead", [&](net::ConnPtr c) { return (*aead)->StreamConn(c); },
       [&](net::ConnPtr c) { return (*aead)->StreamConn(c); }},
      {"simple-obfs http", [](net::ConnPtr c) { return obfs::NewHTTPObfs(c, "example.com", "80"); },
       [](net::ConnPtr c) { return obfs::NewHTTPObfsServer(c); }},
      {"simple-obfs tls", [](net::ConnPtr c) { return obfs::NewTLSObfs(c, "example.com"); },
       [](net::ConnPtr c) { return obfs::NewTLSObfsServer(c); }},
  };
  // Layers whose two ends are made by a handshake: the client's end now,
  // the server's session once its end is made.
  using Far = std::function<Task<SessionPtr>(net::ConnPtr)>;
  struct Handshaken {
    const char* name;
    std::function<Task<net::ConnPtr>(net::ConnPtr)> client;
    Far server;
  };
  const SessionConfig cfg = GetParam().cfg;
  auto serve = [cfg](net::ConnPtr c) -> SessionPtr {
    if (!c) return nullptr;
    auto s = NewSession(c, false, cfg);
    spawn(c->executor(), EchoStreams(s), "echo accept");
    return s;
  };
  const std::string user = "b831381d-6324-4d53-ad4f-8cda48b30811";
  auto vclient = vmess::Client::New(user, "aes-128-gcm", 0, {});
  auto vservice = vmess::Service::New({{"alice", user, 0}}, nullptr);
  auto ss2022 = ss2022::Method::New("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", nullptr);
  ASSERT_TRUE(vclient && vservice && ss2022);
  std::shared_ptr<gun::Transport> gun_transport;
  const Handshaken handshaken[] = {
      {"vmess",
       [&](net::ConnPtr c) -> Task<net::ConnPtr> {
         // Named: g++ 12 destroys a co_await expression's temporaries twice.
         const vmess::Destination to{"example.com", {}, 80};
         auto v = co_await (*vclient)->DialConn(c, to);
         co_return v ? *v : nullptr;
       },
       [&](net::ConnPtr c) -> Task<SessionPtr> {
         auto req = co_await (*vservice)->Accept(c);
         co_return serve(req ? req->Stream : nullptr);
       }},
      // The client checks the answer against the salt its first write sent.
      {"shadowsocks 2022",
       [&](net::ConnPtr c) -> Task<net::ConnPtr> { co_return std::make_shared<AddrFirst>((*ss2022)->ClientConn(c)); },
       [&](net::ConnPtr c) -> Task<SessionPtr> {
         auto sc = (*ss2022)->ServerConn(c);
         std::array<std::uint8_t, AddrFirst::kAddr.size()> addr{};
         if (!co_await ReadFull(*sc, addr)) co_return nullptr;
         co_return serve(sc);
       }},
      // One gRPC tunnel of an HTTP/2 session, its stream written from the
      // streams' thread.
      {"gun",
       [&](net::ConnPtr c) -> Task<net::ConnPtr> {
         // Kept: the transport's end closes its session.
         auto& t = gun_transport;
         t = std::make_shared<gun::Transport>(
             [c](Context::Ptr) -> Task<Result<net::ConnPtr>> { co_return c; },
             std::make_shared<const gun::Config>(gun::Config{.ServiceName = "", .UserAgent = "", .Host = "gun.test", .PingInterval = 0}));
         auto g = co_await t->Dial(Context::Background());
         co_return g ? *g : nullptr;
       },
       nullptr},
  };
  for (const auto& h : handshaken) {
    SCOPED_TRACE(h.name);
    auto [a, b] = TcpPair();
    kalvento::testing::TaskFuture<SessionPtr> server_f;
    auto gun_server = std::make_shared<std::promise<SessionPtr>>();
    if (h.server) {
      server_f = Go(ex, [b, &h]() -> Task<SessionPtr> { co_return co_await h.server(b); });
    } else {
      auto opts = std::make_shared<gun::ServerOptions>();
      opts->ServiceName = "GunService";
      opts->Handler = [cfg, gun_server](net::ConnPtr stream) -> Task<void> {
        auto s = NewSession(stream, false, cfg);
        gun_server->set_value(s);
        co_await EchoStreams(s);
      };
      spawn(ex, gun::Serve(b, opts), "gun serve");
    }
    auto c = RunOn(ex, [a, &h]() -> Task<net::ConnPtr> { co_return co_await h.client(a); });
    ASSERT_TRUE(c);
    auto client = NewSession(c, true, cfg);
    std::vector<kalvento::testing::TaskFuture<bool>> fs;
    for (int i = 0; i < 6; ++i) {
      fs.push_back(Go(pool.at(1), [client, i]() -> Task<bool> { co_return co_await EchoedStream(client, i, 96 * 1024, 1000); }));
    }
    for (auto& f : fs) EXPECT_TRUE(Await(f));
    SessionPtr server;
    if (h.server) {
      server = Await(server_f);
    } else {
      auto f = gun_server->get_future();
      if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) server = f.get();
    }
    ASSERT_TRUE(server);
    client->Close();
    if (!h.server) gun_transport.reset();
    EXPECT_TRUE(Eventually([&] { return server->IsClosed(); }));
    server->Close();
  }
  for (const auto& layer : layers) {
    SCOPED_TRACE(layer.name);
    auto [a, b] = TcpPair();
    SessionPtr client;
    kalvento::testing::TaskFuture<SessionPtr> server_f;
    if (layer.client) {
      client = NewSession(layer.client(a), true, GetParam().cfg);
      auto server = NewSession(layer.server(b), false, GetParam().cfg);
      Echo(server);
      server_f = Go(ex, [server]() -> Task<SessionPtr> { co_return server; });
    } else {
      vmess::WebsocketConfig wc;
      wc.Host = "example.com";
      wc.Path = "/ws";
      wc.MaxEarlyData = 2048;
      wc.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
      auto c = RunOn(ex, [a, wc]() -> Task<net::ConnPtr> {
        auto w = co_await vmess::StreamWebsocketConn(Context::Background(), a, wc);
        co_return w ? *w : nullptr;
      });
      ASSERT_TRUE(c);
      client = NewSession(c, true, GetParam().cfg);
      server_f = Go(ex, [b, this]() -> Task<SessionPtr> {
        auto req = co_await vmess::ReadUpgradeRequest(b);
        if (!req) co_return nullptr;
        auto up = co_await vmess::StreamUpgradedWebsocketConn(req->second, req->first);
        if (!up) co_return nullptr;
        auto server = NewSession(*up, false, GetParam().cfg);
        Echo(server);
        co_return server;
      });
    }
    const Executor other = pool.at(1);
    constexpr int kStreams = 6;
    constexpr std::size_t kSize = 96 * 1024;
    std::vector<kalvento::testing::TaskFuture<bool>> fs;
    for (int i = 0; i < kStreams; ++i) {
      fs.push_back(Go(other, [client, i]() -> Task<bool> { co_return co_await EchoedStream(client, i, kSize, 1000); }));
    }
    for (auto& f : fs) EXPECT_TRUE(Await(f));
    auto server = Await(server_f);
    ASSERT_TRUE(server);
    // Closed from a third thread than the reads and the writes.
    client->Close();
    EXPECT_TRUE(Eventually([&] { return server->IsClosed(); }));
    server->Close();
    echoed = 0;
  }
}

INSTANTIATE_TEST_SUITE_P(All, MuxKinds,
                         ::testing::Values(Kind{"smux1", SmuxConfig(1)}, Kind{"smux2", SmuxConfig(2)},
                                           Kind{"yamux", YamuxConfig()}, Kind{"h2mux", H2muxConfig()}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- in-place writes (smux and yamux streams) ----

class MuxInPlace : public MuxSessionTest, public ::testing::WithParamInterface<Kind> {
 protected:
  std::size_t header() const {
    return GetParam().cfg.protocol == Protocol::kSmux ? smux::kHeaderSize : yamux::kHeaderSize;
  }
};

// Many streams from two threads, each writing in place and through Write
// by turns: every stream's bytes arrive whole and in order at the peer.
// A full room is the payload of a relay's chunk in whole frames, the
// frames and their headers 64 KiB.
TEST_P(MuxInPlace, InterleavedWritesKeepEveryStreamsOrder) {
  auto [a, b] = TlsPair(false);
  ASSERT_TRUE(a && b);
  auto client = NewSession(a, true, GetParam().cfg);
  auto server = NewSession(b, false, GetParam().cfg);
  constexpr int kStreams = 8;
  constexpr std::size_t kSize = 1 << 20;
  std::vector<kalvento::testing::TaskFuture<bool>> writers;
  std::vector<kalvento::testing::TaskFuture<Bytes>> readers;
  std::vector<std::vector<std::size_t>> rooms(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    auto c = RunOn(ex, [client]() { return client->Open(); });
    ASSERT_TRUE(c);
    writers.push_back(Go(pool.at(i % 2), [c = *c, i, &rooms]() -> Task<bool> {
      // The first room is taken before any of the stream's bytes hold its
      // window (given back at once): later ones may be cut by the window
      // while the peer's reader lags.
      auto* w = dynamic_cast<net::InPlaceWriter*>(c.get());
      if (!w) co_return false;
      auto room = co_await w->ReserveWrite(SIZE_MAX);
      if (!room) co_return false;
      rooms[i].push_back(room->first.size() + room->second.size());
      w->CommitWrite(0);
      co_return co_await MixedWrites(c, Filled(kSize, static_cast<std::uint8_t>(i)), 77 + i, &rooms[i]);
    }));
  }
  for (int i = 0; i < kStreams; ++i) {
    auto s = RunOn(ex, [server]() { return server->Accept(); });
    ASSERT_TRUE(s);
    readers.push_back(Go(ex, [s = *s]() { return ReadToEnd(s); }));
  }
  for (auto& w : writers) EXPECT_TRUE(Await(w));
  // Streams are accepted in the order they were opened, which is the order
  // of their first frames.
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(Await(readers[i]) == Filled(kSize, static_cast<std::uint8_t>(i))) << i;
  const std::size_t hs = header();
  for (const auto& r : rooms) {
    ASSERT_FALSE(r.empty());
    const std::size_t frames = r.front() + hs >= 65536 ? 1 : 2;
    EXPECT_EQ(r.front() + frames * hs, 65536u);
  }
  client->Close();
  server->Close();
}

// A stream closed while it holds a reservation, and a session closed
// while one is held: the commit sends nothing of it and nothing more is
// reserved; after the stream's close another stream's bytes on either side
// of it all arrive.
TEST_P(MuxInPlace, AReservationHeldAcrossACloseSendsNothingAndLosesNothingElse) {
  for (const bool whole_session : {false, true}) {
    SCOPED_TRACE(whole_session ? "session closed" : "stream closed");
    auto [a, b] = TcpPair();
    auto client = NewSession(a, true, GetParam().cfg);
    auto server = NewSession(b, false, GetParam().cfg);
    // Within a stream window, as the server reads only once all is written.
    const Bytes before = Filled(100000, 1), held = Filled(65536, 2), other = Filled(200000, 3);
    struct Got {
      bool ok = false;
      Bytes x, y;  // what the server read of each past the first bytes
    };
    auto got = RunOn(ex, [&]() -> Task<Got> {
      auto x = co_await client->Open();
      auto y = co_await client->Open();
      if (!x || !y) co_return Got{};
      auto* w = dynamic_cast<net::InPlaceWriter*>(x->get());
      if (!w || !co_await WriteAll(**x, before) || !co_await WriteAll(**y, std::span(other).first(1000)))
        co_return Got{};
      auto sx = co_await server->Accept();
      auto sy = co_await server->Accept();
      Bytes bx(before.size()), by(1000);
      if (!sx || !sy || !co_await ReadFull(**sx, bx) || !co_await ReadFull(**sy, by) || bx != before) co_return Got{};
      auto room = co_await w->ReserveWrite(SIZE_MAX);
      if (!room) co_return Got{};
      const std::size_t k = Fill(*room, held);
      if (whole_session) client->Close();
      else (void)(*x)->Close();
      w->CommitWrite(k);
      // Nothing further is taken.
      if (co_await w->ReserveWrite(SIZE_MAX)) co_return Got{};
      if (!whole_session) {
        if (!co_await WriteAll(**y, std::span(other).subspan(1000))) co_return Got{};
        (void)(*y)->CloseWrite();
      }
      Got g;
      g.ok = true;
      std::array<std::uint8_t, 16384> buf{};
      for (auto [c, into] : {std::pair{*sx, &g.x}, std::pair{*sy, &g.y}}) {
        for (;;) {
          auto r = co_await c->Read(buf);
          into->insert(into->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
          if (r.err) break;
        }
      }
      co_return g;
    });
    ASSERT_TRUE(got.ok);
    EXPECT_TRUE(got.x.empty()) << got.x.size();
    if (!whole_session) EXPECT_TRUE(got.y == Bytes(other.begin() + 1000, other.end())) << got.y.size();
    else EXPECT_TRUE(got.y.empty()) << got.y.size();
    client->Close();
    server->Close();
  }
}

// TLS records of a stream written in place: each full room leaves as four
// whole records, none left over for a record of a few bytes of its own
// (a 64 KiB payload in frames is 64 KiB and their headers, whose rest went
// out so), also when small frames go in the same flush ahead of it.
TEST_P(MuxInPlace, FullRoomsFillWholeTlsRecords) {
  auto [a, b] = TcpPair();
  auto log = std::make_shared<WriteLog>(b);
  auto [near, far] = tls::testing::TlsOver(ex, a, log, false);
  ASSERT_TRUE(near && far);
  // Stream windows that never cut a room short.
  SessionConfig cfg = GetParam().cfg;
  cfg.max_stream_buffer = cfg.max_receive_buffer;
  auto client = NewSession(near, true, cfg);
  auto server = NewSession(far, false, cfg);
  static constexpr int kRooms = 16;
  std::size_t from = 0;
  auto got = RunOn(ex, [&]() -> Task<Bytes> {
    auto c = co_await client->Open();
    const Bytes x{'x'};
    if (!c || !co_await WriteAll(**c, x)) co_return Bytes{};
    auto s = co_await server->Accept();
    std::uint8_t one[1];
    if (!s || !co_await ReadFull(**s, one)) co_return Bytes{};
    // A byte each way once more: smux v2's first window update (sent at the
    // client's first read) has then reached the server.
    const Bytes y{'y'}, z{'z'};
    if (!co_await WriteAll(**s, y) || !co_await ReadFull(**c, one) || !co_await WriteAll(**c, z) ||
        !co_await ReadFull(**s, one))
      co_return Bytes{};
    {
      std::lock_guard lk(log->mu);
      from = log->writes.size();
    }
    auto* w = dynamic_cast<net::InPlaceWriter*>(s->get());
    if (!w) co_return Bytes{};
    auto want = std::make_shared<Bytes>(Filled(kRooms * 65536, 4));
    auto sent = std::make_shared<std::size_t>(0);
    // Read meanwhile: a stream window holds less than all of it.
    spawn(ex, [w, sc = *s, want, sent, hs = header()]() -> Task<void> {
      for (int i = 0; i < kRooms; ++i) {
        auto room = co_await w->ReserveWrite(SIZE_MAX);
        if (!room) break;
        EXPECT_EQ(room->first.size() + room->second.size() + (room->second.empty() ? 1 : 2) * hs, 65536u);
        const std::size_t k = Fill(*room, std::span(*want).subspan(*sent));
        w->CommitWrite(k);
        *sent += k;
      }
      (void)sc->CloseWrite();
    }, "in-place writer");
    auto all = co_await ReadToEnd(*c);
    co_return all.size() == *sent && std::equal(all.begin(), all.end(), want->begin()) ? all : Bytes{};
  });
  ASSERT_FALSE(got.empty());
  Bytes wire;
  {
    std::lock_guard lk(log->mu);
    for (std::size_t i = from; i < log->writes.size(); ++i)
      wire.insert(wire.end(), log->writes[i].begin(), log->writes[i].end());
  }
  // Sealed records: 5 bytes of header, the plaintext, its type and a 16-byte tag.
  int full = 0, other = 0;
  for (std::size_t at = 0; at + 5 <= wire.size();) {
    const std::size_t len = std::size_t{wire[at + 3]} << 8 | wire[at + 4];
    (len == 16384 + 17 ? full : other)++;
    at += 5 + len;
  }
  EXPECT_EQ(full, kRooms * 4);
  // The stream's ACK (yamux) and its FIN.
  EXPECT_LE(other, 2);
  client->Close();
  server->Close();
}

// The data frames' payload sizes in what a session wrote.
std::vector<std::size_t> DataFrames(const Bytes& wire, bool smux_frames) {
  std::vector<std::size_t> out;
  const std::size_t hs = smux_frames ? smux::kHeaderSize : yamux::kHeaderSize;
  for (std::size_t at = 0; at + hs <= wire.size();) {
    const auto* h = wire.data() + at;
    std::size_t len = 0;
    bool data = false;
    if (smux_frames) {
      len = std::size_t{h[2]} | std::size_t{h[3]} << 8;
      data = h[1] == smux::kPSH;
    } else {
      data = h[1] == yamux::kData;
      len = data ? (std::size_t{h[8]} << 24 | std::size_t{h[9]} << 16 | std::size_t{h[10]} << 8 | h[11]) : 0;
    }
    if (data) out.push_back(len);
    at += hs + len;
  }
  return out;
}

// A relay from a socket to the server's end of a stream (past its status)
// reads the socket straight into the stream's frames, from the session's
// thread and from another: full rooms show as frames of their sizes, and
// every byte arrives in order.
TEST_P(MuxInPlace, ARelayFromASocketFillsTheServersStreamInPlace) {
  for (const bool other_thread : {false, true}) {
    SCOPED_TRACE(other_thread ? "relay on another thread" : "relay on the session's thread");
    auto [a, b] = TcpPair();
    auto log = std::make_shared<WriteLog>(b);
    SessionConfig cfg = GetParam().cfg;
    cfg.max_stream_buffer = cfg.max_receive_buffer;
    auto client = NewSession(a, true, cfg);
    auto server = NewSession(log, false, cfg);
    const Executor relay_ex = other_thread ? pool.at(1) : ex;
    // The destination's socket, on the relay's thread.
    auto dest = TcpPairOn(relay_ex);
    const Bytes want = Filled(4 << 20, 6);
    spawn(relay_ex, [w = dest.near, &want]() -> Task<void> {
      (void)co_await WriteAll(*w, want);
      (void)w->CloseWrite();
    }, "destination");
    auto c = RunOn(ex, [client]() { return client->Open(); });
    ASSERT_TRUE(c);
    auto reading = Go(ex, [c = *c]() { return ReadToEnd(c); });
    // The stream's open arrives with a first byte.
    const Bytes x{'x'};
    ASSERT_TRUE(RunOn(ex, [&]() -> Task<bool> { co_return static_cast<bool>(co_await WriteAll(**c, x)); }));
    auto s = RunOn(ex, [server]() { return server->Accept(); });
    ASSERT_TRUE(s);
    auto copied = RunOn(relay_ex, [served = NewServerStream(*s), src = dest.far]() -> Task<net::IoResult> {
      auto r = co_await net::Copy(served, src);
      (void)served->CloseWrite();
      co_return r;
    });
    EXPECT_FALSE(copied.err) << copied.err.text();
    const Bytes got = Await(reading);
    ASSERT_EQ(got.size(), want.size() + 1);
    EXPECT_EQ(got[0], kStatusSuccess);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 1));
    Bytes wire;
    {
      std::lock_guard lk(log->mu);
      for (const auto& w : log->writes) wire.insert(wire.end(), w.begin(), w.end());
    }
    const bool is_smux = cfg.protocol == Protocol::kSmux;
    const auto frames = DataFrames(wire, is_smux);
    int full = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (is_smux ? i + 1 < frames.size() && frames[i] == 32768 && frames[i + 1] == 32752 : frames[i] == 65524) ++full;
    }
    EXPECT_GE(full, 4) << frames.size() << " frames";
    client->Close();
    server->Close();
    (void)dest.near->Close();
    (void)dest.far->Close();
  }
}

// ---- relays from a stream to a socket (the stream's buffers lent) ----

// Writes want to c in writes of random sizes, some of a byte, some past a
// frame, then half-closes.
Task<bool> RandomWrites(net::ConnPtr c, Bytes want, unsigned seed) {
  std::minstd_rand rng(seed);
  for (std::size_t at = 0; at < want.size();) {
    const std::size_t k = std::min<std::size_t>(want.size() - at, rng() % 3 == 0 ? 1 + rng() % 7 : 1 + rng() % 90000);
    if (!co_await WriteAll(*c, std::span(want).subspan(at, k))) co_return false;
    at += k;
  }
  (void)c->CloseWrite();
  co_return true;
}

// Streams relayed to sockets at once, from the session's thread and from
// another, each stream's first bytes read apart first (so that a lent read
// starts inside a frame), each destination slow to start reading (so that
// the relay waits for its socket holding lent frames): every destination
// gets its stream's bytes whole and in order, many stream windows' worth
// (their updates sent for lent reads as for copies).
TEST_P(MuxKinds, RelaysToSocketsTakeEveryStreamsFramesWholeAndInOrder) {
  auto [a, b] = TlsPair(false);
  ASSERT_TRUE(a && b);
  auto client = NewSession(a, true, GetParam().cfg);
  auto server = NewSession(b, false, GetParam().cfg);
  constexpr int kStreams = 6;
  constexpr std::size_t kSize = 3 << 20, kFirst = 5;
  std::vector<net::ConnPtr> opened;
  for (int i = 0; i < kStreams; ++i) {
    auto c = RunOn(ex, [client]() { return client->Open(); });
    ASSERT_TRUE(c);
    opened.push_back(*c);
  }
  std::vector<kalvento::testing::TaskFuture<bool>> writers;
  for (int i = 0; i < kStreams; ++i) {
    auto s = RunOn(ex, [server]() { return server->Accept(); });
    ASSERT_TRUE(s);
    writers.push_back(Go(pool.at(i % 2), [s = *s, i]() -> Task<bool> {
      co_return co_await RandomWrites(s, Filled(kSize, static_cast<std::uint8_t>(i)), 11 + i);
    }));
  }
  std::vector<Pair> dests;
  std::vector<kalvento::testing::TaskFuture<net::IoResult>> relays;
  std::vector<kalvento::testing::TaskFuture<Bytes>> got;
  for (int i = 0; i < kStreams; ++i) {
    const Executor on = pool.at(i % 2);
    dests.push_back(TcpPairOn(on));
    relays.push_back(Go(on, [c = opened[i], dst = dests.back().near]() -> Task<net::IoResult> {
      Bytes first(kFirst);
      if (auto r = co_await ReadFull(*c, first); !r) co_return net::IoResult{0, r.error()};
      if (!co_await WriteAll(*dst, first)) co_return net::IoResult{0, kClosed};
      auto r = co_await net::Copy(dst, c);
      (void)dst->CloseWrite();
      co_return r;
    }));
    got.push_back(Go(on, [far = dests.back().far]() -> Task<Bytes> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
      (void)co_await t.async_wait(kAwaitTuple);
      co_return co_await ReadToEnd(far);
    }));
  }
  for (auto& w : writers) EXPECT_TRUE(Await(w));
  for (int i = 0; i < kStreams; ++i) {
    const auto r = Await(relays[i]);
    EXPECT_FALSE(r.err) << i << ": " << r.err.text();
    EXPECT_EQ(r.n, kSize - kFirst) << i;
    EXPECT_TRUE(Await(got[i]) == Filled(kSize, static_cast<std::uint8_t>(i))) << i;
  }
  client->Close();
  server->Close();
  for (auto& d : dests) {
    (void)d.near->Close();
    (void)d.far->Close();
  }
}

// The peer's connection ends inside a frame while a relay from the stream
// runs in bulk: the relay gets every whole frame before it and nothing of
// the cut one, and ends with the session's error.
TEST_P(MuxInPlace, AConnectionEndingMidFrameRelaysOnlyTheWholeFrames) {
  SessionConfig cfg = GetParam().cfg;
  // Windows no raw writer has to mind.
  cfg.max_stream_buffer = cfg.max_receive_buffer = 8 << 20;
  auto [a, raw] = TcpPair();
  auto client = NewSession(a, true, cfg);
  auto c = RunOn(ex, [client]() { return client->Open(); });
  ASSERT_TRUE(c);
  const Bytes x{'x'};
  ASSERT_TRUE(RunOn(ex, [&]() -> Task<bool> { co_return static_cast<bool>(co_await WriteAll(**c, x)); }));
  // Whatever the client sends (its open, the byte, window updates) is read
  // and dropped.
  spawn(ex, [raw = raw]() -> Task<void> {
    std::array<std::uint8_t, 4096> sink{};
    while (!(co_await raw->Read(sink)).err) {
    }
  }, "drop");
  const bool is_smux = cfg.protocol == Protocol::kSmux;
  const std::uint32_t sid = is_smux ? 3 : 1;
  const std::size_t frame = is_smux ? 32768 : 65536;
  const Bytes whole = Filled(32 * frame, 9);
  Bytes wire;
  auto header = [&](std::size_t len) {
    if (is_smux) {
      std::array<std::uint8_t, smux::kHeaderSize> h{};
      smux::Put(h, {cfg.smux_version, smux::kPSH, static_cast<std::uint16_t>(len), sid});
      wire.insert(wire.end(), h.begin(), h.end());
    } else {
      std::array<std::uint8_t, yamux::kHeaderSize> h{};
      yamux::Put(h, {0, yamux::kData, 0, sid, static_cast<std::uint32_t>(len)});
      wire.insert(wire.end(), h.begin(), h.end());
    }
  };
  for (std::size_t at = 0; at < whole.size(); at += frame) {
    header(frame);
    wire.insert(wire.end(), whole.begin() + static_cast<std::ptrdiff_t>(at),
                whole.begin() + static_cast<std::ptrdiff_t>(at + frame));
  }
  header(1000);
  wire.insert(wire.end(), 400, 0xEE);
  auto dest = TcpPair();
  auto got = Go(ex, [far = dest.far]() { return ReadToEnd(far); });
  auto relay = Go(ex, [c = *c, dst = dest.near]() -> Task<net::IoResult> {
    auto r = co_await net::Copy(dst, c);
    (void)dst->CloseWrite();
    co_return r;
  });
  ASSERT_TRUE(RunOn(ex, [&]() -> Task<bool> {
    const bool ok = static_cast<bool>(co_await WriteAll(*raw, wire));
    // Half-closed, still read: a close with the client's updates unread
    // would reset the connection and drop what the client has not read.
    (void)raw->CloseWrite();
    co_return ok;
  }));
  const auto r = Await(relay);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.n, whole.size()) << r.err.text() << " / session: " << client->Err().text();
  EXPECT_TRUE(Await(got) == whole);
  client->Close();
  (void)raw->Close();
  (void)dest.near->Close();
  (void)dest.far->Close();
}

INSTANTIATE_TEST_SUITE_P(All, MuxInPlace,
                         ::testing::Values(Kind{"smux1", SmuxConfig(1)}, Kind{"smux2", SmuxConfig(2)},
                                           Kind{"yamux", YamuxConfig()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Raw frames against our yamux server: a peer past its window ends the
// session with a protocol-error Go Away; a ping is answered.
TEST_F(MuxSessionTest, YamuxPingAndWindowOverrun) {
  auto [a, b] = TcpPair();
  auto server = NewSession(b, false, YamuxConfig());
  auto got = RunOn(ex, [raw = a]() -> Task<Result<std::pair<yamux::Header, yamux::Header>>> {
    std::array<std::uint8_t, yamux::kHeaderSize> h{};
    yamux::Put(h, {0, yamux::kPing, yamux::kSYN, 0, 77});
    if (auto st = co_await WriteAll(*raw, h); !st) co_return Fail(st.error());
    if (auto st = co_await ReadFull(*raw, h); !st) co_return Fail(st.error());
    const auto pong = yamux::Parse(h);
    yamux::Put(h, {0, yamux::kWindowUpdate, yamux::kSYN, 1, 0});
    if (auto st = co_await WriteAll(*raw, h); !st) co_return Fail(st.error());
    yamux::Put(h, {0, yamux::kData, 0, 1, yamux::kInitialWindow + 1});
    if (auto st = co_await WriteAll(*raw, h); !st) co_return Fail(st.error());
    if (auto st = co_await ReadFull(*raw, h); !st) co_return Fail(st.error());
    co_return std::pair{pong, yamux::Parse(h)};
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->first.type, yamux::kPing);
  EXPECT_EQ(got->first.flags, yamux::kACK);
  EXPECT_EQ(got->first.length, 77u);
  EXPECT_EQ(got->second.type, yamux::kGoAway);
  EXPECT_EQ(got->second.length, yamux::kProtocolError);
  EXPECT_TRUE(Eventually([&] { return server->IsClosed(); }));
  EXPECT_TRUE(server->Err());
}

// A yamux stream whose reader keeps up has its window doubled with each
// update, up to max_receive_buffer, out of a budget of that size for the
// whole session. The raw peer sends half its window, then waits for the
// update, so each update finds everything read.
TEST_F(MuxSessionTest, YamuxWindowGrowsForAReaderThatKeepsUp) {
  auto [a, b] = TcpPair();
  const SessionConfig cfg = YamuxConfig();
  auto server = NewSession(b, false, cfg);
  spawn(ex, [server, this]() -> Task<void> {
    for (;;) {
      auto c = co_await server->Accept();
      if (!c) co_return;
      spawn(ex, [c = *c]() -> Task<void> {
        std::vector<std::uint8_t> sink(65536);
        while (!(co_await c->Read(sink)).err) {
        }
      }, "drain");
    }
  }, "accept");
  // The windows stream sid was granted after each of rounds updates.
  auto windows = [&](std::uint32_t sid, int rounds) {
    return RunOn(ex, [raw = a, sid, rounds]() -> Task<Result<std::vector<std::uint32_t>>> {
      std::array<std::uint8_t, yamux::kHeaderSize> h{};
      yamux::Put(h, {0, yamux::kWindowUpdate, yamux::kSYN, sid, 0});
      if (auto st = co_await WriteAll(*raw, h); !st) co_return Fail(st.error());
      const Bytes data = Filled(32768, 5);
      std::uint64_t window = yamux::kInitialWindow;
      std::vector<std::uint32_t> seen;
      while (static_cast<int>(seen.size()) < rounds) {
        for (std::uint64_t sent = 0; sent < window / 2; sent += data.size()) {
          yamux::Put(h, {0, yamux::kData, 0, sid, static_cast<std::uint32_t>(data.size())});
          if (auto st = co_await WriteAll(*raw, h); !st) co_return Fail(st.error());
          if (auto st = co_await WriteAll(*raw, data); !st) co_return Fail(st.error());
        }
        // Frames until this stream's update; the ACK carries no window.
        for (;;) {
          if (auto st = co_await ReadFull(*raw, h); !st) co_return Fail(st.error());
          const auto f = yamux::Parse(h);
          if (f.type != yamux::kWindowUpdate) co_return Fail(Errorf("frame type {}", f.type));
          if (f.sid != sid) co_return Fail(Errorf("an update for stream {}", f.sid));
          if (f.flags != 0) continue;
          // All that was sent has been read: the credit is the window.
          window = window / 2 + f.length;
          seen.push_back(static_cast<std::uint32_t>(window));
          break;
        }
      }
      co_return seen;
    });
  };
  constexpr std::uint32_t K = 1024;
  const auto first = windows(1, 6);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (std::vector<std::uint32_t>{512 * K, 1024 * K, 2048 * K, 4096 * K, 4096 * K, 4096 * K}));
  ASSERT_EQ(cfg.max_receive_buffer, 4096 * K);
  // The first stream took all but 256 KiB of the budget.
  const auto second = windows(3, 3);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, (std::vector<std::uint32_t>{512 * K, 512 * K, 512 * K}));
  server->Close();
}

// An h2mux stream whose reader keeps up has its window grown: the client's
// updates for it grant more than the bytes it read.
TEST_F(MuxSessionTest, H2muxWindowGrowsForAReaderThatKeepsUp) {
  auto [a, b] = TcpPair();
  auto log = std::make_shared<WriteLog>(a);
  const SessionConfig cfg = H2muxConfig();
  auto client = NewSession(log, true, cfg);
  auto server = NewSession(b, false, cfg);
  constexpr std::size_t kSize = 8 << 20;
  spawn(ex, [server]() -> Task<void> {
    auto c = co_await server->Accept();
    if (!c) co_return;
    std::uint8_t one[1];
    if (!co_await ReadFull(**c, one)) co_return;
    (void)co_await WriteAll(**c, Filled(kSize, 3));
    (void)(*c)->CloseWrite();
  }, "sender");
  // The reader on a thread of its own, so that it keeps up.
  auto ok = RunOn(pool.at(1), [client]() -> Task<bool> {
    auto c = co_await client->Open();
    const Bytes x{'x'};
    if (!c || !co_await WriteAll(**c, x)) co_return false;
    Bytes got(kSize);
    co_return (co_await ReadFull(**c, got)) && got == Filled(kSize, 3);
  });
  ASSERT_TRUE(ok);
  std::uint64_t granted = 0;
  {
    constexpr int kWindowUpdate = 8;
    std::lock_guard lk(log->mu);
    for (const auto& w : log->writes)
      for (const auto& f : H2Frames(w))
        if (f.is(kWindowUpdate, 1) && f.payload.size() == 4)
          granted += (std::uint32_t{f.payload[0]} << 24 | std::uint32_t{f.payload[1]} << 16 |
                      std::uint32_t{f.payload[2]} << 8 | f.payload[3]) & 0x7FFFFFFF;
  }
  // With a fixed window every update gives back bytes read, never more.
  EXPECT_GT(granted, kSize);
  client->Close();
  server->Close();
}

// An accepted yamux stream's ACK leaves with its first data; one that never
// writes is still acknowledged, a little later.
TEST_F(MuxSessionTest, YamuxAckRidesWithTheFirstData) {
  auto [a, b] = TcpPair();
  auto log = std::make_shared<WriteLog>(b);
  auto client = NewSession(a, true, YamuxConfig());
  auto server = NewSession(log, false, YamuxConfig());
  auto ok = RunOn(ex, [client, server]() -> Task<bool> {
    auto c = co_await client->Open();
    const Bytes hi{'h', 'i'};
    if (!c || !co_await WriteAll(**c, hi)) co_return false;
    auto s = co_await server->Accept();
    Bytes got(2);
    if (!s || !co_await ReadFull(**s, got) || !co_await WriteAll(**s, hi)) co_return false;
    if (!co_await ReadFull(**c, got) || got != hi) co_return false;
    auto quiet = co_await client->Open();
    if (!quiet || !co_await WriteAll(**quiet, hi)) co_return false;
    co_return static_cast<bool>(co_await server->Accept());
  });
  ASSERT_TRUE(ok);
  const auto frame = [](const Bytes& w, std::size_t at) {
    return yamux::Parse(std::span<const std::uint8_t, yamux::kHeaderSize>(w.data() + at, yamux::kHeaderSize));
  };
  {
    std::lock_guard lk(log->mu);
    ASSERT_FALSE(log->writes.empty());
    const auto& first = log->writes.front();
    ASSERT_EQ(first.size(), 2 * yamux::kHeaderSize + 2);
    const auto ack = frame(first, 0), data = frame(first, yamux::kHeaderSize);
    EXPECT_EQ(ack.type, yamux::kWindowUpdate);
    EXPECT_EQ(ack.flags, yamux::kACK);
    EXPECT_EQ(ack.sid, 1u);
    EXPECT_EQ(data.type, yamux::kData);
    EXPECT_EQ(data.sid, 1u);
  }
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(log->mu);
    for (const auto& w : log->writes) {
      if (w.size() < yamux::kHeaderSize) continue;
      const auto h = frame(w, 0);
      if (h.sid == 3 && h.type == yamux::kWindowUpdate && (h.flags & yamux::kACK)) return true;
    }
    return false;
  }));
  client->Close();
  server->Close();
}

// smux frames that break the rules end the session; v1 ids count 3, 5, ...
// Data for a yamux stream the server has closed is answered with a reset, so
// the sender's writer stops instead of waiting for a window that never comes.
TEST_F(MuxSessionTest, YamuxDataAfterACloseIsReset) {
  auto [a, b] = TcpPair();
  auto server = NewSession(b, false, YamuxConfig());
  spawn(ex, [server]() -> Task<void> {
    auto c = co_await server->Accept();
    if (!c) co_return;
    std::vector<std::uint8_t> one(4);
    (void)co_await (*c)->Read(one);
    (*c)->Close();
  }, "accept and close");
  auto got = RunOn(ex, [raw = a]() -> Task<Result<yamux::Header>> {
    std::array<std::uint8_t, yamux::kHeaderSize> h{};
    const Bytes data = Filled(4, 1);
    yamux::Put(h, {0, yamux::kData, yamux::kSYN, 1, static_cast<std::uint32_t>(data.size())});
    if (auto st = co_await WriteAll(*raw, h); !st) co_return Fail(st.error());
    if (auto st = co_await WriteAll(*raw, data); !st) co_return Fail(st.error());
    // The ACK, then the FIN of the close; then more data meets the reset.
    for (;;) {
      if (auto st = co_await ReadFull(*raw, h); !st) co_return Fail(st.error());
      if (yamux::Parse(h).flags & yamux::kFIN) break;
    }
    yamux::Put(h, {0, yamux::kData, 0, 1, static_cast<std::uint32_t>(data.size())});
    if (auto st = co_await WriteAll(*raw, h); !st) co_return Fail(st.error());
    if (auto st = co_await WriteAll(*raw, data); !st) co_return Fail(st.error());
    // Without the reset nothing more comes: bounded, so the test fails.
    (void)raw->SetReadDeadline(net::Clock::now() + std::chrono::seconds(20));
    for (;;) {
      if (auto st = co_await ReadFull(*raw, h); !st) co_return Fail(st.error());
      const auto f = yamux::Parse(h);
      if (f.type != yamux::kPing) co_return f;
    }
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->type, yamux::kWindowUpdate);
  EXPECT_EQ(got->flags, yamux::kRST);
  EXPECT_EQ(got->sid, 1u);
  server->Close();
}

TEST_F(MuxSessionTest, SmuxIdsAndBadFrames) {
  auto [a, b] = TcpPair();
  auto client = NewSession(a, true, SmuxConfig(1));
  auto wire = RunOn(ex, [client, raw = b]() -> Task<Result<Bytes>> {
    auto s1 = co_await client->Open();
    auto s2 = co_await client->Open();
    if (!s1 || !s2) co_return Fail(Error::New("open"));
    Bytes w(16);
    if (auto st = co_await ReadFull(*raw, w); !st) co_return Fail(st.error());
    const Bytes bad{1, smux::kUPD, 8, 0, 3, 0, 0, 0};
    if (auto st = co_await WriteAll(*raw, bad); !st) co_return Fail(st.error());
    co_return w;
  });
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, (Bytes{1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}));
  EXPECT_TRUE(Eventually([&] { return client->IsClosed(); }));
}

// h2mux streams are CONNECTs to the reserved destination; a plain HTTP/2
// client's request of another head is refused, the session goes on.
// Streams writing at once from two threads, past a send batch's size:
// the client's wire parses into whole HTTP/2 frames to its last byte, and
// each stream's DATA frames carry its bytes in order (the payloads are put
// behind their frame headers in the batch, not copied by nghttp2).
TEST_F(MuxSessionTest, H2muxDataFramesOfManyStreamsLeaveWholeAndInOrder) {
  auto [a, b] = TcpPair();
  auto log = std::make_shared<WriteLog>(a);
  auto client = NewSession(log, true, H2muxConfig());
  auto server = NewSession(b, false, H2muxConfig());
  constexpr int kStreams = 6;
  constexpr std::size_t kSize = 700 * 1024;
  std::vector<kalvento::testing::TaskFuture<bool>> writers;
  for (int i = 0; i < kStreams; ++i) {
    auto c = RunOn(ex, [client]() { return client->Open(); });
    ASSERT_TRUE(c);
    writers.push_back(Go(pool.at(i % 2), [c = *c, i]() -> Task<bool> {
      co_return co_await RandomWrites(c, Filled(kSize, static_cast<std::uint8_t>(40 + i)), 5 + i);
    }));
  }
  std::vector<kalvento::testing::TaskFuture<Bytes>> readers;
  for (int i = 0; i < kStreams; ++i) {
    auto s = RunOn(ex, [server]() { return server->Accept(); });
    ASSERT_TRUE(s);
    readers.push_back(Go(ex, [s = *s]() { return ReadToEnd(s); }));
  }
  std::vector<Bytes> want;
  for (int i = 0; i < kStreams; ++i) want.push_back(Filled(kSize, static_cast<std::uint8_t>(40 + i)));
  for (auto& w : writers) EXPECT_TRUE(Await(w));
  std::vector<Bytes> got;
  for (auto& r : readers) got.push_back(Await(r));
  for (const auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end());
  Bytes wire;
  {
    std::lock_guard lk(log->mu);
    for (const auto& w : log->writes) wire.insert(wire.end(), w.begin(), w.end());
  }
  std::map<std::uint32_t, Bytes> bodies;
  std::size_t framed = 24;  // the preface
  constexpr int kData = 0;
  for (const auto& f : H2Frames(wire)) {
    framed += 9 + f.payload.size();
    if (f.type != kData) continue;
    EXPECT_LE(f.payload.size(), 16384u);
    auto& body = bodies[f.id];
    body.insert(body.end(), f.payload.begin(), f.payload.end());
  }
  EXPECT_EQ(framed, wire.size());
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kStreams));
  for (const auto& [id, body] : bodies) EXPECT_NE(std::find(want.begin(), want.end(), body), want.end()) << id;
  client->Close();
  server->Close();
}

TEST_F(MuxSessionTest, H2muxTakesOnlyItsOwnHead) {
  auto [a, b] = TcpPair();
  auto server = NewSession(b, false, H2muxConfig());
  Echo(server);
  auto statuses = RunOn(ex, [raw = a]() -> Task<std::vector<int>> {
    auto h2 = std::make_shared<net::h2::Session>(raw, net::h2::SessionOptions{});
    h2->Start();
    std::vector<int> out;
    const net::h2::Header get[] = {{":method", "GET"}, {":scheme", "https"}, {":authority", "x.test"}, {":path", "/"}};
    const net::h2::Header connect[] = {{":method", h2mux::kMethod}, {":authority", h2mux::kAuthority}};
    for (auto head : {std::span<const net::h2::Header>(get), std::span<const net::h2::Header>(connect)}) {
      auto s = h2->NewStream();
      if (h2->Submit(s, head)) break;
      (void)co_await h2->Answered(s);
      out.push_back(s->status);
      (void)h2->Close(s);
    }
    h2->Shutdown();
    co_return out;
  });
  EXPECT_EQ(statuses, (std::vector<int>{503, 200}));
  EXPECT_EQ(echoed.load(), 1);
  (void)server->Close();
}

// A server that takes an h2mux stream and never answers it: the stream's
// first read, which waits for the answer, ends at a read deadline set from
// another thread while it waits, or at a close from another thread.
TEST_F(MuxSessionTest, H2muxReadWaitingForTheAnswerEndsAtTheDeadlineOrClose) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "deadline");
    auto [a, b] = TcpPair();
    auto silent = std::make_shared<net::h2::Session>(b, net::h2::SessionOptions{.Server = true});
    std::promise<void> taken;
    auto took = taken.get_future();
    silent->Start([&taken](std::shared_ptr<net::h2::Stream>) { taken.set_value(); });
    auto client = NewSession(a, true, H2muxConfig());
    auto c = RunOn(ex, [client]() -> Task<net::ConnPtr> {
      auto c = co_await client->Open();
      const Bytes x{'x'};
      if (!c || !co_await WriteAll(**c, x)) co_return nullptr;
      co_return *c;
    });
    ASSERT_TRUE(c);
    kalvento::testing::AwaitFuture(took, "the request");
    auto read = ReadOneStarted(pool.at(1), c);
    if (close) (void)c->Close();
    else (void)c->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(20));
    const Error end = Await(read, std::chrono::seconds(10));
    EXPECT_TRUE(end.is(close ? kClosed : kTimeout)) << end.text();
    (void)c->Close();
    client->Close();
    silent->Shutdown();
    RunOn(ex, [silent]() -> Task<void> { co_await silent->Done(); });
  }
}

}  // namespace
}  // namespace drovane::transport::mux
