#pragma once

// Sets of unsigned integers written as ranges: port lists, expected HTTP
// status codes, DSCP values, hop ports and received-data spans. One text
// grammar everywhere: items such as 80, 443 or 8000-9000 separated by "," or
// "/", with "*" or an empty text for "no restriction". `String` prints the
// canonical form, which reads back to the same set.

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error/error.h"

namespace drovane::utils {

// The sentinel inside the too-many-items error: "intRanges error".
extern const Error kErrIntRanges;

// At most this many items in one text.
inline constexpr std::size_t kMaxIntRangesItems = 28;

template <std::unsigned_integral T>
struct Range {
  T start{};
  T end{};

  T Start() const noexcept { return start; }
  T End() const noexcept { return end; }
  // start <= v <= end.
  bool Contains(T v) const noexcept { return start <= v && v <= end; }
  // start <= v < end.
  bool LeftContains(T v) const noexcept { return start <= v && v < end; }
  // start < v <= end.
  bool RightContains(T v) const noexcept { return start < v && v <= end; }

  // "a" when both bounds are equal, else "a-b".
  std::string String() const {
    // Widened so that 8-bit bounds print as numbers.
    const auto a = static_cast<std::uint64_t>(start);
    const auto b = static_cast<std::uint64_t>(end);
    if (a == b) return fmt::format("{}", a);
    return fmt::format("{}-{}", a, b);
  }

  friend bool operator==(const Range&, const Range&) = default;
};

// The range from the smaller to the larger of a and b.
template <std::unsigned_integral T>
Range<T> NewRange(T a, T b) noexcept {
  if (a > b) std::swap(a, b);
  return Range<T>{a, b};
}

// A sequence of ranges, kept in the order written (only `Merge` sorts). The
// empty set means "no restriction". Holds its ranges by value like a vector,
// so owners that keep growing a set append to it directly.
template <std::unsigned_integral T>
class IntRanges : public std::vector<::drovane::utils::Range<T>> {
  using Base = std::vector<::drovane::utils::Range<T>>;

 public:
  using Base::Base;

  // True for the empty set, else when some range holds v (both bounds in).
  bool Check(T v) const noexcept {
    if (this->empty()) return true;
    for (const auto& r : *this) {
      if (r.Contains(v)) return true;
    }
    return false;
  }

  // Calls visit(v) for every value, ranges in stored order and values
  // ascending within each, until visit returns false. Never wraps past the
  // element maximum; a range built by hand with start > end visits nothing.
  template <typename F>
  void Range(F&& visit) const {
    for (const auto& r : *this) {
      if (r.start > r.end) continue;
      for (T v = r.start;; ++v) {
        if (!visit(v)) return;
        if (v == r.end) break;
      }
    }
  }

