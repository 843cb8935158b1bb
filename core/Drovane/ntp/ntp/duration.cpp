#include "ntp/ntp/duration.h"

#include <algorithm>
#include <cstdint>

namespace drovane::ntp {

namespace {

// Writes the low prec digits of v as a fraction (no trailing zeros, no point
// when all are zero) at the front of out, built backwards; returns v without
// them.
std::uint64_t Frac(std::string& out, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) out.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.push_back('.');
  return v;
}

void Int(std::string& out, std::uint64_t v) {
  do {
    out.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the most negative value exact.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string r;  // reversed
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    r = "s";
    if (u < 1'000) {
      r.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      r += "\xb5\xc2";  // U+00B5 in UTF-8, reversed
    } else {
      prec = 6;
      r.push_back('m');
    }
    u = Frac(r, u, prec);
    Int(r, u);
  } else {
    r = "s";
    u = Frac(r, u, 9);
    Int(r, u % 60);
    u /= 60;
    if (u > 0) {
      r.push_back('m');
      Int(r, u % 60);
      u /= 60;
      if (u > 0) {
        r.push_back('h');
        Int(r, u);
      }
    }
  }
  if (neg) r.push_back('-');
  std::reverse(r.begin(), r.end());
  return r;
}

}  // namespace drovane::ntp
