/*
 * Exercises the stream wrapper's read deadlines over loopback TCP pairs and over a scripted
 * connection whose results a test releases by hand. The usual path is to set a deadline through
 * the wrapper, let a read run past it, then supply bytes and check that a later read gets them.
 * Coroutines run on an executor of the fixture's pool while the test's own thread polls counters,
 * moves deadlines or closes the connection, so cross-thread calls are covered too. Counters in the
 * fake connections tell calls that reached the wrapped connection from those the wrapper kept to
 * itself.
 */
#include "common/net/deadline/conn.h"

#include <atomic>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/chan.h"
#include "common/async/io_pool.h"
#include "common/async/timeout.h"
#include "common/buf/buf.h"
#include "common/net/deadline/pipe.h"
#include "common/net/deadline/testutil.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"

namespace drovane::net::deadline {
namespace {

using namespace testing;
namespace asio = boost::asio;
using asio::ip::tcp;

// Both ends of one loopback connection: the tests wrap server and use client as its peer.
struct TcpPair {
  std::shared_ptr<TcpConn> client, server;
};

// Port 0 lets the system pick a free port, which is then read back from the listener. Dialing
// before Accept works within one coroutine because the system completes the handshake for a
// listening socket by itself.
TcpPair MakeTcpPair(const Executor& ex) {
  return RunOn(ex, [ex]() -> Task<TcpPair> {
    auto l = ListenTcp(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(l);
    auto port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
    auto c = co_await DialTcp(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto s = co_await (*l)->Accept();
    EXPECT_TRUE(c && s);
    co_return TcpPair{*c, std::static_pointer_cast<TcpConn>(*s)};
  });
}

// Forwards to a real connection and tells what reached it.
class ProbeConn final : public net::Conn {
 public:
  explicit ProbeConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  Executor executor() const override { return inner_->executor(); }
  // Not a coroutine, so the count rises when the wrapper makes the call, before the returned task
  // is awaited.
  Task<IoResult> Read(std::span<std::uint8_t> p) override {
    reads.fetch_add(1);
    return inner_->Read(p);
  }
  Task<IoResult> Write(std::span<const std::uint8_t> p) override { return inner_->Write(p); }
  Status Close() override { return inner_->Close(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(Deadline t) override {
    read_deadlines.fetch_add(1);
    return inner_->SetReadDeadline(t);
  }
  Status SetWriteDeadline(Deadline t) override {
    write_deadlines.fetch_add(1);
    return inner_->SetWriteDeadline(t);
  }

  // Atomic because the test thread polls them while reads run on the executor.
  std::atomic<int> reads{0}, read_deadlines{0}, write_deadlines{0};

 private:
  net::ConnPtr inner_;
};

// Each read waits for the next scripted result; all of it must fit.
class ScriptConn final : public net::Conn {
 public:
  // Bytes and an error may come together in one step, which is how the tests build a last read
  // that also reports kEOF.
  struct Step {
    std::string bytes;
    Error err;
  };
  explicit ScriptConn(const Executor& ex) : ex_(ex), steps_(ex, 16) {}
  void Push(Step s) { steps_.try_send(boost::system::error_code{}, std::move(s)); }

  Executor executor() const override { return ex_; }
  Task<IoResult> Read(std::span<std::uint8_t> p) override {
    reads.fetch_add(1);
    auto [ec, s] = co_await steps_.async_receive(kAwaitTuple);
    // A receive that fails, as it does once Close has closed the channel, ends the read with
    // kClosed and no bytes.
    if (ec) co_return IoResult{0, kClosed};
    EXPECT_LE(s.bytes.size(), p.size());
    std::copy(s.bytes.begin(), s.bytes.end(), p.begin());
    co_return IoResult{s.bytes.size(), s.err};
  }
  Task<IoResult> Write(std::span<const std::uint8_t> p) override { co_return IoResult{p.size(), {}}; }
  Status Close() override {
    steps_.close();
    return {};
  }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }
  std::atomic<int> reads{0};

 private:
  Executor ex_;
  XChan<Step> steps_;
};

// ex is taken from pool, so pool has to be declared first. The second executor lets a test read
// from a different one than the connection's.
class DeadlineConnTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  Executor ex = pool.at(0);
};

// Makes a single read, so the text may be shorter than len, and it can come with an error. The
// buffer lives in this coroutine's frame until the read is done.
Task<std::pair<std::string, Error>> ReadText(const net::ConnPtr& c, std::size_t len) {
  std::vector<std::uint8_t> buf(len);
  auto r = co_await c->Read(buf);
  co_return std::pair{std::string(reinterpret_cast<char*>(buf.data()), r.n), r.err};
}

// Tests the condition about once a millisecond and gives up after ten seconds. It blocks the
// calling thread, so it must not run on the executor whose progress it waits for.
bool WaitUntil(const std::function<bool()>& cond) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(1ms))
    if (cond()) return true;
  return false;
}

// The timed-out read leaves its background read running in the socket. "hello" completes that one,
// and the second ReadText collects its result instead of starting another read.
TEST_F(DeadlineConnTest, LateResultIsDeliveredAfterTimeout) {
  auto tp = MakeTcpPair(ex);
  auto c = NewConn(tp.server);
  auto [got, timed] = RunOn(ex, [&]() -> Task<std::pair<std::string, Error>> {
    EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 50ms));
    auto start = Clock::now();
    auto r = co_await ReadText(c, 64);
    // start is taken after the deadline was computed, so the measured wait can be slightly under
    // 50 ms; the bound of 40 leaves room for that.
    EXPECT_GE(Clock::now() - start, 40ms);
    EXPECT_EQ(r.first, "");
    co_await tp.client->Write(Bytes("hello"));
    EXPECT_TRUE(c->SetReadDeadline(kNoDeadline));
    auto again = co_await ReadText(c, 64);
    EXPECT_FALSE(again.second);
    co_return std::pair{again.first, r.second};
  });
  EXPECT_TRUE(timed.is(kTimeout));
  EXPECT_EQ(timed.text(), "i/o timeout");
  EXPECT_EQ(got, "hello");
}

