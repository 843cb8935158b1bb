/*
 * Checks that buffers return their blocks exactly once, keep their offsets within bounds and can
 * pass between threads. Ownership is measured through the allocator's process-wide counters: a
 * test takes a snapshot first, lets buffers live and die, then compares the difference, so buffers
 * must be gone before the final check. Layout tests follow one buffer through a chain of calls in
 * which each step depends on the offsets left by the one before. Range faults abort the process
 * and are therefore run as death tests.
 */
#include "common/buf/buf.h"
#include "common/buf/compact.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::buf {
namespace {

using pool::Statistics;

// The view does not own its bytes; a temporary string passed in lasts until the end of the full
// expression, which covers the Write call.
std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Arrays of a class handed out and not yet returned, relative to the start
// of a test. Returning one twice would drive it below zero.
class Outstanding {
 public:
  // The counters belong to the whole process and may already be above zero, so only differences
  // from this snapshot mean anything.
  Outstanding() : base_(Statistics()) {}
  // The index goes straight into the array, so it has to be a real class index.
  std::int64_t operator()(int index) const {
    return Statistics().classes[index].outstanding() - base_.classes[index].outstanding();
  }
  std::int64_t unpooled() const {
    return Statistics().unpooled_outstanding() - base_.unpooled_outstanding();
  }
  std::int64_t total() const { return Statistics().outstanding() - base_.outstanding(); }

 private:
  pool::Stats base_;
};

TEST(Buffer, NewPacket) {
  Outstanding out;
  {
    Buffer b = Buffer::NewPacket();
    EXPECT_EQ(b.Len(), 0u);
    EXPECT_EQ(b.Cap(), 16384u);
    EXPECT_EQ(b.FreeLen(), 16384u);
    EXPECT_EQ(b.Start(), 0u);
    EXPECT_EQ(b.End(), 0u);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_FALSE(b.IsFull());
    EXPECT_EQ(out(8), 1);
  }
  // The inner scope has ended, so the destructor has already given the block back.
  EXPECT_EQ(out(8), 0);
}

TEST(Buffer, CapacityAndClass) {
  struct Case {
    std::size_t capacity;
    int index;  // -1: unpooled
  };
  // Capacities 1, 32 and 64 share the smallest class, 100 needs the next one, and 65536 is the
  // largest New accepts.
  const Case cases[] = {{1, 0}, {32, 0}, {64, 0}, {100, 1}, {1500, 5}, {65536, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    Outstanding out;
    Buffer b = Buffer::New(c.capacity);
    EXPECT_EQ(b.Cap(), c.capacity);
    EXPECT_EQ(b.FreeLen(), c.capacity);
    EXPECT_EQ(out(c.index), 1);
    b.Release();
    EXPECT_EQ(out(c.index), 0);
  }
}

TEST(Buffer, EmptyAndZeroCapacityHoldNothing) {
  Outstanding out;
  Buffer cases[] = {Buffer(), Buffer::New(0)};
  for (Buffer& b : cases) {
    EXPECT_EQ(b.Cap(), 0u);
    EXPECT_TRUE(b.IsEmpty());
    // Start, end and limit are all 0, so such a buffer is empty and full at the same time.
    EXPECT_TRUE(b.IsFull());
    EXPECT_TRUE(b.Write(AsBytes("x")).error().is(kShortBuffer));
    EXPECT_TRUE(b.WriteByte(1).error().is(kShortBuffer));
    // Zero bytes fit into zero free room, and Write skips the copy for an empty span.
    EXPECT_TRUE(b.Write({}).has_value());
    EXPECT_TRUE(b.Bytes().empty());
    b.Release();
  }
  EXPECT_EQ(out.total(), 0);
}

TEST(Buffer, MakeHonoursTheHardCap) {
  Outstanding out;
  {
    // Above the largest class of 65536 bytes, so the block is counted as unpooled.
    auto big = Buffer::Make(100000);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->Cap(), 100000u);
    EXPECT_EQ(out.unpooled(), 1);
    auto max = Buffer::Make(1 << 20);
    ASSERT_TRUE(max.has_value());
    EXPECT_EQ(max->FreeLen(), 1u << 20);
    auto small = Buffer::Make(1500);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(out(5), 1);
  }
  EXPECT_EQ(out.total(), 0);
  // One byte over the hard cap, and a value that would become negative if it were cast to a signed
  // size before the check.
  for (std::size_t n : {(std::size_t{1} << 20) + 1, SIZE_MAX}) {
    auto r = Buffer::Make(n);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(pool::kTooLarge));
  }
  EXPECT_EQ(out.total(), 0);
}

