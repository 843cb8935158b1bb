#pragma once

// Delivery rates of both BBR samplers kept as fractions, so that choosing
// the smaller of two rates or the largest of many takes multiplications
// and only the chosen one is divided.

#include <cstdint>

#include "platform/quic/cc_math.h"

namespace drovane::transport::tuic::congestion_v2 {

using platform::quic::Bandwidth;
using platform::quic::kInfiniteBandwidth;

// A rate as (num / den) x 8 bits per second, num already the wrapped
// bytes x 10^9: compared without dividing, divided only when its value is
// wanted.
struct rateFraction {
  using u128 = unsigned __int128;
  std::uint64_t num = 0, den = 1;
  bool infinite = true;
  Bandwidth value() const { return infinite ? kInfiniteBandwidth : num / den * 8; }
  // A quotient at or above 2^61 wraps when multiplied by 8: such rates are divided.
  bool wraps() const { return !infinite && u128{num} >= (u128{1} << 61) * den; }
  // Finite with a numerator below 2^61, so the quotient cannot wrap (den >= 1):
  // the usual case, told without a multiplication.
  bool plain() const { return !infinite && (num >> 61) == 0; }
  // Whether a is the smaller: a.value() <= b.value() where the values
  // differ (the floors keep the order of the fractions); two fractions with
  // equal values may go either way, which picks the same value.
  static bool notAbove(const rateFraction& a, const rateFraction& b) {
    if (a.plain() && b.plain()) return u128{a.num} * b.den <= u128{b.num} * a.den;
    if (b.infinite) return true;
    if (a.infinite) return false;
    if (a.wraps() || b.wraps()) return a.value() <= b.value();
    return u128{a.num} * b.den <= u128{b.num} * a.den;
  }
};

// The largest value() of a run of rates, divided once at the end: the
// fraction kept always has the largest value so far, and a candidate is
// divided only when it is above the kept fraction by less than 1, where
// the two values may still be equal.
struct rateMaximum {
  rateFraction best{0, 1, false};
  // Whether c's value is above the largest so far; c is kept when its
  // fraction is larger.
  bool offer(const rateFraction& c) {
    using u128 = rateFraction::u128;
    if (!(c.plain() && best.plain()) && (c.infinite || best.infinite || c.wraps() || best.wraps())) {
      if (c.value() <= best.value()) return false;
      best = c;
      return true;
    }
    const u128 lhs = u128{c.num} * best.den, rhs = u128{best.num} * c.den;
    if (lhs <= rhs) return false;
    const bool above = lhs - rhs >= u128{best.den} * c.den || c.num / c.den > best.num / best.den;
    best = c;
    return above;
  }
  Bandwidth value() const { return best.value(); }
};

}  // namespace drovane::transport::tuic::congestion_v2
