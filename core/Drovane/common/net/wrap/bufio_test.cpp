/*
 * Checks the buffered reader against two kinds of source: a scripted connection, where the size
 * and error of each answer are fixed, and real TCP pairs, where bytes arrive over time. Each test
 * builds a reader on its source and runs a coroutine on the fixture's executor through RunOn,
 * which returns the coroutine's result to the test body. The scripted source also shows how often
 * and with what room the reader asked, so a test can tell a direct read from one through the
 * buffer.
 */
#include "common/net/wrap/bufio.h"

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/timeout.h"
#include "testing/loopback.h"

namespace drovane::net {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::Bytes;
using kalvento::testing::RunOn;
using kalvento::testing::Text;

// A source that answers reads from a script: each step is some bytes and an
// optional error, handed out in one read (cut to the caller's room). Past
// the script it answers kEOF. It counts reads and remembers their sizes.
class ScriptConn final : public Conn {
 public:
  // The error comes out with the last of the data, so {"abc", kEOF} gives three bytes and the end
  // of stream in one answer, provided the caller has room for three.
  struct Step {
    std::string data;
    Error err;
  };
  ScriptConn(Executor ex, std::vector<Step> steps) : ex_(std::move(ex)), steps_(steps.begin(), steps.end()) {}

  Executor executor() const override { return ex_; }
  // A step larger than p stays at the front with its remainder, and its error is held back until
  // the remainder is gone. A step of 4,106 bytes read with room for 4,096 gives 4,096 without an
  // error, then 10 with the step's error.
  Task<IoResult> Read(std::span<std::uint8_t> p) override {
    read_sizes.push_back(p.size());
    if (steps_.empty()) co_return IoResult{0, kEOF};
    auto& s = steps_.front();
    const std::size_t n = std::min(p.size(), s.data.size());
    std::copy_n(s.data.begin(), n, p.begin());
    s.data.erase(0, n);
    if (!s.data.empty()) co_return IoResult{n, {}};
    // Copied before pop_front(), which destroys the step that s refers to.
    Error err = s.err;
    steps_.pop_front();
    co_return IoResult{n, err};
  }
  Task<IoResult> Write(std::span<const std::uint8_t>) override { co_return IoResult{0, kNotSupported}; }
  Status Close() override { return {}; }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }

  std::vector<std::size_t> read_sizes;

 private:
  Executor ex_;
  std::deque<Step> steps_;
};

class BufferedReaderTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptConn> script(std::vector<ScriptConn::Step> steps) {
    return std::make_shared<ScriptConn>(ex, std::move(steps));
  }

  // Declared before ex, whose initializer takes the executor from this pool. With one io thread,
  // the test's task and the tasks it spawns on ex do not run in parallel.
  IoPool pool{1};
  Executor ex = pool.at(0);
};

// The first write brings 4 bytes and the second 6, so a peek of 8 can't be met by the first alone
// and has to go back to the source. All 10 bytes must still come out of the read that follows.
TEST_F(BufferedReaderTest, PeekWaitsForEnoughBytesOverSeveralWritesAndConsumesNothing) {
  auto pr = kalvento::testing::MakeTcpPair(ex);
  BufferedReader r(pr.server);
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    co_await kalvento::testing::WriteAll(pr.client, "GET ");
    spawn(
        ex, [&]() -> Task<void> { co_await kalvento::testing::WriteAll(pr.client, "/ HTTP"); }, "late writer");
    auto p = co_await r.Peek(8);
    EXPECT_FALSE(p.err) << p.err.text();
    EXPECT_EQ(Text(p.data), "GET / HT");
    std::uint8_t buf[64];
    auto n = co_await r.Read(buf);
    co_return std::string(reinterpret_cast<char*>(buf), n.n);
  });
  // The read hands out everything held, peeked or not.
  EXPECT_EQ(got, "GET / HTTP");
}

