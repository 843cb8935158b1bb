/*
 * Checks the tunnel's framing on raw bytes, then runs client pools against a server in the same
 * process, over loopback TCP. The fixture owns the io threads, the listener and the accepted
 * connections; a typical test starts a server, gives a Pool a dialer for its port and drives
 * streams from coroutines. Atomic counters for accepts, dials and running sessions show how many
 * connections were really used. Locals are often captured by reference, so a coroutine has to be
 * awaited before the test body leaves their scope. Teardown depends on each served connection
 * being recorded, since it closes them and waits for their sessions.
 */
#include "transport/gun/gun.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/h2/session.h"
#include "common/net/socket.h"
#include "context/guard.h"
#include "testing/task.h"
#include "transport/internal/io.h"

namespace drovane::transport::gun {
namespace {

namespace asio = boost::asio;
using kalvento::testing::Eventually;
using kalvento::testing::Go;
using kalvento::testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

// The i >> 8 term keeps the pattern from repeating every 256 bytes: with seed 0, byte 0 is 0 but
// byte 256 is 1, because 256 * 13 is 0 modulo 256. A lost or moved block therefore shows up in a
// comparison. Different seeds tell streams apart.
Bytes Filled(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
  return b;
}

TEST(GunFraming, PathsVarintsAndHeads) {
  EXPECT_EQ(ServiceNameToPath("a.b"), "/a.b/Tun");
  EXPECT_EQ(ServiceNameToPath("/custom/path"), "/custom/path");
  EXPECT_EQ(ServiceNameToPath("GunService"), "/GunService/Tun");
  const std::pair<std::uint64_t, std::size_t> lens[] = {
      {0, 1}, {127, 1}, {128, 2}, {(1u << 14) - 1, 2}, {1u << 14, 3}, {(1u << 21) - 1, 3}, {1u << 21, 4},
      {(1ull << 28), 5}, {(1ull << 35), 6}, {(1ull << 42), 7}, {(1ull << 49), 8}, {(1ull << 56), 9}, {~0ull, 10}};
  // A varint byte carries seven bits, so the table sits on both sides of several steps: 127 fits
  // one byte and 128 needs two. Nine bytes hold 63 bits, which is why the all-ones value takes
  // ten.
  for (auto [v, n] : lens) EXPECT_EQ(UVarintLen(v), n) << v;
  std::uint8_t head[16];
  // The length field counts what follows it: 1 tag byte, 2 varint bytes and 200 of payload make
  // 203, or CB. The varint of 200 is its low seven bits, 48 hex, with the continuation bit set,
  // giving C8, and then 01.
  ASSERT_EQ(PutHead(head, 200), 8u);
  EXPECT_EQ(Bytes(head, head + 8), (Bytes{0x00, 0x00, 0x00, 0x00, 0xCB, 0x0A, 0xC8, 0x01}));
  // An empty payload still has a tag and a one-byte varint, hence a length of 2 and a head of 7
  // bytes.
  ASSERT_EQ(PutHead(head, 0), 7u);
  EXPECT_EQ(Bytes(head, head + 7), (Bytes{0x00, 0x00, 0x00, 0x00, 0x02, 0x0A, 0x00}));
}

class GunTest : public ::testing::Test {
 protected:
  // near is the dialled end and far the accepted one; tests wrap near in the code being tested and
  // use far to see or send wire bytes.
  struct Pair {
    net::ConnPtr near, far;
  };
  Pair TcpPair() {
    return RunOn(ex, [this]() -> Task<Pair> {
      auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
      // Listening on port 0 lets the system choose a free port, so the real one has to be read
      // back from the listener.
      const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), (*l)->Addr()->AddrPort()->Port());
      // Dialling before accepting works in a single coroutine because the kernel completes the
      // handshake for a listening socket and queues the connection until Accept takes it.
      auto near = co_await net::DialTcp(ex, to);
      auto far = co_await (*l)->Accept();
      (void)(*l)->Close();
      co_return Pair{*near, *far};
    });
  }

