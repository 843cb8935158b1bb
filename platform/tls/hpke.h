#pragma once

// HPKE base mode (RFC 9180) for one KEM, DHKEM(X25519, HKDF-SHA256), with
// HKDF-SHA256 and the AEADs AES-128-GCM and ChaCha20-Poly1305: what ECH
// configurations use. Built on libcrypto's X25519, HMAC and AEADs.

#include <cstdint>
#include <optional>

#include "platform/tls/common.h"

namespace platform::tls::hpke {

inline constexpr std::uint16_t kKemX25519HkdfSha256 = 0x0020;
inline constexpr std::uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr std::uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr std::uint16_t kAeadChaCha20Poly1305 = 0x0003;

bool SupportedKem(std::uint16_t kem);
bool SupportedSuite(std::uint16_t kdf, std::uint16_t aead);

struct KeyPair {
  Bytes private_key;  // 32 bytes
  Bytes public_key;   // 32 bytes
};
// DeriveKeyPair of the KEM (the same pair for the same ikm).
Result<KeyPair> DeriveKeyPair(ByteView ikm);
Result<KeyPair> GenerateKeyPair();

// One side's context: sealing (sender) or opening (recipient), each
// message under the next sequence number.
class Context {
 public:
  // The sender's context for the recipient's public key, and the
  // encapsulated key to send; ikm_e fixes the ephemeral key (tests).
  static Result<std::pair<Bytes, Context>> SetupBaseS(std::uint16_t kdf, std::uint16_t aead, ByteView pk_r,
                                                      ByteView info, ByteView ikm_e = {});
  static Result<Context> SetupBaseR(std::uint16_t kdf, std::uint16_t aead, ByteView enc, ByteView sk_r,
                                    ByteView info);

  Result<Bytes> Seal(ByteView aad, ByteView plaintext);
  Result<Bytes> Open(ByteView aad, ByteView ciphertext);
  // The exporter: L bytes bound to exporter_context.
  Bytes Export(ByteView exporter_context, std::size_t len) const;

  const Bytes& shared_secret() const { return shared_; }
  const Bytes& key() const { return key_; }
  const Bytes& base_nonce() const { return base_nonce_; }
  const Bytes& exporter_secret() const { return exporter_; }
  std::uint64_t sequence() const { return seq_; }

 private:
  Context() = default;
  static Result<Context> schedule(std::uint16_t kdf, std::uint16_t aead, Bytes shared, ByteView info);
  Bytes nonce() const;

  std::uint16_t aead_ = 0;
  Bytes suite_id_;
  Bytes shared_, key_, base_nonce_, exporter_;
  std::uint64_t seq_ = 0;
};

}  // namespace platform::tls::hpke
