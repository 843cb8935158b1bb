/*
 * Checks the in-memory pipe from the outside: how one write is spread over reads, and how closing,
 * deadlines, cancellation and lack of room end an operation that is under way. A typical test
 * starts one side as a task on one executor, sees that it is still pending, then completes or
 * disturbs it and looks at both results. Byte counts matter as much as errors, since a write that
 * is cut short must report what the reader already took. Tasks borrow the ends from the test, so
 * each test waits for the tasks it started before it returns.
 */
#include "common/net/deadline/pipe.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/timeout.h"
#include "common/buf/buf.h"
#include "common/net/deadline/conn.h"
#include "common/net/deadline/testutil.h"
#include "common/net/waiter.h"

namespace drovane::net::deadline {
namespace {

using namespace testing;

class PipeTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the fixture lets go of both ends while the executors
  // still exist.
  IoPool pool{2};
  Executor ex = pool.at(0);
  Executor other = pool.at(1);
  net::ConnPtr a, b;
  void SetUp() override { std::tie(a, b) = Pipe(ex); }
};

// Spawned tasks hold plain pointers: the test owns the ends, and a task's
// frame may outlive its result until the pool is torn down.
std::future<IoResult> WriteLater(const Executor& ex, const net::ConnPtr& conn, std::string data) {
  // The closure owns the text because the write may stay suspended long after the caller's string
  // is gone. The coroutine reaches c and data through the closure, so Go has to keep the closure
  // alive until the task ends.
  return Go(ex,
            [c = conn.get(), data = std::move(data)]() -> Task<IoResult> { co_return co_await c->Write(Bytes(data)); });
}

// Cuts the text to r.n, so a short read yields a short string, and returns the error beside it
// instead of failing the test.
Task<std::pair<std::string, Error>> ReadText(net::Conn* c, std::size_t len) {
  std::vector<std::uint8_t> buf(len);
  auto r = co_await c->Read(buf);
  co_return std::pair{std::string(reinterpret_cast<char*>(buf.data()), r.n), r.err};
}

std::pair<std::string, Error> ReadNow(const Executor& ex, const net::ConnPtr& conn, std::size_t len) {
  // This lambda is no coroutine: it passes its captures by value into ReadText's frame, so the
  // task does not depend on the closure.
  return RunOn(ex, [c = conn.get(), len] { return ReadText(c, len); });
}

TEST_F(PipeTest, WriteIsMatchedWithSeveralReads) {
  auto w = WriteLater(other, a, "0123456789");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto r = ReadNow(ex, b, 4);
    EXPECT_FALSE(r.second);
    got.push_back(r.first);
  }
  // Ten bytes in reads of four give 4 + 4 + 2; the write then reports the total of 10, not the
  // size of its last piece.
  EXPECT_EQ(got, (std::vector<std::string>{"0123", "4567", "89"}));
  ASSERT_TRUE(Ready(w));
  auto wr = w.get();
  EXPECT_EQ(wr.n, 10u);
  EXPECT_FALSE(wr.err);
}

TEST_F(PipeTest, EmptyWritePairsWithExactlyOneRead) {
  auto w = WriteLater(other, a, "");
  EXPECT_TRUE(StillPending(w, 50ms));  // nothing buffered: it waits for a reader
  auto r = ReadNow(ex, b, 8);
  EXPECT_EQ(r.first, "");
  EXPECT_FALSE(r.second);
  ASSERT_TRUE(Ready(w));
  EXPECT_EQ(w.get().n, 0u);
  // If the empty write were still in place, the next read would return no bytes again instead of
  // "x".
  auto next = WriteLater(other, a, "x");
  EXPECT_EQ(ReadNow(ex, b, 8).first, "x");
  ASSERT_TRUE(Ready(next));
}

TEST_F(PipeTest, CloseOfOneEnd) {
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(a->Close());
  auto ar = ReadNow(ex, a, 4);
  EXPECT_EQ(ar.second, kClosedPipe);
  EXPECT_EQ(ar.second.text(), "io: read/write on closed pipe");
  EXPECT_EQ(ReadNow(ex, b, 4).second, kEOF);
  EXPECT_EQ(ReadNow(ex, b, 4).second.text(), "EOF");
  auto bw = RunOn(ex, [&]() -> Task<IoResult> { co_return co_await b->Write(Bytes("x")); });
  EXPECT_EQ(bw.err, kClosedPipe);  // unwrapped
  auto aw = RunOn(ex, [&]() -> Task<IoResult> { co_return co_await a->Write(Bytes("x")); });
  EXPECT_EQ(aw.err, kClosedPipe);
  // Closing one end makes both refuse deadlines, even a call that only clears one.
  for (auto& end : {a, b}) {
    EXPECT_EQ(end->SetDeadline(Clock::now() + 1s).error(), kClosedPipe);
    EXPECT_EQ(end->SetReadDeadline(kNoDeadline).error(), kClosedPipe);
    EXPECT_EQ(end->SetWriteDeadline(kNoDeadline).error(), kClosedPipe);
  }
}