// The first call sized the background read at 16 bytes, so it can take all ten at once. Reads of 4
// then leave 6, 2 and 0 bytes in the stored result, and the third returns just "89" without
// reading on to fill its room.
TEST_F(DeadlineConnTest, TimedOutLongReadIsHandedOutInPieces) {
  auto tp = MakeTcpPair(ex);
  auto c = NewConn(tp.server);
  auto pieces = RunOn(ex, [&]() -> Task<std::vector<std::string>> {
    EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 30ms));
    auto r = co_await ReadText(c, 16);
    EXPECT_TRUE(r.second.is(kTimeout));
    co_await tp.client->Write(Bytes("0123456789"));
    EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      auto p = co_await ReadText(c, 4);
      EXPECT_FALSE(p.second);
      out.push_back(p.first);
    }
    co_return out;
  });
  EXPECT_EQ(pieces, (std::vector<std::string>{"0123", "4567", "89"}));
}

// A deadline a few milliseconds ahead can pass on a slow machine before the
// read even starts, and such a read fails at once without reading in the
// background. The scripted tests below need that background read, so the
// deadline passes only once the wrapped connection has been asked.
void ExpireOnceAsked(Conn& c, const std::atomic<int>& reads) {
  ASSERT_TRUE(WaitUntil([&] { return reads.load() > 0; })) << "no read reached the wrapped connection";
  // The waiting read is an emulated one, not a direct one, so this moves the emulated deadline and
  // does not reach the wrapped connection.
  ASSERT_TRUE(c.SetReadDeadline(Clock::now()));
}

// One scripted result carries ten bytes and kEOF. Reads of 4 take "0123" and "4567" without an
// error, because bytes remain; "89" empties the result and brings kEOF along.
TEST_F(DeadlineConnTest, ErrorOfAResultComesWithItsLastBytes) {
  auto inner = std::make_shared<ScriptConn>(ex);
  auto c = NewConn(inner);
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
  auto running = Go(ex, [&]() -> Task<std::vector<std::pair<std::string, Error>>> {
    auto r = co_await ReadText(c, 16);
    EXPECT_TRUE(r.second.is(kTimeout));
    inner->Push({"0123456789", kEOF});
    // Clearing the deadline does not make the next read a direct one: the background read still
    // occupies the queue, so the reads below wait for its result.
    EXPECT_TRUE(c->SetReadDeadline(kNoDeadline));
    std::vector<std::pair<std::string, Error>> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await ReadText(c, 4));
    co_return out;
  });
  ExpireOnceAsked(*c, inner->reads);
  auto pieces = Await(running);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].first, "0123");
  EXPECT_FALSE(pieces[0].second);
  EXPECT_EQ(pieces[1].first, "4567");
  EXPECT_FALSE(pieces[1].second);
  EXPECT_EQ(pieces[2].first, "89");
  EXPECT_TRUE(pieces[2].second.is(kEOF));
}

