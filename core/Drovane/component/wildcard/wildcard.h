#pragma once

// Matching a text against a pattern in which `*` stands for any run of
// bytes (also none) and `?` for exactly one byte. Byte-wise and
// case-sensitive: callers that want case-insensitive matching lower both.

#include <string_view>

namespace drovane::wildcard {

// An empty pattern matches only the empty text; "*" matches every text.
bool Match(std::string_view pattern, std::string_view text) noexcept;

// The general matcher behind Match, backtracking to the last star only.
bool matchByString(std::string_view pattern, std::string_view text) noexcept;

}  // namespace drovane::wildcard
