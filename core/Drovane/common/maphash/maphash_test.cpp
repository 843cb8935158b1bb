/*
 * Checks that seeds are non-zero and do not repeat, that equal keys hash alike under one seed and
 * differently under another, and that near-identical keys fill table buckets evenly. Between them
 * the key types reach all three branches of Comparable: texts as bytes, Endpoint as its raw
 * representation, Named through std::hash.
 */
#include "common/maphash/maphash.h"

#include <array>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace drovane::maphash {
namespace {

struct Endpoint {
  std::array<std::uint8_t, 16> addr;
  std::uint32_t zone;
  std::uint16_t port;
  // Fills the tail so that the 16 + 4 + 2 + 2 = 24 bytes hold no padding; without it Endpoint
  // would fall to std::hash, which has no specialisation for it.
  std::uint16_t pad = 0;
  bool operator==(const Endpoint&) const = default;
};

struct Named {
  std::string name;
  bool operator==(const Named&) const = default;
};

}  // namespace
}  // namespace drovane::maphash

// Must stand before the first Comparable call on a Named, which would otherwise instantiate the
// disabled primary template.
template <>
struct std::hash<drovane::maphash::Named> {
  std::size_t operator()(const drovane::maphash::Named& n) const noexcept { return std::hash<std::string>{}(n.name); }
};

namespace drovane::maphash {
namespace {

TEST(MakeSeed, NonZeroAndVaried) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; i++) {
    Seed s = MakeSeed();
    EXPECT_NE(s.value, 0u);
    seen.insert(s.value);
  }
  // Does not rest on luck: the counter's odd step gives distinct states and the mixer is
  // one-to-one.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Comparable, EqualKeysEqualHashesUnderOneSeed) {
  const Seed a{0x1234}, b{0x5678};
  std::string text = "3f2a8c1e-connection";
  std::string copy = text;
  EXPECT_EQ(Comparable(a, text), Comparable(a, copy));
  EXPECT_EQ(Comparable(a, text), Comparable(a, std::string_view(copy)));
  EXPECT_NE(Comparable(a, text), Comparable(b, text));
  EXPECT_NE(Comparable(a, text), Comparable(a, std::string("3f2a8c1e-connectioN")));
  EXPECT_NE(Comparable(a, std::string()), Comparable(b, std::string()));

  Endpoint e1{{127, 0, 0, 1}, 0, 8080};
  Endpoint e2 = e1;
  EXPECT_EQ(Comparable(a, e1), Comparable(a, e2));
  e2.port = 8081;
  EXPECT_NE(Comparable(a, e1), Comparable(a, e2));
  e2 = e1;
  e2.zone = 3;
  EXPECT_NE(Comparable(a, e1), Comparable(a, e2));
  EXPECT_NE(Comparable(a, e1), Comparable(b, e1));

  // Types with padding or indirection go through std::hash, still seeded.
  EXPECT_EQ(Comparable(a, Named{"x"}), Comparable(a, Named{"x"}));
  EXPECT_NE(Comparable(a, Named{"x"}), Comparable(b, Named{"x"}));
  EXPECT_NE(Comparable(a, Named{"x"}), Comparable(a, Named{"y"}));
}

TEST(Comparable, SpreadsSimilarTextsOverBuckets) {
  // Ids that differ in one character must still fill the low bits evenly,
  // since a table picks its bucket from them.
  const Seed seed{42};
  std::array<int, 64> counts{};
  const int n = 64 * 200;
  for (int i = 0; i < n; i++) {
    counts[(Comparable(seed, "conn-" + std::to_string(i)) >> 7) & 63]++;
  }
  for (int c : counts) {
    // 12800 keys over 64 buckets average 200 each with a standard deviation near 14, so both
    // bounds lie more than five deviations out.
    EXPECT_GT(c, 120);
    EXPECT_LT(c, 280);
  }
}

TEST(HashUint64, SeededAndSpread) {
  EXPECT_EQ(HashUint64(7, 99), HashUint64(7, 99));
  EXPECT_NE(HashUint64(7, 99), HashUint64(8, 99));
  std::array<int, 64> counts{};
  for (std::uint64_t i = 0; i < 64 * 200; i++) counts[(HashUint64(0x9e37, i) >> 7) & 63]++;
  for (int c : counts) {
    EXPECT_GT(c, 120);
    EXPECT_LT(c, 280);
  }
}

}  // namespace
}  // namespace drovane::maphash
