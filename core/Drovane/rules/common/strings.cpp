#include "rules/common/strings.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "common/utils/strings.h"

namespace drovane::rules::common {

namespace {

// A locale with the full Unicode character tables, whatever the process's
// own locale; the "C" one would fold ASCII only.
locale_t Utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at s[i], advancing i; kInvalid (one byte consumed)
// for anything that is not a well-formed, shortest-form sequence.
char32_t Decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return kInvalid;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return kInvalid;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

char32_t Lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  const auto r = ::towlower_l(static_cast<wint_t>(c), Utf8Locale());
  return r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF) ? c : static_cast<char32_t>(r);
}

char32_t Upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  const auto r = ::towupper_l(static_cast<wint_t>(c), Utf8Locale());
  return r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF) ? c : static_cast<char32_t>(r);
}

template <typename Map>
std::string MapCase(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t cp = Decode(s, i);
    if (cp == kInvalid) {
      out += s[at];
    } else {
      utils::AppendUtf8(out, map(cp));
    }
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapCase(s, Lower); }
std::string ToUpper(std::string_view s) { return MapCase(s, Upper); }

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::size_t ai = i, bj = j;
    const char32_t x = Decode(a, i);
    const char32_t y = Decode(b, j);
    if (x == kInvalid || y == kInvalid) {
      if (x != y || a[ai] != b[bj]) return false;
      continue;
    }
    if (x == y) continue;
    // The dotted and dotless Turkish i fold with nothing (their ASCII
    // relations are special casing, not simple folding).
    if (x == 0x130 || x == 0x131 || y == 0x130 || y == 0x131) return false;
    if (Lower(x) == Lower(y) || Upper(x) == Upper(y)) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace drovane::rules::common