// The expired deadline is tested before the queue and before any read is started, so the bytes
// stay in the socket even though they have arrived. Once the deadline is cleared, a direct read
// finds them there.
TEST_F(DeadlineConnTest, DeadlineInThePastFailsEveryReadUntilChanged) {
  auto tp = MakeTcpPair(ex);
  auto c = NewConn(tp.server);
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    EXPECT_TRUE(c->SetReadDeadline(Clock::now() - 1s));
    co_await tp.client->Write(Bytes("data"));
    for (int i = 0; i < 3; ++i) {
      auto r = co_await ReadText(c, 8);
      EXPECT_TRUE(r.second.is(kTimeout));
      EXPECT_EQ(r.first, "");
    }
    buf::Buffer b = buf::Buffer::New(8);
    auto s = co_await c->ReadBuffer(b);
    EXPECT_TRUE(!s && s.error().is(kTimeout));
    EXPECT_TRUE(c->SetReadDeadline(kNoDeadline));
    co_return (co_await ReadText(c, 8)).first;
  });
  EXPECT_EQ(got, "data");
}

TEST_F(DeadlineConnTest, DeadlineDuringDirectReadGoesToWrappedConnForGood) {
  auto tp = MakeTcpPair(ex);
  auto probe = std::make_shared<ProbeConn>(tp.server);
  auto c = NewConn(probe);
  // No deadline is set yet, so this read goes directly to the probe.
  auto pending = Go(ex, [&]() -> Task<std::pair<std::string, Error>> { co_return co_await ReadText(c, 8); });
  // The wrapper marks a direct read before it calls the probe. Once the count is 1, the deadline
  // set next is sure to find that mark and be passed on.
  ASSERT_TRUE(WaitUntil([&] { return probe->reads.load() == 1; }));
  // From this thread, while the direct read runs in the wrapped connection.
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 50ms));
  EXPECT_EQ(probe->read_deadlines.load(), 1);
  ASSERT_TRUE(Ready(pending));
  EXPECT_TRUE(pending.get().second.is(kTimeout));

  // Emulation is off: deadlines keep going to the wrapped connection and
  // reads go straight to it.
  EXPECT_TRUE(c->ReaderReplaceable());
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
  EXPECT_EQ(probe->read_deadlines.load(), 2);
  EXPECT_TRUE(c->ReaderReplaceable());
  // This too must reach the socket, which would otherwise keep the ten-second deadline set above.
  ASSERT_TRUE(c->SetReadDeadline(kNoDeadline));
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    co_await tp.client->Write(Bytes("direct"));
    co_return (co_await ReadText(c, 8)).first;
  });
  EXPECT_EQ(got, "direct");
  // One read that timed out and one that returned "direct"; no background read was started beside
  // them.
  EXPECT_EQ(probe->reads.load(), 2);
}

TEST_F(DeadlineConnTest, ReaderReplaceableFollowsQueueAndDeadline) {
  auto inner = std::make_shared<ScriptConn>(ex);
  auto c = NewConn(inner);
  EXPECT_TRUE(c->ReaderReplaceable());
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
  EXPECT_FALSE(c->ReaderReplaceable());  // deadline in force
  // The deadline passes only once the read is under way, however late the
  // read starts.
  auto pending = Go(ex, [&]() -> Task<Error> { co_return (co_await ReadText(c, 8)).second; });
  // Waiting for the count makes sure a background read exists before the deadline passes; without
  // one, the queue would be idle and the checks below would fail.
  ASSERT_TRUE(Eventually([&] { return inner->reads.load() == 1; }));
  ASSERT_TRUE(c->SetReadDeadline(Clock::now()));
  auto r = Await(pending);
  EXPECT_TRUE(r.is(kTimeout));
  ASSERT_TRUE(c->SetReadDeadline(kNoDeadline));
  EXPECT_FALSE(c->ReaderReplaceable());  // background read running
  inner->Push({"abcd", {}});
  // The result waits: still not replaceable, until it is taken.
  std::this_thread::sleep_for(20ms);
  // The sleep gives the result time to be stored, but the check holds either way, since a running
  // read and a stored result both make the wrapper irreplaceable.
  EXPECT_FALSE(c->ReaderReplaceable());
  auto got = RunOn(ex, [&]() -> Task<std::string> { co_return (co_await ReadText(c, 2)).first; });
  EXPECT_EQ(got, "ab");
  EXPECT_FALSE(c->ReaderReplaceable());  // two bytes still held
  // Asks for 8 bytes and gets the 2 left over. That empties the queue, and with no deadline in
  // force the wrapper may be bypassed again.
  got = RunOn(ex, [&]() -> Task<std::string> { co_return (co_await ReadText(c, 8)).first; });
  EXPECT_EQ(got, "cd");
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_EQ(InnermostReader(c), inner);
}

