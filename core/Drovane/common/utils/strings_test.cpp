#include <unistd.h>

#include <gtest/gtest.h>

#include "common/utils/must.h"
#include "common/utils/strings.h"

namespace drovane::utils {
namespace {

TEST(Reverse, Table) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "cba"},
      {"www.example.com", "moc.elpmaxe.www"},
      {"a\xc3\xa9z", "z\xc3\xa9" "a"},                               // é kept whole
      {"\xe4\xbd\xa0\xe5\xa5\xbd", "\xe5\xa5\xbd\xe4\xbd\xa0"},     // 你好 -> 好你
      {"x\xf0\x9f\x98\x80y", "y\xf0\x9f\x98\x80x"},                 // 4-byte code point
      // Each byte outside a valid sequence becomes one U+FFFD.
      {"a\xff" "b", "b\xef\xbf\xbd" "a"},
      {"\xc3", "\xef\xbf\xbd"},                                     // truncated
      {"\xe4\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},                     // truncated, two bytes
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                     // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},     // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Reverse(c.in), c.out) << c.in;
}

TEST(ImmutableBytes, ViewTheSameMemory) {
  std::string text = "secret";
  auto bytes = ImmutableBytesFromString(text);
  EXPECT_EQ(static_cast<const void*>(bytes.data()), static_cast<const void*>(text.data()));
  EXPECT_EQ(bytes.size(), text.size());
  auto back = StringFromImmutableBytes(bytes);
  EXPECT_EQ(static_cast<const void*>(back.data()), static_cast<const void*>(text.data()));
  EXPECT_EQ(back, "secret");
}

TEST(MustOK, ReturnsTheValueWhenOk) { EXPECT_EQ(MustOK(std::string("v"), true), "v"); }

TEST(MustOKDeathTest, StopsTheProcessWhenNotOk) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The fatal line goes to standard output; the death test reads standard error.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        MustOK(1, false);
      },
      testing::ExitedWithCode(1), "operation failed");
}

}  // namespace
}  // namespace drovane::utils