TEST_F(PipeTest, PendingWriteIsReleasedByEitherClose) {
  for (bool own : {true, false}) {
    auto [x, y] = Pipe(ex);
    auto w = WriteLater(other, x, "0123456789");
    EXPECT_EQ(ReadNow(ex, y, 4).first, "0123");
    EXPECT_TRUE(StillPending(w, 30ms));
    std::thread([&] { EXPECT_TRUE((own ? x : y)->Close()); }).join();
    ASSERT_TRUE(Ready(w));
    auto r = w.get();
    // The reader took 4 of 10 bytes before the close, so the write reports n = 4 along with the
    // error, whichever end was closed.
    EXPECT_EQ(r.n, 4u) << own;
    EXPECT_EQ(r.err, kClosedPipe) << own;
  }
}

TEST_F(PipeTest, PendingReadEndsOnClose) {
  auto own = Go(ex, [this] { return ReadText(a.get(), 4); });
  auto peer = Go(other, [this] { return ReadText(b.get(), 4); });
  EXPECT_TRUE(StillPending(own, 30ms));
  // The results do not depend on the reads having started: one begun after the close ends the same
  // way, EOF on the peer and a closed pipe on the closed end.
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(Ready(own) && Ready(peer));
  EXPECT_EQ(own.get().second, kClosedPipe);
  EXPECT_EQ(peer.get().second, kEOF);
}

TEST_F(PipeTest, DroppedEndEndsThePeer) {
  auto read = Go(other, [this] { return ReadText(b.get(), 4); });
  EXPECT_TRUE(StillPending(read, 30ms));
  // No Close is called here: destroying the end has to release the peer's waiting read just as a
  // close would.
  a.reset();
  ASSERT_TRUE(Ready(read));
  EXPECT_EQ(read.get().second, kEOF);
  auto w = RunOn(ex, [this]() -> Task<IoResult> { co_return co_await b->Write(Bytes("x")); });
  EXPECT_EQ(w.err, kClosedPipe);
}

TEST_F(PipeTest, WriteDeadlineReturnsWhatWasDelivered) {
  ASSERT_TRUE(a->SetWriteDeadline(Clock::now() + 10s));
  auto w = WriteLater(other, a, "0123456789");
  EXPECT_EQ(ReadNow(ex, b, 4).first, "0123");
  // The write is already suspended under the 10s deadline, so it has to notice the new one while
  // it waits.
  ASSERT_TRUE(a->SetWriteDeadline(Clock::now() + 50ms));
  ASSERT_TRUE(Ready(w));
  auto r = w.get();
  EXPECT_EQ(r.n, 4u);
  EXPECT_TRUE(r.err.is(kTimeout));
  EXPECT_EQ(r.err.text(), "write pipe: i/o timeout");
  // The rest was withdrawn: the next exchange is a new write.
  ASSERT_TRUE(a->SetWriteDeadline(kNoDeadline));
  // The expired deadline had to be cleared first or this write would time out too. The reader must
  // get "new", not the "456789" left over from the first write.
  auto next = WriteLater(other, a, "new");
  EXPECT_EQ(ReadNow(ex, b, 8).first, "new");
  ASSERT_TRUE(Ready(next));
}

