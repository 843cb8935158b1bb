/*
 * Pins down how text and lists of strings turn into sets of unsigned integer ranges, and how those
 * sets print, test membership, merge and enumerate. Parsing returns a result that holds either a
 * value or an error, so the tests check which one it is before they read it. The printed form
 * serves as the usual yardstick because it shows bounds and order together. The tests share just
 * an alias, a helper and the constants of the header, so they can run in any order.
 */
#include "common/utils/ranges.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::utils {
namespace {

using R16 = Range<std::uint16_t>;

// The separator goes before every item but the first, so n items carry n - 1 separators: Repeat(3,
// "1", ',') gives "1,1,1". With an empty item only the separators remain, and an n of zero gives
// an empty text.
std::string Repeat(int n, std::string_view item, char sep) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += sep;
    s += item;
  }
  return s;
}

TEST(IntRangesTest, ParseText) {
  struct Case {
    std::string in;
    std::vector<R16> want;
    std::string text;
  };
  // The printed form is normalized: slashes between ranges, the lower bound first, no brackets,
  // spaces or leading zeros, and one number where both bounds are equal. A blank text and a lone
  // star both give the empty set, which prints as "*".
  const std::vector<Case> cases = {
      {"", {}, "*"},
      {"  *  ", {}, "*"},
      {" \t\n", {}, "*"},
      {"5", {{5, 5}}, "5"},
      {"80, 443 ,1000-2000", {{80, 80}, {443, 443}, {1000, 2000}}, "80/443/1000-2000"},
      {"[1000 - 2000]", {{1000, 2000}}, "1000-2000"},
      {"2000-1000", {{1000, 2000}}, "1000-2000"},
      {"200/204", {{200, 200}, {204, 204}}, "200/204"},
      {"80,,443", {{80, 80}, {443, 443}}, "80/443"},
      {"80,443,", {{80, 80}, {443, 443}}, "80/443"},
      // Blank items are skipped, not read as 0-0.
      {"80, ,443", {{80, 80}, {443, 443}}, "80/443"},
      {"0-0", {{0, 0}}, "0"},
      {"65535", {{65535, 65535}}, "65535"},
      {"0-65535", {{0, 65535}}, "0-65535"},
      {"007", {{7, 7}}, "7"},
      {"443,80", {{443, 443}, {80, 80}}, "443/80"},  // order kept
  };
  for (const auto& c : cases) {
    auto got = NewUnsignedRanges<std::uint16_t>(c.in);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a success.
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    // Copying into a plain vector compares range by range in stored order, so {80, 443} would not
    // match the "443,80" row.
    EXPECT_EQ(std::vector<R16>(got->begin(), got->end()), c.want) << c.in;
    EXPECT_EQ(got->String(), c.text) << c.in;
    // The printed form reads back to the same set.
    auto again = NewUnsignedRanges<std::uint16_t>(got->String());
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(*again, *got) << c.in;
  }
}

TEST(IntRangesTest, ParseTextErrors) {
  struct Case {
    std::string in;
    std::string error;
  };
  // The message names the failing item, not the whole text. A star is special only when it stands
  // alone, and a semicolon does not separate items. The row with a NUL byte gives explicit
  // lengths, 3 and 15 + 3 = 18, because a plain literal would end at the NUL; its split literal
  // keeps the last 0 out of the octal escape.
  const std::vector<Case> cases = {
      {"1-2-3", "invalid range: 1-2-3"},
      {"a", "invalid range: a"},
      {"-5", "invalid range: -5"},
      {"1-", "invalid range: 1-"},
      {"-", "invalid range: -"},
      {"80, 1-2-3 ,443", "invalid range: 1-2-3"},  // named after trimming
      {"65536", "invalid range: 65536"},
      {"99999999999999999999999", "invalid range: 99999999999999999999999"},
      {"+5", "invalid range: +5"},
      {"5 5", "invalid range: 5 5"},
      {"0x10", "invalid range: 0x10"},
      {"1.5", "invalid range: 1.5"},
      {"*,80", "invalid range: *"},
      {"80;443", "invalid range: 80;443"},
      {"1\t-2", "invalid range: 1\t-2"},  // only spaces and brackets around bounds
      {"[]", "invalid range: []"},
      {std::string("8\0" "0", 3), std::string("invalid range: 8\0" "0", 18)},
      {"\xff", "invalid range: \xff"},
  };
  for (const auto& c : cases) {
    auto got = NewUnsignedRanges<std::uint16_t>(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), c.error);
    // Callers can tell a bad item from too many items by this error kind; ItemLimit checks the
    // opposite case.
    EXPECT_FALSE(got.error().is(kErrIntRanges)) << c.in;
  }
}