  // Our server on a loopback port: every accepted connection is served by
  // Serve with opts.
  std::uint16_t StartServer(std::shared_ptr<const ServerOptions> opts) {
    auto l = net::ListenTcp(ex, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(l);
    // Kept in the fixture so that TearDown can close it, which makes the pending Accept fail and
    // ends the loop below.
    listener = *l;
    auto accept = [l = *l, opts, this]() -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        accepted.fetch_add(1);
        {
          // The raw connection is recorded before its session starts, so a test that has had an
          // answer from the server can rely on finding it here. The accept loop and the test run
          // on different threads, hence the lock.
          std::lock_guard lk(mu);
          server_conns.push_back(*c);
        }
        // Counted before the spawn, not inside the coroutine: otherwise TearDown could read zero
        // while a session was queued but had not begun.
        serving.fetch_add(1);
        spawn(c.value()->executor(), [this, c = *c, opts]() -> Task<void> {
          co_await Serve(c, opts);
          serving.fetch_sub(1);
        }, "gun serve");
      }
    };
    spawn(ex, std::move(accept), "gun accept");
    return (*l)->Addr()->AddrPort()->Port();
  }

  DialFunc Dialer(std::uint16_t port) {
    return [this, port](Context::Ptr ctx) -> Task<Result<net::ConnPtr>> {
      // Counted before the context is checked, so a dial that arrives with an ended context is
      // still counted.
      dials.fetch_add(1);
      if (ctx->Err()) co_return Fail(ctx->Err());
      const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
      auto c = co_await net::DialTcp(ex, to);
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    };
  }

  static std::shared_ptr<ServerOptions> Echo(std::string service = "GunService") {
    auto o = std::make_shared<ServerOptions>();
    o->ServiceName = std::move(service);
    o->Handler = [](net::ConnPtr c) -> Task<void> {
      std::vector<std::uint8_t> b(8192);
      for (;;) {
        auto r = co_await c->Read(b);
        // A read may return bytes together with an error, so the bytes are echoed before the error
        // ends the loop.
        if (r.n > 0) {
          auto w = co_await c->Write(std::span(b).first(r.n));
          if (w.err) break;
        }
        if (r.err) break;
      }
    };
    return o;
  }

  // Every served connection ends before the io threads do: a session left
  // waiting on itself when they stop is never freed.
  void TearDown() override {
    // The listener goes first to stop the accept loop, then closing the raw connections makes each
    // Serve return, and the wait on serving confirms that they have.
    if (listener) (void)listener->Close();
    {
      std::lock_guard lk(mu);
      for (auto& s : server_conns) (void)s->Close();
    }
    EXPECT_TRUE(Eventually([&] { return serving.load() == 0; }));
  }

  // Declared first so that it is destroyed last: the executor, listener and connections below are
  // released while the pool still exists.
  IoPool pool{2};
  Executor ex = pool.at(0);
  net::ListenerPtr listener;
  std::atomic<int> accepted{0}, dials{0}, serving{0};
  std::mutex mu;
  std::vector<net::ConnPtr> server_conns;
};