TEST_F(PipeTest, ReadDeadlineInThePastFailsAtOnceWhileWriterWaits) {
  auto w = WriteLater(other, a, "data");
  ASSERT_TRUE(b->SetReadDeadline(Clock::now() - 1s));
  // Two rounds show that an expired deadline is not used up by the read it fails; it holds until
  // it is changed.
  for (int i = 0; i < 2; ++i) {
    auto r = ReadNow(ex, b, 8);
    EXPECT_TRUE(r.second.is(kTimeout));
    EXPECT_EQ(r.second.text(), "read pipe: i/o timeout");
  }
  auto rw = std::dynamic_pointer_cast<ReadWaiter>(b);
  auto wr = RunOn(ex, [&]() -> Task<Result<buf::Buffer>> { co_return co_await rw->WaitReadBuffer(); });
  EXPECT_TRUE(!wr && wr.error().is(kTimeout));
  // The failed reads must take nothing from the writer, whose four bytes are delivered whole once
  // the deadline is cleared.
  EXPECT_TRUE(StillPending(w, 20ms));
  ASSERT_TRUE(b->SetDeadline(kNoDeadline));
  EXPECT_EQ(ReadNow(ex, b, 8).first, "data");
  ASSERT_TRUE(Ready(w));
}

TEST_F(PipeTest, ReadDeadlineFromAnotherThreadInterruptsRead) {
  auto r = Go(other, [this] { return ReadText(b.get(), 8); });
  EXPECT_TRUE(StillPending(r, 30ms));
  // The read began with no deadline at all, so setting the first one has to wake it to take
  // notice.
  std::thread([&] { EXPECT_TRUE(b->SetReadDeadline(Clock::now() + 20ms)); }).join();
  ASSERT_TRUE(Ready(r));
  EXPECT_TRUE(r.get().second.is(kTimeout));
}

TEST_F(PipeTest, CancelledReadLosesNothing) {
  std::future<IoResult> w;
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    std::uint8_t buf[8];
    // Turns the read's error into a failed Result, the form with_timeout is given here.
    auto read = [&]() -> Task<Result<std::size_t>> {
      auto r = co_await b->Read(buf);
      if (r.err) co_return Fail(r.err);
      co_return r.n;
    };
    auto first = co_await with_timeout(read(), 20ms);
    EXPECT_TRUE(!first && first.error().is(kTimeout));
    // Started only after the first read was cancelled. If that read were still registered it could
    // swallow these bytes, and the second read would time out.
    w = WriteLater(other, a, "later");
    auto second = co_await with_timeout(read(), 5s);
    co_return second ? std::string(reinterpret_cast<char*>(buf), *second) : std::string();
  });
  EXPECT_EQ(got, "later");
  // The writer resumes on the other thread after the reader took its bytes:
  // it must be done before the fixture frees the ends.
  ASSERT_TRUE(Ready(w));
  EXPECT_EQ(w.get().n, 5u);
}

