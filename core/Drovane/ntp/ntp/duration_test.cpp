/*
 * Checks the text form of durations against a table that covers each unit, dropped trailing zeros,
 * negative values and both ends of the 64-bit range.
 */
#include "ntp/ntp/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace drovane::ntp {
namespace {

using namespace std::chrono_literals;

TEST(NtpDurationString, WritesTheKernelsDurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The minimum's magnitude is one more than the maximum, hence the final 8 against 7; negating it
  // as a signed value would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {2min + 3100ms, "2m3.1s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {90min, "1h30m0s"},
      {-1500ms, "-1.5s"},
      {-5us, "-5\u00b5s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace drovane::ntp