TEST(BufferDeathTest, NewAboveTheLargestClass) {
  // The threadsafe style runs the test binary afresh for the death statement instead of going on
  // in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)Buffer::New(65537), "buf\\.New: capacity out of range");
}

// Every way a buffer can end returns its block exactly once.
TEST(BufferRelease, ExactlyOnceOnEveryPath) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"destructor", [] { Buffer b = Buffer::New(100); }},
      {"explicit release, twice, then destructor",
       [] {
         Buffer b = Buffer::New(100);
         b.Release();
         EXPECT_EQ(b.Cap(), 0u);
         b.Release();
       }},
      {"move construct",
       [] {
         Buffer a = Buffer::New(100);
         Buffer b(std::move(a));
         // The moved-from buffer forgets its pointer as well as its sizes, so its destructor
         // returns nothing.
         EXPECT_EQ(a.Cap(), 0u);  // NOLINT(bugprone-use-after-move)
         EXPECT_EQ(b.Cap(), 100u);
       }},
      {"move assign over a live buffer",
       [] {
         Buffer a = Buffer::New(100);
         Buffer b = Buffer::New(120);
         // b has to give back its own block before it takes over a's, or the 120-byte one would
         // leak.
         b = std::move(a);
         EXPECT_EQ(b.Cap(), 100u);
       }},
      {"move assign over a released buffer",
       [] {
         Buffer a = Buffer::New(100);
         Buffer b = Buffer::New(100);
         b.Release();
         b = std::move(a);
       }},
      {"self move assign",
       [] {
         Buffer a = Buffer::New(100);
         Buffer& alias = a;
         // Without the self check in the assignment, Release would empty the buffer first and
         // Cap() would be 0 here.
         a = std::move(alias);
         EXPECT_EQ(a.Cap(), 100u);
       }},
      {"swap",
       [] {
         Buffer a = Buffer::New(100);
         Buffer b = Buffer::New(110);
         // std::swap does one move construction and two move assignments, which leaves an empty
         // temporary to destroy.
         std::swap(a, b);
         EXPECT_EQ(a.Cap(), 110u);
       }},
      {"vector growth moves",
       [] {
         std::vector<Buffer> v;
         for (int i = 0; i < 20; ++i) v.push_back(Buffer::New(100));
         // Erasing element 3 move-assigns the 16 buffers behind it one place down, each over a
         // live or just emptied one, and destroys the last.
         v.erase(v.begin() + 3);
       }},
      {"result",
       [] {
         auto r = Buffer::Make(100);
         // The Result still holds a Buffer afterwards, but an empty one, so only taken returns the
         // block.
         Buffer taken = std::move(*r);
       }},
      {"early returns",
       [] {
         auto f = [](int path) -> Result<std::size_t> {
           Buffer b = Buffer::New(100);
           if (path == 0) return Fail(kEOF);
           // 200 bytes do not fit into 100, so this return leaves the function while the buffer
           // still owns its block.
           if (auto st = b.Write(AsBytes(std::string(200, 'x'))); !st) return Fail(st.error());
           return b.Len();
         };
         EXPECT_TRUE(f(0).error().is(kEOF));
         EXPECT_TRUE(f(1).error().is(kShortBuffer));
       }},
      {"handed out of a function",
       [] {
         auto make = [] {
           Buffer b = Buffer::New(100);
           (void)b.WriteString("hi");
           return b;
         };
         Buffer b = make();
         EXPECT_EQ(b.String(), "hi");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outstanding out;
    c.run();
    // A leak shows as a positive count and a double return as a negative one; all blocks in these
    // cases belong to class 1.
    EXPECT_EQ(out(1), 0);
    EXPECT_EQ(out.total(), 0);
  }
}

