#pragma once

// Browser ClientHello fingerprints: the names client-fingerprint accepts,
// the process-wide random pick, and the hello our own client sends for each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The ClientHello our engine sends for an identity with these settings
// (server name as SNI unless an address; the recipe's own ALPN). Fails for
// an identity without a recipe here.
Result<platform::tls::ClientHello> FingerprintHello(const ClientHelloID& id, const Config& cfg);

}  // namespace drovane::tls
