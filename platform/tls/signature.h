#pragma once

// TLS 1.3 signature schemes and the CertificateVerify content, shared by
// the client and server engines.

#include <optional>

#include <openssl/evp.h>

#include "platform/tls/common.h"

namespace platform::tls {

struct SchemeInfo {
  const EVP_MD* md;  // null for Ed25519
  bool pss;
  int key_type;    // EVP_PKEY_EC, EVP_PKEY_RSA, EVP_PKEY_ED25519
  int curve_bits;  // for ECDSA: the curve the scheme binds
};

std::optional<SchemeInfo> SchemeInfoOf(std::uint16_t s);
bool KeyFits(EVP_PKEY* key, const SchemeInfo& s);
// What a CertificateVerify signs: 64 spaces, the context text, a zero and the transcript hash.
Bytes SignedContent(bool server, ByteView transcript_hash);
bool DigestVerify(EVP_PKEY* key, const SchemeInfo& s, ByteView content, ByteView sig);
std::optional<Bytes> DigestSign(EVP_PKEY* key, const SchemeInfo& s, ByteView content);

}  // namespace platform::tls
