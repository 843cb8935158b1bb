#pragma once

// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::crypto {

inline constexpr std::size_t kMlKem768PublicKeyLen = 1184;
inline constexpr std::size_t kMlKem768SecretKeyLen = 2400;
inline constexpr std::size_t kMlKem768CiphertextLen = 1088;
inline constexpr std::size_t kMlKemSharedLen = 32;

struct MlKem768KeyPair {
  std::array<std::uint8_t, kMlKem768PublicKeyLen> public_key;
  std::array<std::uint8_t, kMlKem768SecretKeyLen> secret_key;
};

// From the 64-byte seed d || z.
MlKem768KeyPair MlKem768KeyGen(std::span<const std::uint8_t, 64> seed);
// From fresh randomness.
MlKem768KeyPair MlKem768KeyGen();

struct MlKem768Encapsulation {
  std::array<std::uint8_t, kMlKem768CiphertextLen> ciphertext;
  std::array<std::uint8_t, kMlKemSharedLen> shared;
};
// With the 32-byte message m; empty when the public key fails the modulus check.
std::optional<MlKem768Encapsulation> MlKem768Encapsulate(std::span<const std::uint8_t> public_key,
                                                         std::span<const std::uint8_t, 32> m);
std::optional<MlKem768Encapsulation> MlKem768Encapsulate(std::span<const std::uint8_t> public_key);

// The shared secret; a ciphertext that does not re-encrypt gives the implicit
// rejection key. Empty only for wrong lengths.
std::optional<std::array<std::uint8_t, kMlKemSharedLen>> MlKem768Decapsulate(std::span<const std::uint8_t> secret_key,
                                                                           std::span<const std::uint8_t> ciphertext);

}  // namespace platform::crypto