TEST(BufferRelease, HeldWhileAlive) {
  Outstanding out;
  Buffer a = Buffer::New(100);
  Buffer b = Buffer::New(100);
  EXPECT_EQ(out(1), 2);
  // b's first block goes back here and a's changes owner, so the count falls from 2 to 1.
  b = std::move(a);
  EXPECT_EQ(out(1), 1);
  Buffer c(std::move(b));
  EXPECT_EQ(out(1), 1);
  c.Release();
  EXPECT_EQ(out(1), 0);
}

TEST(BufferRelease, OnAnotherThread) {
  Outstanding out;
  Buffer b;
  std::thread([&] {
    b = Buffer::NewPacket();
    (void)b.WriteString("from a worker");
  }).join();
  // The join comes before this, so the worker's writes to b are visible here and there is no race.
  EXPECT_EQ(out(8), 1);
  EXPECT_EQ(b.String(), "from a worker");
  b.Release();
  EXPECT_EQ(out(8), 0);

  Buffer c = Buffer::New(2000);
  // The closure owns the buffer, and it must be mutable because Release changes it.
  std::thread([c = std::move(c)]() mutable { c.Release(); }).join();
  EXPECT_EQ(out(5), 0);
}

TEST(BufferWrite, AllOrNothing) {
  Buffer b = Buffer::New(10);
  EXPECT_TRUE(b.Write(AsBytes("hello")).has_value());
  // Six bytes against five free: the write must leave "hello" untouched instead of storing a part.
  auto st = b.Write(AsBytes("world!"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kShortBuffer));
  EXPECT_EQ(b.String(), "hello");
  EXPECT_EQ(b.FreeLen(), 5u);
  EXPECT_TRUE(b.Write(AsBytes("world")).has_value());
  EXPECT_TRUE(b.IsFull());
  EXPECT_TRUE(b.WriteByte('!').error().is(kShortBuffer));
  EXPECT_EQ(b.String(), "helloworld");
  // The pooled block has room beyond Cap(); it is not handed out.
  EXPECT_EQ(b.Cap(), 10u);
}

TEST(BufferWrite, ReadConsumes) {
  Buffer b = Buffer::New(64);
  ASSERT_TRUE(b.WriteString("abcdef").has_value());
  std::uint8_t out[4];
  EXPECT_EQ(b.Read(out), 4u);
  EXPECT_EQ(std::string(out, out + 4), "abcd");
  EXPECT_EQ(b.String(), "ef");
  EXPECT_EQ(b.Start(), 4u);
  // Only "ef" is left, so the read is shorter than the space offered.
  EXPECT_EQ(b.Read(out), 2u);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Read(out), 0u);
}

