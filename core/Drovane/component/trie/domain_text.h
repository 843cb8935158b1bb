#pragma once

// Text helpers shared by the domain trie and the domain set.

#include <string>
#include <string_view>
#include <vector>

namespace drovane::trie {

// Unicode lower case of a text, code point by code point; a byte that is not
// part of a valid UTF-8 sequence becomes U+FFFD. ASCII-only text is handled
// without decoding.
std::string ToLowerDomain(std::string_view text);

// Unicode white space (tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0 and the Unicode space separators).
bool IsSpaceRune(char32_t r) noexcept;

// The labels of a name, lower-cased, and whether it is a valid pattern:
// invalid when it ends with ".", starts or ends with white space, is empty,
// or has an empty label other than the first.
std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain);

namespace detail {
// ValidAndSplitDomain without copies: lowered receives the lower-cased name
// and labels views into it. Returns the validity flag.
bool SplitDomain(std::string_view domain, std::string& lowered, std::vector<std::string_view>& labels);
}  // namespace detail

}  // namespace drovane::trie
