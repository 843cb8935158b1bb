/*
 * Turns a TLS 1.3 signature scheme code into a digest, padding and key requirement, and signs or
 * verifies with OpenSSL under those settings. SchemeInfoOf yields the record that KeyFits tests a
 * key against and that DigestSign and DigestVerify read. Neither of those two calls KeyFits, so
 * whether key and scheme match has to be settled beforehand.
 */
#include "platform/tls/signature.h"

#include <cstring>

#include <openssl/rsa.h>

namespace platform::tls {

std::optional<SchemeInfo> SchemeInfoOf(std::uint16_t s) {
  switch (s) {
    case 0x0403: return SchemeInfo{EVP_sha256(), false, EVP_PKEY_EC, 256};
    case 0x0503: return SchemeInfo{EVP_sha384(), false, EVP_PKEY_EC, 384};
    case 0x0603: return SchemeInfo{EVP_sha512(), false, EVP_PKEY_EC, 521};
    case 0x0804: return SchemeInfo{EVP_sha256(), true, EVP_PKEY_RSA, 0};
    case 0x0805: return SchemeInfo{EVP_sha384(), true, EVP_PKEY_RSA, 0};
    case 0x0806: return SchemeInfo{EVP_sha512(), true, EVP_PKEY_RSA, 0};
    case 0x0807: return SchemeInfo{nullptr, false, EVP_PKEY_ED25519, 0};
    case 0x0809: return SchemeInfo{EVP_sha256(), true, EVP_PKEY_RSA_PSS, 0};
    case 0x080a: return SchemeInfo{EVP_sha384(), true, EVP_PKEY_RSA_PSS, 0};
    case 0x080b: return SchemeInfo{EVP_sha512(), true, EVP_PKEY_RSA_PSS, 0};
    default: return std::nullopt;
  }
}

bool KeyFits(EVP_PKEY* key, const SchemeInfo& s) {
  int id = EVP_PKEY_get_base_id(key);
  if (id != s.key_type) return false;
  // An ECDSA scheme here also fixes the curve size: 0x0503 wants 384 bits, so a 256-bit EC key is
  // refused. For other key types curve_bits is 0 and ignored.
  if (id == EVP_PKEY_EC) return EVP_PKEY_get_bits(key) == s.curve_bits;
  return true;
}

Bytes SignedContent(bool server, ByteView transcript_hash) {
  const std::string_view ctx = server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  // The 0x20 fill supplies the 64 leading spaces. Both context texts have 33 characters, so a
  // 32-byte hash gives 64 + 33 + 1 + 32 = 130 bytes, with the zero at index 97 and the hash from
  // 98.
  Bytes c(64 + ctx.size() + 1 + transcript_hash.size(), 0x20);
  std::memcpy(c.data() + 64, ctx.data(), ctx.size());
  c[64 + ctx.size()] = 0;
  std::memcpy(c.data() + 65 + ctx.size(), transcript_hash.data(), transcript_hash.size());
  return c;
}

bool DigestVerify(EVP_PKEY* key, const SchemeInfo& s, ByteView content, ByteView sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md and is freed with it. Ed25519 needs the null digest and the one-shot verify
  // call below.
  bool ok = md && EVP_DigestVerifyInit(md, &pctx, s.md, nullptr, key) > 0;
  if (ok && s.pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
  ok = ok && EVP_DigestVerify(md, sig.data(), sig.size(), content.data(), content.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

std::optional<Bytes> DigestSign(EVP_PKEY* key, const SchemeInfo& s, ByteView content) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = md && EVP_DigestSignInit(md, &pctx, s.md, nullptr, key) > 0;
  if (ok && s.pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
  std::size_t len = 0;
  // The null buffer asks for the largest signature size. The second call sets the real length,
  // which for DER-encoded ECDSA can be shorter, hence the final resize.
  ok = ok && EVP_DigestSign(md, nullptr, &len, content.data(), content.size()) > 0;
  Bytes sig(len);
  ok = ok && EVP_DigestSign(md, sig.data(), &len, content.data(), content.size()) > 0;
  EVP_MD_CTX_free(md);
  if (!ok) return std::nullopt;
  sig.resize(len);
  return sig;
}

}  // namespace platform::tls