TEST(BufferLayout, HeaderPayloadAndTrailer) {
  // A frame: 4-byte header prepended into front headroom, 6-byte tag
  // written into room held back at the end.
  Buffer b = Buffer::New(32);
  // Moves the empty data region to offset 4, which is what creates the front headroom.
  b.Resize(4, 0);
  EXPECT_EQ(b.FrontHeadroom(), 4u);
  b.ReserveRear(6);
  EXPECT_EQ(b.RearHeadroom(), 6u);
  EXPECT_EQ(b.FreeLen(), 32u - 4 - 6);

  // Reading into the free room, then committing what arrived.
  auto room = b.FreeBytes();
  ASSERT_EQ(room.size(), 22u);
  std::memcpy(room.data(), "payload", 7);
  // FreeBytes() does not move the end, so the copied bytes become data only with this call.
  b.Extend(7);
  EXPECT_EQ(b.String(), "payload");
  // The payload took 7 of the 22 free bytes and left 15, so 16 bytes fail and 15 fill the buffer
  // exactly.
  EXPECT_TRUE(b.Write(AsBytes(std::string(16, 'p'))).error().is(kShortBuffer));
  EXPECT_TRUE(b.Write(AsBytes(std::string(15, 'p'))).has_value());
  EXPECT_TRUE(b.IsFull());
  b.Truncate(7);

  // The start moves from 4 back to 0, so the header lands directly in front of the payload without
  // copying it.
  auto h = b.ExtendHeader(4);
  std::memcpy(h.data(), "HDR:", 4);
  EXPECT_EQ(b.Start(), 0u);
  EXPECT_EQ(b.String(), "HDR:payload");

  // The tag's room has to be released first, since Extend cannot grow into the rear headroom.
  b.ReleaseRear(6);
  auto tag = b.Extend(6);
  std::memcpy(tag.data(), "TAG123", 6);
  EXPECT_EQ(b.String(), "HDR:payloadTAG123");
  // 4 header bytes, 7 of payload and 6 of tag.
  EXPECT_EQ(b.End(), 17u);

  b.Advance(4);
  EXPECT_EQ(b.String(), "payloadTAG123");
  EXPECT_EQ(b.data()[0], 'p');
  b.Truncate(7);
  EXPECT_EQ(b.String(), "payload");

  b.ReserveRear(2);
  b.Reset();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Start(), 0u);
  // Reset keeps the 2 bytes held back, so 30 of the 32 are free.
  EXPECT_EQ(b.FreeLen(), 30u);
  b.Resize(0, 30);
  EXPECT_TRUE(b.IsFull());
  EXPECT_EQ(b.Len(), 30u);
}

TEST(BufferLayoutDeathTest, OutOfRangeStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* message;
    std::function<void(Buffer&)> op;
  };
  // Each starts from 10 bytes of data at [2, 12) of a 16-byte buffer with
  // 2 bytes held back at the end.
  const Case cases[] = {
      {"buf\\.Extend: out of range", [](Buffer& b) { b.Extend(3); }},
      {"buf\\.ExtendHeader: out of range", [](Buffer& b) { b.ExtendHeader(3); }},
      {"buf\\.Advance: out of range", [](Buffer& b) { b.Advance(11); }},
      {"buf\\.Truncate: out of range", [](Buffer& b) { b.Truncate(11); }},
      {"buf\\.Resize: out of range", [](Buffer& b) { b.Resize(5, 10); }},
      {"buf\\.Resize: out of range", [](Buffer& b) { b.Resize(SIZE_MAX, 2); }},
      {"buf\\.ReserveRear: out of range", [](Buffer& b) { b.ReserveRear(3); }},
      {"buf\\.ReleaseRear: out of range", [](Buffer& b) { b.ReleaseRear(3); }},
  };
  // With the limit at 16 - 2 = 14 and data at [2, 12), there are 2 bytes free on either side, so 3
  // is the first length to fail; Resize(5, 10) would end at 15.
  for (const auto& c : cases) {
    Buffer b = Buffer::New(16);
    b.ReserveRear(2);
    b.Resize(2, 10);
    // The operation runs in a child process, so the abort does not end the test.
    EXPECT_DEATH(c.op(b), c.message);
  }
  // The boundaries themselves are allowed.
  Buffer ok = Buffer::New(16);
  ok.ReserveRear(2);
  ok.Resize(2, 10);
  ok.Extend(2);
  // The data now covers [0, 14), the most that the rear headroom allows.
  ok.ExtendHeader(2);
  EXPECT_EQ(ok.Len(), 14u);
  ok.Advance(14);
  ok.Truncate(0);
  ok.ReleaseRear(2);
  // Advance left both offsets at 14, and releasing the rear raises the limit to 16.
  EXPECT_EQ(ok.FreeLen(), 2u);
}

