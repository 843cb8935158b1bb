/*
 * Checks that String and the fmt formatter give the same name for each kind, and "Unknown" for 3
 * and -1, just outside the enumerators.
 */
#include "constant/sniffer/sniffer.h"

#include <gtest/gtest.h>

namespace drovane::constant::sniffer {
namespace {

TEST(SnifferType, Names) {
  const std::pair<int, const char*> cases[] = {{0, "TLS"}, {1, "HTTP"}, {2, "QUIC"}, {3, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [n, want] : cases) {
    EXPECT_EQ(String(static_cast<Type>(n)), want) << n;
    EXPECT_EQ(fmt::format("{}", static_cast<Type>(n)), want);
  }
}

}  // namespace
}  // namespace drovane::constant::sniffer
