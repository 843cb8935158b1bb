/*
 * Runs the clock check on a service time and a local clock made up in the test, so that the skew
 * is exact to the millisecond, and waits for each result with Await.
 */
#include "service/server_clock.h"

#include <gtest/gtest.h>

#include "common/app_error.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using C = KalventoClockStatus;

TEST(ServerClockTest, GradesTheSkewAtItsBoundsWhicheverWayItGoes) {
  const QDateTime server(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
  struct Case {
    qint64 skewMs;
    C status;
  };
  // Both bounds are tried at the last value inside and the first one outside. A negative skew is a
  // local clock behind the service's.
  const Case cases[] = {{0, C::accurate},          {10'000, C::accurate},  {10'001, C::warning},
                        {120'000, C::warning},     {120'001, C::critical}, {-10'000, C::accurate},
                        {-10'001, C::warning},     {-120'001, C::critical}};
  for (const Case& k : cases) {
    KalventoServerClock clock([server]() -> QCoro::Task<std::optional<QDateTime>> { co_return server; },
                              [server, k] { return server.addMSecs(k.skewMs); });
    const auto result = Await(clock.check());
    ASSERT_TRUE(result.has_value()) << k.skewMs;
    EXPECT_EQ(result->status, k.status) << k.skewMs;
  }
}

TEST(ServerClockTest, NoDateOrNoAnswerGivesNoResult) {
  KalventoServerClock missing([]() -> QCoro::Task<std::optional<QDateTime>> { co_return std::nullopt; });
  EXPECT_FALSE(Await(missing.check()).has_value());
  KalventoServerClock unreachable([]() -> QCoro::Task<std::optional<QDateTime>> {
    // The co_return after the throw is never reached but makes the lambda a coroutine: the error
    // is kept in the task and comes out at the co_await in check(), inside its try block.
    throw AppError(QStringLiteral("NETWORK_UNAVAILABLE"), QStringLiteral("unreachable"));
    co_return std::nullopt;
  });
  EXPECT_FALSE(Await(unreachable.check()).has_value());
}

}  // namespace
}  // namespace kalvento
