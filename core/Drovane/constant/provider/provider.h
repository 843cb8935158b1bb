#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "common/error/error.h"
#include "constant/enums.h"

namespace drovane::constant::provider {

// Where a provider's content comes from.
enum class VehicleType : int { File = 0, HTTP, Compatible, Inline };

enum class ProviderType : int { Proxy = 0, Rule };

// What a rule set contains.
enum class RuleBehavior : int { Domain = 0, IPCIDR, Classical };

// How a rule set is stored.
enum class RuleFormat : int { YamlRule = 0, TextRule, MrsRule };

std::string_view String(VehicleType v) noexcept;   // "Unknown" outside the table
std::string_view String(ProviderType v) noexcept;  // "Unknown"
std::string_view String(RuleBehavior v) noexcept;  // "Unknown"
std::string_view String(RuleFormat v) noexcept;    // "Unknown"

// The one-byte code in binary rule-set files: 0, 1, 2, and 255 for anything else.
std::uint8_t Byte(RuleBehavior v) noexcept;

// Exactly "domain", "ipcidr" or "classical"; else
// "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view text);
// Exactly "" or "yaml", "text" or "mrs"; else "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view text);

}  // namespace drovane::constant::provider

template <>
struct fmt::formatter<drovane::constant::provider::VehicleType>
    : drovane::constant::NameFormatter<drovane::constant::provider::VehicleType> {};
template <>
struct fmt::formatter<drovane::constant::provider::ProviderType>
    : drovane::constant::NameFormatter<drovane::constant::provider::ProviderType> {};
template <>
struct fmt::formatter<drovane::constant::provider::RuleBehavior>
    : drovane::constant::NameFormatter<drovane::constant::provider::RuleBehavior> {};
template <>
struct fmt::formatter<drovane::constant::provider::RuleFormat>
    : drovane::constant::NameFormatter<drovane::constant::provider::RuleFormat> {};