// In each case the peek returns fewer bytes than a larger request would need, or none, and the
// table says which error goes with them. The oversized request asks for 4,097 bytes of the 4,106
// offered: the buffer fills at 4,096 and kBufferFull is the answer. A request for 0 is met without
// reading the source.
TEST_F(BufferedReaderTest, PeekShortfalls) {
  struct Case {
    const char* name;
    std::vector<ScriptConn::Step> steps;
    std::size_t n;
    std::size_t want_len;
    Error want_err;
  };
  const std::string full(kBufferedReaderSize + 10, 'x');
  std::vector<Case> cases = {
      {"end of stream before n", {{"abc", kEOF}}, 5, 3, kEOF},
      {"more than the buffer", {{full, {}}}, kBufferedReaderSize + 1, kBufferedReaderSize, kBufferFull},
      {"connection error", {{"ab", kClosed}}, 4, 2, kClosed},
      {"zero", {{"ab", {}}}, 0, 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = script(c.steps);
    BufferedReader r(src);
    auto p = RunOn(ex, [&]() -> Task<std::pair<std::size_t, Error>> {
      auto p = co_await r.Peek(c.n);
      // Only the length leaves the coroutine, because the span points into the reader's storage.
      co_return std::pair{p.data.size(), p.err};
    });
    EXPECT_EQ(p.first, c.want_len);
    EXPECT_TRUE(p.second.is(c.want_err)) << p.second.text();
  }
}

// The first read takes "abc" and parks the timeout. The second returns the parked error without
// touching the source, and the third fetches "de".
TEST_F(BufferedReaderTest, ErrorThatCameWithBytesIsReportedOnceAfterThem) {
  auto src = script({{"abc", kTimeout}, {"de", {}}});
  BufferedReader r(src);
  RunOn(ex, [&]() -> Task<int> {
    std::uint8_t buf[16];
    auto a = co_await r.Read(buf);
    EXPECT_EQ(a.n, 3u);
    EXPECT_FALSE(a.err);
    auto b = co_await r.Read(buf);
    EXPECT_EQ(b.n, 0u);
    EXPECT_TRUE(b.err.is(kTimeout));
    // Reported once: the next read tries the source again.
    auto c = co_await r.Read(buf);
    EXPECT_EQ(Text({buf, c.n}), "de");
    EXPECT_FALSE(c.err);
    co_return 0;
  });
}

// The caller offers 5,096 bytes, more than the 4,096 of the buffer, and the source has 5,001. A
// single recorded read of 5,096 proves that the buffer was bypassed.
TEST_F(BufferedReaderTest, LargeReadWithNothingHeldGoesStraightToTheCaller) {
  std::vector<ScriptConn::Step> steps(1);
  steps[0].data.assign(5000, 'a');
  steps[0].data.push_back('Z');
  auto src = script(std::move(steps));
  BufferedReader r(src);
  RunOn(ex, [&]() -> Task<int> {
    std::vector<std::uint8_t> big(kBufferedReaderSize + 1000);
    auto res = co_await r.Read(big);
    EXPECT_EQ(res.n, 5001u);
    EXPECT_EQ(src->read_sizes, std::vector<std::size_t>{big.size()});
    EXPECT_EQ(r.Buffered(), 0u);
    // The last byte can still be stepped back over.
    EXPECT_TRUE(r.UnreadByte());
    auto c = co_await r.ReadByte();
    EXPECT_EQ(c.value_or(0), 'Z');
    co_return 0;
  });
}

// Skipping 10,000 bytes takes at least three fills of a 4,096-byte buffer, and the last one may
// already bring part of "tail", which must stay unread. After the client closes its writing side,
// a skip of 100 finds just those 4 bytes and then the end of the stream.
TEST_F(BufferedReaderTest, DiscardSpansSeveralFillsAndStopsAtEnd) {
  auto pr = kalvento::testing::MakeTcpPair(ex);
  BufferedReader r(pr.server);
  RunOn(ex, [&]() -> Task<int> {
    co_await kalvento::testing::WriteAll(pr.client, std::string(10000, 'd') + "tail");
    auto d = co_await r.Discard(10000);
    EXPECT_EQ(d.n, 10000u);
    EXPECT_FALSE(d.err);
    auto p = co_await r.Peek(4);
    EXPECT_EQ(Text(p.data), "tail");
    EXPECT_TRUE(pr.client->CloseWrite());
    auto e = co_await r.Discard(100);
    EXPECT_EQ(e.n, 4u);
    EXPECT_TRUE(e.err.is(kEOF));
    co_return 0;
  });
}

// Walks through the states of the remembered byte: none before the first read, one after a read,
// none again after it was put back or after a peek.
TEST_F(BufferedReaderTest, ReadByteAndUnreadByte) {
  auto src = script({{"ab", {}}});
  BufferedReader r(src);
  RunOn(ex, [&]() -> Task<int> {
    // Nothing read yet.
    EXPECT_TRUE(r.UnreadByte().error().is(kInvalidUnreadByte));
    auto a = co_await r.ReadByte();
    EXPECT_EQ(a.value_or(0), 'a');
    EXPECT_TRUE(r.UnreadByte());
    // Only the byte directly before can be stepped back over.
    EXPECT_TRUE(r.UnreadByte().error().is(kInvalidUnreadByte));
    EXPECT_EQ((co_await r.ReadByte()).value_or(0), 'a');
    EXPECT_EQ((co_await r.ReadByte()).value_or(0), 'b');
    // A peek in between forgets the last byte.
    (void)co_await r.Peek(0);
    EXPECT_TRUE(r.UnreadByte().error().is(kInvalidUnreadByte));
    auto end = co_await r.ReadByte();
    EXPECT_TRUE(!end && end.error().is(kEOF));
    co_return 0;
  });
  EXPECT_EQ(kInvalidUnreadByte.text(), "bufio: invalid use of UnreadByte");
  EXPECT_EQ(kBufferFull.text(), "bufio: buffer full");
}

TEST_F(BufferedReaderTest, SourceThatNeverAnswersGivesNoProgress) {
  // 200 empty answers exceed the reader's limit of 100 in a row. A script shorter than the limit
  // would run out and give kEOF instead.
  std::vector<ScriptConn::Step> empty(200, ScriptConn::Step{"", {}});
  auto src = script(empty);
  BufferedReader r(src);
  auto err = RunOn(ex, [&]() -> Task<Error> { co_return (co_await r.Peek(1)).err; });
  EXPECT_TRUE(err.is(kNoProgress));
}

// The first peek stores 5 bytes and is cancelled while waiting for the other 5. The second peek
// needs only the later write to reach 10, which works only if the first 5 are still held in order.
TEST_F(BufferedReaderTest, CancelledPeekLosesNoBytes) {
  auto pr = kalvento::testing::MakeTcpPair(ex);
  BufferedReader r(pr.server);
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    co_await kalvento::testing::WriteAll(pr.client, "12345");
    auto peek10 = [&]() -> Task<Result<std::string>> {
      auto p = co_await r.Peek(10);
      if (p.err) co_return Fail(p.err);
      co_return Text(p.data);
    };
    auto first = co_await with_timeout(peek10(), 30ms);
    EXPECT_TRUE(!first && first.error().is(kTimeout));
    EXPECT_EQ(r.Buffered(), 5u);
    co_await kalvento::testing::WriteAll(pr.client, "67890");
    auto second = co_await with_timeout(peek10(), 10s);
    co_return second.value_or("failed");
  });
  EXPECT_EQ(got, "1234567890");
}

