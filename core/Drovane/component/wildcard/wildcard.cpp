#include "component/wildcard/wildcard.h"

#include <cstddef>

namespace drovane::wildcard {

bool Match(std::string_view pattern, std::string_view text) noexcept {
  if (pattern.empty()) return text.empty();
  if (pattern == "*") return true;
  if (pattern == text) return true;
  return matchByString(pattern, text);
}

bool matchByString(std::string_view pattern, std::string_view text) noexcept {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t p = 0, t = 0;
  std::size_t star = kNone;  // position of the last star seen
  std::size_t mark = 0;      // text position where that star's run ends
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
      continue;
    }
    if (star == kNone) return false;
    // Let the star take one more byte and retry from just after it.
    t = mark + 1;
    p = star + 1;
    mark = t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace drovane::wildcard
