#pragma once

// One (EC)DHE key pair of the client for a named group.

#include <memory>

#include "platform/tls/common.h"

namespace platform::tls {

bool SupportedGroup(std::uint16_t group);

class KeyShare {
 public:
  // A fresh key pair; a private key given is used as it is: X25519's 32
  // bytes, or for X25519MLKEM768 the 64-byte ML-KEM seed then X25519's 32.
  static Result<KeyShare> Make(std::uint16_t group, ByteView private_key = {});
  KeyShare(KeyShare&&) noexcept;
  KeyShare& operator=(KeyShare&&) noexcept;
  ~KeyShare();

  std::uint16_t group() const { return group_; }
  // The key_exchange bytes of the ClientHello.
  const Bytes& Public() const { return public_; }
  // The shared secret with the server's key_exchange bytes.
  Result<Bytes> Shared(ByteView peer) const;
  // X25519 of this share's X25519 key (the plain share's, or the hybrid's
  // X25519 half) with a peer's 32-byte public key; fails for other groups.
  Result<Bytes> X25519Shared(ByteView peer) const;

 private:
  KeyShare() = default;
  std::uint16_t group_ = 0;
  void* pkey_ = nullptr;  // EVP_PKEY (the X25519 half of the hybrid)
  Bytes public_;
  Bytes mlkem_secret_;  // the hybrid's ML-KEM decapsulation key
};

}  // namespace platform::tls