  // Sorts by start and joins ranges that overlap or touch (1-3 and 4-6 give
  // 1-6), in place: the result takes the front of this storage and the rest
  // is dropped. Returns *this.
  IntRanges& Merge() {
    if (this->empty()) return *this;
    std::sort(this->begin(), this->end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::size_t w = 0;
    for (std::size_t i = 1; i < this->size(); ++i) {
      auto& cur = (*this)[w];
      const auto next = (*this)[i];
      if (cur.end < std::numeric_limits<T>::max() && static_cast<T>(cur.end + 1) < next.start) {
        (*this)[++w] = next;
      } else if (next.end > cur.end) {
        cur.end = next.end;
      }
    }
    this->resize(w + 1);
    return *this;
  }

  // "*" for the empty set, else the ranges joined by "/".
  std::string String() const {
    if (this->empty()) return "*";
    std::string out;
    for (const auto& r : *this) {
      if (!out.empty()) out += '/';
      out += r.String();
    }
    return out;
  }
};

namespace detail {

inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

inline std::string_view Trim(std::string_view s, std::string_view cut) {
  const auto b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

}  // namespace detail

// Reads an unsigned decimal number of T: digits only, no sign, no spaces, and
// it must fit T.
template <std::unsigned_integral T>
Result<T> parseUnsigned(std::string_view s) {
  T v{};
  if (s.empty() || s.front() < '0' || s.front() > '9') {
    return Fail(Errorf("invalid syntax: {}", s));
  }
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("value out of range: {}", s));
  if (ec != std::errc() || ptr != s.data() + s.size()) return Fail(Errorf("invalid syntax: {}", s));
  return v;
}

// One item: "a" or "a-b" (either order), spaces and square brackets allowed
// around each bound. A blank item is the range 0-0.
template <std::unsigned_integral T, typename Parse>
Result<Range<T>> newIntRange(std::string_view s, Parse&& parse) {
  s = detail::Trim(s, detail::kWhiteSpace);
  if (s.empty()) return Range<T>{};
  auto invalid = [&] { return Fail(Errorf("invalid range: {}", s)); };

  T bounds[2]{};
  std::size_t n = 0;
  std::size_t pos = 0;
  for (;;) {
    const auto dash = s.find('-', pos);
    const auto piece = s.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos);
    if (n == 2) return invalid();
    Result<T> v = parse(detail::Trim(piece, "[ ]"));
    if (!v) return invalid();
    bounds[n++] = *v;
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  if (n == 1) return Range<T>{bounds[0], bounds[0]};
  return NewRange(bounds[0], bounds[1]);
}

// Items taken one by one from a list; blank items are skipped.
template <std::unsigned_integral T, typename Parse>
Result<IntRanges<T>> newIntRangesFromList(std::span<const std::string> items, Parse&& parse) {
  IntRanges<T> out;
  for (const auto& item : items) {
    if (detail::Trim(item, detail::kWhiteSpace).empty()) continue;
    auto r = newIntRange<T>(item, parse);
    if (!r) return Fail(r.error());
    out.push_back(*r);
  }
  return out;
}

// A whole text: "*" or nothing for the empty set, else items split at "," and
// "/", at most kMaxIntRangesItems of them counting empty ones. Blank items
// are skipped rather than read as 0-0.
template <std::unsigned_integral T, typename Parse>
Result<IntRanges<T>> newIntRanges(std::string_view s, Parse&& parse) {
  s = detail::Trim(s, detail::kWhiteSpace);
  if (s.empty() || s == "*") return IntRanges<T>{};

  const auto items = static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
                       return c == ',' || c == '/';
                     })) + 1;
  if (items > kMaxIntRangesItems) {
    return Fail(Errorf("{}, too many ranges to use, maximum support 28 ranges", kErrIntRanges));
  }

  IntRanges<T> out;
  out.reserve(items);
  std::size_t pos = 0;
  for (;;) {
    const auto sep = s.find_first_of(",/", pos);
    const auto item = s.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    if (!detail::Trim(item, detail::kWhiteSpace).empty()) {
      auto r = newIntRange<T>(item, parse);
      if (!r) return Fail(r.error());
      out.push_back(*r);
    }
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  return out;
}

template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view s) {
  return newIntRanges<T>(s, parseUnsigned<T>);
}

template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string> items) {
  return newIntRangesFromList<T>(items, parseUnsigned<T>);
}

template <std::unsigned_integral T>
Result<Range<T>> NewUnsignedRange(std::string_view s) {
  return newIntRange<T>(s, parseUnsigned<T>);
}

// The widths the kernel uses are built once, in ranges.cpp.
#define DROVANE_UTILS_RANGES_EXTERN(T)                                                   \
  extern template struct Range<T>;                                                       \
  extern template class IntRanges<T>;                                                    \
  extern template Result<IntRanges<T>> NewUnsignedRanges<T>(std::string_view);           \
  extern template Result<IntRanges<T>> NewUnsignedRangesFromList<T>(std::span<const std::string>); \
  extern template Result<Range<T>> NewUnsignedRange<T>(std::string_view);
DROVANE_UTILS_RANGES_EXTERN(std::uint8_t)
DROVANE_UTILS_RANGES_EXTERN(std::uint16_t)
DROVANE_UTILS_RANGES_EXTERN(std::uint32_t)
DROVANE_UTILS_RANGES_EXTERN(std::uint64_t)
#undef DROVANE_UTILS_RANGES_EXTERN

}  // namespace drovane::utils
