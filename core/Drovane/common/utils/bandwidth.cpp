#include "common/utils/bandwidth.h"

#include <optional>

namespace drovane::utils {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
// The white space of the pattern's \s: tab, line feed, form feed, carriage return, blank.
bool is_space(char c) noexcept { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Decimal digits to an unsigned value; nullopt past 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view digits) noexcept {
  std::uint64_t v = 0;
  for (char c : digits) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t scale(std::uint64_t value, std::uint64_t multiplier, bool bits) noexcept {
  std::uint64_t product;
  if (__builtin_mul_overflow(value, multiplier, &product)) return 0;
  return bits ? product / 8 : product;
}

// A whole-text signed 64-bit decimal: optional sign, then at least one digit.
std::optional<std::int64_t> parse_int64(std::string_view s) noexcept {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!is_digit(c)) return std::nullopt;
  auto magnitude = parse_digits(s);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

// The pattern ^(\d+)\s*([KMGT]?)([Bb])ps$ over the whole text.
std::uint64_t parse_pattern(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == 0) return 0;
  std::string_view digits = s.substr(0, i);
  while (i < s.size() && is_space(s[i])) ++i;
  std::uint64_t multiplier = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K': multiplier = 1'000ULL; ++i; break;
      case 'M': multiplier = 1'000'000ULL; ++i; break;
      case 'G': multiplier = 1'000'000'000ULL; ++i; break;
      case 'T': multiplier = 1'000'000'000'000ULL; ++i; break;
      default: break;
    }
  }
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return 0;
  bool bits = s[i] == 'b';
  if (s.substr(i + 1) != "ps") return 0;
  auto value = parse_digits(digits);
  if (!value) return 0;
  return scale(*value, multiplier, bits);
}

}  // namespace

std::uint64_t StringToBps(std::string_view text) noexcept {
  if (text.empty()) return 0;
  if (auto n = parse_int64(text)) {
    // A plain number is megabits per second, as if written "<n> Mbps".
    if (*n < 0) return 0;
    return scale(static_cast<std::uint64_t>(*n), 1'000'000ULL, true);
  }
  return parse_pattern(text);
}

}  // namespace drovane::utils
