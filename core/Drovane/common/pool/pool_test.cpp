#include "common/pool/pool.h"
#include "common/pool/trim.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(KALVENTO_POISON_BUFFERS) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace drovane::pool {
namespace {

constexpr std::ptrdiff_t KiB = 1024;
constexpr std::ptrdiff_t MiB = 1024 * 1024;

bool AllBytes(const Bytes& b, std::uint8_t v) {
  return std::all_of(b.ptr, b.ptr + b.cap, [v](std::uint8_t c) { return c == v; });
}

TEST(PoolClass, SizeToClass) {
  struct Case {
    std::ptrdiff_t size;
    int index;
  };
  const Case cases[] = {
      {0, -1},        {-1, -1},       {1, 0},          {32, 0},         {64, 0},         {65, 1},
      {128, 1},       {129, 2},       {1500, 5},       {2048, 5},       {4096, 6},       {4097, 7},
      {16384, 8},     {20480, 9},     {32768, 9},      {32769, 10},     {65536, 10},     {65537, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassOf(c.size), c.index) << "size " << c.size;
    if (c.index >= 0) {
      EXPECT_GE(ClassSize(c.index), c.size);
      // More than 32 bytes asked: less than twice that given.
      if (c.size > 32) {
        EXPECT_LT(ClassSize(c.index), 2 * c.size) << "size " << c.size;
      }
    }
  }
  for (int i = 0; i < kNumClasses; ++i) EXPECT_EQ(ClassSize(i), std::ptrdiff_t{64} << i);
}

TEST(PoolGet, SizesAndCapacities) {
  struct Case {
    std::ptrdiff_t size;
    std::ptrdiff_t cap;
    int index;  // -1: unpooled
  };
  const Case cases[] = {
      {1, 64, 0},           {64, 64, 0},          {65, 128, 1},          {1500, 2048, 5},
      {16384, 16384, 8},    {20480, 32768, 9},    {65536, 65536, 10},    {65537, 65537, -1},
      {MiB, MiB, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto a = NewAllocator();
    const Stats before = StatsOf(*a);
    auto r = a->Get(c.size);
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->ptr, nullptr);
    EXPECT_EQ(r->len, c.size);
    EXPECT_EQ(r->cap, c.cap);
    // Fresh storage is zero-filled.
    EXPECT_TRUE(AllBytes(*r, 0));
    const Stats mid = StatsOf(*a);
    if (c.index >= 0) {
      EXPECT_EQ(mid.classes[c.index].outstanding(), before.classes[c.index].outstanding() + 1);
      EXPECT_EQ(mid.unpooled_made, before.unpooled_made);
    } else {
      EXPECT_EQ(mid.unpooled_made, before.unpooled_made + 1);
      EXPECT_EQ(mid.outstanding(), before.outstanding() + 1);
    }
    EXPECT_TRUE(a->Put(*r).has_value());
    const Stats after = StatsOf(*a);
    EXPECT_EQ(after.outstanding(), 0);
    if (c.index >= 0) {
      EXPECT_EQ(after.classes[c.index].idle_shared, before.classes[c.index].idle_shared + 1);
    } else {
      // Unpooled storage is freed, never kept.
      EXPECT_EQ(after.unpooled_released, before.unpooled_released + 1);
      for (int i = 0; i < kNumClasses; ++i) EXPECT_EQ(after.classes[i].idle(), before.classes[i].idle());
    }
  }
}

TEST(PoolGet, ZeroIsEmptyAndTakesNothing) {
  auto a = NewAllocator();
  auto r = a->Get(0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ptr, nullptr);
  EXPECT_EQ(r->len, 0);
  EXPECT_EQ(r->cap, 0);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(a->Put(*r).has_value());
  const Stats st = StatsOf(*a);
  for (const auto& c : st.classes) EXPECT_EQ(c.made, 0);
  EXPECT_EQ(st.unpooled_made, 0);
}

TEST(PoolGet, AboveCapFailsWithoutAllocating) {
  auto a = NewAllocator();
  for (std::ptrdiff_t size : {MiB + 1, 16 * MiB, PTRDIFF_MAX}) {
    auto r = a->Get(size);
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_TRUE(r.error().is(kTooLarge));
    EXPECT_EQ(r.error().text(), "alloc.Get: len above limit");
  }
  EXPECT_EQ(StatsOf(*a).unpooled_made, 0);
  // The process front behaves alike.
  EXPECT_TRUE(Get(MiB + 1).error().is(kTooLarge));
}

TEST(PoolGetDeathTest, NegativeSizeStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)Get(-1), "alloc\\.Get: len out of range");
  EXPECT_DEATH((void)NewAllocator()->Get(-100), "alloc\\.Get: len out of range");
}

