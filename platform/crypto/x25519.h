#pragma once

// X25519 public keys from private ones by the Edwards form's fixed-base
// tables, about two thirds of the cost of the Montgomery ladder that libsodium's
// crypto_scalarmult_base runs. Same result, byte for byte.

#include <cstdint>
#include <span>

namespace platform::crypto {

// pub = X25519(priv, 9). Constant time in priv.
void X25519PublicKey(std::span<std::uint8_t, 32> pub, std::span<const std::uint8_t, 32> priv);

}  // namespace platform::crypto
