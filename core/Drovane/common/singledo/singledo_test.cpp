#include "common/singledo/singledo.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "testing/task.h"

#include "common/async/io_pool.h"
#include "common/async/spawn.h"

namespace drovane::singledo {
namespace {

using namespace std::chrono_literals;

// Lets every task that is ready on this executor run first.
Task<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable_t<Executor>{});
}

// Runs fn as a task on a fresh io_context until everything it started ends.
template <typename F>
void run(F fn) {
  boost::asio::io_context io;
  spawn(io.get_executor(), std::move(fn), "test");
  io.run();
}

TEST(Single, KeptResultIsSharedUntilReset) {
  auto s = NewSingle<int>(20s);
  int runs = 0;
  auto fn = [&]() -> Task<drovane::Result<int>> { co_return ++runs; };
  std::vector<std::tuple<int, Error, bool>> got;
  run([&]() -> Task<void> {
    got.push_back(co_await s.Do(fn));
    got.push_back(co_await s.Do(fn));
    s.Reset();
    got.push_back(co_await s.Do(fn));
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_tuple(1, Error{}, false));
  EXPECT_EQ(got[1], std::make_tuple(1, Error{}, true));
  EXPECT_EQ(got[2], std::make_tuple(2, Error{}, false));
  EXPECT_EQ(runs, 2);
}

TEST(Single, ErrorIsKeptLikeAValueUntilTheWaitHasPassed) {
  int runs = 0;
  auto bad = Error::New("no route");
  auto fn = [&]() -> drovane::Result<int> {
    ++runs;
    return Fail(bad);
  };
  // A wait no scheduling delay can outlast: the second call must share.
  Single<int> kept(1h);
  auto [v1, e1, shared1] = kept.DoBlocking(fn);
  auto [v2, e2, shared2] = kept.DoBlocking(fn);
  EXPECT_EQ(e1, bad);
  EXPECT_EQ(e2, bad);
  EXPECT_FALSE(shared1);
  EXPECT_TRUE(shared2);
  EXPECT_EQ(runs, 1);
  // And a wait that has surely passed: the error is not reused.
  Single<int> brief(1ms);
  (void)brief.DoBlocking(fn);
  std::this_thread::sleep_for(5ms);
  auto [v3, e3, shared3] = brief.DoBlocking(fn);
  EXPECT_EQ(e3, bad);
  EXPECT_FALSE(shared3);
  EXPECT_EQ(runs, 3);
}

TEST(Single, NoWaitMeansNoReuse) {
  Single<int> s(0s);
  int runs = 0;
  for (int i = 0; i < 3; ++i) {
    auto [v, e, shared] = s.DoBlocking([&]() -> drovane::Result<int> { return ++runs; });
    EXPECT_EQ(v, i + 1);
    EXPECT_FALSE(shared);
  }
}

TEST(Single, ConcurrentCallersShareOneRun) {
  Single<int> s(20s);
  int runs = 0;
  once::WaitGroup gate(1);
  auto fn = [&]() -> Task<drovane::Result<int>> {
    ++runs;
    co_await gate.Wait();
    co_return 7;
  };
  std::tuple<int, Error, bool> a, b;
  run([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    spawn(ex, [&]() -> Task<void> { a = co_await s.Do(fn); }, "a");
    spawn(ex, [&]() -> Task<void> { b = co_await s.Do(fn); }, "b");
    co_await yield();  // both are now inside Do
    gate.Done();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(a, std::make_tuple(7, Error{}, false));
  EXPECT_EQ(b, std::make_tuple(7, Error{}, true));
}

// A plain thread runs the call; a coroutine joins it without blocking its thread.
TEST(Single, CoroutineJoinsACallOfAPlainThread) {
  Single<int> s(20s);
  std::promise<void> started, release;
  std::thread worker([&] {
    auto [v, e, shared] = s.DoBlocking([&]() -> drovane::Result<int> {
      started.set_value();
      release.get_future().wait();
      return 11;
    });
    EXPECT_EQ(v, 11);
    EXPECT_FALSE(shared);
  });
  kalvento::testing::AwaitFuture(started.get_future(), "the plain call did not start");
  boost::asio::io_context io;
  std::tuple<int, Error, bool> got;
  int runs = 0;
  spawn(io.get_executor(), [&]() -> Task<void> {
    got = co_await s.Do([&]() -> Task<drovane::Result<int>> { co_return ++runs; });
  }, "joiner");
  boost::asio::post(io, [&] { release.set_value(); });  // after the joiner is waiting
  io.run_for(20s);
  ASSERT_TRUE(io.stopped()) << "the joiner did not finish";
  worker.join();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(got, std::make_tuple(11, Error{}, true));
}

// A fault reaches the caller that ran the function and every caller that
// waited for it; it is not kept, so the next call runs again.
TEST(Single, FaultReachesAllWaitersAndIsNotKept) {
  Single<int> s(20s);
  once::WaitGroup gate(1);
  int runs = 0;
  auto boom = [&]() -> Task<drovane::Result<int>> {
    ++runs;
    co_await gate.Wait();
    throw std::runtime_error("boom");
  };
  std::vector<std::string> faults;
  auto call = [&]() -> Task<void> {
    try {
      co_await s.Do(boom);
    } catch (const std::runtime_error& e) {
      faults.push_back(e.what());
    }
  };
  run([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    spawn(ex, call, "a");
    spawn(ex, call, "b");
    co_await yield();
    gate.Done();
  });
  EXPECT_EQ(faults, (std::vector<std::string>{"boom", "boom"}));
  EXPECT_EQ(runs, 1);
  auto [v, e, shared] = s.DoBlocking([]() -> drovane::Result<int> { return 3; });
  EXPECT_EQ(v, 3);
  EXPECT_FALSE(shared);
}

TEST(Single, ResetDuringACallDropsItsOutcome) {
  Single<int> s(20s);
  once::WaitGroup gate(1);
  int runs = 0;
  std::tuple<int, Error, bool> first, second;
  run([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    spawn(ex, [&]() -> Task<void> {
      first = co_await s.Do([&]() -> Task<drovane::Result<int>> {
        ++runs;
        co_await gate.Wait();
        co_return 1;
      });
    }, "first");
    co_await yield();
    s.Reset();
    gate.Done();
    co_await yield();
    co_await yield();
    second = co_await s.Do([&]() -> Task<drovane::Result<int>> { co_return 10 + ++runs; });
  });
  EXPECT_EQ(first, std::make_tuple(1, Error{}, false));
  EXPECT_EQ(second, std::make_tuple(12, Error{}, false));
}

TEST(Single, CancelledWaiterGetsContextCanceled) {
  Single<int> s(20s);
  once::WaitGroup gate(1);
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::optional<std::tuple<int, Error, bool>> waiter;
  spawn(io.get_executor(), [&]() -> Task<void> {
    co_await s.Do([&]() -> Task<drovane::Result<int>> {
      co_await gate.Wait();
      co_return 1;
    });
  }, "runner");
  io.poll();
  boost::asio::co_spawn(io, s.Do([]() -> Task<drovane::Result<int>> { co_return 2; }),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr, std::tuple<int, Error, bool> r) { waiter = r; }));
  io.poll();
  ASSERT_FALSE(waiter);
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(waiter);
  EXPECT_TRUE(std::get<1>(*waiter).is(kCanceled));
  EXPECT_FALSE(std::get<2>(*waiter));
  gate.Done();
  io.restart();
  io.run();
}

// Many callers on several io threads and plain threads at once (for tsan):
// every caller gets the value of a run, and the runs never overlap.
TEST(Single, ParallelCallersFromThreadsAndCoroutines) {
  IoPool pool(4);
  Single<int> s(0s);
  std::atomic<int> runs{0}, inside{0}, overlap{0};
  auto body = [&]() -> int {
    if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
    int v = runs.fetch_add(1) + 1;
    inside.fetch_sub(1);
    return v;
  };
  constexpr int kTasks = 200, kThreads = 4, kPerThread = 200;
  once::WaitGroup done(kTasks);
  std::atomic<int> bad{0};
  for (int i = 0; i < kTasks; ++i) {
    spawn(pool.next(), [&]() -> Task<void> {
      auto [v, e, shared] = co_await s.Do([&]() -> Task<drovane::Result<int>> { co_return body(); });
      if (v < 1 || v > runs.load() || e) bad.fetch_add(1);
      done.Done();
    }, "caller");
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        auto [v, e, shared] = s.DoBlocking([&]() -> drovane::Result<int> { return body(); });
        if (v < 1 || v > runs.load() || e) bad.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  done.WaitBlocking();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_GE(runs.load(), 1);
  EXPECT_LE(runs.load(), kTasks + kThreads * kPerThread);
}

}  // namespace
}  // namespace drovane::singledo
