#pragma once

// OpenSSL handles behind the ca values, for code that speaks TLS through
// OpenSSL. Every pointer is borrowed: it lives as long as the value.

#include <chrono>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "component/ca/cert.h"

namespace drovane::ca {

X509_STORE* NativeStore(const CertPool& pool) noexcept;
X509* NativeLeaf(const Certificate& cert) noexcept;
// The certificates after the leaf (may be empty, never null).
STACK_OF(X509)* NativeIntermediates(const Certificate& cert) noexcept;
EVP_PKEY* NativeKey(const Certificate& cert) noexcept;

// DER of a certificate handle.
Der ToDer(X509* cert);

struct VerifyOptions {
  // Checked against the leaf's names (as an address when it is an IP
  // literal); empty skips the name check.
  std::string_view DNSName;
  // The time of the check; the epoch means now.
  std::chrono::system_clock::time_point Time{};
  // Checks the chain for client authentication in place of a server's.
  bool ClientAuth = false;
};

// Verifies leaf as a TLS server certificate (or client, by opts): a chain through intermediates
// (may be null) to any certificate of roots (each one is an anchor, self-signed
// or not), the name and the validity period. Fills *verified (leaf first)
// when given and the chain verifies. Texts: "x509: certificate signed by
// unknown authority", "x509: certificate is not valid for NAME", "x509: ...".
Error VerifyChain(X509_STORE* roots, X509* leaf, STACK_OF(X509) * intermediates, const VerifyOptions& opts,
                  std::vector<Der>* verified = nullptr);

}  // namespace drovane::ca
