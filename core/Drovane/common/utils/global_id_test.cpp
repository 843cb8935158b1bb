/*
 * Checks properties of the seeded hash rather than fixed values, since the seed differs in each
 * run.
 */
#include <set>

#include <gtest/gtest.h>

#include "common/utils/global_id.h"

namespace drovane::utils {
namespace {

TEST(MapHash, StableWithinTheRunAndSpread) {
  EXPECT_EQ(MapHash("198.51.100.7:443"), MapHash("198.51.100.7:443"));
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(MapHash("10.0.0." + std::to_string(i)));
  EXPECT_EQ(seen.size(), 1000u);
  // Low bits pick worker queues: they must spread too.
  std::set<std::uint64_t> low;
  for (int i = 0; i < 64; ++i) low.insert(MapHash(std::to_string(i)) & 0xff);
  // 64 evenly spread values would fill about 57 of the 256 slots, so 32 leaves ample room for an
  // unlucky seed.
  EXPECT_GT(low.size(), 32u);
}

TEST(GlobalID, IsTheLittleEndianMapHash) {
  for (std::string_view text : {"", "a", "[2001:db8::1]:53"}) {
    auto id = GlobalID(text);
    std::uint64_t h = MapHash(text);
    // Shifts rather than a memory copy, so the expected order doesn't depend on the host.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(id[i], static_cast<std::uint8_t>(h >> (8 * i))) << text;
  }
  EXPECT_NE(GlobalID("a"), GlobalID("b"));
}

}  // namespace
}  // namespace drovane::utils
