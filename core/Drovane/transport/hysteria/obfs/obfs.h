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

// n (at most 4,096) random bytes for a salt, from a per-thread pool.
void Salt(std::uint8_t* out, std::size_t n);
// out = in XOR the 32-byte key repeated; in and out may be the same.
void XorKeyStream(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const std::uint8_t* key);

class XPlusObfuscator final : public Obfuscator {
 public:
  explicit XPlusObfuscator(std::vector<std::uint8_t> key);
  ~XPlusObfuscator() override;
  XPlusObfuscator(const XPlusObfuscator&) = delete;
  XPlusObfuscator& operator=(const XPlusObfuscator&) = delete;
  std::size_t Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
  std::size_t Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;

  const std::vector<std::uint8_t> Key;

 private:
  // SHA-256 with the key already absorbed: each datagram copies it and adds
  // only its salt. Read-only after construction.
  struct Keyed;
  std::unique_ptr<Keyed> keyed_;
};

class DummyObfuscator final : public Obfuscator {
 public:
  std::size_t Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
  std::size_t Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override;
};

}  // namespace drovane::transport::hysteria::obfs
