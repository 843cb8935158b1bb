/*
 * Runs the picker on a single-threaded io_context where the order of events must be fixed, and on
 * a pool of three threads where attempts really race. Wait is itself spawned as a task, and its
 * result is read only once the loop has run dry or a promise is fulfilled. Contexts get timeouts
 * of an hour when the test is about cancellation, so expiry cannot be mistaken for it.
 */
#include "common/picker/picker.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"

namespace drovane::picker {
namespace {

using namespace std::chrono_literals;

// Requeues the calling coroutine on its own executor, so other ready tasks run before it resumes.
Task<void> yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable_t<Executor>{});
}

TEST(Picker, AllFailingGivesTheEmptyValueAndTheFirstError) {
  boost::asio::io_context io;
  auto [p, ctx] = WithTimeout<std::string>(Context::Background(), 1h);
  auto first = Error::New("ns1 refused"), second = Error::New("ns2 refused");
  std::string got = "unset";
  auto fail_after = [](int yields, Error e) {
    return [yields, e]() -> Task<Result<std::string>> {
      for (int i = 0; i < yields; ++i) co_await yield();
      co_return Fail(e);
    };
  };
  // Started first but yielding three times, this attempt fails after the next one, so the first
  // error goes by completion and not by start.
  p.Go(io.get_executor(), fail_after(3, second));
  p.Go(io.get_executor(), fail_after(0, first));
  spawn(io.get_executor(), [&, p = p]() mutable -> Task<void> { got = co_await p.Wait(); }, "wait");
  io.run();
  EXPECT_EQ(got, "");
  EXPECT_EQ(p.Error(), first);
  EXPECT_TRUE(ctx->Done());  // Wait cancels
}

// The winner's value comes back and every loser sees the context cancelled.
TEST(Picker, FirstSuccessCancelsTheLosers) {
  IoPool pool(3);
  auto [p, ctx] = WithTimeout<std::shared_ptr<int>>(Context::Background(), 1h);
  constexpr int kLosers = 6;
  std::atomic<int> cancelled{0};
  // Holds the winner back until all six losers have started.
  once::WaitGroup losers_waiting(kLosers);
  for (int i = 0; i < kLosers; ++i) {
    p.Go(pool.next(), [&, ctx = ctx]() -> Task<Result<std::shared_ptr<int>>> {
      losers_waiting.Done();
      co_await ctx->Wait();
      if (ctx->Err().is(kCanceled)) cancelled.fetch_add(1);
      co_return Fail(ctx->Err());
    });
  }
  p.Go(pool.next(), [&]() -> Task<Result<std::shared_ptr<int>>> {
    co_await losers_waiting.Wait();
    co_return std::make_shared<int>(42);
  });
  std::promise<std::shared_ptr<int>> result;
  spawn(pool.next(), [&, p = p]() mutable -> Task<void> { result.set_value(co_await p.Wait()); }, "wait");
  auto fut = result.get_future();
  // Wait returns only after every attempt is done, so the count of cancelled losers is final once
  // the future is ready.
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto v = fut.get();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);
  EXPECT_EQ(cancelled.load(), kLosers);
  EXPECT_TRUE(p.Error().is(kCanceled));  // a loser's error
}

TEST(Picker, ContextEndsAfterTheTimeout) {
  auto before = Context::Clock::now();
  auto [p, ctx] = WithTimeout<int>(Context::Background(), 5s);
  ASSERT_TRUE(ctx->Deadline());
  // Clock readings from before and after the call bracket the deadline without assuming how long
  // the call took.
  EXPECT_GE(*ctx->Deadline(), before + 5s);
  EXPECT_LE(*ctx->Deadline(), Context::Clock::now() + 5s);
  auto parent = Context::WithCancel(Context::Background());
  auto [q, child] = WithTimeout<int>(parent, 1h);
  parent->Cancel();
  EXPECT_TRUE(child->Err().is(kCanceled));
}

TEST(Picker, CloseAndWaitWithoutAttempts) {
  boost::asio::io_context io;
  auto [p, ctx] = WithTimeout<int>(Context::Background(), 1h);
  EXPECT_FALSE(ctx->Done());
  p.Close();
  EXPECT_TRUE(ctx->Err().is(kCanceled));
  p.Close();  // harmless
  // Differs from the empty int, so the 0 below proves that Wait returned.
  int got = -1;
  spawn(io.get_executor(), [&, p = p]() mutable -> Task<void> { got = co_await p.Wait(); }, "wait");
  io.run();
  EXPECT_EQ(got, 0);
  EXPECT_FALSE(p.Error());
}

}  // namespace
}  // namespace drovane::picker
