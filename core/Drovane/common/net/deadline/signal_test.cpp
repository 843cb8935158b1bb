#include "common/net/deadline/signal.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/timeout.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/testutil.h"

namespace drovane::net::deadline {
namespace {

using namespace testing;

class PipeDeadlineTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  Executor ex = pool.at(0);
  // The waiting task runs on another io thread than the timer.
  Executor other = pool.at(1);
};

std::future<bool> WaitOn(const Executor& ex, SignalPtr s) {
  return Go(ex, [s]() -> Task<bool> { co_return co_await s->Wait(); });
}

TEST_F(PipeDeadlineTest, SetAheadWakesWaiterWhenTimePasses) {
  auto d = MakePipeDeadline(ex);
  auto sig = d.Wait();
  auto started = Clock::now();
  auto waiter = WaitOn(other, sig);
  d.Set(Clock::now() + 100ms);
  ASSERT_TRUE(Ready(waiter));
  EXPECT_TRUE(waiter.get());
  EXPECT_GE(Clock::now() - started, 90ms);
  EXPECT_TRUE(sig->Fired());
  // The fired signal is still the current one.
  EXPECT_EQ(d.Wait(), sig);
}

// Runs first then second, which must come before first's deadline (at
// its start + ahead) for the case to say anything; a loaded machine may
// hold the thread back between them, and then the pair is made again.
template <typename Make, typename First, typename Second>
auto BeforeTheDeadline(Make make, std::chrono::milliseconds ahead, First first, Second second) {
  for (int attempt = 0;; ++attempt) {
    auto made = make();
    const auto t0 = Clock::now();
    first(made, t0 + ahead);
    second(made);
    if (Clock::now() - t0 < ahead || attempt == 9) return made;
  }
}

TEST_F(PipeDeadlineTest, ZeroTimeBeforeThenKeepsWaiterWaiting) {
  struct Case {
    PipeDeadline d;
    SignalPtr sig;
    std::future<bool> waiter;
  };
  auto c = BeforeTheDeadline(
      [&] {
        auto d = MakePipeDeadline(ex);
        auto sig = d.Wait();
        auto waiter = WaitOn(other, sig);
        return std::make_shared<Case>(Case{std::move(d), std::move(sig), std::move(waiter)});
      },
      100ms, [](auto& c, Deadline at) { c->d.Set(at); }, [](auto& c) { c->d.Set(kNoDeadline); });
  auto& d = c->d;
  auto& sig = c->sig;
  auto& waiter = c->waiter;
  EXPECT_TRUE(StillPending(waiter, 300ms));
  // A pending signal is never replaced: the waiter sees later changes.
  EXPECT_EQ(d.Wait(), sig);
  d.Set(Clock::now() + 50ms);
  ASSERT_TRUE(Ready(waiter));
  EXPECT_TRUE(waiter.get());
}

TEST_F(PipeDeadlineTest, LaterSetMovesPendingTimer) {
  struct Case {
    PipeDeadline d;
    std::future<bool> waiter;
  };
  auto c = BeforeTheDeadline(
      [&] {
        auto d = MakePipeDeadline(ex);
        auto waiter = WaitOn(other, d.Wait());
        return std::make_shared<Case>(Case{std::move(d), std::move(waiter)});
      },
      50ms, [](auto& c, Deadline at) { c->d.Set(at); }, [](auto& c) { c->d.Set(Clock::now() + 1s); });
  EXPECT_TRUE(StillPending(c->waiter, 300ms));
  ASSERT_TRUE(Ready(c->waiter));
}

TEST_F(PipeDeadlineTest, PastTimeFiresAndZeroInstallsFreshSignal) {
  auto d = MakePipeDeadline(ex);
  auto first = d.Wait();
  d.Set(Clock::now() - 1s);
  EXPECT_TRUE(first->Fired());
  d.Set(Clock::now());
  EXPECT_EQ(d.Wait(), first);
  EXPECT_TRUE(first->Fired());

  d.Set(kNoDeadline);
  auto fresh = d.Wait();
  EXPECT_NE(fresh, first);
  EXPECT_FALSE(fresh->Fired());
  auto waiter = WaitOn(other, fresh);
  EXPECT_TRUE(StillPending(waiter, 150ms));
  EXPECT_FALSE(fresh->Fired());
  d.Set(Clock::now() - 1ms);
  ASSERT_TRUE(Ready(waiter));
}

TEST_F(PipeDeadlineTest, FutureTimeAfterFiringReplacesSignal) {
  auto d = MakePipeDeadline(ex);
  d.Set(Clock::now() - 1s);
  auto fired = d.Wait();
  d.Set(Clock::now() + 10s);
  EXPECT_NE(d.Wait(), fired);
  EXPECT_FALSE(d.Wait()->Fired());
}

TEST_F(PipeDeadlineTest, SetsFromManyThreadsEndWithTheLastOne) {
  auto d = MakePipeDeadline(ex);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&d, i] {
      for (int k = 0; k < 300; ++k) {
        switch ((k + i) % 3) {
          case 0: d.Set(Clock::now() + std::chrono::microseconds(50 + k)); break;
          case 1: d.Set(kNoDeadline); break;
          default: d.Set(Clock::now() - 1ms); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  d.Set(kNoDeadline);
  auto sig = d.Wait();
  auto waiter = WaitOn(other, sig);
  // No timer armed before the last Set may fire the signal now in place.
  EXPECT_TRUE(StillPending(waiter, 200ms));
  d.Set(Clock::now() + 20ms);
  ASSERT_TRUE(Ready(waiter));
}

TEST_F(PipeDeadlineTest, DroppedWithArmedTimer) {
  SignalPtr sig;
  {
    auto d = MakePipeDeadline(ex);
    sig = d.Wait();
    d.Set(Clock::now() + 30ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sig->Fired());
}

// Made by the first Set that sets a time, once, whichever of several
// threads gets there first; clearing a deadline never set makes nothing.
TEST_F(PipeDeadlineTest, LazyIsMadeByTheFirstTimeSetOnce) {
  LazyPipeDeadline d;
  EXPECT_EQ(d.Wait(), nullptr);
  EXPECT_FALSE(d.Set(ex, kNoDeadline));
  EXPECT_EQ(d.Wait(), nullptr);
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (d.Set(ex, Clock::now() - 1ms)) made.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  auto sig = d.Wait();
  ASSERT_NE(sig, nullptr);
  EXPECT_TRUE(sig->Fired());
  // From here on it is the PipeDeadline it made.
  EXPECT_FALSE(d.Set(ex, Clock::now() + 20ms));
  auto waiter = WaitOn(other, d.Wait());
  ASSERT_TRUE(Ready(waiter));
  EXPECT_TRUE(waiter.get());
}

TEST(Signal, CancelledWaitLeavesSignalUsable) {
  IoPool pool{1};
  auto sig = std::make_shared<Signal>();
  auto r = RunOn(pool.at(0), [sig]() -> Task<bool> {
    auto wait = [sig]() -> Task<Result<bool>> { co_return co_await sig->Wait(); };
    auto t = co_await with_timeout(wait(), 20ms);
    co_return !t && t.error().is(kTimeout);
  });
  EXPECT_TRUE(r);
  auto waiter = WaitOn(pool.at(0), sig);
  sig->Fire();
  sig->Fire();
  ASSERT_TRUE(Ready(waiter));
  EXPECT_TRUE(waiter.get());
  // A wait on a fired signal completes at once.
  EXPECT_TRUE(RunOn(pool.at(0), [sig]() -> Task<bool> { co_return co_await sig->Wait(); }));
}

TEST(Signal, WaitSetWakesOnFirstOfSeveral) {
  IoPool pool{2};
  auto a = std::make_shared<Signal>();
  auto b = std::make_shared<Signal>();
  WaiterList list;
  std::promise<void> joined;
  auto fut = Go(pool.at(0), [&]() -> Task<int> {
    WaitSet ws;
    EXPECT_TRUE(ws.Watch(a));
    EXPECT_TRUE(ws.Watch(b));
    ws.Join(list);
    joined.set_value();
    co_return (co_await ws.Wait()) ? 1 : 0;
  });
  kalvento::testing::AwaitFuture(joined.get_future(), "the waiter did not join");
  EXPECT_TRUE(StillPending(fut, 50ms));
  std::thread([&] { list.WakeAll(); }).join();
  ASSERT_TRUE(Ready(fut));
  EXPECT_EQ(fut.get(), 1);
  b->Fire();
  WaitSet late;
  EXPECT_FALSE(late.Watch(b));
  EXPECT_TRUE(late.Watch(a));
}

}  // namespace
}  // namespace drovane::net::deadline
