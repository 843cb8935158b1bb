#include <gtest/gtest.h>

#include "common/utils/bandwidth.h"

namespace drovane::utils {
namespace {

TEST(StringToBps, Table) {
  struct Case {
    std::string_view text;
    std::uint64_t bps;
  };
  const Case cases[] = {
      {"100", 12'500'000},
      {"100 Mbps", 12'500'000},
      {"100Mbps", 12'500'000},
      {"10 MBps", 10'000'000},
      {"1 Kbps", 125},
      {"3 bps", 0},
      {"9 bps", 1},
      {"1 Tbps", 125'000'000'000},
      {"1 TBps", 1'000'000'000'000},
      {"2 GBps", 2'000'000'000},
      {"8 Gbps", 1'000'000'000},
      {"1000 Bps", 1000},
      {"1 \t\r\n\fKBps", 1000},
      {"007Kbps", 875},
      {"+8", 1'000'000},
      {"0", 0},
      {"-1", 0},
      {"-100", 0},
      {"", 0},
      {"1 kbps", 0},
      {"1 Mb/s", 0},
      {"1 mbps", 0},
      {"1 Mbit", 0},
      {" 1 Mbps", 0},
      {"1 Mbps ", 0},
      {"1 Mbps\n", 0},
      {"1.5 Mbps", 0},
      {"Mbps", 0},
      {"1 KMbps", 0},
      {"1 Mbpss", 0},
      {"1 \vMbps", 0},  // vertical tab is not in the pattern's white space
      {"+1 Mbps", 0},
      {"1_000", 0},
      {"0x10", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.bps) << '"' << c.text << '"';
}

TEST(StringToBps, OverflowGivesZero) {
  struct Case {
    std::string_view text;
    std::uint64_t bps;
  };
  const Case cases[] = {
      // Largest digit values that still fit.
      {"18446744073709551615 Bps", 18'446'744'073'709'551'615ULL},
      {"18446744073709551615 bps", 18'446'744'073'709'551'615ULL / 8},
      {"000000000000000000000000018446744073709551615 Bps", 18'446'744'073'709'551'615ULL},
      // One past 64 bits in the digits.
      {"18446744073709551616 Bps", 0},
      {"99999999999999999999999 Kbps", 0},
      // Digits fit, the product with the multiplier does not.
      {"18446744073709552 KBps", 0},
      {"18446744073709551 KBps", 18'446'744'073'709'551'000ULL},
      {"18446745 TBps", 0},
      {"18446744 TBps", 18'446'744'000'000'000'000ULL},
      // A plain number is megabits: the product with a million overflows.
      {"9223372036854775807", 0},
      {"18446744073709", 18'446'744'073'709'000'000ULL / 8},
      {"18446744073710", 0},
      // Past signed 64 bits the text is no plain number and misses the pattern.
      {"9223372036854775808", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.bps) << c.text;
}

}  // namespace
}  // namespace drovane::utils