TEST_F(DeadlineConnTest, SetDeadlinePassesThroughAndLeavesEmulatedOne) {
  auto tp = MakeTcpPair(ex);
  auto probe = std::make_shared<ProbeConn>(tp.server);
  auto c = NewConn(probe);
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() - 1s));
  // With no read running, the wrapper keeps the deadline to itself.
  EXPECT_EQ(probe->read_deadlines.load(), 0);
  ASSERT_TRUE(c->SetDeadline(kNoDeadline));
  // SetDeadline shows up at the probe as one read and one write deadline. The emulated deadline, a
  // second in the past, is untouched, so the read below times out although "x" was sent.
  EXPECT_EQ(probe->read_deadlines.load(), 1);
  EXPECT_EQ(probe->write_deadlines.load(), 1);
  ASSERT_TRUE(c->SetWriteDeadline(kNoDeadline));
  EXPECT_EQ(probe->write_deadlines.load(), 2);
  auto r = RunOn(ex, [&]() -> Task<Error> {
    co_await tp.client->Write(Bytes("x"));
    co_return (co_await ReadText(c, 8)).second;
  });
  EXPECT_TRUE(r.is(kTimeout));
}

TEST_F(DeadlineConnTest, DeadlineFromAnotherThreadEndsEmulatedRead) {
  auto tp = MakeTcpPair(ex);
  auto c = NewConn(tp.server);
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
  auto pending = Go(ex, [&]() -> Task<std::pair<std::string, Error>> { co_return co_await ReadText(c, 8); });
  EXPECT_TRUE(StillPending(pending, 50ms));
  // A read asleep in the emulation does not count as direct, so the new deadline replaces the
  // emulated one and the read ends after about 20 ms instead of ten seconds.
  std::thread([&] { EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 20ms)); }).join();
  ASSERT_TRUE(Ready(pending));
  EXPECT_TRUE(pending.get().second.is(kTimeout));
  std::thread([&] { EXPECT_TRUE(c->SetReadDeadline(kNoDeadline)); }).join();
  // The background read belongs to the first executor while this caller runs on the second, so the
  // kept result is handed across executors.
  auto got = RunOn(pool.at(1), [&]() -> Task<std::string> {
    co_await tp.client->Write(Bytes("after"));
    co_return (co_await ReadText(c, 8)).first;
  });
  EXPECT_EQ(got, "after");
}

TEST_F(DeadlineConnTest, ReadBufferTakesWhatFitsAndKeepsTheRest) {
  auto inner = std::make_shared<ScriptConn>(ex);
  auto c = NewConn(inner);
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
  auto running = Go(ex, [&]() -> Task<std::vector<std::string>> {
    auto b = buf::Buffer::New(64);
    auto s = co_await c->ReadBuffer(b);
    EXPECT_TRUE(!s && s.error().is(kTimeout));
    // A background read fills a buffer of its own, so the timed-out call leaves b empty, and b may
    // be destroyed while that read goes on.
    EXPECT_TRUE(b.IsEmpty());
    inner->Push({"abcdefgh", kEOF});
    EXPECT_TRUE(c->SetReadDeadline(kNoDeadline));
    std::vector<std::string> out;
    auto small = buf::Buffer::New(8);
    small.Resize(0, 3);  // five bytes of room
    s = co_await c->ReadBuffer(small);
    EXPECT_TRUE(s);
    // The first three bytes were put there by Resize and are not read data.
    out.emplace_back(small.String().substr(3));
    auto rest = buf::Buffer::New(64);
    s = co_await c->ReadBuffer(rest);
    // The status is a failure, yet the last bytes are in the buffer: a caller has to use "fgh"
    // before it acts on kEOF.
    EXPECT_TRUE(!s && s.error().is(kEOF));
    out.emplace_back(rest.String());
    co_return out;
  });
  ExpireOnceAsked(*c, inner->reads);
  EXPECT_EQ(Await(running), (std::vector<std::string>{"abcde", "fgh"}));
}

