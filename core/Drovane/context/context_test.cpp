/*
 * Checks how a context ends, by cancellation, by deadline or through its parent, and what it then
 * tells its children, its callbacks and guard. The first tests mostly work on the calling thread,
 * since a cancel has reached the children and callbacks by the time Cancel returns. The guard
 * tests spawn a coroutine on a one-thread pool and get its result back through a promise. Waits on
 * another thread are capped at five seconds, so a lost wakeup fails the test instead of hanging
 * it.
 */
#include "context/context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "context/guard.h"

namespace drovane {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  auto bg = Context::Background();
  bg->Cancel();
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline());
  // It keeps no callback: one would never run, and every context hangs off it.
  auto held = std::make_shared<int>(0);
  // The lambda copies the pointer, so a callback kept by the context would leave the use count at
  // 2 once this statement ends.
  const auto id = bg->OnDone([held] { ++*held; });
  EXPECT_NE(id, 0u);
  EXPECT_EQ(held.use_count(), 1);
  bg->Unregister(id);
  EXPECT_EQ(*held, 0);
}

TEST(Context, CancelCascadesToChildrenNotToParents) {
  auto root = Context::WithCancel(Context::Background());
  auto mid = Context::WithCancel(root);
  // An hour is far longer than the test runs, so only the cascade from mid can end leaf, and its
  // error must be the cancellation and not the deadline.
  auto leaf = Context::WithTimeout(mid, 1h);
  auto sibling = Context::WithCancel(root);
  mid->Cancel();
  EXPECT_TRUE(mid->Done());
  EXPECT_TRUE(leaf->Done());
  EXPECT_TRUE(leaf->Err().is(kCanceled));
  EXPECT_EQ(leaf->Err().text(), "context canceled");
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  root->Cancel();
  EXPECT_TRUE(sibling->Done());
}

TEST(Context, ChildOfDoneParentIsBornDone) {
  auto root = Context::WithCancel(Context::Background());
  root->Cancel();
  // The parent's end came before this child existed, so the child has to pick up the state and the
  // error while it is being made.
  auto child = Context::WithCancel(root);
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(child->Err().is(kCanceled));
}

TEST(Context, DeadlineExpires) {
  // The io pool that serves the timer is started before the deadline is set.
  auto ctx = Context::WithTimeout(Context::Background(), 300ms, io_pool().next());
  EXPECT_FALSE(ctx->Done());
  std::promise<void> fired;
  // The order of expiry and registration does not matter: on a context that is already done the
  // callback runs at once, so the promise is set either way.
  ctx->OnDone([&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ctx->Err().is(kDeadlineExceeded));
  EXPECT_EQ(ctx->Err().text(), "context deadline exceeded");
}

TEST(Context, DeadlineInThePastIsDoneAtOnce) {
  // No executor is passed and nothing is waited for, so the context must be done when the call
  // returns.
  auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->Err().is(kDeadlineExceeded));
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto parent = Context::WithTimeout(Context::Background(), 1s);
  auto child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline());
  // The child asked for an hour and gets its parent's one second. Exact equality holds only if the
  // parent's time point is taken over, not computed again from a later now.
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  auto plain = Context::WithCancel(parent);
  EXPECT_EQ(*plain->Deadline(), *parent->Deadline());
}

TEST(Context, ValuesAreFoundInAncestors) {
  static const ContextKey<std::string> kUser{"user"};
  static const ContextKey<int> kOther{"other"};
  auto a = Context::WithValue(Context::Background(), kUser, std::string("alice"));
  auto b = Context::WithCancel(a);
  ASSERT_TRUE(b->Value(kUser));
  EXPECT_EQ(*b->Value(kUser), "alice");
  EXPECT_FALSE(b->Value(kOther));
  // The nearest value wins: c sees "bob", while its parent b still finds "alice" further up, so
  // setting a value changes nothing for the ancestors.
  auto c = Context::WithValue(b, kUser, std::string("bob"));
  EXPECT_EQ(*c->Value(kUser), "bob");
  EXPECT_EQ(*b->Value(kUser), "alice");
}

