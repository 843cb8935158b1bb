/*
 * Turns a domain name into lower-cased labels, the form the trie stores and looks up. SplitDomain
 * checks the ends of the raw name, lowers it into the caller's buffer and cuts that buffer at
 * dots, so its labels are views that hold only while the buffer stays alive and unchanged.
 * ValidAndSplitDomain runs the same steps and copies the labels out. Text with non-ASCII bytes
 * goes through decode, lower_rune and append_utf8 one code point at a time.
 */
#include "component/trie/domain_text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <utility>

namespace drovane::trie {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

bool is_cont(unsigned char c) noexcept { return (c & 0xc0) == 0x80; }

// Decodes the code point at s[i]: (rune, length), or (U+FFFD, 1) for a byte
// that does not start a valid sequence.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) noexcept {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  const std::size_t left = s.size() - i;
  if (c < 0x80) return {c, 1};
  // Lead bytes 0xc0 and 0xc1 are left out because they could only spell ASCII in two bytes. For C3
  // 84 the result is 0x03 << 6 | 0x04 = U+00C4.
  if (c >= 0xc2 && c <= 0xdf) {
    if (left >= 2 && is_cont(at(i + 1))) return {char32_t(c & 0x1f) << 6 | (at(i + 1) & 0x3f), 2};
    return {kRuneError, 1};
  }
  if (c >= 0xe0 && c <= 0xef) {
    if (left < 3) return {kRuneError, 1};
    // The second byte has a narrower range after two leads: below E0 A0 the value would fit in two
    // bytes, and above ED 9F it would be a surrogate (ED A0 80 would give U+D800).
    const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = c == 0xed ? 0x9f : 0xbf;
    const unsigned char c1 = at(i + 1);
    if (c1 < lo || c1 > hi || !is_cont(at(i + 2))) return {kRuneError, 1};
    return {char32_t(c & 0x0f) << 12 | char32_t(c1 & 0x3f) << 6 | (at(i + 2) & 0x3f), 3};
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (left < 4) return {kRuneError, 1};
    // F0 90 starts at U+10000, the first value that needs four bytes, and F4 8F ends at U+10FFFF,
    // the last code point.
    const unsigned char lo = c == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;
    const unsigned char c1 = at(i + 1);
    if (c1 < lo || c1 > hi || !is_cont(at(i + 2)) || !is_cont(at(i + 3))) return {kRuneError, 1};
    return {char32_t(c & 0x07) << 18 | char32_t(c1 & 0x3f) << 12 | char32_t(at(i + 2) & 0x3f) << 6 |
                (at(i + 3) & 0x3f),
            4};
  }
  return {kRuneError, 1};
}

// The last code point of a non-empty text, decoded the same way.
char32_t last_rune(std::string_view s) noexcept {
  // A sequence is at most 4 bytes: try each start from the nearest.
  const std::size_t n = s.size();
  for (std::size_t len = 1; len <= 4 && len <= n; ++len) {
    const std::size_t start = n - len;
    const unsigned char c = static_cast<unsigned char>(s[start]);
    if (is_cont(c)) continue;
    auto [r, used] = decode(s, start);
    // The sequence must end exactly at the end of the text. With C3 84 84 the lead is found at len
    // 3 but decode uses 2 bytes, so the last byte is a stray and counts as U+FFFD.
    return used == len ? r : kRuneError;
  }
  return kRuneError;
}

void append_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

// Unicode simple lower-case mapping from the C.UTF-8 tables, independent of
// the process locale; ASCII only when that locale is missing.
char32_t lower_rune(char32_t r) noexcept {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Created once, on the first non-ASCII code point, and kept for the life of the process.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  if (loc == locale_t(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

}  // namespace

namespace {

void append_lower_domain(std::string& out, std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char c : text) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    return;
  }
  for (std::size_t i = 0; i < text.size();) {
    auto [r, n] = decode(text, i);
    append_utf8(out, lower_rune(r));
    // n is at least 1 even for a bad byte, so the loop always advances.
    i += n;
  }
}

}  // namespace

std::string ToLowerDomain(std::string_view text) {
  std::string out;
  // Only a first guess: a bad byte grows from one byte to the three of U+FFFD.
  out.reserve(text.size());
  append_lower_domain(out, text);
  return out;
}

bool IsSpaceRune(char32_t r) noexcept {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and is not counted as white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace detail {

bool SplitDomain(std::string_view domain, std::string& lowered, std::vector<std::string_view>& labels) {
  labels.clear();
  if (!domain.empty()) {
    if (domain.back() == '.') return false;
    if (IsSpaceRune(decode(domain, 0).first) || IsSpaceRune(last_rune(domain))) return false;
  }
  // In place: a caller's buffer keeps its room from one name to the next.
  lowered.clear();
  append_lower_domain(lowered, domain);
  // The view is taken only after the append is done, since growth could move the buffer and leave
  // labels dangling.
  const std::string_view s(lowered);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      labels.push_back(s.substr(start));
      break;
    }
    labels.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  // An empty name arrives here as one empty label and is refused.
  if (labels.size() == 1) return !labels[0].empty();
  // Starts at 1 so that ".b.c", split into "", "b", "c", stays valid as a leading-dot pattern.
  for (std::size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return false;
  }
  return true;
}

}  // namespace detail

std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain) {
  std::string lowered;
  std::vector<std::string_view> views;
  if (!detail::SplitDomain(domain, lowered, views)) return {{}, false};
  return {std::vector<std::string>(views.begin(), views.end()), true};
}

}  // namespace drovane::trie