TEST(IntRangesTest, ItemLimit) {
  const std::string kLimit = "intRanges error, too many ranges to use, maximum support 28 ranges";
  struct Case {
    std::string in;
    bool ok;
  };
  // The row with 27 ones and ",," has 28 commas and so 29 items, the last two empty.
  const std::vector<Case> cases = {
      {Repeat(28, "1", ','), true},
      {Repeat(28, "1-2", '/'), true},
      {Repeat(29, "1", ','), false},
      {Repeat(29, "", ','), false},  // empty items count toward the limit
      {Repeat(27, "1", ',') + ",,", false},
      {Repeat(29, "bad", ','), false},  // the limit is checked before the items
  };
  for (const auto& c : cases) {
    auto got = NewUnsignedRanges<std::uint16_t>(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (!got) {
      EXPECT_EQ(got.error().text(), kLimit);
      EXPECT_TRUE(got.error().is(kErrIntRanges));
    }
  }
  // Parsing keeps duplicates: 28 equal items stay 28 ranges until Merge folds them.
  auto ok = NewUnsignedRanges<std::uint16_t>(Repeat(28, "1", ','));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 28u);
}

TEST(IntRangesTest, ParseList) {
  auto two = NewUnsignedRangesFromList<std::uint16_t>(std::vector<std::string>{"80", "1000-2000"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->String(), "80/1000-2000");

  auto skipped = NewUnsignedRangesFromList<std::uint16_t>(std::vector<std::string>{"", "  ", "[443]"});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->String(), "443");

  // The whole-text rules do not apply to list items.
  struct Case {
    std::string item;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"80,443", "invalid range: 80,443"},
      {"*", "invalid range: *"},
      {"80/443", "invalid range: 80/443"},
      {" 1-2-3 ", "invalid range: 1-2-3"},
  };
  for (const auto& c : cases) {
    // The valid "80" comes first, so one bad item later in the list must fail the whole call.
    auto got = NewUnsignedRangesFromList<std::uint16_t>(std::vector<std::string>{"80", c.item});
    ASSERT_FALSE(got) << c.item;
    EXPECT_EQ(got.error().text(), c.error);
  }

  // 29 items are fine as a list.
  auto many = NewUnsignedRangesFromList<std::uint16_t>(std::vector<std::string>(29, "1"));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 29u);

  // An empty list succeeds with an empty set, which in the Check test accepts values rather than
  // refusing them.
  auto empty = NewUnsignedRangesFromList<std::uint16_t>({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(IntRangesTest, SingleRange) {
  struct Case {
    std::string in;
    bool ok;
    // Read only when ok is true; failing rows leave it at its default.
    Range<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"", true, {0, 0}},  // a blank text is 0-0: callers apply their own default
      {"   ", true, {0, 0}},
      {"30", true, {30, 30}},
      {"5-10", true, {5, 10}},
      {"10-5", true, {5, 10}},
      {"18446744073709551615", true, {UINT64_MAX, UINT64_MAX}},
      {"18446744073709551616", false, {}},
      {"5,6", false, {}},
      {"x", false, {}},
  };
  for (const auto& c : cases) {
    auto got = NewUnsignedRange<std::uint64_t>(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  EXPECT_EQ(NewUnsignedRange<std::uint64_t>("5,6").error().text(), "invalid range: 5,6");
}

TEST(IntRangesTest, Widths) {
  auto dscp = NewUnsignedRanges<std::uint8_t>("0-63,255");
  ASSERT_TRUE(dscp);
  EXPECT_EQ(dscp->String(), "0-63/255");
  // One past the top of the type is an error, not a wrap to 0.
  EXPECT_EQ(NewUnsignedRanges<std::uint8_t>("256").error().text(), "invalid range: 256");

  auto uid = NewUnsignedRanges<std::uint32_t>("1000-4294967295");
  ASSERT_TRUE(uid);
  EXPECT_TRUE(uid->Check(4294967295u));
  EXPECT_FALSE(NewUnsignedRanges<std::uint32_t>("4294967296"));
}

TEST(RangeTest, Bounds) {
  const auto r = NewRange<std::uint16_t>(5, 1);
  EXPECT_EQ(r.Start(), 1);
  EXPECT_EQ(r.End(), 5);
  EXPECT_TRUE(r.Contains(1));
  EXPECT_TRUE(r.Contains(5));
  EXPECT_FALSE(r.Contains(0));
  EXPECT_FALSE(r.Contains(6));
  // The half-open forms differ only at the bounds: for 1-5, LeftContains takes 1 but not 5, and
  // RightContains takes 5 but not 1.
  EXPECT_FALSE(r.LeftContains(5));
  EXPECT_TRUE(r.LeftContains(1));
  EXPECT_FALSE(r.RightContains(1));
  EXPECT_TRUE(r.RightContains(5));
  EXPECT_EQ(r.String(), "1-5");
  // Eight-bit bounds must print as numbers, though streams treat that type as a character.
  EXPECT_EQ(NewRange<std::uint8_t>(7, 7).String(), "7");
  EXPECT_EQ(NewRange<std::uint8_t>(255, 0).String(), "0-255");
}

TEST(IntRangesTest, Check) {
  // A set without ranges sets no restriction, so both extremes pass.
  IntRanges<std::uint16_t> any;
  EXPECT_TRUE(any.Check(0));
  EXPECT_TRUE(any.Check(65535));

  auto set = NewUnsignedRanges<std::uint16_t>("200,204,300-399");
  ASSERT_TRUE(set);
  for (std::uint16_t v : {200, 204, 300, 350, 399}) EXPECT_TRUE(set->Check(v)) << v;
  // These values sit just outside the ranges, in the gaps between them and at the limits of the
  // type.
  for (std::uint16_t v : {0, 199, 201, 203, 205, 299, 400, 65535}) EXPECT_FALSE(set->Check(v)) << v;
}

TEST(IntRangesTest, Merge) {
  struct Case {
    std::vector<R16> in;
    std::string want;
  };
  // Ranges that touch are joined as well as those that overlap: 1-3 and 4-6 give 1-6, while 1-3
  // and 5-6 stay apart because 4 is missing.
  const std::vector<Case> cases = {
      {{}, "*"},
      {{{5, 6}, {1, 3}, {4, 4}}, "1-6"},
      {{{10, 20}, {1, 2}}, "1-2/10-20"},
      {{{1, 3}, {4, 6}}, "1-6"},
      {{{1, 3}, {5, 6}}, "1-3/5-6"},
      {{{1, 10}, {2, 3}}, "1-10"},
      {{{1, 10}, {1, 2}, {1, 12}}, "1-12"},
      {{{3, 3}, {3, 3}}, "3"},
      {{{0, 65535}, {100, 200}}, "0-65535"},
      {{{65535, 65535}, {0, 0}, {65534, 65534}}, "0/65534-65535"},
  };
  for (const auto& c : cases) {
    IntRanges<std::uint16_t> set(c.in.begin(), c.in.end());
    // Taken before the merge to show that the result is built in place, without a new allocation.
    const auto* storage = set.data();
    auto& merged = set.Merge();
    EXPECT_EQ(&merged, &set);
    EXPECT_EQ(set.String(), c.want);
    if (!c.in.empty()) {
      EXPECT_EQ(set.data(), storage);  // same storage
    }
  }

  IntRanges<std::uint8_t> full{{0, 255}, {3, 4}};
  full.Merge();
  EXPECT_EQ(full.String(), "0-255");
  IntRanges<std::uint8_t> top{{250, 255}, {255, 255}, {0, 1}};
  top.Merge();
  EXPECT_EQ(top.String(), "0-1/250-255");

  // The ranges touch at the top of the widest type, where adding one to UINT64_MAX would wrap to
  // 0.
  IntRanges<std::uint64_t> spans{{UINT64_MAX, UINT64_MAX}, {0, UINT64_MAX - 1}};
  spans.Merge();
  EXPECT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (Range<std::uint64_t>{0, UINT64_MAX}));
}

TEST(IntRangesTest, RangeVisitsInOrderWithoutWrapping) {
  // A counter of the element type can never exceed 255, so a plain "v <= end" loop would not
  // finish here.
  IntRanges<std::uint8_t> top{{250, 255}};
  std::vector<int> seen;
  top.Range([&](std::uint8_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int>{250, 251, 252, 253, 254, 255}));

  IntRanges<std::uint8_t> all{{0, 255}};
  int count = 0;
  all.Range([&](std::uint8_t) {
    ++count;
    return true;
  });
  EXPECT_EQ(count, 256);

  // Stored order across ranges, ascending within; stop at once for good.
  IntRanges<std::uint16_t> ports{{8080, 8082}, {80, 81}};
  std::vector<int> order;
  ports.Range([&](std::uint16_t v) {
    order.push_back(v);
    return true;
  });
  EXPECT_EQ(order, (std::vector<int>{8080, 8081, 8082, 80, 81}));
  order.clear();
  ports.Range([&](std::uint16_t v) {
    order.push_back(v);
    // Returning false at 8081 comes after it is recorded, and ends the whole walk: neither 8082
    // nor the second range is visited.
    return v != 8081;
  });
  EXPECT_EQ(order, (std::vector<int>{8080, 8081}));

  // A range built by hand the wrong way round visits nothing.
  IntRanges<std::uint8_t> reversed{{5, 3}, {7, 7}};
  order.clear();
  reversed.Range([&](std::uint8_t v) {
    order.push_back(v);
    return true;
  });
  EXPECT_EQ(order, (std::vector<int>{7}));
}

}  // namespace
}  // namespace drovane::utils
