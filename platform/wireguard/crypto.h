#pragma once

// The primitives of the WireGuard handshake and transport, on OpenSSL 3.0
// (X25519, ChaCha20-Poly1305, BLAKE2s and its keyed and HMAC forms) and
// libsodium (XChaCha20-Poly1305 for cookies).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kalvento::wireguard {

using Key = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kTagSize = 16;

// BLAKE2s-256 of the concatenation of the parts.
Key Hash(Bytes a, Bytes b = {});
// Keyed BLAKE2s with a 16-byte digest.
Mac KeyedMac(Bytes key, Bytes input, Bytes input2 = {});
// Keyed BLAKE2s with a 32-byte digest.
Key KeyedHash(Bytes key, Bytes input);
// HMAC over BLAKE2s-256.
Key Hmac(Bytes key, Bytes input);
// The protocol's HKDF: up to three outputs.
void Kdf(Bytes key, Bytes input, Key* t1, Key* t2 = nullptr, Key* t3 = nullptr);

// X25519. False when the shared point is all zeros.
bool Dh(const Key& priv, const Key& pub, Key* out);
Key PublicKey(const Key& priv);
Key NewPrivateKey();
void RandomBytes(std::span<std::uint8_t> out);

// ChaCha20-Poly1305 with the 64-bit little-endian counter nonce; out holds
// plain.size() + 16 bytes (Seal) or sealed.size() - 16 (Open). In place is fine.
void Seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out);
bool Open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out);
// XChaCha20-Poly1305 with a 24-byte nonce.
void XSeal(const Key& key, Bytes nonce24, Bytes plain, Bytes ad, std::uint8_t* out);
bool XOpen(const Key& key, Bytes nonce24, Bytes sealed, Bytes ad, std::uint8_t* out);

// Compares without an early exit.
bool Equal(Bytes a, Bytes b);
void Wipe(std::span<std::uint8_t> b);

}  // namespace kalvento::wireguard
