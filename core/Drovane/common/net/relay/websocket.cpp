#include "common/net/relay/websocket.h"

#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "common/utils/base64.h"

namespace drovane::net {

namespace {

inline void xor8(std::uint8_t* p, std::uint64_t key) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  v ^= key;
  std::memcpy(p, &v, 8);
}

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
  std::uint32_t k = mask;
  for (std::size_t i = 0; i < n; ++i) {
    p[i] ^= static_cast<std::uint8_t>(k);
    k = (k >> 8) | (k << 24);
  }
}

std::string GetWebSocketSecAccept(std::string_view key) {
  std::array<unsigned char, 60> work{};
  std::memcpy(work.data(), key.data(), std::min<std::size_t>(key.size(), 24));
  std::memcpy(work.data() + 24, kWebSocketGuid.data(), kWebSocketGuid.size());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(work.data(), work.size(), digest);
  return utils::Base64Encode(std::span<const std::uint8_t>(digest));
}

}  // namespace drovane::net
