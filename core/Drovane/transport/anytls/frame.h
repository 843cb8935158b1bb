#pragma once

// The frames of an AnyTLS session: a 7-byte header (command, stream id,
// body length, big-endian) and the body.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace drovane::transport::anytls {

enum Command : std::uint8_t {
  kCmdWaste = 0,  // padding, body dropped
  kCmdSYN = 1,
  kCmdPSH = 2,
  kCmdFIN = 3,
  kCmdSettings = 4,
  kCmdAlert = 5,
  kCmdUpdatePaddingScheme = 6,
  kCmdSYNACK = 7,
  kCmdHeartRequest = 8,
  kCmdHeartResponse = 9,
  kCmdServerSettings = 10,
};
inline constexpr std::uint8_t kMaxCommand = kCmdServerSettings;

inline constexpr std::size_t kHeaderSize = 7;
inline constexpr std::size_t kMaxBody = 65535;

struct FrameHeader {
  std::uint8_t cmd = 0;
  std::uint32_t sid = 0;
  std::uint16_t length = 0;
};

inline FrameHeader ParseHeader(std::span<const std::uint8_t, kHeaderSize> b) {
  return {b[0], static_cast<std::uint32_t>(b[1]) << 24 | static_cast<std::uint32_t>(b[2]) << 16 |
                    static_cast<std::uint32_t>(b[3]) << 8 | b[4],
          static_cast<std::uint16_t>(b[5] << 8 | b[6])};
}

// A frame's header; length at most kMaxBody.
inline std::array<std::uint8_t, kHeaderSize> Header(std::uint8_t cmd, std::uint32_t sid, std::size_t length) {
  const auto n = static_cast<std::uint16_t>(length);
  return {cmd,
          static_cast<std::uint8_t>(sid >> 24),
          static_cast<std::uint8_t>(sid >> 16),
          static_cast<std::uint8_t>(sid >> 8),
          static_cast<std::uint8_t>(sid),
          static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// Appends one frame; body at most kMaxBody bytes.
inline void AppendFrame(std::vector<std::uint8_t>& out, std::uint8_t cmd, std::uint32_t sid,
                        std::span<const std::uint8_t> body = {}) {
  const auto h = Header(cmd, sid, body.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), body.begin(), body.end());
}

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace drovane::transport::anytls