TEST_F(GunTest, FramingOverAStream) {
  auto [near, far] = TcpPair();
  RunOn(ex, [near = near, far = far]() -> Task<void> {
    auto g = NewGunConn(near);
    const Bytes p = Filled(200);
    auto w = co_await g->Write(p);
    EXPECT_EQ(w.n, 200u);
    // 8 bytes of head and 200 of payload: the write has to put exactly one message on the wire.
    Bytes got(208);
    EXPECT_TRUE(co_await transport::ReadFull(*far, got));
    const Bytes head{0x00, 0x00, 0x00, 0x00, 0xCB, 0x0A, 0xC8, 0x01};
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), head);
    EXPECT_EQ(Bytes(got.begin() + 8, got.end()), p);

    // Two messages with an empty one between, read three bytes at a time:
    // payload only, never a head byte.
    Bytes wire;
    for (const Bytes& m : {Bytes{'a', 'b', 'c', 'd', 'e'}, Bytes{}, Bytes{'f', 'g'}}) {
      std::uint8_t h[16];
      const auto n = PutHead(h, m.size());
      // Each of these small messages has a 7-byte head, so the wire holds 21 head bytes around 7
      // payload bytes, and three-byte reads are bound to meet message edges in mid-buffer.
      wire.insert(wire.end(), h, h + n);
      wire.insert(wire.end(), m.begin(), m.end());
    }
    EXPECT_TRUE(co_await transport::WriteAll(*far, wire));
    std::string text;
    // The loop stops at the seven payload bytes because far stays open: one more read would wait
    // for data instead of reporting an end.
    while (text.size() < 7) {
      std::uint8_t b[3];
      auto r = co_await g->Read(b);
      EXPECT_FALSE(r.err) << r.err.text();
      if (r.err) break;
      text.append(b, b + r.n);
    }
    EXPECT_EQ(text, "abcdefg");

    // A varint that never ends is a bad length.
    const Bytes bad = {0, 0, 0, 0, 12, 0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The length 12 matches the tag and eleven FF bytes, so the outer length is consistent and the
    // varint alone is at fault. Every FF has its continuation bit set, while a 64-bit varint has
    // to stop by its tenth byte.
    EXPECT_TRUE(co_await transport::WriteAll(*far, bad));
    std::uint8_t b[8];
    auto r = co_await g->Read(b);
    EXPECT_TRUE(r.err.is(kInvalidLength)) << r.err.text();
  });
  // The end of the stream inside a head is a clean end.
  auto [n2, f2] = TcpPair();
  RunOn(ex, [near = n2, far = f2]() -> Task<void> {
    auto g = NewGunConn(near);
    // Three of the five bytes that precede the tag, so the reader has started on a head when the
    // stream closes.
    const Bytes part = {0, 0, 0};
    EXPECT_TRUE(co_await transport::WriteAll(*far, part));
    (void)far->Close();
    std::uint8_t b[8];
    auto r = co_await g->Read(b);
    EXPECT_TRUE(r.err.is(kEOF)) << r.err.text();
  });
}

// Many streams at once, both ways at once, through one connection.
TEST_F(GunTest, ManyStreamsBothWays) {
  const auto port = StartServer(Echo());
  Pool p(Dialer(port), Config{.ServiceName = "", .UserAgent = "", .Host = "gun.test", .PingInterval = 0}, 0, 0, 0);
  constexpr int kStreams = 16;
  // 16 streams of 512 KiB are 8 MiB in each direction, eight times the connection's window, so the
  // test can finish only if windows keep reopening.
  constexpr std::size_t kSize = 512 * 1024;
  std::vector<kalvento::testing::TaskFuture<bool>> done;
  for (int i = 0; i < kStreams; ++i) {
    done.push_back(Go(pool.at(i % 2), [&p, i]() -> Task<bool> {
      auto c = co_await p.Open(Context::Background());
      if (!c) co_return false;
      const Bytes data = Filled(kSize, static_cast<std::uint8_t>(i));
      // Writing runs beside reading because doing one after the other could stall: unread echoes
      // would use up the client's window, the server's echo would block in its write and stop
      // reading, and the uploads would then stop too.
      auto writer = [c = *c, &data]() -> Task<void> {
        for (std::size_t off = 0; off < data.size(); off += 10000) {
          // The min cuts the last piece: 524288 bytes are 52 pieces of 10000 and one of 4288. The
          // pieces do not line up with the server's 8192-byte reads, so message borders differ in
          // the two directions.
          auto w = co_await c->Write(std::span(data).subspan(off, std::min<std::size_t>(10000, data.size() - off)));
          if (w.err) co_return;
        }
      };
      spawn((*c)->executor(), std::move(writer), "stream writer");
      Bytes got(kSize);
      auto st = co_await transport::ReadFull(**c, got);
      (void)(*c)->Close();
      co_return st && got == data;
    }));
  }
  for (auto& f : done) EXPECT_TRUE(kalvento::testing::Await(f));
  // All sixteen streams, opened from two executors at about the same time, have to share one
  // connection.
  EXPECT_EQ(accepted.load(), 1);
  // The single 0 means that the transport stays in the pool with no open streams. It is polled
  // because the count may drop a little after Close returns.
  EXPECT_TRUE(Eventually([&] { return p.Counts() == std::vector<std::int64_t>{0}; }));
}

