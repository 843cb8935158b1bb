#pragma once

// The TLS 1.3 key schedule: HKDF over SHA-256 or SHA-384, the secrets it
// derives, traffic keys, Finished and the exporter.

#include <memory>

#include "platform/tls/common.h"

namespace platform::tls {

Bytes HkdfExtract(Hash h, ByteView salt, ByteView ikm);
Bytes HkdfExpandLabel(Hash h, ByteView secret, std::string_view label, ByteView context, std::size_t len);
// Derive-Secret: the label expanded over a transcript hash.
inline Bytes DeriveSecret(Hash h, ByteView secret, std::string_view label, ByteView transcript_hash) {
  return HkdfExpandLabel(h, secret, label, transcript_hash, HashLen(h));
}
Bytes HashOf(Hash h, ByteView data);
Bytes Hmac(Hash h, ByteView key, ByteView data);

// The running hash of the handshake messages.
class Transcript {
 public:
  explicit Transcript(Hash h = Hash::kSha256);
  ~Transcript();
  Transcript(Transcript&&) noexcept;
  Transcript& operator=(Transcript&&) noexcept;

  Hash hash() const { return hash_; }
  void Add(ByteView message);
  // The hash of everything added so far; adding may go on.
  Bytes Current() const;
  // Re-hashes what was added under another hash (the suite is known only
  // after ServerHello); the messages so far are kept for that.
  void Rehash(Hash h);
  // The hash under h of the messages kept so far followed by extra (PSK
  // binders hash a hello that is not added yet).
  Bytes HashWith(Hash h, ByteView extra) const;
  // Replaces the first ClientHello by its message_hash stand-in, after a
  // HelloRetryRequest.
  void ReplaceWithMessageHash();

 private:
  void Restart();
  Hash hash_;
  void* ctx_ = nullptr;  // EVP_MD_CTX
  Bytes kept_;           // messages while the hash may still change
  bool keep_ = true;

 public:
  // Stops keeping the messages once the hash is settled.
  void Settle() {
    keep_ = false;
    kept_.clear();
    kept_.shrink_to_fit();
  }
};

// The chain of secrets: early, handshake, master.
class KeySchedule {
 public:
  explicit KeySchedule(Hash h) : hash_(h) {}
  Hash hash() const { return hash_; }

  // Early secret from a PSK (empty: no PSK, zeros).
  void Early(ByteView psk);
  // Handshake secret from the (EC)DHE shared secret.
  void Handshake(ByteView shared);
  // Master secret.
  void Master();
  const Bytes& Secret() const { return secret_; }
  Bytes Derive(std::string_view label, ByteView transcript_hash) const {
    return DeriveSecret(hash_, secret_, label, transcript_hash);
  }

 private:
  void Next(ByteView ikm);
  Hash hash_;
  Bytes secret_;
};

struct TrafficKeys {
  Bytes key;
  Bytes iv;
};
std::size_t SuiteKeyLen(CipherSuite s);
TrafficKeys DeriveTrafficKeys(CipherSuite s, ByteView traffic_secret);
// The next generation of a traffic secret (KeyUpdate).
Bytes NextTrafficSecret(Hash h, ByteView traffic_secret);
// verify_data of a Finished message.
Bytes FinishedVerifyData(Hash h, ByteView base_secret, ByteView transcript_hash);
// TLS-Exporter(label, context, length) from the exporter master secret.
Bytes ExportKeyingMaterial(Hash h, ByteView exporter_master, std::string_view label, ByteView context,
                           std::size_t len);

}  // namespace platform::tls