TEST(PoolPut, CapacitiesThatAreNotPooled) {
  struct Case {
    std::ptrdiff_t cap;
    bool ok;
  };
  // Storage here is the test's own; Put must neither keep nor free it.
  const Case cases[] = {
      {0, true},   {1, true},    {2, true},    {16, true},   {32, true},   {3, false},
      {33, false}, {100, false}, {96, false},  {4095, false}, {65535, false}, {-64, false},
  };
  alignas(64) static std::uint8_t storage[65536];
  auto a = NewAllocator();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    Bytes b{storage, std::min<std::ptrdiff_t>(c.cap, 10), c.cap};
    if (c.cap < 0) b.len = 0;
    auto st = a->Put(b);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(st.error().is(kIncorrectSize));
      EXPECT_EQ(st.error().text(), "allocator Put() incorrect buffer size");
    }
    const Stats s = StatsOf(*a);
    for (const auto& k : s.classes) EXPECT_EQ(k.idle(), 0);
  }
  // Above the hard cap nothing can be ours: ignored, not freed.
  EXPECT_TRUE(a->Put(Bytes{storage, 0, 2 * MiB}).has_value());
  EXPECT_EQ(StatsOf(*a).unpooled_released, 0);
}

TEST(PoolPut, OnlyTheCapacityCounts) {
  auto a = NewAllocator();
  auto r = a->Get(100);
  ASSERT_TRUE(r.has_value());
  std::uint8_t* p = r->ptr;
  EXPECT_TRUE(a->Put(Bytes{p, 10, 128}).has_value());
  const Stats s = StatsOf(*a);
  EXPECT_EQ(s.classes[1].idle_shared, 1);
  EXPECT_EQ(s.classes[1].outstanding(), 0);
  // The whole class array comes back for the next request of that class.
  auto again = a->Get(128);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ptr, p);
  EXPECT_EQ(again->cap, 128);
  (void)a->Put(*again);
}

TEST(PoolPut, ErrorsAreDistinctSentinels) {
  EXPECT_EQ(kInvalidPoolIndex.text(), "invalid pool index");
  EXPECT_FALSE(kInvalidPoolIndex.is(kIncorrectSize));
  EXPECT_FALSE(kTooLarge.is(kIncorrectSize));
}

// A reused array is not cleared. Debug and sanitizer builds mark released
// storage so that a use after release is visible.
void CheckReuse(Allocator& a) {
  auto r = a.Get(200);
  ASSERT_TRUE(r.has_value());
  std::memset(r->ptr, 0x5A, static_cast<std::size_t>(r->cap));
  std::uint8_t* p = r->ptr;
  ASSERT_TRUE(a.Put(*r).has_value());
#if defined(KALVENTO_POISON_BUFFERS) && defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(__asan_address_is_poisoned(p));
  EXPECT_TRUE(__asan_address_is_poisoned(p + 255));
#endif
  auto again = a.Get(256);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->ptr, p);
#ifdef KALVENTO_POISON_BUFFERS
  EXPECT_TRUE(AllBytes(*again, 0xDB));
#else
  EXPECT_TRUE(AllBytes(*again, 0x5A));
#endif
  (void)a.Put(*again);
}

TEST(PoolReuse, OldBytesOrPoison) {
  {
    SCOPED_TRACE("own allocator");
    auto a = NewAllocator();
    CheckReuse(*a);
  }
  {
    SCOPED_TRACE("process allocator");
    CheckReuse(Default());
  }
}

TEST(PoolThreads, CacheGoesBackWhenTheThreadExits) {
  const Stats before = Statistics();
  Stats inside;
  std::thread t([&] {
    std::vector<Bytes> held;
    for (int i = 0; i < 5; ++i) held.push_back(*Get(1000));
    for (auto& b : held) ASSERT_TRUE(Put(b).has_value());
    inside = Statistics();
  });
  t.join();
  const Stats after = Statistics();
  // While the thread lived its cache held the arrays...
  EXPECT_GE(inside.classes[4].idle_cached, before.classes[4].idle_cached + 5);
  EXPECT_EQ(inside.classes[4].outstanding(), before.classes[4].outstanding());
  // ...and with it gone they are in the shared pool or freed, not lost.
  EXPECT_EQ(after.classes[4].idle_cached, before.classes[4].idle_cached);
  EXPECT_EQ(after.classes[4].outstanding(), before.classes[4].outstanding());
  EXPECT_GE(after.classes[4].idle_shared, 5);
}