// Which transport each new stream gets, by the three limits.
TEST_F(GunTest, PoolLimits) {
  struct Case {
    int max_connections, min_streams, max_streams;
    int streams;
    std::vector<std::int64_t> counts;
  };
  const Case cases[] = {
      {0, 0, 0, 3, {3}},        // one connection
      {2, 0, 0, 3, {2, 1}},     // a second, then the least loaded
      {2, 2, 0, 3, {2, 1}},     // a second once the first has two
      {3, 5, 0, 4, {4}},        // below min-streams: stay
      {0, 0, 3, 4, {3, 1}},     // at max-streams: a new one
      {0, 1, 0, 3, {1, 1, 1}},  // no idle one: always new
  };
  const auto port = StartServer(Echo());
  for (const auto& c : cases) {
    // A fresh pool for each case, so no transport left from the case before can affect the choice.
    Pool p(Dialer(port), Config{.ServiceName = "", .UserAgent = "", .Host = "gun.test", .PingInterval = 0},
           c.max_connections, c.min_streams, c.max_streams);
    // Holding the streams open keeps the counts rising. In the last case each new stream finds
    // every transport already at one, which is not below the minimum, so it gets a transport of
    // its own.
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < c.streams; ++i) {
      // Opens run one after another, so each choice sees the streams before it. With a maximum of
      // two connections, the third stream meets counts of 1 and 1 and the tie goes to the oldest,
      // giving 2 and 1.
      auto conn = RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> { co_return co_await p.Open(Context::Background()); });
      ASSERT_TRUE(conn) << conn.error().text();
      open.push_back(*conn);
    }
    EXPECT_EQ(p.Counts(), c.counts) << c.max_connections << "/" << c.min_streams << "/" << c.max_streams;
    // The streams work, and closing them gives their count back.
    RunOn(ex, [&]() -> Task<void> {
      for (auto& o : open) {
        const Bytes ping = {'p'};
        EXPECT_FALSE((co_await o->Write(ping)).err);
        std::uint8_t b[1];
        auto r = co_await o->Read(b);
        EXPECT_EQ(r.n, 1u) << r.err.text();
        (void)o->Close();
      }
    });
    // Transports with no streams left stay listed with a zero, so the check is on the values and
    // not on an empty list.
    EXPECT_TRUE(Eventually([&] {
      auto counts = p.Counts();
      return std::all_of(counts.begin(), counts.end(), [](std::int64_t n) { return n == 0; });
    }));
  }
}

// The server's connection dies under a stream: the stream fails (never a
// clean end), and the pool replaces the transport on the next open.
TEST_F(GunTest, ADeadConnectionFailsItsStreamsAndIsReplaced) {
  const auto port = StartServer(Echo());
  Pool p(Dialer(port), Config{.ServiceName = "", .UserAgent = "", .Host = "gun.test", .PingInterval = 0}, 0, 0, 0);
  RunOn(ex, [&]() -> Task<void> {
    auto c = co_await p.Open(Context::Background());
    EXPECT_TRUE(c);
    if (!c) co_return;
    const Bytes hello = {'h', 'i'};
    EXPECT_FALSE((co_await (*c)->Write(hello)).err);
    Bytes got(2);
    // The echo proves that the server is serving this connection, so it is already in server_conns
    // when the loop below closes it.
    EXPECT_TRUE(co_await transport::ReadFull(**c, got));
    {
      std::lock_guard lk(mu);
      // This closes the TCP connection underneath HTTP/2, so the stream gets no end of its own.
      for (auto& s : server_conns) (void)s->Close();
    }
    std::uint8_t b[4];
    auto r = co_await (*c)->Read(b);
    EXPECT_TRUE(r.err);
    // A clean end here would let a caller take a cut-off download for a complete one.
    EXPECT_FALSE(r.err.is(kEOF)) << r.err.text();
    (void)(*c)->Close();
    // The failed read came first, so the pool meets a transport whose connection has already
    // failed and has to dial again.
    auto again = co_await p.Open(Context::Background());
    EXPECT_TRUE(again) << again.error().text();
    if (!again) co_return;
    EXPECT_FALSE((co_await (*again)->Write(hello)).err);
    auto st = co_await transport::ReadFull(**again, got);
    EXPECT_TRUE(st) << st.error().text();
    (void)(*again)->Close();
  });
  EXPECT_EQ(accepted.load(), 2);
  // Two connections were accepted but one transport remains: the dead one was dropped, not kept
  // beside its replacement.
  EXPECT_EQ(p.Counts().size(), 1u);
}

