/*
 * Checks which YAML values ToStringSlice takes as texts, and that Filter and Map keep element
 * order. Inputs are parsed from YAML source because quotes and tags decide the outcome: 42 alone
 * fails, while '42' passes.
 */
#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include "common/utils/slice.h"

namespace drovane::utils {
namespace {

using Texts = std::vector<std::string>;

TEST(ToStringSlice, ListsAndTexts) {
  struct Case {
    std::string yaml;
    Texts texts;
  };
  const Case cases[] = {
      {"[1, 2]", {"1", "2"}},
      {"[a, 'b c', \"d\"]", {"a", "b c", "d"}},
      {"- 1.1.1.1\n- 8.8.8.8\n", {"1.1.1.1", "8.8.8.8"}},
      {"[]", {}},
      {"[true, 1.5, [x, y], {k: v}]", {"true", "1.5", "[x, y]", "{k: v}"}},
      {"example.com", {"example.com"}},
      {"'42'", {"42"}},
      {"\"true\"", {"true"}},
      {"!!str 7", {"7"}},
      {"1.2.3.4", {"1.2.3.4"}},
      {"'null'", {"null"}},
  };
  for (const auto& c : cases) {
    auto r = ToStringSlice(YAML::Load(c.yaml));
    ASSERT_TRUE(r) << c.yaml;
    EXPECT_EQ(*r, c.texts) << c.yaml;
  }
}

TEST(ToStringSlice, EverythingElseFails) {
  const std::string docs[] = {"42", "-7", "0x1f", "1.5", "1e3", ".inf", "true", "False", "{a: 1}", "~", "null", ""};
  for (const auto& d : docs) {
    auto r = ToStringSlice(YAML::Load(d));
    ASSERT_FALSE(r) << d;
    EXPECT_EQ(r.error().text(), "value format error, must be string or array") << d;
  }
  // One lookup yields a null node and the other an undefined one; neither is a sequence or a
  // scalar, so both fail.
  YAML::Node doc = YAML::Load("hosts:\n  a:\n");
  EXPECT_FALSE(ToStringSlice(doc["hosts"]["a"]));         // key without a value
  EXPECT_FALSE(ToStringSlice(doc["hosts"]["missing"]));   // absent
}

TEST(FilterMap, KeepOrderAndLength) {
  std::vector<int> in{1, 2, 3, 4, 5};
  EXPECT_EQ(Filter(in, [](int v) { return v % 2 == 1; }), (std::vector<int>{1, 3, 5}));
  EXPECT_TRUE(Filter(in, [](int) { return false; }).empty());
  EXPECT_EQ(Map(in, [](int v) { return std::to_string(v * 10); }), (Texts{"10", "20", "30", "40", "50"}));
  EXPECT_TRUE(Map(std::vector<int>{}, [](int v) { return v; }).empty());
}

}  // namespace
}  // namespace drovane::utils
