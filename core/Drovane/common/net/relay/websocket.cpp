/*
 * Masks WebSocket payloads, writes and reads frame headers, and derives the handshake's accept
 * value. The functions share no state, so a caller that reads a payload in parts has to carry the
 * offset itself. PutWebSocketHeader does the writing and WebSocketHeaderText wraps it with a
 * buffer. On the way in, ParseWebSocketHeader asks WebSocketHeaderSize how many bytes to expect
 * before it reads past the second one. UnmaskWebSocket turns the key to the offset and leaves the
 * XOR to MaskWebSocket.
 */
#include "common/net/relay/websocket.h"

#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "common/utils/base64.h"

namespace drovane::net {

namespace {

// Goes through memcpy because a payload may start at any address, where a direct 64-bit access
// could be misaligned.
inline void xor8(std::uint8_t* p, std::uint64_t key) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  v ^= key;
  std::memcpy(p, &v, 8);
}

// Advances p and shrinks n in the caller, so each smaller block size continues where the larger
// one stopped. For 203 bytes, 128 leaves 75, 64 leaves 11, 32 and 16 do nothing, and 8 leaves 3.
template <std::size_t Block>
inline void xor_blocks(std::uint8_t*& p, std::size_t& n, std::uint64_t key) noexcept {
  while (n >= Block) {
    for (std::size_t i = 0; i < Block; i += 8) xor8(p + i, key);
    p += Block;
    n -= Block;
  }
}

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

void MaskWebSocket(std::uint32_t mask, std::span<std::uint8_t> b) noexcept {
  // The key as it lies in memory, whatever the host's byte order.
  const std::uint8_t kb[8] = {
      static_cast<std::uint8_t>(mask),       static_cast<std::uint8_t>(mask >> 8),
      static_cast<std::uint8_t>(mask >> 16), static_cast<std::uint8_t>(mask >> 24),
      static_cast<std::uint8_t>(mask),       static_cast<std::uint8_t>(mask >> 8),
      static_cast<std::uint8_t>(mask >> 16), static_cast<std::uint8_t>(mask >> 24),
  };
  std::uint8_t* p = b.data();
  std::size_t n = b.size();
  if (n >= 8) {
    std::uint64_t key64;
    std::memcpy(&key64, kb, 8);
    xor_blocks<128>(p, n, key64);
    xor_blocks<64>(p, n, key64);
    xor_blocks<32>(p, n, key64);
    xor_blocks<16>(p, n, key64);
    xor_blocks<8>(p, n, key64);
  }
  // Every step above consumed a multiple of 4 bytes, so key byte 0 is next.
  if (n >= 4) {
    std::uint32_t key32, v;
    std::memcpy(&key32, kb, 4);
    std::memcpy(&v, p, 4);
    v ^= key32;
    std::memcpy(p, &v, 4);
    p += 4;
    n -= 4;
  }
  // At most 3 bytes remain. The low byte of k is the next key byte, and rotating right by 8 brings
  // up the following one.
  std::uint32_t k = mask;
  for (std::size_t i = 0; i < n; ++i) {
    p[i] ^= static_cast<std::uint8_t>(k);
    k = (k >> 8) | (k << 24);
  }
}

void UnmaskWebSocket(const std::array<std::uint8_t, 4>& key, std::uint64_t off, std::span<std::uint8_t> p) noexcept {
  // Key byte off mod 4 comes first: at offset 7 the order is key[3], key[0], key[1], key[2].
  const std::array<std::uint8_t, 4> rot{key[off & 3], key[(off + 1) & 3], key[(off + 2) & 3], key[(off + 3) & 3]};
  std::uint32_t k;
  std::memcpy(&k, rot.data(), 4);
  MaskWebSocket(k, p);
}

std::size_t WebSocketHeaderLen(std::uint64_t n, bool masked) {
  return (n <= 125 ? 2 : n < 65536 ? 4 : 10) + (masked ? 4 : 0);
}

std::size_t PutWebSocketHeader(std::uint8_t* p, std::uint8_t opcode, std::uint64_t n, bool masked,
                               std::uint32_t key) {
  std::size_t h = 0;
  // 0x80 marks the frame as final. The opcode is not masked here, so it must fit the low four
  // bits.
  p[h++] = static_cast<std::uint8_t>(0x80 | opcode);
  const std::uint8_t m = masked ? 0x80 : 0;
  if (n <= 125) {
    p[h++] = static_cast<std::uint8_t>(m | n);
  } else if (n < 65536) {
    p[h++] = m | 126;
    p[h++] = static_cast<std::uint8_t>(n >> 8);
    p[h++] = static_cast<std::uint8_t>(n);
  } else {
    p[h++] = m | 127;
    // Most significant byte first: 65536 goes out as 00 00 00 00 00 01 00 00.
    for (int i = 7; i >= 0; --i) p[h++] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  if (masked) {
    std::memcpy(p + h, &key, 4);
    h += 4;
  }
  return h;
}

std::string WebSocketHeaderText(std::uint8_t opcode, std::uint64_t n, bool masked, std::uint32_t key) {
  std::array<std::uint8_t, kWebSocketMaxHeader> b{};
  const std::size_t h = PutWebSocketHeader(b.data(), opcode, n, masked, key);
  return std::string(reinterpret_cast<const char*>(b.data()), h);
}

// Only the second byte decides the size. For 0xfe the length code is 126 and the mask bit is set,
// giving 4 + 4 = 8.
std::size_t WebSocketHeaderSize(std::uint8_t, std::uint8_t b1) {
  const std::uint8_t len = b1 & 0x7f;
  return (len == 126 ? 4 : len == 127 ? 10 : 2) + ((b1 & 0x80) != 0 ? 4 : 0);
}

Result<std::optional<WebSocketHeader>> ParseWebSocketHeader(std::span<const std::uint8_t> b,
                                                            std::uint64_t max_payload) {
  if (b.size() < 2) return std::nullopt;
  const std::size_t size = WebSocketHeaderSize(b[0], b[1]);
  // Past this check the extended length and the key are known to lie within b, so the fixed
  // indexes below need no checks of their own.
  if (b.size() < size) return std::nullopt;
  WebSocketHeader h;
  h.opcode = b[0] & 0x0f;
  h.fin = (b[0] & 0x80) != 0;
  h.masked = (b[1] & 0x80) != 0;
  h.size = size;
  std::uint64_t len = b[1] & 0x7f;
  std::size_t at = 2;
  if (len == 126) {
    len = (std::uint64_t{b[2]} << 8) | b[3];
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
    at = 10;
    // Comes before the max_payload test, so a length with its top bit set gets this error whatever
    // the limit.
    if (len >> 63) return Fail(Error::New("websocket error: frame length out of range"));
  }
  if (h.control() && (len > kWebSocketMaxControl || !h.fin))
    return Fail(Error::New("websocket error: control frame too long or fragmented"));
  // A payload of exactly max_payload bytes passes.
  if (len > max_payload) return Fail(Error::New("websocket error: frame too large"));
  if (h.masked) std::memcpy(h.key.data(), b.data() + at, 4);
  h.length = len;
  return h;
}

std::string GetWebSocketSecAccept(std::string_view key) {
  // 24 key bytes plus the 36 of the GUID. The zero fill pads a short key, so the GUID starts at
  // byte 24 for every key length.
  std::array<unsigned char, 60> work{};
  std::memcpy(work.data(), key.data(), std::min<std::size_t>(key.size(), 24));
  std::memcpy(work.data() + 24, kWebSocketGuid.data(), kWebSocketGuid.size());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(work.data(), work.size(), digest);
  return utils::Base64Encode(std::span<const std::uint8_t>(digest));
}

}  // namespace drovane::net
