/*
 * Checks that WaitGroup releases coroutine and thread waiters at zero, and that cancelled waits
 * and surplus Done calls leave it usable. Coroutines run either on a pool or on a local io_context
 * that the test drives by hand. Atomics, a promise and a second WaitGroup carry the results back
 * to the test thread.
 */
#include "common/once/wait_group.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"

namespace drovane::once {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, ZeroCountDoesNotWait) {
  WaitGroup wg;
  EXPECT_TRUE(wg.Zero());
  wg.WaitBlocking();
  boost::asio::io_context io;
  bool got = false;
  spawn(io.get_executor(), [&]() -> Task<void> { got = co_await wg.Wait(); }, "wait");
  io.run();
  EXPECT_TRUE(got);
}

TEST(WaitGroup, WakesCoroutinesOnTheirOwnExecutorsAndThreads) {
  IoPool pool(2);
  WaitGroup wg(2);
  constexpr int kWaiters = 8;
  std::atomic<int> woken{0};
  std::atomic<int> on_own_executor{0};
  std::promise<void> all;
  // Reaching zero shows that the tasks have begun, not that they are registered in wg; one that
  // calls Wait after the last Done simply returns true.
  WaitGroup started(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    auto ex = pool.at(i % 2);
    spawn(ex, [&]() -> Task<void> {
      auto before = std::this_thread::get_id();
      started.Done();
      bool ok = co_await wg.Wait();
      if (ok && std::this_thread::get_id() == before) on_own_executor.fetch_add(1);
      // fetch_add returns the old value, so only the eighth waiter sees 7 + 1 and sets the
      // promise, which may be set once. Counting on_own_executor first makes that total complete
      // by then.
      if (woken.fetch_add(1) + 1 == kWaiters) all.set_value();
    }, "waiter");
  }
  std::atomic<bool> thread_woken{false};
  std::thread blocked([&] {
    wg.WaitBlocking();
    thread_woken = true;
  });
  started.WaitBlocking();
  wg.Done();
  EXPECT_FALSE(wg.Zero());
  wg.Done();
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
  blocked.join();
  EXPECT_TRUE(thread_woken.load());
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(on_own_executor.load(), kWaiters);
}

TEST(WaitGroup, CancelledWaitReturnsFalseAndLeavesTheGroup) {
  boost::asio::io_context io;
  WaitGroup wg(1);
  boost::asio::cancellation_signal cancel;
  std::optional<bool> got;
  boost::asio::co_spawn(io, wg.Wait(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool ok) {
                          EXPECT_FALSE(e);
                          got = ok;
                        }));
  // Runs the task up to its suspension in Wait without blocking, so the cancellation meets a
  // registered waiter.
  io.poll();
  ASSERT_FALSE(got);
  cancel.emit(boost::asio::cancellation_type::terminal);
  io.restart();
  io.run();
  ASSERT_TRUE(got);
  // The cancelled receive makes Wait return Zero(), which is false as the count is still 1.
  EXPECT_FALSE(*got);
  wg.Done();  // nobody is left to wake
  EXPECT_TRUE(wg.Zero());
}

TEST(WaitGroup, NegativeCountIsAFault) {
  WaitGroup wg(1);
  wg.Done();
  EXPECT_THROW(wg.Done(), std::logic_error);
  // Add throws before it changes the count, so the failed Done leaves it at 0.
  EXPECT_TRUE(wg.Zero());
}

}  // namespace
}  // namespace drovane::once