TEST(PoolThreads, ReleaseOnAnotherThread) {
  const Stats before = Statistics();
  Bytes b;
  std::thread([&] { b = *Get(3000); }).join();
  EXPECT_EQ(Statistics().classes[6].outstanding(), before.classes[6].outstanding() + 1);
  ASSERT_TRUE(Put(b).has_value());
  const Stats after = Statistics();
  EXPECT_EQ(after.classes[6].outstanding(), before.classes[6].outstanding());
  // It went to this thread's cache and is the next one handed out here.
  EXPECT_EQ(after.classes[6].idle_cached, before.classes[6].idle_cached + 1);
  auto again = *Get(4096);
  EXPECT_EQ(again.ptr, b.ptr);
  (void)Put(again);
}

TEST(PoolThreads, RetentionIsBounded) {
  // 64 KiB arrays: a thread keeps at most 16, the shared pool at most 32.
  const Stats before = Statistics();
  std::vector<Bytes> held;
  for (int i = 0; i < 100; ++i) held.push_back(*Get(65536));
  for (auto& b : held) (void)Put(b);
  const Stats after = Statistics();
  const auto& c = after.classes[10];
  EXPECT_LE(c.idle_cached, 16);
  EXPECT_LE(c.idle_shared, 32);
  EXPECT_GE(c.released - before.classes[10].released, 100 - 48);
  EXPECT_EQ(c.outstanding(), before.classes[10].outstanding());

  auto a = NewAllocator();
  held.clear();
  for (int i = 0; i < 100; ++i) held.push_back(*a->Get(65536));
  for (auto& b : held) (void)a->Put(b);
  const Stats own = StatsOf(*a);
  EXPECT_EQ(own.classes[10].idle_shared, 32);
  EXPECT_EQ(own.classes[10].released, 68);
}

// Two trims in a row empty the shared pool: the first starts a period for
// what lies there, the second frees it, as no one took any meanwhile.
void EmptyShared() {
  (void)TrimShared();
  (void)TrimShared();
}

TEST(PoolTrim, ThreadCacheFreesOnlyWhatSatUnusedSinceTheLastTrim) {
  EmptyShared();
  // A thread of its own: its cache starts empty and fills with fresh arrays.
  std::thread([] {
    constexpr int kClass = 8;  // 16 KiB
    const auto released = [] { return Statistics().classes[kClass].released; };
    const auto cached = [] { return Statistics().classes[kClass].idle_cached; };
    std::vector<Bytes> held;
    for (int i = 0; i < 10; ++i) held.push_back(*Get(16384));
    for (auto& b : held) ASSERT_TRUE(Put(b).has_value());
    const auto base = released();
    // The ten were in use a moment ago: nothing has been idle a whole period.
    EXPECT_EQ(TrimThreadCache(), 0u);
    EXPECT_EQ(released(), base);
    // Three in use at once during the next period: seven sat there unused.
    held.clear();
    for (int i = 0; i < 3; ++i) held.push_back(*Get(16384));
    for (auto& b : held) ASSERT_TRUE(Put(b).has_value());
    EXPECT_EQ(TrimThreadCache(), 7u * 16384);
    EXPECT_EQ(released(), base + 7);
    // The three most recently used stay; the cache still serves from them.
    auto again = *Get(16384);
    EXPECT_TRUE(again.ptr == held[0].ptr || again.ptr == held[1].ptr || again.ptr == held[2].ptr);
    ASSERT_TRUE(Put(again).has_value());
    EXPECT_EQ(TrimThreadCache(), 2u * 16384);
    // A period without use: the last one goes too.
    EXPECT_EQ(TrimThreadCache(), 16384u);
    EXPECT_EQ(cached(), 0);
    EXPECT_EQ(released(), base + 10);
  }).join();
}

