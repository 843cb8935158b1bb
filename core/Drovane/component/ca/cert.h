#pragma once

// Certificate pools and certificate/key pairs as plain values. OpenSSL stays
// behind the implementation; TLS code that needs the native handles includes
// "component/ca/native.h".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace drovane::ca {

// One certificate in DER.
using Der = std::vector<std::uint8_t>;

// A set of trusted certificates. Thread-safe: certificates may be added while
// handshakes verify against the pool; a handshake sees a certificate once its
// addition has returned.
class CertPool {
 public:
  static std::shared_ptr<CertPool> New();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every CERTIFICATE block (without headers) that parses; other blocks
  // and text between them are skipped. True when at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);
  // Adds one certificate in DER; the input must be exactly one certificate.
  Status AddCertDER(std::span<const std::uint8_t> der);

  // A new pool with the same certificates.
  std::shared_ptr<CertPool> Clone() const;
  // The number of distinct certificates.
  std::size_t Size() const;
  // The certificates in DER, in the order they were added.
  std::vector<Der> Certificates() const;

  struct Impl;
  Impl& impl() const noexcept { return *impl_; }

 private:
  CertPool();
  std::unique_ptr<Impl> impl_;
};

using CertPoolPtr = std::shared_ptr<CertPool>;

// A certificate chain (leaf first) with the leaf's private key.
class Certificate {
 public:
  // Parses a PEM certificate chain and a PEM private key (PKCS #8, PKCS #1 or
  // SEC 1); the key must belong to the first certificate.
  static Result<std::shared_ptr<const Certificate>> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem);
  // Reads both files, then ParseKeyPair.
  static Result<std::shared_ptr<const Certificate>> LoadKeyPair(const std::string& cert_file,
                                                                 const std::string& key_file);

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // DER of every certificate of the chain, leaf first.
  const std::vector<Der>& Chain() const noexcept;

  struct Impl;
  const Impl& impl() const noexcept { return *impl_; }

 private:
  explicit Certificate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

// Gives the current certificate: fixed pairs always the same one, file-backed
// pairs the latest that loaded.
using KeyPairLoader = std::function<Result<CertificatePtr>()>;

}  // namespace drovane::ca
