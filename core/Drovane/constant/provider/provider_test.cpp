/*
 * Checks the names, byte codes and parsers of the provider enums, including values outside each
 * enum and texts that nearly match.
 */
#include "constant/provider/provider.h"

#include <gtest/gtest.h>

namespace drovane::constant::provider {
namespace {

// The names must be complete and in enumerator order, because the list's size also serves as the
// first value past the table: with two names, value 2 must give "Unknown". The enums have int as
// their fixed underlying type, so casting such values is well defined. Each name is also formatted
// through fmt, to show that the formatter agrees with String.
template <typename E>
void ExpectNames(const std::vector<std::string_view>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(String(static_cast<E>(i)), names[i]) << i;
    EXPECT_EQ(fmt::format("{}", static_cast<E>(i)), names[i]);
  }
  EXPECT_EQ(String(static_cast<E>(names.size())), "Unknown");
  EXPECT_EQ(String(static_cast<E>(-1)), "Unknown");
}

TEST(ProviderEnums, Names) {
  ExpectNames<VehicleType>({"File", "HTTP", "Compatible", "Inline"});
  ExpectNames<ProviderType>({"Proxy", "Rule"});
  ExpectNames<RuleBehavior>({"Domain", "IPCIDR", "Classical"});
  ExpectNames<RuleFormat>({"YamlRule", "TextRule", "MrsRule"});
}

TEST(RuleBehavior, ByteCodes) {
  // 256 matters because its low byte is 0: a plain narrowing cast would report it as Domain.
  const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 255}, {7, 255}, {-1, 255}, {256, 255}};
  for (const auto& [v, want] : cases) EXPECT_EQ(Byte(static_cast<RuleBehavior>(v)), want) << v;
}

TEST(RuleBehavior, Parse) {
  const std::pair<const char*, RuleBehavior> good[] = {
      {"domain", RuleBehavior::Domain}, {"ipcidr", RuleBehavior::IPCIDR}, {"classical", RuleBehavior::Classical}};
  for (const auto& [in, want] : good) {
    auto r = ParseBehavior(in);
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_EQ(*r, want);
  }
  // Exact lower-case texts only; the empty text is refused with nothing after the colon.
  for (const char* in : {"", "Domain", "IPCIDR", "classic", " domain"}) {
    auto r = ParseBehavior(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().text(), fmt::format("unsupported behavior type: {}", in));
  }
  EXPECT_EQ(ParseBehavior("").error().text(), "unsupported behavior type: ");
}

TEST(RuleFormat, Parse) {
  const std::pair<const char*, RuleFormat> good[] = {
      {"", RuleFormat::YamlRule}, {"yaml", RuleFormat::YamlRule}, {"text", RuleFormat::TextRule},
      {"mrs", RuleFormat::MrsRule}};
  for (const auto& [in, want] : good) {
    auto r = ParseRuleFormat(in);
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_EQ(*r, want);
  }
  // Wrong case, a common abbreviation and a trailing space are all refused, and the error repeats
  // the text unaltered.
  for (const char* in : {"YAML", "yml", "Text", "mrs ", "binary"}) {
    auto r = ParseRuleFormat(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().text(), fmt::format("unsupported format type: {}", in));
  }
}

}  // namespace
}  // namespace drovane::constant::provider
