/*
 * Reads and writes 16- and 32-bit unsigned integers at a byte pointer, lowest byte first, whatever
 * the host's byte order or the pointer's alignment. No length is checked, so the caller guarantees
 * the two or four bytes.
 */
#pragma once

// Little-endian fields of the KCP tunnel's wire forms.

#include <cstdint>

namespace drovane::transport::kcptun::le {

inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace drovane::transport::kcptun::le