TEST(PoolTrim, SharedPoolFreesWhatNoThreadTook) {
  constexpr int kClass = 6;  // 4 KiB
  EmptyShared();
  // A thread's cache goes to the shared pool when the thread ends.
  std::thread([] {
    std::vector<Bytes> held;
    for (int i = 0; i < 5; ++i) held.push_back(*Get(4096));
    for (auto& b : held) (void)Put(b);
  }).join();
  const Stats before = Statistics();
  ASSERT_EQ(before.classes[kClass].idle_shared, 5);
  // Given back during this period: kept for now.
  const std::size_t first = TrimShared();
  EXPECT_EQ(Statistics().classes[kClass].idle_shared, before.classes[kClass].idle_shared);
  // Untouched for a whole period: freed.
  const std::size_t second = TrimShared();
  const Stats after = Statistics();
  EXPECT_EQ(after.classes[kClass].idle_shared, 0);
  EXPECT_EQ(after.classes[kClass].released - before.classes[kClass].released, before.classes[kClass].idle_shared);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 5u * 4096);
  EXPECT_EQ(after.outstanding(), before.outstanding());
}

TEST(PoolThreads, StressAcrossThreads) {
  // Each thread keeps some arrays a while, releases half itself and hands the
  // other half to its neighbour to release.
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  const std::ptrdiff_t sizes[] = {1, 64, 100, 1500, 4096, 16384, 40000, 65536, 70000};
  struct Mailbox {
    std::mutex mu;
    std::deque<Bytes> q;
  };
  std::vector<Mailbox> boxes(kThreads);
  const Stats before = Statistics();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<Bytes> held;
      for (int i = 0; i < kRounds; ++i) {
        const std::ptrdiff_t size = sizes[rng() % std::size(sizes)];
        Bytes b = *Get(size);
        b.ptr[0] = static_cast<std::uint8_t>(t);
        b.ptr[b.len - 1] = static_cast<std::uint8_t>(i);
        held.push_back(b);
        if (held.size() > 8) {
          Bytes out = held.front();
          held.erase(held.begin());
          if (rng() & 1) {
            (void)Put(out);
          } else {
            auto& box = boxes[static_cast<std::size_t>((t + 1) % kThreads)];
            std::lock_guard lock(box.mu);
            box.q.push_back(out);
          }
        }
        auto& mine = boxes[static_cast<std::size_t>(t)];
        std::deque<Bytes> in;
        {
          std::lock_guard lock(mine.mu);
          in.swap(mine.q);
        }
        for (auto& x : in) (void)Put(x);
      }
      for (auto& b : held) (void)Put(b);
    });
  }
  for (auto& th : threads) th.join();
  std::thread([&] {
    for (auto& box : boxes)
      for (auto& x : box.q) (void)Put(x);
  }).join();
  const Stats after = Statistics();
  EXPECT_EQ(after.outstanding(), before.outstanding());
  for (int i = 0; i < kNumClasses; ++i) EXPECT_EQ(after.classes[i].idle_cached, before.classes[i].idle_cached) << i;
}

TEST(ByteBufferPool, PutBufferEmptiesAndKeepsCapacity) {
  auto b = GetBuffer();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->IsEmpty());
  std::vector<std::uint8_t> data(1000, 7);
  b->Write(data);
  EXPECT_EQ(b->Len(), 1000u);
  ByteBuffer* raw = b.get();
  PutBuffer(std::move(b));
  auto again = GetBuffer();
  EXPECT_EQ(again.get(), raw);
  EXPECT_TRUE(again->IsEmpty());
  EXPECT_GE(again->Cap(), 1000u);
  PutBuffer(std::move(again));
  PutBuffer(nullptr);
}

TEST(ByteBufferPool, LargeBuffersAreNotKept) {
  auto b = GetBuffer();
  b->Grow(1 << 20);
  PutBuffer(std::move(b));
  auto again = GetBuffer();
  EXPECT_LT(again->Cap(), 1u << 20);
  PutBuffer(std::move(again));
}

TEST(ByteBuffer, AppendAndConsume) {
  ByteBuffer b;
  b.WriteString("GET / ");
  b.WriteByte('H');
  const std::uint8_t tail[] = {'T', 'T', 'P'};
  b.Write(tail);
  EXPECT_EQ(b.String(), "GET / HTTP");
  b.Next(4);
  EXPECT_EQ(b.String(), "/ HTTP");
  std::uint8_t out[2];
  EXPECT_EQ(b.Read(out), 2u);
  EXPECT_EQ(out[0], '/');
  EXPECT_EQ(b.String(), "HTTP");
  std::uint8_t rest[10];
  EXPECT_EQ(b.Read(rest), 4u);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Read(rest), 0u);
  b.Next(5);
  EXPECT_TRUE(b.IsEmpty());
}

}  // namespace
}  // namespace drovane::pool
