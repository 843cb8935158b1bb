#pragma once

// Salamander: every datagram is an 8-byte random salt, then the packet
// XOR the BLAKE2b-256 digest of the password and the salt, repeated.
// Read-only once made: one serves both directions and many connections.

#include <string>

#include "common/error/error.h"
#include "transport/hysteria/obfs/obfs.h"

namespace drovane::transport::hysteria2 {

inline constexpr std::size_t kSalamanderSaltLen = 8;
inline constexpr std::size_t kSalamanderMinPassword = 4;

class SalamanderObfuscator final : public hysteria::obfs::Obfuscator {
 public:
  // "salamander: password too short" below 4 bytes.
  static Result<std::shared_ptr<SalamanderObfuscator>> New(std::string password);
  explicit SalamanderObfuscator(std::string password) : psk_(std::move(password)) {}
  std::size_t Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
  std::size_t Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
  // With a given salt (for tests against fixed vectors).
  std::size_t ObfuscateWithSalt(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> in,
                                std::span<std::uint8_t> out) const;

 private:
  void key(const std::uint8_t* salt, std::uint8_t out[32]) const;
  std::string psk_;
};

}  // namespace drovane::transport::hysteria2