// Close goes to the wrapped socket, whose read then fails. The background read delivers that
// kClosed as its result, long before the ten-second deadline.
TEST_F(DeadlineConnTest, CloseEndsRunningBackgroundRead) {
  auto tp = MakeTcpPair(ex);
  auto c = NewConn(tp.server);
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
  auto pending = Go(ex, [&]() -> Task<std::pair<std::string, Error>> { co_return co_await ReadText(c, 8); });
  EXPECT_TRUE(StillPending(pending, 30ms));
  ASSERT_TRUE(c->Close());
  ASSERT_TRUE(Ready(pending));
  EXPECT_TRUE(pending.get().second.is(kClosed));
}

TEST_F(DeadlineConnTest, CancelledReadLeavesResultForNextRead) {
  auto tp = MakeTcpPair(ex);
  auto c = NewConn(tp.server);
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 10s));
    std::uint8_t buf[16];
    // Turns the read's count and error into a Result, the form used here with with_timeout.
    auto read = [&]() -> Task<Result<std::size_t>> {
      auto r = co_await c->Read(buf);
      if (r.err) co_return Fail(r.err);
      co_return r.n;
    };
    auto first = co_await with_timeout(read(), 20ms);
    // This timeout comes from with_timeout, as the connection's deadline is still ten seconds
    // away. Only the waiting caller is cancelled; the background read goes on and later takes
    // "kept".
    EXPECT_TRUE(!first && first.error().is(kTimeout));
    co_await tp.client->Write(Bytes("kept"));
    auto second = co_await with_timeout(read(), 5s);
    EXPECT_TRUE(second);
    co_return std::string(reinterpret_cast<char*>(buf), second ? *second : 0);
  });
  EXPECT_EQ(got, "kept");
}

TEST_F(DeadlineConnTest, DroppedWrapperGivesBackTheWrappedConn) {
  auto tp = MakeTcpPair(ex);
  std::weak_ptr<Conn> gone;
  {
    auto c = NewConn(tp.server);
    gone = c;
    ASSERT_TRUE(c->SetReadDeadline(Clock::now() + 20ms));
    auto r = RunOn(ex, [&]() -> Task<Error> { co_return (co_await ReadText(c, 8)).second; });
    EXPECT_TRUE(r.is(kTimeout));
  }
  // A background read holds the core and the wrapped connection but not the wrapper, so the
  // wrapper is destroyed at the end of the block even with that read outstanding.
  EXPECT_TRUE(gone.expired());
  // The background read was given up without taking anything: what comes
  // now is read from the socket itself.
  ASSERT_TRUE(WaitUntil([&] { return tp.server.use_count() == 1; }));
  // With tp as the only owner of server, the background read's coroutine has gone and cannot
  // compete for "mine".
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    co_await tp.client->Write(Bytes("mine"));
    co_return (co_await ReadText(tp.server, 8)).first;
  });
  EXPECT_EQ(got, "mine");
}

TEST_F(DeadlineConnTest, TypeTestAndPassThroughs) {
  auto tp = MakeTcpPair(ex);
  auto c = NewConn(tp.server);
  EXPECT_TRUE(IsConn(c));
  EXPECT_FALSE(IsConn(tp.server));
  EXPECT_FALSE(IsConn(net::ConnPtr{}));
  EXPECT_FALSE(IsConn(Pipe(ex).first));
  EXPECT_EQ(c->Upstream(), tp.server);
  EXPECT_TRUE(c->WriterReplaceable());
  EXPECT_EQ(c->LocalAddr()->String(), tp.server->LocalAddr()->String());
  EXPECT_EQ(c->RemoteAddr()->String(), tp.server->RemoteAddr()->String());
  // Reads made on the socket's own descriptor would bypass a result the wrapper still holds; the
  // wrapper reports -1 instead.
  EXPECT_EQ(c->NativeHandle(), -1);
  auto echoed = RunOn(ex, [&]() -> Task<std::string> {
    auto w = co_await c->Write(Bytes("out"));
    EXPECT_EQ(w.n, 3u);
    co_return (co_await ReadText(tp.client, 8)).first;
  });
  EXPECT_EQ(echoed, "out");
}

}  // namespace
}  // namespace drovane::net::deadline
