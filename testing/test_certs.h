/*
 * Generates two P-256 keys, builds a self-signed CA certificate and a leaf signed by it, and
 * returns both as plain strings and bytes. The CA must be built first, since the leaf takes its
 * issuer name and signature from it. OpenSSL objects live only inside the call; the returned
 * structs own copies, so callers free nothing.
 */
#pragma once

// A throw-away certificate authority and a leaf it signs, made in memory
// for TLS tests: PEM texts for servers and peers, DER for verifiers.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kalvento::testing {

struct TestCert {
  std::string cert_pem, key_pem;
  std::vector<std::uint8_t> cert_der;
};

struct TestPki {
  TestCert ca, leaf;
};

namespace detail {
inline std::string Pem(X509* x) {
  // The memory BIO owns the bytes p points to, and they carry no terminating NUL, so they are
  // copied by length before the BIO is freed.
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}
inline std::string Pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}
inline std::vector<std::uint8_t> Der(X509* x) {
  // With p null, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  std::vector<std::uint8_t> v(p, p + n);
  OPENSSL_free(p);
  return v;
}
inline void AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // -1 appends the extension; the certificate keeps its own copy, so e is still freed here.
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}
// A null issuer and issuer_key give a self-signed certificate. names is used only when ca is
// false. The caller owns the result.
inline X509* Make(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial,
                  const char* names = "DNS:localhost,IP:127.0.0.1,IP:::1") {
  X509* x = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, so a slightly slow clock still accepts it, until 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  if (ca) {
    AddExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, iss, NID_subject_alt_name, names);
    AddExt(x, iss, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // Signing comes last because the signature covers every field set above.
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}
}  // namespace detail

// A CA named `ca_name` and a leaf for localhost, 127.0.0.1 and ::1, or
// for the subject alternative names given.
inline TestPki MakeTestPki(const char* ca_name = "Test CA", const char* names = "DNS:localhost,IP:127.0.0.1,IP:::1") {
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* leaf_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = detail::Make(ca_key, ca_name, nullptr, nullptr, true, 1);
  X509* leaf = detail::Make(leaf_key, "localhost", ca, ca_key, false, 2, names);
  TestPki p;
  p.ca = {detail::Pem(ca), detail::Pem(ca_key), detail::Der(ca)};
  p.leaf = {detail::Pem(leaf), detail::Pem(leaf_key), detail::Der(leaf)};
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(leaf_key);
  return p;
}

}  // namespace kalvento::testing
