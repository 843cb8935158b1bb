#pragma once

// ChaCha8-Poly1305: the AEAD of RFC 8439 with the ChaCha core cut to 8
// rounds (same Poly1305 key from block 0, payload from block 1, 12-byte
// nonce), and XChaCha8-Poly1305, its 24-byte-nonce form keyed through
// HChaCha8. Neither OpenSSL nor libsodium has the 8-round forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::crypto {

inline constexpr std::size_t kChacha8KeySize = 32;
inline constexpr std::size_t kChacha8NonceSize = 12;
inline constexpr std::size_t kXChacha8NonceSize = 24;
inline constexpr std::size_t kChacha8TagSize = 16;

// Seals in to out: in.size() bytes of ciphertext, then the tag. out may be
// in.data() (in place). key is 32 bytes, nonce 12 (24 for the X form).
void Chacha8Poly1305Seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out);
// Opens ciphertext-and-tag in to out (in.size() - 16 bytes; may be in.data()).
// False, with out untouched, when the tag does not match.
bool Chacha8Poly1305Open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out);

void XChacha8Poly1305Seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out);
bool XChacha8Poly1305Open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in, std::uint8_t* out);

// The 8-round key stream XORed over n bytes, from block counter on (RFC 8439
// layout: 32-bit counter, 12-byte nonce). For tests and the AEAD.
void Chacha8Xor(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::uint32_t counter,
                const std::uint8_t* in, std::uint8_t* out, std::size_t n);

// HChaCha8: the subkey of XChaCha8 from the key and the first 16 nonce bytes.
std::array<std::uint8_t, 32> HChacha8(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce16);

}  // namespace platform::crypto