TEST(BufferReuse, OldBytesOrPoison) {
  Buffer a = Buffer::New(64);
  ASSERT_TRUE(a.WriteString("secret").has_value());
  // Kept only to compare addresses; the block no longer belongs to a once it is released.
  const std::uint8_t* p = a.data();
  a.Release();
  Buffer b = Buffer::New(64);
  // The byte checks below mean something only if the pool hands the same block out again.
  ASSERT_EQ(b.data(), p);
  b.Extend(6);
#ifdef KALVENTO_POISON_BUFFERS
  EXPECT_EQ(b.String(), std::string(6, '\xDB'));
#else
  EXPECT_EQ(b.String(), "secret");
#endif
}

TEST(BufferThreads, HandOverStress) {
  // Buffers made on one thread are filled, handed to the next and released
  // there; bounded in count.
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  // Five sizes picked by i + t, so neighbouring threads ask for different classes in the same
  // round.
  const std::size_t sizes[] = {64, 512, 1500, 16384, 65536};
  struct Mailbox {
    std::mutex mu;
    std::deque<Buffer> q;
  };
  // Sized once and never grown, because a mutex can be neither copied nor moved.
  std::vector<Mailbox> boxes(kThreads);
  Outstanding out;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Buffer b = Buffer::New(sizes[static_cast<std::size_t>(i + t) % std::size(sizes)]);
        const auto tag = static_cast<std::uint8_t>(t * 31 + i);
        std::fill(b.FreeBytes().begin(), b.FreeBytes().end(), tag);
        b.Extend(b.FreeLen());
        {
          auto& next = boxes[static_cast<std::size_t>((t + 1) % kThreads)];
          std::lock_guard lock(next.mu);
          next.q.push_back(std::move(b));
        }
        std::deque<Buffer> in;
        {
          auto& mine = boxes[static_cast<std::size_t>(t)];
          std::lock_guard lock(mine.mu);
          // Takes the whole queue under the lock and checks it after unlocking, so the sending
          // thread is not held up.
          in.swap(mine.q);
        }
        for (auto& x : in) {
          // Each buffer was filled with a single value, so a differing byte means that someone
          // else wrote to the block while it was owned.
          const auto first = x.Bytes()[0];
          if (!std::all_of(x.Bytes().begin(), x.Bytes().end(), [&](std::uint8_t c) { return c == first; }))
            bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // A thread can finish before its neighbour's last sends; those buffers are still queued and must
  // go back before the count is checked.
  boxes.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(out.total(), 0);
}

// The bytes not yet taken move to the start of the block with all the free
// room behind them; an empty buffer starts over, headroom and all.
TEST(Buffer, MoveToFront) {
  auto b = Buffer::New(64);
  ASSERT_TRUE(b.WriteString("0123456789"));
  b.Advance(7);
  MoveToFront(b);
  EXPECT_EQ(b.String(), "789");
  EXPECT_EQ(b.Start(), 0u);
  // Three bytes remain at offset 0, so 64 - 3 are free; before the move only 54 were.
  EXPECT_EQ(b.FreeLen(), 61u);
  // A header put in front earlier goes with the move.
  auto h = Buffer::New(64);
  // Data starts at 8 and the 2-byte header pulls it back to 6, so 5 bytes have to move.
  h.Resize(8, 0);
  ASSERT_TRUE(h.WriteString("abc"));
  (void)h.ExtendHeader(2);
  MoveToFront(h);
  EXPECT_EQ(h.Len(), 5u);
  // Skips the two header bytes, which were never written and have no known value.
  EXPECT_EQ(h.String().substr(2), "abc");
  EXPECT_EQ(h.Start(), 0u);
  // Consumes the last three bytes, leaving an empty buffer whose start is not 0.
  b.Advance(3);
  MoveToFront(b);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Start(), 0u);
  EXPECT_EQ(b.FreeLen(), 64u);
}

}  // namespace
}  // namespace drovane::buf
