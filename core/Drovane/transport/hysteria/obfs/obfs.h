#pragma once

// Obfuscators of Hysteria's QUIC packets: XPlus (a random salt, then the
// payload XOR a SHA-256 key stream of the key and the salt) and the
// pass-through. Both are read-only once made, so one may serve several
// connections and both directions at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace drovane::transport::hysteria::obfs {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Bytes written to out (which holds what the kind needs).
  virtual std::size_t Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
  // Bytes written to out; 0 when in is no datagram of this kind or does not fit.
  virtual std::size_t Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
};
using ObfuscatorPtr = std::shared_ptr<Obfuscator>;

inline constexpr std::size_t xplusSaltLen = 16;

class XPlusObfuscator final : public Obfuscator {
 public:
  explicit XPlusObfuscator(std::vector<std::uint8_t> key) : Key(std::move(key)) {}
  std::size_t Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
  std::size_t Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;

  const std::vector<std::uint8_t> Key;
};

class DummyObfuscator final : public Obfuscator {
 public:
  std::size_t Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
  std::size_t Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
};

}  // namespace drovane::transport::hysteria::obfs