// A server that takes the tunnel's stream and never answers it: the
// stream's first read, which waits for the answer, ends at a read deadline
// set from another thread while it waits, or at a close from another thread.
TEST_F(GunTest, AReadWaitingForTheAnswerEndsAtTheDeadlineOrClose) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "deadline");
    auto [near, far] = TcpPair();
    auto silent = std::make_shared<net::h2::Session>(far, net::h2::SessionOptions{.Server = true});
    std::promise<void> taken;
    auto took = taken.get_future();
    // A promise can be set once, which suits this handler because each round opens a single
    // stream.
    silent->Start([&taken](std::shared_ptr<net::h2::Stream>) { taken.set_value(); });
    {
      // The dialer hands over the ready-made end instead of connecting, which is enough because
      // the pool needs one connection per round. The enclosing block destroys the pool before the
      // silent session is shut down.
      Pool p([c = near](Context::Ptr) -> Task<Result<net::ConnPtr>> { co_return c; },
             Config{.ServiceName = "", .UserAgent = "", .Host = "gun.test", .PingInterval = 0}, 0, 0, 0);
      auto c = RunOn(ex, [&]() { return p.Open(Context::Background()); });
      ASSERT_TRUE(c) << c.error().text();
      net::ConnPtr conn = *c;
      // Once the server has the request, the answer's headers are the one thing the read can be
      // waiting for.
      kalvento::testing::AwaitFuture(took, "the request");
      std::promise<void> reading;
      auto started = reading.get_future();
      auto read = Go(pool.at(1), [conn, &reading]() -> Task<Error> {
        std::uint8_t one[1];
        // Set just before the read, so the main thread may act slightly before the read is really
        // waiting; the expected result is the same in either order.
        reading.set_value();
        co_return (co_await conn->Read(one)).err;
      });
      started.wait();
      if (close) (void)conn->Close();
      else (void)conn->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(20));
      // The ten-second limit turns a read that is never woken into a failure instead of a hung
      // test.
      const Error end = kalvento::testing::Await(read, std::chrono::seconds(10));
      EXPECT_TRUE(end.is(close ? kClosed : kTimeout)) << end.text();
      (void)conn->Close();
    }
    // This session was not started by StartServer, so TearDown knows nothing of it; it has to be
    // ended and awaited here while its executor still runs.
    silent->Shutdown();
    RunOn(ex, [silent]() -> Task<void> { co_await silent->Done(); });
  }
}

// The caller's context bounds the dial of a new connection.
TEST_F(GunTest, OpenFollowsTheCallersContext) {
  // Nothing but the end of the dial's context finishes this dial. It captures no locals, so it can
  // keep running after the caller has given up.
  auto hang = [](Context::Ptr ctx) -> Task<Result<net::ConnPtr>> {
    co_await ctx->Wait();
    co_return Fail(ctx->Err());
  };
  Pool p(hang, Config{}, 0, 0, 0);
  const auto start = net::Clock::now();
  auto r = RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100), ex);
    co_return co_await p.Open(ctx);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kDeadlineExceeded)) << r.error().text();
  // The shared dial may go on for up to 5 s, so a limit of 4 s shows that the caller's own 100 ms
  // ended the wait and not the dial's limit.
  EXPECT_LT(net::Clock::now() - start, std::chrono::seconds(4));
}

