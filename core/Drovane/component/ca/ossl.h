#pragma once

// Small owning wrappers and helpers around OpenSSL for this package and the
// TLS component. Not for wider use.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/error/error.h"

namespace drovane::ca::ossl {

struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const noexcept { X509_STORE_CTX_free(p); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_pop_free(p, X509_free); }
};
struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A certificate from DER; the whole input must be one certificate.
X509Ptr ParseDer(std::span<const std::uint8_t> der);

// The reason of the first queued OpenSSL error (and clears the queue); the
// fallback when the queue is empty.
std::string LastError(std::string_view fallback);

// SHA-256 of bytes.
void Sha256(std::span<const std::uint8_t> in, std::uint8_t out[32]);

}  // namespace drovane::ca::ossl

namespace drovane::ca::detail {
// The whole file; "open PATH: reason" when it cannot be read.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace drovane::ca::ossl