TEST_F(PipeTest, WaitReadBufferKeepsHeadroomAndLeavesRestWithWriter) {
  auto rw = std::dynamic_pointer_cast<ReadWaiter>(b);
  ASSERT_TRUE(rw);
  EXPECT_FALSE(rw->InitializeReadWaiter(ReadWaitOptions{10, 4, 0}));
  std::string data(40000, 0);
  // i * 7 alone repeats every 256 bytes; adding i / 251 makes a chunk taken from a wrong offset
  // compare unequal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  auto w = WriteLater(other, a, data);
  auto first = RunOn(ex, [&]() -> Task<Result<buf::Buffer>> { co_return co_await rw->WaitReadBuffer(); });
  ASSERT_TRUE(first);
  // 32768 of capacity less 10 in front and 4 behind leaves 32754 for data. The other 40000 - 32754
  // = 7246 bytes stay with the writer for the second call.
  EXPECT_EQ(first->Len(), 32754u);
  EXPECT_EQ(first->Start(), 10u);
  EXPECT_EQ(first->Cap(), 32768u);
  EXPECT_EQ(first->RearHeadroom(), 0u);
  // The 4 bytes kept back at the rear are handed over as free space, so the caller can append
  // without a new buffer.
  EXPECT_EQ(first->FreeLen(), 4u);
  EXPECT_EQ(first->String(), std::string_view(data).substr(0, 32754));
  EXPECT_TRUE(StillPending(w, 20ms));
  auto second = RunOn(ex, [&]() -> Task<Result<buf::Buffer>> { co_return co_await rw->WaitReadBuffer(); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Len(), 7246u);
  EXPECT_EQ(second->String(), std::string_view(data).substr(32754));
  ASSERT_TRUE(Ready(w));
  EXPECT_EQ(w.get().n, 40000u);
}

TEST_F(PipeTest, WaitReadBufferWithMtu) {
  auto rw = std::dynamic_pointer_cast<ReadWaiter>(b);
  rw->InitializeReadWaiter(ReadWaitOptions{2, 3, 5});
  auto w = WriteLater(other, a, "abcdefgh");
  auto first = RunOn(ex, [&]() -> Task<Result<buf::Buffer>> { co_return co_await rw->WaitReadBuffer(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->String(), "abcde");
  // 2 in front + 5 of data + 3 behind. The limit of 5 splits the eight-byte write, and a plain
  // Read picks up the remaining "fgh".
  EXPECT_EQ(first->Cap(), 10u);
  EXPECT_EQ(ReadNow(ex, b, 8).first, "fgh");
  ASSERT_TRUE(Ready(w));
}

TEST_F(PipeTest, WaitReadBufferWithoutRoomFailsBothSides) {
  auto rw = std::dynamic_pointer_cast<ReadWaiter>(b);
  // 20000 + 12768 = 32768 uses up the whole buffer, leaving no room for data. Both sides must
  // fail, or the writer would go on waiting for a reader that cannot take a byte.
  rw->InitializeReadWaiter(ReadWaitOptions{20000, 12768, 0});
  auto w = WriteLater(other, a, "abc");
  auto r = RunOn(ex, [&]() -> Task<Result<buf::Buffer>> { co_return co_await rw->WaitReadBuffer(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kShortBuffer));
  EXPECT_EQ(r.error().text(), "read pipe: short buffer");
  ASSERT_TRUE(Ready(w));
  auto wr = w.get();
  EXPECT_EQ(wr.n, 0u);
  EXPECT_TRUE(wr.err.is(kShortBuffer));
  EXPECT_EQ(wr.err.text(), "write pipe: short buffer");
  // The pipe stays usable.
  auto next = WriteLater(other, a, "ok");
  EXPECT_EQ(ReadNow(ex, b, 8).first, "ok");
  ASSERT_TRUE(Ready(next));
}

TEST_F(PipeTest, WritesOfOneEndAreNeverInterleaved) {
  const std::string x(300, 'x'), y(300, 'y');
  auto w1 = WriteLater(ex, a, x);
  auto w2 = WriteLater(other, a, y);
  std::string all;
  while (all.size() < 600) {
    // At 7 bytes a read, a 300-byte write needs at least 43 reads, which gives the other writer
    // many chances to slip in between.
    auto r = ReadNow(other, b, 7);
    ASSERT_FALSE(r.second);
    all += r.first;
  }
  ASSERT_TRUE(Ready(w1) && Ready(w2));
  // The writers start on different executors, so either may go first; only the wholeness of each
  // write is checked.
  EXPECT_TRUE(all == x + y || all == y + x);
}

TEST_F(PipeTest, FullDuplexAcrossThreads) {
  constexpr int kRounds = 200;
  auto echo = Go(other, [this]() -> Task<int> {
    std::uint8_t buf[64];
    int n = 0;
    for (;;) {
      auto r = co_await b->Read(buf);
      // The loop has no other normal exit: the Close after the last round makes this read fail,
      // and the count of echoed messages is returned.
      if (r.err) co_return n;
      auto w = co_await b->Write(std::span<const std::uint8_t>(buf, r.n));
      if (w.err) co_return -1;
      ++n;
    }
  });
  auto ok = RunOn(ex, [this]() -> Task<bool> {
    for (int i = 0; i < kRounds; ++i) {
      auto msg = std::to_string(i);
      // Completes only when the echo task has read the message, so the two sides must alternate.
      // The longest message, "199", fits the 64-byte buffers, so each round is one read per
      // direction.
      auto w = co_await a->Write(Bytes(msg));
      auto r = co_await ReadText(a.get(), 64);
      if (w.err || r.second || r.first != msg) co_return false;
    }
    co_return true;
  });
  EXPECT_TRUE(ok);
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(Ready(echo));
  EXPECT_EQ(echo.get(), kRounds);
}

TEST_F(PipeTest, AddressesAndTypeTest) {
  for (auto& end : {a, b}) {
    for (auto& addr : {end->LocalAddr(), end->RemoteAddr()}) {
      ASSERT_TRUE(addr);
      EXPECT_EQ(addr->Network(), "pipe");
      EXPECT_EQ(addr->String(), "pipe");
    }
    EXPECT_TRUE(IsPipe(end));
    EXPECT_FALSE(IsConn(end));
  }
  EXPECT_FALSE(IsPipe(net::ConnPtr{}));
  // The test looks at the object itself: a wrapper around a pipe end does not count as one.
  EXPECT_FALSE(IsPipe(NewConn(a)));
}

}  // namespace
}  // namespace drovane::net::deadline
