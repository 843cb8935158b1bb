/*
 * Checks which element a get returns, when the factory runs and what reaches the eviction
 * function. The fixture's factory hands out 100, 101 and so on, so those values mark new elements,
 * while the small numbers put in by hand mark reused ones. Gets are coroutines run on an io thread
 * while the test thread waits on a future; puts run directly on the test thread. The final test
 * leaves the fixture and sets eight workers on four threads against one queue of four.
 */
#include "component/pool/pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"

namespace drovane::component::pool {
namespace {

using namespace std::chrono_literals;

// Runs a task to its end on an io thread and returns its value.
template <typename T>
T RunTask(const Executor& ex, Task<T> task) {
  // Shared, because set_value may still be finishing on the io thread when this function has its
  // result and returns.
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  spawn(ex, [p, t = std::move(task)]() mutable -> Task<void> { p->set_value(co_await std::move(t)); }, "test");
  // A hung task would block get for ever, and there is no T to return in its place, so after 20
  // seconds the process ends.
  if (fut.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return fut.get();
}

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<Clock::rep> now{Clock::now().time_since_epoch().count()};
  void Advance(Clock::duration d) { now += d.count(); }
  std::function<Clock::time_point()> Fn() {
    // The function points at this clock, so the clock must outlive the pools that use it.
    return [this] { return Clock::time_point(Clock::duration(now.load())); };
  }
};

class PoolTest : public testing::Test {
 protected:
  // Makes 100, 101, ... and records the contexts it was given.
  Factory<int> Counting() {
    return [this](Context::Ptr ctx) -> Task<Result<int>> {
      // The coroutine reads its captured this from the closure inside the pool's factory_, which
      // Pool::get keeps alive until the call is over.
      seen.push_back(ctx);
      co_return next++;
    };
  }
  Option<int> Recording() {
    // Needs no lock: evictions run in a Put on the test thread or in a Get that RunTask waits for.
    return WithEvict<int>([this](int v) { evicted.push_back(v); });
  }
  int MustGet(const Pool<int>& p) {
    auto r = RunTask(ex, p.Get());
    EXPECT_TRUE(r);
    return r.value_or(-1);
  }

  IoPool io{1};
  Executor ex = io.at(0);
  int next = 100;
  std::vector<Context::Ptr> seen;
  std::vector<int> evicted;
  ManualClock clock;
};

TEST_F(PoolTest, EmptyPoolCallsTheFactoryWithTheContext) {
  auto p = New<int>(Counting());
  auto ctx = Context::WithCancel(Context::Background());
  auto r = RunTask(ex, p.GetContext(ctx));
  EXPECT_EQ(r.value_or(-1), 100);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], ctx);
  // Get passes a background context.
  EXPECT_EQ(MustGet(p), 101);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1] && !seen[1]->Done());
}

TEST_F(PoolTest, FactoryErrorIsReturnedUnchangedAndNotKept) {
  const Error down = Error::New("dial failed");
  int calls = 0;
  auto p = New<int>([&](Context::Ptr) -> Task<Result<int>> {
    // Only the first call fails. Had the pool kept anything of it, the second get would not reach
    // the factory and give 7.
    if (++calls == 1) co_return Fail(down);
    co_return 7;
  });
  auto r = RunTask(ex, p.Get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), down);
  EXPECT_EQ(MustGet(p), 7);
}

TEST_F(PoolTest, IdleElementsComeBackOldestFirst) {
  auto p = New<int>(Counting(), Recording());
  p.Put(1);
  p.Put(2);
  p.Put(3);
  EXPECT_EQ(MustGet(p), 1);
  EXPECT_EQ(MustGet(p), 2);
  EXPECT_EQ(MustGet(p), 3);
  EXPECT_EQ(MustGet(p), 100);
  EXPECT_TRUE(evicted.empty());
}