// The connection's dial is shared: the caller that started it giving up
// neither fails it nor the caller waiting beside it.
TEST_F(GunTest, ASharedDialOutlivesTheCallerThatStartedIt) {
  const auto port = StartServer(Echo());
  // A context used as a gate: the dial is held until the test cancels it.
  auto go = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false};
  auto real = Dialer(port);
  auto slow = [&, real](Context::Ptr ctx) -> Task<Result<net::ConnPtr>> {
    entered = true;
    auto wait_go = [go]() -> Task<Result<int>> {
      co_await go->Wait();
      co_return 0;
    };
    // guard ties the wait to the dial's context, so if the first caller's cancel reached the dial,
    // it would fail here and the second caller would fail with it.
    auto w = co_await guard(ctx, wait_go());
    if (!w) co_return Fail(w.error());
    co_return co_await real(ctx);
  };
  Pool p(slow, Config{.ServiceName = "", .UserAgent = "", .Host = "gun.test", .PingInterval = 0}, 0, 0, 0);
  auto first_ctx = Context::WithCancel(Context::Background());
  auto first = Go(ex, [&]() -> Task<Result<net::ConnPtr>> { co_return co_await p.Open(first_ctx); }, "first open");
  // The second open starts after the dial is known to be running, which makes the first caller the
  // one that started it.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  auto second = Go(ex, [&]() -> Task<Result<std::string>> {
    auto c = co_await p.Open(Context::Background());
    if (!c) co_return Fail(c.error());
    const Bytes hello = {'h', 'i'};
    if (auto w = co_await (*c)->Write(hello); w.err) co_return Fail(w.err);
    Bytes got(2);
    auto st = co_await transport::ReadFull(**c, got);
    (void)(*c)->Close();
    if (!st) co_return Fail(st.error());
    co_return std::string(got.begin(), got.end());
  }, "second open");
  first_ctx->Cancel();
  // Awaited while the gate is still closed, so the first caller is shown to return without the
  // dial having finished.
  auto r1 = kalvento::testing::Await(first);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().is(kCanceled)) << r1.error().text();
  go->Cancel();
  auto r2 = kalvento::testing::Await(second);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(*r2, "hi");
  // The counter sits in the real dialer behind the gate: one means that the second caller joined
  // the dial in progress and did not start another.
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(p.Counts().size(), 1u);
}

// Closing ends the stream's body: the server's handler sees the end and
// returns; a write from the server after that is refused.
TEST_F(GunTest, CloseEndsTheHandlerAndLaterServerWritesFail) {
  auto opts = std::make_shared<ServerOptions>();
  opts->ServiceName = "a.b";
  // A shared slot, because the handler runs on a server thread and the test needs the very stream
  // it was given, after the handler has returned.
  auto kept = std::make_shared<net::ConnPtr>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  opts->Handler = [kept, ended](net::ConnPtr c) -> Task<void> {
    *kept = c;
    std::uint8_t b[64];
    for (;;) {
      auto r = co_await c->Read(b);
      if (r.err) break;
    }
    // Stored after the stream has been kept, so a test thread that sees true also sees the value
    // in the slot.
    ended->store(true);
  };
  const auto port = StartServer(opts);
  Pool p(Dialer(port), Config{.ServiceName = "a.b", .UserAgent = "", .Host = "gun.test", .PingInterval = 0}, 0, 0, 0);
  RunOn(ex, [&]() -> Task<void> {
    auto c = co_await p.Open(Context::Background());
    EXPECT_TRUE(c);
    if (!c) co_return;
    const Bytes x = {'x'};
    EXPECT_FALSE((co_await (*c)->Write(x)).err);
    (void)(*c)->Close();
  });
  ASSERT_TRUE(Eventually([&] { return ended->load(); }));
  ASSERT_TRUE(*kept);
  // Run on the stream's own executor, where its session works, and not from the test thread.
  auto w = RunOn((*kept)->executor(), [kept]() -> Task<net::IoResult> {
    const Bytes late = {'l'};
    co_return co_await (*kept)->Write(late);
  });
  EXPECT_TRUE(w.err.is(kClosed)) << w.err.text();
  // The handler's capture holds the stream, and through it the session
  // that holds the handler.
  kept->reset();
}

