#pragma once

// The WebSocket frame codec (RFC 6455 section 5) that every WebSocket user
// of the kernel frames and reads its frames with, and the handshake's
// accept value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error/error.h"

namespace drovane::net {

enum WebSocketOpcode : std::uint8_t {
  kWsContinuation = 0,
  kWsText = 1,
  kWsBinary = 2,
  kWsClose = 8,
  kWsPing = 9,
  kWsPong = 10,
};

// The longest frame header: 2 bytes, 8 length bytes, 4 mask bytes.
inline constexpr std::size_t kWebSocketMaxHeader = 14;
// A control frame's payload is at most this long.
inline constexpr std::size_t kWebSocketMaxControl = 125;

struct WebSocketHeader {
  std::uint8_t opcode = 0;
  bool fin = true;
  bool masked = false;
  std::array<std::uint8_t, 4> key{};  // the mask's bytes, in wire order
  std::uint64_t length = 0;           // of the payload
  std::size_t size = 0;               // of the header itself

  bool control() const { return (opcode & 0x08) != 0; }
};

// The header's length for a payload of n bytes.
std::size_t WebSocketHeaderLen(std::uint64_t n, bool masked);
// Writes a final frame's header for n payload bytes at p (room for
// WebSocketHeaderLen(n, masked) bytes); returns its length. key is the mask
// as MaskWebSocket takes it.
std::size_t PutWebSocketHeader(std::uint8_t* p, std::uint8_t opcode, std::uint64_t n, bool masked,
                               std::uint32_t key);
// The same as a text, for writers that build frames in strings.
std::string WebSocketHeaderText(std::uint8_t opcode, std::uint64_t n, bool masked = false, std::uint32_t key = 0);

// How many header bytes a frame has, given its first two bytes.
std::size_t WebSocketHeaderSize(std::uint8_t b0, std::uint8_t b1);

// Reads the header at the front of b: none while it has not all come.
// Refused: a payload longer than max_payload ("websocket error: frame too
// large") or than 2^63-1 ("websocket error: frame length out of range"), a
// control frame that is long or fragmented ("websocket error: control frame
// too long or fragmented").
Result<std::optional<WebSocketHeader>> ParseWebSocketHeader(std::span<const std::uint8_t> b,
                                                            std::uint64_t max_payload = UINT64_MAX >> 1);

// Masks (or unmasks: the operation is its own inverse) a WebSocket payload in
// place. The masking key is the mask's four bytes in little-endian order and
// the payload's first byte always takes key byte 0, so a payload masked in
// pieces needs piece lengths that are multiples of 4.
void MaskWebSocket(std::uint32_t mask, std::span<std::uint8_t> b) noexcept;
// Unmasks p, the payload bytes from offset off on, with the key of a header.
void UnmaskWebSocket(const std::array<std::uint8_t, 4>& key, std::uint64_t off, std::span<std::uint8_t> p) noexcept;

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64 of the SHA-1
// of the key's first 24 bytes (zero-padded when shorter) and the protocol GUID.
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace drovane::net
