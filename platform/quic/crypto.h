#pragma once

// Packet protection (RFC 9001 section 5): the AEAD over each packet's
// payload and the header protection mask, keyed from a traffic secret.

#include <memory>
#include <optional>
#include <span>

#include "platform/quic/common.h"

namespace platform::quic {

enum class Aead : std::uint8_t { kAes128Gcm, kAes256Gcm, kChacha20Poly1305 };

// A run of a payload whose plaintext is still elsewhere (a stream's send
// buffer): sealing reads it from src and writes the ciphertext at `at`.
struct SealSpan {
  std::size_t at;
  const std::uint8_t* src;
  std::size_t len;
};

inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kHpSampleLen = 16;

// The AEAD of a TLS 1.3 cipher suite (0x1301..0x1303), or none.
std::optional<Aead> AeadOfSuite(std::uint16_t suite);
// The length of a traffic secret of the suite's hash.
std::size_t SecretLen(Aead a);

// One direction's payload protection for one key phase.
class PacketAead {
 public:
  PacketAead(Aead a, ByteView key, ByteView iv);
  ~PacketAead();
  PacketAead(PacketAead&&) noexcept;
  PacketAead& operator=(PacketAead&&) noexcept;

  // Seals len bytes at payload in place and writes the tag right after them.
  void Seal(std::uint64_t pn, ByteView header, std::uint8_t* payload, std::size_t len) const {
    Seal(pn, header, payload, len, {});
  }
  // The same, with the spans (in rising order, inside len) sealed from
  // their sources rather than from the payload.
  void Seal(std::uint64_t pn, ByteView header, std::uint8_t* payload, std::size_t len,
            std::span<const SealSpan> spans) const;
  // Opens len bytes (ciphertext and tag) in place; false when the tag fails.
  bool Open(std::uint64_t pn, ByteView header, std::uint8_t* payload, std::size_t len) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Header protection; its key stays the same across key updates.
class HeaderProtector {
 public:
  HeaderProtector(Aead a, ByteView hp_key);
  ~HeaderProtector();
  HeaderProtector(HeaderProtector&&) noexcept;
  HeaderProtector& operator=(HeaderProtector&&) noexcept;

  // Five mask bytes from a 16-byte sample.
  void Mask(const std::uint8_t* sample, std::uint8_t* mask) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The keys one traffic secret gives.
struct KeyMaterial {
  Bytes key, iv, hp;
};
KeyMaterial DeriveKeys(Aead a, ByteView secret);
// The next key phase's secret ("quic ku").
Bytes NextSecret(Aead a, ByteView secret);

// One direction's keys of an encryption level.
struct DirectionKeys {
  Aead aead;
  Bytes secret;
  Bytes hp_key;
  PacketAead packet;
  HeaderProtector header;
  static DirectionKeys FromSecret(Aead a, ByteView secret);
  // The next key phase: new packet keys, the same header protection.
  DirectionKeys Next() const;
};

// The client's and server's Initial secrets for a client's first
// destination connection ID.
struct InitialSecrets {
  Bytes client, server;
};
InitialSecrets DeriveInitialSecrets(ByteView client_dcid);

}  // namespace platform::quic