// A stream the server has closed still takes what the client sends and
// gives its window back, held or arriving: the client's upload, three times
// the connection's window, goes through and the next stream on the same
// connection echoes.
TEST_F(GunTest, AClosedServerStreamKeepsTheConnectionWindowOpen) {
  // Echo's handler is copied out before being replaced, so the new one can pass a stream on to it
  // after looking at the first byte.
  auto opts = Echo("a.b");
  auto echo = opts->Handler;
  opts->Handler = [echo](net::ConnPtr c) -> Task<void> {
    std::uint8_t first = 0;
    auto r = co_await c->Read(std::span(&first, 1));
    if (r.err || first == 'q') co_return;  // closes the stream, unread bytes and all
    // The byte already taken is sent back on its own, since the echo loop will not see it; without
    // this the client would get one byte too few.
    auto w = co_await c->Write(std::span(&first, 1));
    if (!w.err) co_await echo(c);
  };
  const auto port = StartServer(opts);
  Pool p(Dialer(port), Config{.ServiceName = "a.b", .UserAgent = "", .Host = "gun.test", .PingInterval = 0}, 0, 0, 0);
  RunOn(ex, [&]() -> Task<void> {
    auto a = co_await p.Open(Context::Background());
    EXPECT_TRUE(a);
    if (!a) co_return;
    const Bytes q = {'q'};
    EXPECT_FALSE((co_await (*a)->Write(q)).err);
    const Bytes chunk = Filled(64 * 1024);
    std::size_t sent = 0;
    // 3 MiB in 64 KiB chunks is 48 writes. If the closed stream did not give its window back, the
    // writes would stall once about 1 MiB was outstanding.
    while (sent < 3 * static_cast<std::size_t>(kWindow)) {
      auto w = co_await (*a)->Write(chunk);
      EXPECT_FALSE(w.err) << w.err.text();
      if (w.err) co_return;
      sent += w.n;
    }
    auto b = co_await p.Open(Context::Background());
    EXPECT_TRUE(b);
    if (!b) co_return;
    // Seed 7 makes the first byte 7 and not 'q', so this stream takes the echo path.
    const Bytes data = Filled(200 * 1024, 7);
    // Writing everything before reading is fine here: 200 KiB fits in the 1 MiB window, so the
    // echo can wait unread without blocking the server.
    EXPECT_FALSE((co_await (*b)->Write(data)).err);
    Bytes got(data.size());
    EXPECT_TRUE(co_await transport::ReadFull(**b, got));
    EXPECT_TRUE(got == data);
    (void)(*a)->Close();
    (void)(*b)->Close();
  });
  // The second stream proves something about the shared window only if it used the same
  // connection.
  EXPECT_EQ(accepted.load(), 1);
}

// Requests the tunnel does not take go to the fallback; the tunnel path
// takes no other method or content type.
TEST_F(GunTest, OtherRequestsGoToTheFallback) {
  auto opts = Echo("a.b");
  auto seen = std::make_shared<std::vector<std::string>>();
  auto seen_mu = std::make_shared<std::mutex>();
  // Runs on server threads, so the list has its own lock, and both are held by shared pointers
  // because the options keep a copy of this function.
  opts->Fallback = [seen, seen_mu](const ServerRequest& r) {
    std::lock_guard lk(*seen_mu);
    seen->push_back(r.Method + " " + r.Path);
    return 418;
  };
  const auto port = StartServer(opts);
  // The server's path is /a.b/Tun. The first name starts with a slash and is used as it stands,
  // the second becomes /other/Tun, and neither matches.
  for (const char* service : {"/a.b", "other"}) {
    Pool p(Dialer(port), Config{.ServiceName = service, .UserAgent = "", .Host = "gun.test", .PingInterval = 0}, 0, 0,
           0);
    auto r = RunOn(ex, [&]() -> Task<net::IoResult> {
      auto c = co_await p.Open(Context::Background());
      if (!c) co_return net::IoResult{0, c.error()};
      std::uint8_t b[4];
      co_return co_await (*c)->Read(b);
    });
    // The refusal reaches the client as a clean end with no payload; the 418 itself does not show
    // in the read's error.
    EXPECT_TRUE(r.err.is(kEOF)) << service << ": " << r.err.text();
  }
  std::lock_guard lk(*seen_mu);
  // The order is fixed because each round waits for its answer, and so for its fallback call,
  // before the next pool opens.
  EXPECT_EQ(*seen, (std::vector<std::string>{"POST /a.b", "POST /other/Tun"}));
}

}  // namespace
}  // namespace drovane::transport::gun