TEST_F(PoolTest, MaxAge) {
  struct Case {
    const char* name;
    std::int64_t max_age;
    Clock::duration idle;
    bool fresh;
  };
  // The age is cut to whole milliseconds and must exceed the limit: 15000 ms and 999 us counts as
  // 15000 and stays, 15001 goes.
  const std::vector<Case> cases = {
      {"one past the limit", 15000, 15001ms, false},
      {"exactly the limit", 15000, 15000ms, true},
      {"fraction past the limit truncates", 15000, 15000ms + 999us, true},
      {"no limit", 0, 1000h, true},
      {"negative means no limit", -5, 1000h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    evicted.clear();
    next = 100;
    auto p = New<int>(Counting(), Recording(), WithAge<int>(c.max_age), WithClock<int>(clock.Fn()));
    p.Put(1);
    clock.Advance(c.idle);
    EXPECT_EQ(MustGet(p), c.fresh ? 1 : 100);
    EXPECT_EQ(evicted, c.fresh ? std::vector<int>{} : std::vector<int>{1});
  }
}

TEST_F(PoolTest, ExpiredElementsAreEvictedUntilAFreshOneIsFound) {
  auto p = New<int>(Counting(), Recording(), WithAge<int>(15000), WithClock<int>(clock.Fn()));
  p.Put(1);
  p.Put(2);
  clock.Advance(1ms);
  p.Put(3);
  clock.Advance(15000ms);
  // 1 and 2 are 15,001 ms old, 3 is 15,000 ms old.
  EXPECT_EQ(MustGet(p), 3);
  EXPECT_EQ(evicted, (std::vector<int>{1, 2}));
  EXPECT_TRUE(seen.empty());
}

// Elements 0 to 9 fill the default queue; the eleventh is turned away rather than the oldest
// pushed out, so the next get still gives 0.
TEST_F(PoolTest, FullQueueEvictsTheReturningElement) {
  auto p = New<int>(Counting(), Recording());
  for (int i = 0; i < 10; ++i) p.Put(i);
  EXPECT_TRUE(evicted.empty());
  p.Put(10);
  EXPECT_EQ(evicted, std::vector<int>{10});
  EXPECT_EQ(MustGet(p), 0);
}

// With no room each Put evicts at once. A negative size must be clamped before the conversion to
// unsigned, which would otherwise make it a huge capacity.
TEST_F(PoolTest, SizeZeroOrNegativeKeepsNothing) {
  for (int size : {0, -1, -100}) {
    SCOPED_TRACE(size);
    evicted.clear();
    seen.clear();
    next = 100;
    auto p = New<int>(Counting(), Recording(), WithSize<int>(size));
    p.Put(1);
    p.Put(2);
    EXPECT_EQ(evicted, (std::vector<int>{1, 2}));
    EXPECT_EQ(MustGet(p), 100);
    EXPECT_EQ(MustGet(p), 101);
    EXPECT_EQ(seen.size(), 2u);
  }
}

// The last size wins: with three places only 3 is evicted, while the reverse order would evict 1,
// 2 and 3.
TEST_F(PoolTest, OptionsApplyInOrder) {
  auto p = New<int>(Counting(), Recording(), WithSize<int>(1), WithSize<int>(3));
  for (int i = 0; i < 4; ++i) p.Put(i);
  EXPECT_EQ(evicted, std::vector<int>{3});
}

TEST_F(PoolTest, ReleasingTheLastHandleEvictsIdleElements) {
  {
    auto p = New<int>(Counting(), Recording());
    p.Put(1);
    p.Put(2);
    p.Put(3);
    auto copy = p;
    { auto dropped = std::move(copy); }
    EXPECT_TRUE(evicted.empty());  // p still holds the pool
  }
  EXPECT_EQ(evicted, (std::vector<int>{1, 2, 3}));
  // Without an eviction function the elements are simply dropped.
  auto shared = std::make_shared<int>(5);
  {
    auto p = New<std::shared_ptr<int>>([](Context::Ptr) -> Task<Result<std::shared_ptr<int>>> { co_return nullptr; });
    p.Put(shared);
    // One count is the local pointer and one the idle entry, so a stray copy left by Put would
    // show.
    EXPECT_EQ(shared.use_count(), 2);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

// unique_ptr cannot be copied, so this compiles only if elements are moved all the way through
// Put, eviction and Get.
TEST_F(PoolTest, MoveOnlyElements) {
  std::vector<int> closed;
  auto p = New<std::unique_ptr<int>>(
      [](Context::Ptr) -> Task<Result<std::unique_ptr<int>>> { co_return std::make_unique<int>(0); },
      WithEvict<std::unique_ptr<int>>([&](std::unique_ptr<int> v) { closed.push_back(*v); }), WithSize<std::unique_ptr<int>>(1));
  p.Put(std::make_unique<int>(1));
  p.Put(std::make_unique<int>(2));
  EXPECT_EQ(closed, std::vector<int>{2});
  auto r = RunTask(ex, p.Get());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 1);
}

// Many tasks on several threads take and return elements; no element is
// ever held by two of them at once and none is lost or made twice over.
TEST(PoolConcurrencyTest, TwoTasksNeverShareAnElement) {
  // Each get makes at most one element, so ids stay below 8 * 300 = 2400 and index the held array
  // safely within its bounds.
  constexpr int kTasks = 8, kRounds = 300, kMaxIds = kTasks * kRounds;
  IoPool io(4);
  std::atomic<int> made{0};
  std::atomic<int> evicted{0};
  auto held = std::make_unique<std::atomic<bool>[]>(kMaxIds);
  std::atomic<int> shared_seen{0};
  auto p = New<int>([&](Context::Ptr) -> Task<Result<int>> { co_return made.fetch_add(1); },
                    WithEvict<int>([&](int) { evicted.fetch_add(1); }), WithSize<int>(4));
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    auto pr = std::make_shared<std::promise<void>>();
    done.push_back(pr->get_future());
    spawn(io.at(t % 4), [&, pr]() -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto r = co_await p.Get();
        if (!r) break;
        // exchange gives the old flag: true means another worker is between its own get and put
        // with the same id.
        if (held[*r].exchange(true)) shared_seen.fetch_add(1);
        // Cleared before the Put, since afterwards another worker may hold the id and this store
        // would wipe its mark.
        held[*r].store(false);
        p.Put(*r);
      }
      pr->set_value();
    }, "worker");
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  io.stop();
  EXPECT_EQ(shared_seen.load(), 0);
  EXPECT_LE(made.load(), kMaxIds);
  // Every element made is either evicted or still idle (at most 4).
  const int idle = made.load() - evicted.load();
  // With 9 made and 5 evicted, 4 are idle. Below 0 something was evicted twice; above 4 something
  // was lost.
  EXPECT_GE(idle, 0);
  EXPECT_LE(idle, 4);
}

}  // namespace
}  // namespace drovane::component::pool
