#pragma once

// Certificate/key pairs for the kernel's TLS servers and clients, client-CA
// pools, and throw-away self-signed pairs.

#include <string>
#include <string_view>

#include "common/error/error.h"
#include "component/ca/cert.h"

namespace drovane::ca {

// Inline PEM texts or paths (resolved against the home directory and checked
// with the safe-path rules); both empty gives a fresh self-signed RSA pair.
// A pair from files is reloaded whenever either file changes on disk, for as
// long as the loader (or a copy of it) lives.
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key);

// A pool from inline PEM text or from a file (the client-CA pool of servers).
Result<CertPoolPtr> LoadCertificates(std::string_view certificate);

// Key kinds of NewRandomTLSKeyPair; any other text gives RSA.
inline constexpr std::string_view KeyPairTypeRSA = "rsa";
inline constexpr std::string_view KeyPairTypeP256 = "p256";
inline constexpr std::string_view KeyPairTypeP384 = "p384";
inline constexpr std::string_view KeyPairTypeED25519 = "ed25519";

struct RandomKeyPair {
  std::string Certificate;  // PEM
  std::string PrivateKey;   // PKCS #8 in PEM
  std::string Fingerprint;  // CalculateFingerprint of the certificate
};

// A self-signed certificate with serial 1, valid from a year ago to a year
// ahead, no subject and no extensions.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type);

}  // namespace drovane::ca
