/*
 * Pins down the diagnostic line format and the level at which API events are logged. The first two
 * tests call the formatter directly and compare whole lines, so a change in spacing, field order
 * or filtering shows up at once. The last one sends events through the app logger and captures
 * them with an attached callback.
 */
#include "features/kalvento/logging/diagnostic_events.h"

#include <gtest/gtest.h>

#include "common/app_logger.h"

#include "testing/app_test_util.h"

namespace kalvento {
namespace {

TEST(DiagnosticEvents, OnlyAllowedKeysWithSafeValues) {
  EXPECT_EQ(formatKalventoDiagnosticEvent("api_request", {{"method", "GET"},
                                                          {"path", "/api/client/v1/account"},
                                                          {"request_id", "r-12"},
                                                          {"note", "hello"},
                                                          {"status", 200}}),
            "[KALVENTO] event=api_request method=GET path=/api/client/v1/account request_id=r-12 status=200");
  // Six of the nine fields are dropped without leaving a gap or placeholder. A rejected value does
  // not block its key: os_error fails as 2.5 and as the string "5", yet the later integer 13 is
  // written.
  EXPECT_EQ(formatKalventoDiagnosticEvent("x", {{"path", "/other/v1/x"},
                                                {"method", "get"},
                                                {"os_error", 2.5},
                                                {"os_error", "5"},
                                                {"code", QVariant()},
                                                {"will_retry", true},
                                                {"stage", "two words"},
                                                {"os_error", 13},
                                                {"duration_ms", 12.5}}),
            "[KALVENTO] event=x will_retry=true os_error=13 duration_ms=12.5");
}

TEST(DiagnosticEvents, UnusableNamesBecomeUnknown) {
  EXPECT_EQ(formatKalventoDiagnosticEvent("has blank", {}), "[KALVENTO] event=unknown_event");
  // The length limit is tested on both sides: 97 characters are replaced, 96 are kept.
  EXPECT_EQ(formatKalventoDiagnosticEvent(QString(97, 'a'), {}), "[KALVENTO] event=unknown_event");
  EXPECT_EQ(formatKalventoDiagnosticEvent(QString(96, 'a'), {}), "[KALVENTO] event=" + QString(96, 'a'));
  EXPECT_EQ(formatKalventoDiagnosticEvent("", {}), "[KALVENTO] event=unknown_event");
}

TEST(DiagnosticEvents, ApiErrorsLogAtWarning) {
  QList<Log> seen;
  commonPrint().attach([&](const Log& l) { seen.append(l); });
  logKalventoApiEvent("error", {{"status", 502}});
  logKalventoApiEvent("response", {{"status", 200}});
  // The callback refers to the local list, so it is replaced before the assertions, where a
  // failing ASSERT_EQ would leave the test early.
  commonPrint().attach({});
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(seen[0].logLevel, LogLevel::warning);
  EXPECT_EQ(seen[0].payload, "[APP] [KALVENTO] event=api_error status=502");
  EXPECT_EQ(seen[1].logLevel, LogLevel::info);
}

}  // namespace
}  // namespace kalvento
