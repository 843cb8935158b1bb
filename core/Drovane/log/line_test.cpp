/*
 * Pins the exact text of one log line and the rule that turns colour on. The line tests go through
 * a small helper that hands AppendLine a fresh buffer, so they compare whole lines, final newline
 * included. Time, zone offset and colour are arguments, so no result depends on the clock, the
 * local zone or the environment.
 */
#include "log/line.h"

#include <string>

#include <gtest/gtest.h>

namespace drovane::log::detail {
namespace {

std::string Line(std::int64_t nanos, long offset, std::string_view level, std::string_view msg, bool colour = false) {
  fmt::memory_buffer out;
  AppendLine(out, nanos, offset, level, msg, colour);
  return fmt::to_string(out);
}

// 2024-02-29T23:59:58 UTC
constexpr std::int64_t kLeapDayEnd = 1709251198;

// The offset shifts the printed clock and can move the date: 23:59:58 on 29 February plus two
// hours is 01:59:58 on 1 March. An instant before the epoch must round down, so -1 becomes second
// -1 with fraction 999999999.
TEST(LogLine, TimestampHasNineDigitsAndZoneOffset) {
  struct Case {
    std::int64_t nanos;
    long offset;
    const char* want;
  } cases[] = {
      {kLeapDayEnd * 1'000'000'000 + 5, 0, R"(time="2024-02-29T23:59:58.000000005Z")"},
      {kLeapDayEnd * 1'000'000'000 + 123456789, 2 * 3600, R"(time="2024-03-01T01:59:58.123456789+02:00")"},
      {kLeapDayEnd * 1'000'000'000, 5 * 3600 + 30 * 60, R"(time="2024-03-01T05:29:58.000000000+05:30")"},
      {kLeapDayEnd * 1'000'000'000 + 999'999'999, -8 * 3600, R"(time="2024-02-29T15:59:58.999999999-08:00")"},
      {-1, 0, R"(time="1969-12-31T23:59:59.999999999Z")"},
  };
  for (const auto& c : cases) {
    std::string line = Line(c.nanos, c.offset, "info", "x");
    EXPECT_EQ(line, std::string(c.want) + " level=info msg=x\n") << c.nanos << " " << c.offset;
  }
}

// The NUL case gives its length, 5, because a view built from the bare literal would stop at the
// NUL and lose the x.
TEST(LogLine, MessageIsQuotedAndEscapedWhenNotPlain) {
  struct Case {
    std::string_view msg;
    std::string_view want;
  } cases[] = {
      {"plain-word_1.2/x@y^z+w", "plain-word_1.2/x@y^z+w"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"100% done", R"("100% done")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\x1b[31mred\x7f", R"("\x1b[31mred\x7f")"},
      {std::string_view("nul\0x", 5), R"("nul\x00x")"},
      {"grüße", R"("grüße")"},
  };
  for (const auto& c : cases) {
    std::string line = Line(0, 0, "warning", c.msg);
    std::string want = "time=\"1970-01-01T00:00:00.000000000Z\" level=warning msg=" + std::string(c.want) + "\n";
    EXPECT_EQ(line, want);
  }
}

TEST(LogLine, ColourWrapsOnlyTheLevel) {
  EXPECT_EQ(Line(0, 0, "error", "m", true),
            "time=\"1970-01-01T00:00:00.000000000Z\" level=\x1b[31merror\x1b[0m msg=m\n");
  EXPECT_NE(Line(0, 0, "info", "m", true).find("level=\x1b[36minfo\x1b[0m msg=m"), std::string::npos);
}

// Either of the first two variables is enough, but "0" and empty do not count. A non-empty third
// one overrides both, while an empty one is ignored.
TEST(LogLine, ColourOnlyWhenForcedAndNotRefused) {
  struct Case {
    const char* force;
    const char* clicolor;
    const char* no_color;
    bool want;
  } cases[] = {
      {nullptr, nullptr, nullptr, false}, {"1", nullptr, nullptr, true},   {nullptr, "1", nullptr, true},
      {"0", nullptr, nullptr, false},     {"", "", nullptr, false},        {"1", nullptr, "1", false},
      {"1", nullptr, "", true},           {"true", "0", nullptr, true},
  };
  for (const auto& c : cases) {
    // Null is shown as a dash, since streaming a null char pointer is undefined.
    EXPECT_EQ(ColourForced(c.force, c.clicolor, c.no_color), c.want)
        << (c.force ? c.force : "-") << " " << (c.clicolor ? c.clicolor : "-") << " " << (c.no_color ? c.no_color : "-");
  }
}

}  // namespace
}  // namespace drovane::log::detail
