#include "tunnel/run_queue.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "testing/task.h"

namespace drovane::tunnel {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::Eventually;
using kalvento::testing::Go;

// A consumer on an io thread that takes what is queued and waits only when
// nothing is: what it took, in order, and how often it had to wait.
struct Consumer {
  std::mutex mu;
  std::vector<int> got;
  std::atomic<int> waits{0};
  std::vector<int> Got() {
    std::lock_guard lk(mu);
    return got;
  }
  Task<void> Run(RunQueue<int>& q) {
    for (;;) {
      auto e = q.TryPop();
      if (!e) {
        ++waits;
        e = co_await q.Pop();
        if (!e) co_return;
      }
      std::lock_guard lk(mu);
      got.push_back(*e);
    }
  }
};

// A run pushed from another thread waits for its ring, then arrives whole in
// one wake-up: a consumer woken at the first entry took a run an entry or
// two at a time.
TEST(RunQueue, ARunWaitsForItsRingAndArrivesInOneWakeUp) {
  const Executor ex = io_pool().next();
  RunQueue<int> q(ex, 64);
  Consumer c;
  auto done = Go(ex, [&]() -> Task<void> { co_await c.Run(q); });
  ASSERT_TRUE(Eventually([&] { return c.waits.load() == 1; }));
  for (int i = 0; i < 16; i++) {
    int e = i;
    ASSERT_TRUE(q.Push(e));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(c.Got().empty()) << "woken before the ring";
  q.Ring();
  ASSERT_TRUE(Eventually([&] { return c.Got().size() == 16; }));
  std::vector<int> want(16);
  for (int i = 0; i < 16; i++) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(c.Got(), want);
  // One wait for the whole run, and one more once it was taken.
  EXPECT_TRUE(Eventually([&] { return c.waits.load() == 2; }));
  EXPECT_EQ(c.waits.load(), 2);
  // A ring with nothing queued wakes nobody; the next run comes with its own.
  q.Ring();
  int next = 16;
  ASSERT_TRUE(q.Push(next));
  q.Ring();
  ASSERT_TRUE(Eventually([&] { return c.Got().size() == 17; }));
  q.Close();
  kalvento::testing::Await(done);
}

// A ring rung before the consumer waits is kept; a full queue and a closed
// one refuse entries; a close ends a waiting consumer, leaving what is
// queued for TryPop.
TEST(RunQueue, BoundsRingsAheadAndClose) {
  const Executor ex = io_pool().next();
  RunQueue<int> q(ex, 2);
  int a = 1, b = 2, extra = 3;
  ASSERT_TRUE(q.Push(a));
  ASSERT_TRUE(q.Push(b));
  EXPECT_FALSE(q.Push(extra)) << "past its slots";
  EXPECT_EQ(extra, 3) << "a refused entry stays the caller's";
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), std::nullopt);

  Consumer c;
  auto done = Go(ex, [&]() -> Task<void> { co_await c.Run(q); });
  ASSERT_TRUE(Eventually([&] { return c.waits.load() == 1; }));
  ASSERT_TRUE(q.Push(extra));
  q.Ring();
  ASSERT_TRUE(Eventually([&] { return c.Got().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return c.waits.load() == 2; }));
  int left = 4;
  ASSERT_TRUE(q.Push(left));  // not rung: the consumer still waits
  q.Close();
  kalvento::testing::Await(done);
  EXPECT_EQ(c.Got(), std::vector<int>{3});
  int late = 5;
  EXPECT_FALSE(q.Push(late)) << "closed";
  EXPECT_EQ(q.TryPop(), 4);
}

}  // namespace
}  // namespace drovane::tunnel