TEST_F(BufferedReaderTest, TakeBufferedHandsOverHeldBytesThenReadingGoesOn) {
  auto src = script({{"held", {}}, {"next", {}}});
  BufferedReader r(src);
  RunOn(ex, [&]() -> Task<int> {
    EXPECT_FALSE(r.TakeBuffered());
    (void)co_await r.Peek(2);
    auto b = r.TakeBuffered();
    EXPECT_TRUE(b);
    if (b) {
      EXPECT_EQ(b->String(), "held");
    }
    EXPECT_EQ(r.Buffered(), 0u);
    EXPECT_FALSE(r.TakeBuffered());
    // The old block is gone with b, so this peek has to allocate a new one.
    auto p = co_await r.Peek(4);
    EXPECT_EQ(Text(p.data), "next");
    co_return 0;
  });
}

// The cases sit on both sides of the 4,096-byte limit. Held 4,000 plus 96 fits exactly, plus 97
// does not. With 50 bytes consumed in front, 90 more fit only after the held bytes slide down,
// since the tail has 46 free.
TEST_F(BufferedReaderTest, AppendData) {
  struct Case {
    const char* name;
    std::size_t fill;     // bytes the source delivers into the reader
    std::size_t consume;  // then read off the front
    std::size_t append;
    bool want;
  };
  const std::vector<Case> cases = {
      {"held 4000 from 0, 100 more", 4000, 0, 100, false},
      {"held 4000 from 50, 90 more: slides", 4050, 50, 90, true},
      {"held 4000 from 0, exactly fills", 4000, 0, 96, true},
      {"held 4000 from 50, one too many", 4050, 50, 97, false},
      {"nothing held", 0, 0, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data;
    // Cycling letters make a wrong slide offset show up in the final comparison, which a run of
    // one letter would hide.
    for (std::size_t i = 0; i < c.fill; ++i) data.push_back(static_cast<char>('a' + i % 26));
    std::vector<ScriptConn::Step> steps;
    if (c.fill) steps.push_back({data, {}});
    steps.push_back({"after", {}});
    auto src = script(steps);
    BufferedReader r(src);
    const std::string extra(c.append, '+');
    auto rest = RunOn(ex, [&]() -> Task<std::string> {
      // Peeking the full amount brings the whole step into the buffer at offset 0, so the discard
      // alone decides where the held bytes start.
      if (c.fill) (void)co_await r.Peek(c.fill);
      if (c.consume) (void)co_await r.Discard(c.consume);
      const std::size_t before = r.Buffered();
      const bool ok = r.AppendData(Bytes(extra));
      EXPECT_EQ(ok, c.want);
      EXPECT_EQ(r.Buffered(), ok ? before + c.append : before);
      // Everything held, then the appended bytes, then the source's next bytes.
      std::string all;
      std::uint8_t buf[512];
      for (;;) {
        auto res = co_await r.Read(buf);
        all.append(reinterpret_cast<char*>(buf), res.n);
        // Tested after the append, so bytes that came with an error would be kept. The loop ends
        // on the kEOF the source gives past its script.
        if (res.err) break;
      }
      co_return all;
    });
    // A refused append must leave no trace: the held bytes are followed directly by "after".
    EXPECT_EQ(rest, data.substr(c.consume) + (c.want ? extra : "") + "after");
  }
}

}  // namespace
}  // namespace drovane::net
