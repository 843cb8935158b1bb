#pragma once

// The Poly1305 one-time keys of ChaCha20-Poly1305 (RFC 8439: the first 32
// bytes of ChaCha20 block 0 under each nonce), many nonces at once. A record
// layer that knows its coming nonces computes them a batch at a time, one
// nonce a vector lane, rather than one lone block per record.

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::crypto {

inline constexpr std::size_t kPoly1305KeysBatch = 16;

// out[i] is the key of nonces[i], for i < n (n at most kPoly1305KeysBatch).
void Poly1305KeysOf(std::span<const std::uint8_t, 32> key, const std::uint8_t (*nonces)[12], std::size_t n,
                    std::uint8_t (*out)[32]);

}  // namespace platform::crypto
