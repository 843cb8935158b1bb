#include "component/wildcard/wildcard.h"

#include <string>

#include <gtest/gtest.h>

namespace drovane::wildcard {
namespace {

struct Case {
  std::string_view pattern, text;
  bool want;
};

TEST(Match, Table) {
  const Case cases[] = {
      // empty pattern and the lone star
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything.at.all", true},
      {"**", "", true},
      {"**", "abc", true},
      // literals
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"a", "", false},
      // domain patterns
      {"*.b.c", "a.b.c", true},
      {"*.b.c", "x.y.b.c", true},
      {"*.b.c", "b.c", false},
      {"*.b.c", ".b.c", true},
      {"a.*.c", "a.b.c", true},
      {"a.*.c", "a..c", true},
      {"a.*.c", "a.c", false},
      // question marks take exactly one byte
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"???", "abc", true},
      {"???", "ab", false},
      {"?", "", false},
      {"*?", "", false},
      {"*?", "a", true},
      // trailing and leading stars
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ba", false},
      {"*a", "ba", true},
      {"*a", "ab", false},
      // backtracking
      {"*ab", "aab", true},
      {"*ab", "abab", true},
      {"*ab", "aba", false},
      {"a*b*c", "axbyc", true},
      {"a*b*c", "axbyd", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "abcbc", true},
      {"a*b?d", "abxbyd", true},
      {"*x*y*", "..x..y..", true},
      {"*x*y*", "..y..x..", false},
      // case-sensitive, byte-wise
      {"*.Example.com", "www.example.com", false},
      {"*.example.com", "www.example.com", true},
      {"caf?", "caf\xc3\xa9", false},  // ? is one byte, not one character
      {"caf??", "caf\xc3\xa9", true},
      // a pattern text that is literally the text matches through equality
      {"a*c", "a*c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.text), c.want) << '"' << c.pattern << "\" vs \"" << c.text << '"';
  }
}

TEST(Match, LongTexts) {
  const std::string text(20000, 'a');
  EXPECT_FALSE(Match("*b", text));
  EXPECT_TRUE(Match("*a", text));
  EXPECT_TRUE(Match("a*a*a*a*a", text));
  EXPECT_FALSE(Match("a*a*a*a*b", text));
}

TEST(MatchByString, IsTheGeneralMatcher) {
  // The short cuts of Match are not needed for the right answer.
  EXPECT_TRUE(matchByString("*", ""));
  EXPECT_TRUE(matchByString("*", "abc"));
  EXPECT_TRUE(matchByString("abc", "abc"));
  EXPECT_TRUE(matchByString("", ""));
  EXPECT_FALSE(matchByString("", "a"));
}

}  // namespace
}  // namespace drovane::wildcard
