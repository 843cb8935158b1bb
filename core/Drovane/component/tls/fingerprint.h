#pragma once

// Browser ClientHello fingerprints: the names client-fingerprint accepts,
// the process-wide random pick, and the hello our own client sends for each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "component/tls/config.h"
#include "platform/tls/client_hello.h"

namespace drovane::tls {

// One ClientHello recipe: a client name and version.
struct ClientHelloID {
  std::string Client;
  std::string Version;
  std::optional<std::uint64_t> Seed;  // the randomised recipe's, chosen at start-up
  std::string Str() const { return Client + "-" + Version; }
  bool operator==(const ClientHelloID&) const = default;
};

// The identity for a client-fingerprint name: none for "" and "none"
// (silently) and for an unknown name (with a warning); "random" is the pick
// made once per process.
std::optional<ClientHelloID> GetFingerprint(std::string_view name);

// The randomised recipe's chances, each in [0, 1]. The defaults are our
// fingerprinting client's own; the "randomized" identity uses a copy with
// TLS 1.3 always the maximum version and P-256 never the first key share
// (our engine speaks TLS 1.3 only, so a shape without it cannot connect).
struct RandomizedWeights {
  double Grease = 0.5;
  double TLSVersMax_Set_VersionTLS13 = 0.4;
  double CipherSuites_Remove_RandomCiphers = 0.4;
  double SigAndHashAlgos_Append_ECDSAWithSHA1 = 0.63;
  double SigAndHashAlgos_Append_ECDSAWithP521AndSHA512 = 0.59;
  double SigAndHashAlgos_Append_PSSWithSHA256 = 0.51;
  double SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512 = 0.9;
  double CurveIDs_Append_CurveP521 = 0.46;
  double Extensions_Append_ALPN = 0.7;
  double Extensions_Append_ALPS = 0.33;
  double Extensions_Append_Padding = 0.62;
  double Extensions_Append_Status = 0.74;
  double Extensions_Append_SCT = 0.46;
  double Extensions_Append_Reneg = 0.75;
  double Extensions_Append_EMS = 0.77;
  double FirstKeyShare_Set_CurveP256 = 0.25;
};

// The weights of the "randomized" identity.
const RandomizedWeights& RandomizedDefaults();

// The ClientHello our engine sends for an identity with these settings
// (server name as SNI unless an address; the recipe's own ALPN). Fails for
// an identity without a recipe here.
Result<platform::tls::ClientHello> FingerprintHello(const ClientHelloID& id, const Config& cfg);

// The ALPN a transport needs in a recipe's hello: its ALPN entry lists
// exactly protocols, and one is added where the recipe has none (WebSocket
// cannot run over HTTP/2; the HTTP/2 and gRPC transports need it).
void ForceALPN(platform::tls::ClientHello& hello, const std::vector<std::string>& protocols);

// The randomised recipe for a seed and weights: the same shape for the same
// seed, fresh randoms and keys each call.
Result<platform::tls::ClientHello> RandomizedHello(std::uint64_t seed, const RandomizedWeights& w, const Config& cfg);

}  // namespace drovane::tls
