#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace drovane::net {

// Masks (or unmasks: the operation is its own inverse) a WebSocket payload in
// place. The masking key is the mask's four bytes in little-endian order and
// the payload's first byte always takes key byte 0, so a payload masked in
// pieces needs piece lengths that are multiples of 4.
void MaskWebSocket(std::uint32_t mask, std::span<std::uint8_t> b) noexcept;

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64 of the SHA-1
// of the key's first 24 bytes (zero-padded when shorter) and the protocol GUID.
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace drovane::net
