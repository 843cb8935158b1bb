/*
 * Turns provider enum values into display names and a byte code, and turns configuration texts
 * back into enum values. The String overloads share one bounds-checked look-up in tables indexed
 * by enumerator number, so each table must keep the order of its enum. The parsers accept
 * lower-case texts that differ from the display names, so the output of String cannot be parsed
 * back.
 */
#include "constant/provider/provider.h"

#include <array>

namespace drovane::constant::provider {

namespace {

template <typename E, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& names, E v) noexcept {
  // Widening to a signed type keeps -1 negative, so it fails the first test instead of wrapping to
  // a huge index. With four names, 3 gives the last one and 4 gives "Unknown".
  const auto i = static_cast<long long>(v);
  if (i < 0 || i >= static_cast<long long>(N)) return "Unknown";
  return names[static_cast<std::size_t>(i)];
}

constexpr std::array<std::string_view, 4> kVehicleNames = {"File", "HTTP", "Compatible", "Inline"};
constexpr std::array<std::string_view, 2> kProviderNames = {"Proxy", "Rule"};
constexpr std::array<std::string_view, 3> kBehaviorNames = {"Domain", "IPCIDR", "Classical"};
constexpr std::array<std::string_view, 3> kFormatNames = {"YamlRule", "TextRule", "MrsRule"};

}  // namespace

std::string_view String(VehicleType v) noexcept { return lookup(kVehicleNames, v); }
std::string_view String(ProviderType v) noexcept { return lookup(kProviderNames, v); }
std::string_view String(RuleBehavior v) noexcept { return lookup(kBehaviorNames, v); }
std::string_view String(RuleFormat v) noexcept { return lookup(kFormatNames, v); }

std::uint8_t Byte(RuleBehavior v) noexcept {
  // The valid values are listed because a bare cast would wrap: 256 would become 0, the code of
  // Domain.
  switch (v) {
    case RuleBehavior::Domain:
    case RuleBehavior::IPCIDR:
    case RuleBehavior::Classical:
      return static_cast<std::uint8_t>(v);
  }
  return 255;
}

Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior::Domain;
  if (text == "ipcidr") return RuleBehavior::IPCIDR;
  if (text == "classical") return RuleBehavior::Classical;
  return Fail(Errorf("unsupported behavior type: {}", text));
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  if (text.empty() || text == "yaml") return RuleFormat::YamlRule;
  if (text == "text") return RuleFormat::TextRule;
  if (text == "mrs") return RuleFormat::MrsRule;
  return Fail(Errorf("unsupported format type: {}", text));
}

}  // namespace drovane::constant::provider
