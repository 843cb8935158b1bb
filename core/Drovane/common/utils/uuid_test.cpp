/*
 * Checks UUID parsing, printing, comparison, hashing and generation through fixed texts and known
 * results. Parse is the base for the rest: the first test ties its bytes to String, and later
 * tests use parsed values as operands and expected results. The generator tests look at version
 * and variant bits, and the last test shows UUIDMap choosing between Parse and the version-5 path.
 * No state is shared between tests beyond the constant canonical text.
 */
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

#include "common/utils/uuid.h"

namespace drovane::utils {
namespace {

constexpr std::string_view kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UUID, ParsesEveryAcceptedForm) {
  auto expected = UUID::Parse(kCanonical);
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->String(), kCanonical);
  // The first and last bytes fix the order: the leftmost digit pair goes to index 0, the rightmost
  // to index 15.
  EXPECT_EQ(expected->bytes[0], 0x6b);
  EXPECT_EQ(expected->bytes[15], 0xc8);
  const std::string_view forms[] = {
      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6ba7b8109dad11d180b400c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
      "URN:UUID:6Ba7B810-9dAd-11D1-80b4-00c04fd430c8",
  };
  for (auto f : forms) {
    auto u = UUID::Parse(f);
    // ASSERT, not EXPECT, since the next line dereferences the optional.
    ASSERT_TRUE(u) << f;
    EXPECT_EQ(*u, *expected) << f;
  }
}

TEST(UUID, RejectsMalformedTexts) {
  // Length alone cannot decide: the text with the moved hyphen still has 36 characters, and the
  // parenthesised one has 38, just like the accepted braced form. Braces and the urn prefix are
  // each accepted alone but not combined.
  const std::string_view bad[] = {
      "",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",     // 35
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",   // 37
      "6ba7b8109-dad-11d1-80b4-00c04fd430c8",    // hyphen moved
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",    // not a digit
      "6ba7b810_9dad_11d1_80b4_00c04fd430c8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",   // open brace only
      "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
      "urn:uuid:{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c\xc3\xa8",
  };
  for (auto b : bad) EXPECT_FALSE(UUID::Parse(b)) << b;
}

TEST(UUID, ComparesAndHashesByBytes) {
  UUID a = *UUID::Parse("00000000-0000-0000-0000-000000000001");
  UUID b = *UUID::Parse("00000000-0000-0000-0000-000000000002");
  UUID c = *UUID::Parse("01000000-0000-0000-0000-000000000000");
  EXPECT_LT(a, b);
  // The 1 in byte 0 outweighs the 2 in byte 15, so comparison runs from the first byte on.
  EXPECT_LT(b, c);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, *UUID::Parse("{00000000000000000000000000000001}"));
  EXPECT_EQ(std::hash<UUID>{}(a), std::hash<UUID>{}(*UUID::Parse("00000000000000000000000000000001")));
  std::unordered_set<UUID> set{a, b, c, a};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(UUID{}.IsNil());
  EXPECT_FALSE(a.IsNil());
  EXPECT_EQ(fmt::format("{}", a), "00000000-0000-0000-0000-000000000001");
}

TEST(UUID, V4ShowsVersionAndVariantAndDiffers) {
  std::set<UUID> seen;
  for (int i = 0; i < 256; ++i) {
    UUID u = NewUUIDV4();
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] >> 6, 0b10);
    // Bytes 0 to 5 print as 12 digits with a hyphen after the eighth, and another hyphen precedes
    // byte 6, so its high digit is at index 14.
    EXPECT_EQ(u.String()[14], '4');
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 256u);
}

TEST(UUID, V5MatchesKnownVectors) {
  // Vectors from an independent implementation (Python's uuid module).
  EXPECT_EQ(NewUUIDV5(*UUID::Parse(kCanonical), "python.org").String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(NewUUIDV5(UUID{}, "hello").String(), "b7502f40-1152-59f2-ba10-69aeed522cdf");
  EXPECT_EQ(NewUUIDV5(UUID{}, "").String(), "e129f27c-5103-5c5c-844b-cdf0a15e160d");
  UUID v5 = NewUUIDV5(UUID{}, "x");
  EXPECT_EQ(v5.Version(), 5);
  EXPECT_EQ(v5.bytes[8] >> 6, 0b10);
}

TEST(UUIDMap, UuidTextsMapToThemselvesOthersToV5) {
  UUID canonical = *UUID::Parse(kCanonical);
  EXPECT_EQ(UUIDMap(kCanonical), canonical);
  EXPECT_EQ(UUIDMap("6ba7b8109dad11d180b400c04fd430c8"), canonical);
  EXPECT_EQ(UUIDMap("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"), canonical);
  EXPECT_EQ(UUIDMap("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), canonical);

  // Same result as NewUUIDV5 with the nil namespace above.
  EXPECT_EQ(UUIDMap("hello").String(), "b7502f40-1152-59f2-ba10-69aeed522cdf");
  EXPECT_EQ(UUIDMap("hello"), UUIDMap("hello"));
  // Letter case matters in hashed names, unlike in UUID digits.
  EXPECT_NE(UUIDMap("hello"), UUIDMap("Hello"));
  // One character short of a UUID is just a text.
  EXPECT_EQ(UUIDMap("6ba7b810-9dad-11d1-80b4-00c04fd430c").String(), "e5d7ed83-f30e-511b-a5bb-bea9f09db645");
}

}  // namespace
}  // namespace drovane::utils
