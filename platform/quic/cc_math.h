#pragma once

// Arithmetic shared by the congestion controllers: products that wrap
// modulo 2^64 and are read as signed, and doubles brought back to integers
// without leaving their range.

#include <cmath>
#include <cstdint>
#include <limits>

namespace platform::quic {

using Bandwidth = std::uint64_t;  // bits per second
inline constexpr Bandwidth kInfiniteBandwidth = ~Bandwidth{0};

// a x b modulo 2^64, read as a signed value.
constexpr std::int64_t WrapMulSigned(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a * b); }
constexpr std::int64_t WrapMulSigned(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// Truncation toward zero, clamped to the target's range (NaN gives 0).
inline std::int64_t TruncToInt64(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}
inline std::uint64_t TruncToUint64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace platform::quic
