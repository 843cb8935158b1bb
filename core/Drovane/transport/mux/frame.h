#pragma once

// Frame headers of the two stream multiplexers: smux (8 bytes, little-endian)
// and yamux (12 bytes, big-endian).

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error/error.h"

namespace drovane::transport::mux {

namespace smux {
inline constexpr std::size_t kHeaderSize = 8;
enum Cmd : std::uint8_t { kSYN = 0, kFIN = 1, kPSH = 2, kNOP = 3, kUPD = 4 };
// The data of an UPD frame: consumed, then window, both u32 LE.
inline constexpr std::size_t kUpdSize = 8;
// The window assumed before the peer's first UPD.
inline constexpr std::uint32_t kInitialPeerWindow = 262144;

struct Header {
  std::uint8_t version = 1;
  std::uint8_t cmd = 0;
  std::uint16_t length = 0;
  std::uint32_t sid = 0;
};
void Put(std::span<std::uint8_t, kHeaderSize> out, const Header& h);
Header Parse(std::span<const std::uint8_t, kHeaderSize> in);
// Null when h is a valid frame header for a session of this version.
Error Check(const Header& h, std::uint8_t version);
}  // namespace smux

namespace yamux {
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
enum Type : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : std::uint16_t { kSYN = 0x1, kACK = 0x2, kFIN = 0x4, kRST = 0x8 };
enum GoAwayCode : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  std::uint8_t version = 0;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t sid = 0;
  std::uint32_t length = 0;
};
void Put(std::span<std::uint8_t, kHeaderSize> out, const Header& h);
Header Parse(std::span<const std::uint8_t, kHeaderSize> in);
Error Check(const Header& h);
}  // namespace yamux

}  // namespace drovane::transport::mux