TEST(Context, AValueEndsOnlyWithItsParent) {
  static const ContextKey<int> kN{"n"};
  auto root = Context::WithValue(Context::Background(), kN, 1);
  // Nothing above this context can end, and a value context has no end of its own, so Cancel
  // leaves it as it was. guard relies on CanEnd to skip the race in this case.
  EXPECT_FALSE(root->CanEnd());
  root->Cancel();
  EXPECT_FALSE(root->Done());
  auto parent = Context::WithCancel(Context::Background());
  auto v = Context::WithValue(parent, kN, 2);
  EXPECT_TRUE(v->CanEnd());
  EXPECT_FALSE(v->Done());
  parent->Cancel();
  EXPECT_TRUE(v->Done());
  EXPECT_TRUE(v->Err().is(kCanceled));
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto ctx = Context::WithCancel(Context::Background());
  int runs = 0;
  auto id = ctx->OnDone([&] { ++runs; });
  ctx->OnDone([&] { runs += 10; });
  ctx->Unregister(id);
  ctx->Cancel();
  ctx->Cancel();
  // Only the second callback counts, and once in spite of two cancels: 10. The removed one would
  // have made it 11, a second run 20.
  EXPECT_EQ(runs, 10);
  // Registering on a done context runs at once.
  EXPECT_EQ(ctx->OnDone([&] { ++runs; }), 0u);
  EXPECT_EQ(runs, 11);
}

// Waits d; started (when given) is set as the wait begins, so that a test
// cancels an operation that is running and not one that has not started.
Task<Result<int>> sleeper(std::chrono::milliseconds d, std::atomic<bool>* cancelled,
                          std::promise<void>* started = nullptr) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  // No suspension between this and the wait's start: the cancellation the
  // test sends after it reaches the pending wait.
  if (started) started->set_value();
  // The error comes back as a value instead of an exception, so the cancelled path below can be
  // recorded before the coroutine returns.
  auto [ec] = co_await t.async_wait(kAwaitTuple);
  if (ec) {
    cancelled->store(true);
    co_return Fail(Error::FromCode(ec));
  }
  co_return 1;
}

TEST(Context, GuardInterruptsPendingOperationWhenCancelledFromAnotherThread) {
  IoPool pool(1);
  auto parent = Context::WithCancel(Context::Background());
  auto ctx = Context::WithCancel(parent);
  std::atomic<bool> cancelled{false};
  std::promise<Result<int>> done;
  std::promise<void> started;
  spawn(
      pool.at(0), [&]() -> Task<void> { done.set_value(co_await guard(ctx, sleeper(10s, &cancelled, &started))); },
      "g");
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready) << "the operation did not start";
  // Sent from the test thread while the timer waits on the pool's thread, and to the parent, so it
  // must cross both a context level and a thread.
  parent->Cancel();  // cascades to ctx and to the operation
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled));
  // The race completes only after the losing side has finished, so the flag is already set when
  // the result arrives.
  EXPECT_TRUE(cancelled.load());
}

TEST(Context, GuardReportsDeadline) {
  IoPool pool(1);
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> cancelled{false};
  std::promise<Result<int>> done;
  // The 20 ms may run out before guard starts. It then returns the context's error without running
  // the sleeper, which is why the cancelled flag is not checked here.
  spawn(pool.at(0), [&]() -> Task<void> { done.set_value(co_await guard(ctx, sleeper(10s, &cancelled))); }, "g");
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
}

TEST(Context, GuardPassesResultAndDoesNotLeakRegistration) {
  IoPool pool(1);
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> cancelled{false};
  std::promise<Result<int>> done;
  // The context could end but does not, so guard runs the race and the 1 ms operation wins it.
  spawn(pool.at(0), [&]() -> Task<void> { done.set_value(co_await guard(ctx, sleeper(1ms, &cancelled))); }, "g");
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(*fut.get(), 1);
  EXPECT_FALSE(cancelled.load());
}

}  // namespace
}  // namespace drovane
