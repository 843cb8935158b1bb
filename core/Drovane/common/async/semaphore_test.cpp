/*
 * Checks that permits bound their holders and pass in arrival order, that a cancelled or expired
 * wait takes none, and that a single permit excludes tasks across the pool. The first two tests
 * drive everything from a coroutine on one executor; the third starts eight tasks and checks
 * atomic counters once they have ended.
 */
#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/semaphore.h"
#include "testing/task.h"

namespace drovane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kalvento::testing::Go;
using kalvento::testing::RunOn;

// Resumes through the executor's queue, so work posted there earlier gets its turn.
Task<void> Yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable_t<Executor>{});
}

TEST(AsyncSemaphore, PermitsBoundTheHoldersAndPassInArrivalOrder) {
  const auto ex = io_pool().next();
  auto order = RunOn(ex, [ex]() -> Task<std::vector<int>> {
    AsyncSemaphore sem(ex, 2);
    // An empty Error tests false, so EXPECT_FALSE here means that the permit was obtained.
    EXPECT_FALSE(co_await sem.Acquire());
    EXPECT_TRUE(sem.TryAcquire());
    EXPECT_FALSE(sem.TryAcquire());
    auto order = std::make_shared<std::vector<int>>();
    auto done = std::make_shared<int>(0);
    for (int i = 0; i < 3; ++i) {
      spawn(ex, [&sem, order, done, i]() -> Task<void> {
        if (co_await sem.Acquire()) co_return;
        order->push_back(i);
        ++*done;
      }, "waiter");
      co_await Yield();  // each waiter queued before the next starts
    }
    EXPECT_TRUE(order->empty());
    // Waiters keep their permits, so each release admits just one. Waiting for done to reach i + 1
    // before the next release keeps the recorded order unambiguous.
    for (int i = 0; i < 3 && *done < 3; ++i) {
      sem.Release();
      while (*done < i + 1) co_await Yield();
    }
    co_return *order;
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(AsyncSemaphore, ACancelledOrExpiredWaitHoldsNothing) {
  const auto ex = io_pool().next();
  RunOn(ex, [ex]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    AsyncSemaphore sem(ex, 1);
    EXPECT_FALSE(co_await sem.Acquire(AsyncSemaphore::Clock::now() + 10s));  // free: at once
    asio::steady_timer timer(ex, 10ms);
    // The only permit is still held, so the timer must win, which is index 1.
    auto raced = co_await (sem.Acquire() || timer.async_wait(kAwaitTuple));
    EXPECT_EQ(raced.index(), 1u);
    const Error late = co_await sem.Acquire(AsyncSemaphore::Clock::now() + 10ms);
    EXPECT_TRUE(late.is(kTimeout)) << late.text();
    sem.Release();
    // Neither the cancelled nor the expired wait kept a permit.
    EXPECT_TRUE(sem.TryAcquire());
    EXPECT_FALSE(sem.TryAcquire());
    sem.Release();
  });
}

TEST(AsyncSemaphore, ExcludesAcrossThreads) {
  AsyncSemaphore sem(io_pool().next(), 1);
  std::atomic<int> inside{0}, most{0}, total{0};
  std::vector<kalvento::testing::TaskFuture<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(Go(io_pool().next(), [&]() -> Task<void> {
      for (int i = 0; i < 20; ++i) {
        if (co_await sem.Acquire()) co_return;
        // Built only after a successful Acquire, because its destructor releases unconditionally.
        SemaphoreHold hold(sem);
        const int now = ++inside;
        int seen = most.load();
        // Raises most to now; a failed exchange reloads seen, so the loop ends once seen is at
        // least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Suspends with the permit held, giving other tasks the chance to overlap if exclusion
        // failed.
        co_await Yield();
        --inside;
        ++total;
      }
    }));
  }
  for (auto& f : tasks) kalvento::testing::Await(f);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(total.load(), 8 * 20);
}

}  // namespace
}  // namespace drovane
