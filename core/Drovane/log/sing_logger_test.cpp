/*
 * Checks how the loggers join values into one message and at which level their operations log.
 * Joining is tested on the returned string. The levels are tested by running tables of calls and
 * reading each resulting event through a log subscription. Fatal and Panic end the process, so
 * they run in death tests instead of the tables.
 */
#include "log/sing_logger.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::log {
namespace {

TEST(SingLogger, ValuesJoinLikeADefaultPrint) {
  const char* null_text = nullptr;
  std::string s = "str";
  EXPECT_EQ(detail::Sprint(), "");
  EXPECT_EQ(detail::Sprint("a", "b"), "ab");
  EXPECT_EQ(detail::Sprint(1, 2), "1 2");
  // Only 1 and 2 are neighbours with no text between or beside the join, so they alone get a
  // blank.
  EXPECT_EQ(detail::Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(detail::Sprint(s, 3.5, true, std::string_view("v")), "str3.5 truev");
  EXPECT_EQ(detail::Sprint(Error::New("x"), Error::New("y")), "x y");
  EXPECT_EQ(detail::Sprint("inbound ", LogLevel::Warning, " ", 443), "inbound warning 443");
  // A null text prints nothing but still counts as a text, so no blank precedes the 1.
  EXPECT_EQ(detail::Sprint(null_text, 1), "1");
}

struct Case {
  const char* op;
  void (*call)();
  LogLevel want;
};

// The protocol libraries pass their own texts, which must never be read as formats.
constexpr const char* kText = "100% {} %d";

const Case kSing[] = {
    {"Trace", [] { SingLogger.Trace(kText, 1); }, LogLevel::Debug},
    {"Debug", [] { SingLogger.Debug(kText, 1); }, LogLevel::Debug},
    {"Info", [] { SingLogger.Info(kText, 1); }, LogLevel::Info},
    {"Warn", [] { SingLogger.Warn(kText, 1); }, LogLevel::Warning},
    {"Error", [] { SingLogger.Error(kText, 1); }, LogLevel::Error},
    {"TraceContext", [] { SingLogger.TraceContext(0, kText, 1); }, LogLevel::Debug},
    {"DebugContext", [] { SingLogger.DebugContext(0, kText, 1); }, LogLevel::Debug},
    {"InfoContext", [] { SingLogger.InfoContext(0, kText, 1); }, LogLevel::Info},
    {"WarnContext", [] { SingLogger.WarnContext(0, kText, 1); }, LogLevel::Warning},
    {"ErrorContext", [] { SingLogger.ErrorContext(0, kText, 1); }, LogLevel::Error},
};
// Only Info and InfoContext are overridden; the other calls reach the base class and keep their
// levels.
const Case kInfoToDebug[] = {
    {"Trace", [] { SingInfoToDebugLogger.Trace(kText, 1); }, LogLevel::Debug},
    {"Debug", [] { SingInfoToDebugLogger.Debug(kText, 1); }, LogLevel::Debug},
    {"Info", [] { SingInfoToDebugLogger.Info(kText, 1); }, LogLevel::Debug},
    {"Warn", [] { SingInfoToDebugLogger.Warn(kText, 1); }, LogLevel::Warning},
    {"Error", [] { SingInfoToDebugLogger.Error(kText, 1); }, LogLevel::Error},
    {"InfoContext", [] { SingInfoToDebugLogger.InfoContext(0, kText, 1); }, LogLevel::Debug},
    {"WarnContext", [] { SingInfoToDebugLogger.WarnContext(0, kText, 1); }, LogLevel::Warning},
};

void ExpectLevels(const char* logger, std::span<const Case> cases) {
  Flush();
  auto sub = Subscribe();
  for (const auto& c : cases) {
    c.call();
    // The event has to be flushed through before TryRead looks for it.
    Flush();
    auto e = sub.TryRead();
    ASSERT_TRUE(e) << logger << "." << c.op;
    EXPECT_EQ(e->LogLevel, c.want) << logger << "." << c.op;
    // The 1 follows a text and so joins without a blank; the braces and percent signs must come
    // through untouched.
    EXPECT_EQ(e->Payload, "100% {} %d1") << logger << "." << c.op;
    EXPECT_FALSE(sub.TryRead()) << logger << "." << c.op;
  }
  UnSubscribe(sub);
}

TEST(SingLogger, OperationsMapToLevels) {
  // Events must reach the subscription even at Silent, which the first assertion in ExpectLevels
  // depends on.
  SetLevel(LogLevel::Silent);
  ExpectLevels("singLogger", kSing);
  ExpectLevels("singInfoToDebugLogger", kInfoToDebug);
  SetLevel(LogLevel::Info);
}

TEST(SingLoggerDeathTest, FatalAndPanicPrintAndExitWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches the child's stderr, so stdout is pointed there first.
  EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), SingLogger.Fatal("bad ", 50, "%")), testing::ExitedWithCode(1),
              "level=fatal msg=\"bad 50%\"");
  EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), SingInfoToDebugLogger.PanicContext(0, "oops")),
              testing::ExitedWithCode(1), "level=fatal msg=oops");
}

}  // namespace
}  // namespace drovane::log
