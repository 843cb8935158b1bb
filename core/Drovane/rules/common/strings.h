#pragma once

// Unicode-aware case handling for rule payloads and process names, from the
// system's UTF-8 character tables (C.UTF-8). Bytes that are not valid UTF-8
// pass through unchanged and compare byte for byte.

#include <string>
#include <string_view>

namespace drovane::rules::common {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Equal under simple case folding: every code point pair is equal, or equal
// once both are lowered or both are raised (so "K", "k" and the Kelvin sign
// agree, as do "σ", "ς" and "Σ").
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace drovane::rules::common
