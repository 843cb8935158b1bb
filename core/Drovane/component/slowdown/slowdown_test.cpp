/*
 * Tests the failure count and the back-off wait by running coroutines on local io_contexts until
 * they have no work left. Each Dialer call goes through Do on the same SlowDown, so failures add
 * up from call to call. An already cancelled context tells the two paths apart: an attempt that
 * has to wait returns kCanceled, while one that does not wait reaches the dial function and
 * returns that function's own error.
 */
#include "component/slowdown/slowdown.h"

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/async/spawn.h"

namespace drovane::slowdown {
namespace {

using namespace std::chrono_literals;

struct FakeConn {
  int id;
};
using ConnPtr = std::shared_ptr<FakeConn>;

// Dials through s with the context, counting the dials made.
struct Dialer {
  SlowDown& s;
  int dials = 0;

  Result<ConnPtr> dial(const Context::Ptr& ctx, bool ok) {
    // Starts as a failure, so a coroutine that never finished could not pass for a successful
    // dial.
    Result<ConnPtr> out = Fail(Error::New("unset"));
    boost::asio::io_context io;
    spawn(io.get_executor(), [&]() -> Task<void> {
      out = co_await Do(s, ctx, [&]() -> Task<Result<ConnPtr>> {
        ++dials;
        if (!ok) co_return Fail(Error::New("connection refused"));
        // The id is the number of the dial that made the connection, so a test can tell which
        // attempt succeeded.
        co_return std::make_shared<FakeConn>(FakeConn{dials});
      });
    }, "dial");
    io.run();
    return out;
  }
};

Context::Ptr cancelled() {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  return ctx;
}

TEST(SlowDown, TenFailuresInARowStillDialAtOnce) {
  auto s = New();
  Dialer d{s};
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(d.dial(Context::Background(), false));
  // With 10 failures behind it an attempt still does not wait, even when
  // its context has already ended.
  auto r = d.dial(cancelled(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection refused");
  EXPECT_EQ(d.dials, 11);
}

TEST(SlowDown, AfterElevenFailuresAnEndedContextStopsTheDial) {
  auto s = New();
  Dialer d{s};
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(d.dial(Context::Background(), false));
  // This dial would succeed if it ran, so the error can only come from the wait, and the count
  // stays at 11.
  auto r = d.dial(cancelled(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled));
  EXPECT_EQ(d.dials, 11);
}

TEST(SlowDown, SuccessClearsTheFailures) {
  auto s = New();
  Dialer d{s};
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(d.dial(Context::Background(), false));
  // Waits for the back-off (10ms here), then dials.
  auto ok = d.dial(Context::Background(), true);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->id, 12);
  // The next failure is retried at once again.
  auto r = d.dial(cancelled(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection refused");
  EXPECT_EQ(d.dials, 13);
}

TEST(SlowDown, WaitEndsWithTheContext) {
  // With delays of an hour or more, only the cancel can let run() return soon.
  SlowDown s(Backoff(2, false, 1h, 2h));
  boost::asio::io_context io;
  auto ctx = Context::WithCancel(Context::Background());
  Status st;
  spawn(io.get_executor(), [&]() -> Task<void> { st = co_await s.Wait(ctx); }, "wait");
  boost::asio::post(io, [&] { ctx->Cancel(); });  // once the wait has started
  io.run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kCanceled));
}

TEST(SlowDown, WaitReturnsWhenTheTimerFires) {
  SlowDown s(Backoff(2, false, 1ms, 2ms));
  boost::asio::io_context io;
  Status st = Fail(Error::New("unset"));
  spawn(io.get_executor(), [&]() -> Task<void> { st = co_await s.Wait(Context::Background()); }, "wait");
  io.run();
  EXPECT_TRUE(st);
}

}  // namespace
}  // namespace drovane::slowdown
