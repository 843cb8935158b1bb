/*
 * Runs the UTF-8 case helpers and the rule parameter parser over fixed tables of inputs and
 * expected results. The fold table mixes plain ASCII, multi-byte letters, single characters with
 * unusual partners and invalid bytes, so a new case needs only one more row.
 */
#include "rules/common/strings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rules/common/base.h"

namespace drovane::rules::common {
namespace {

TEST(CaseMapping, LowerAndUpper) {
  EXPECT_EQ(ToLower("Site.EXAMPLE"), "site.example");
  EXPECT_EQ(ToUpper("domain-suffix"), "DOMAIN-SUFFIX");
  EXPECT_EQ(ToLower("ÜBER.Example"), "über.example");
  EXPECT_EQ(ToUpper("straße"), "STRAßE");  // no one-to-many mapping
  EXPECT_EQ(ToLower("ΣΟΦΊΑ"), "σοφία");
  // Bytes that are not UTF-8 pass through.
  EXPECT_EQ(ToLower(std::string("A\xff"
                                "B\xc3")),
            std::string("a\xff"
                        "b\xc3"));
  EXPECT_EQ(ToLower(""), "");
}

TEST(CaseMapping, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Safari", "safari", true},
      {"Safari", "safar", false},
      {"", "", true},
      {"über", "ÜBER", true},
      {"σοφία", "ΣΟΦΊΑ", true},
      {"ς", "Σ", true},
      {"k", "\u212A", true},  // Kelvin sign
      {"s", "\u017F", true},  // long s
      {"i", "\u0131", false},
      {"I", "\u0130", false},
      {std::string("a\xff"), std::string("A\xff"), true},
      {std::string("a\xfe"), std::string("a\xff"), false},
  };
  // Each pair is compared in both orders, since folding has to be symmetric: "s" against the long
  // s must agree with the long s against "s".
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(Params, SrcImpliesNoResolve) {
  struct Case {
    std::vector<std::string> params;
    bool isSrc, noResolve;
  };
  // "src" alone turns noResolve on as well. Words are compared exactly, so "SRC", "No-Resolve" and
  // " src" with its leading space set neither flag, and an unknown word such as "x" is passed
  // over.
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"no-resolve"}, false, true},
      {{"src"}, true, true},
      {{"SRC", "No-Resolve", " src"}, false, false},
      {{"x", "no-resolve", "src"}, true, true},
  };
  for (const auto& c : cases) {
    const auto p = ParseParams(c.params);
    EXPECT_EQ(p.isSrc, c.isSrc);
    EXPECT_EQ(p.noResolve, c.noResolve);
  }
}

}  // namespace
}  // namespace drovane::rules::common
