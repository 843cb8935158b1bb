#pragma once

// The TLS client settings every TLS-speaking part of the kernel completes
// (server name, ALPN, ...) and GetTLSConfig, which gives them the shared root
// pool, certificate pinning and a client certificate.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "component/ca/cert.h"

namespace drovane::tls {

inline constexpr std::uint16_t VersionTLS10 = 0x0301;
inline constexpr std::uint16_t VersionTLS11 = 0x0302;
inline constexpr std::uint16_t VersionTLS12 = 0x0303;
inline constexpr std::uint16_t VersionTLS13 = 0x0304;

// What a handshake established (or, inside verification, has so far).
struct ConnectionState {
  std::uint16_t Version = 0;
  bool HandshakeComplete = false;
  std::string NegotiatedProtocol;  // ALPN; empty when none
  std::string ServerName;          // the name the client asked for
  std::string CipherSuite;         // OpenSSL's name of the suite
  std::vector<ca::Der> PeerCertificates;              // as the server sent them, leaf first
  std::vector<std::vector<ca::Der>> VerifiedChains;   // empty when chain verification was skipped
  bool ECHAccepted = false;  // the server took the encrypted inner hello
};

// The part of a server's certificate request a client callback may look at.
struct CertificateRequestInfo {
  std::uint16_t Version = 0;
};

using TimeSource = std::function<std::chrono::system_clock::time_point()>;

// TLS client settings. A plain value: copy it, then fill in what the
// connection needs.
struct Config {
  // Sent as SNI (unless it is an IP address) and checked against the
  // certificate. Required unless InsecureSkipVerify.
  std::string ServerName;
  // ALPN protocols in order of preference.
  std::vector<std::string> NextProtos;
  // Skips chain and name verification; VerifyPeerCertificate and
  // VerifyConnection still run.
  bool InsecureSkipVerify = false;
  // Set with InsecureSkipVerify when a pin in VerifyConnection replaces
  // chain verification (GetTLSConfig): a refused ECH offer still checks the
  // public name's chain.
  bool PinnedChain = false;
  // Trusted roots; null means the operating system's roots.
  ca::CertPoolPtr RootCAs;
  // The clock certificates are checked against; empty means the system clock.
  TimeSource Time;
  // Protocol versions; 0 means TLS 1.2 as the minimum and TLS 1.3 as the maximum.
  std::uint16_t MinVersion = 0;
  std::uint16_t MaxVersion = 0;
  // Client certificates: GetClientCertificate when set, else the first of
  // Certificates, is presented when the server asks for one.
  std::vector<ca::CertificatePtr> Certificates;
  std::function<Result<ca::CertificatePtr>(const CertificateRequestInfo&)> GetClientCertificate;
  // Runs after chain verification (or in its place with InsecureSkipVerify)
  // with the raw certificates and the verified chains; an error aborts.
  std::function<Error(const std::vector<ca::Der>& raw_certs, const std::vector<std::vector<ca::Der>>& verified_chains)>
      VerifyPeerCertificate;
  // Runs last, with the connection's state; an error aborts the handshake.
  std::function<Error(const ConnectionState&)> VerifyConnection;
  // An ECHConfigList: our own client then sends ServerName only inside the
  // encrypted inner hello, and the outer one with the list's public name.
  std::string EncryptedClientHelloConfigList;
};

using ConfigPtr = std::shared_ptr<Config>;

// Input of GetTLSConfig.
struct Option {
  ConfigPtr TLSConfig;      // settings to complete in place; a fresh one when null
  std::string Fingerprint;  // hex SHA-256 of a certificate to pin; empty for none
  bool ZeroTrust = false;   // built-in roots instead of the shared root pool
  std::string Certificate;  // client certificate: inline PEM or a path
  std::string PrivateKey;   // its key: inline PEM or a path
  // A client key pair loaded already (once per proxy, so that files are
  // read and watched once): used in place of Certificate and PrivateKey.
  ca::KeyPairLoader KeyPair;
};

// Completes the settings: the NTP-corrected clock, the root pool, the pin
// (which replaces chain verification) and the client certificate.
Result<ConfigPtr> GetTLSConfig(Option opt);

// The verification a handshake runs with these settings, for TLS stacks
// other than OpenSSL's (state holds the peer certificates and server name;
// VerifiedChains is filled in when chain verification ran): the chain against
// the roots, the server name and the clock unless InsecureSkipVerify, then
// VerifyPeerCertificate, then VerifyConnection.
Error VerifyServer(const Config& cfg, ConnectionState& state);

}  // namespace drovane::tls
