#pragma once

// The AnyTLS server: clients prove themselves with the hash of a password
// in a short preamble inside TLS, then open streams in one AnyTLS session
// per connection; each stream names its destination and goes to the
// shared handler.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "adapter/inbound/inbound.h"
#include "common/error/error.h"
#include "constant/rules.h"
#include "listener/serve.h"

namespace drovane::anytls_listener {

// The settings of one server, as the "anytls" listeners entry gives them.
struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;  // one or more host:port, "," between them
  std::map<std::string, std::string> Users;  // name to password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  bool AllowInsecure = false;
  std::string PaddingScheme;

  // The JSON text, credentials included: for comparing two servers only.
  std::string String() const;
  // The same with every password and key replaced: for logs and answers.
  std::string Redacted() const;
};

using Listener = listener::ServerListener;
using ListenerPtr = std::shared_ptr<Listener>;

// Opens every address of cfg and serves it until Close. No additions name
// the connections "DEFAULT-ANYTLS". Nothing is opened when the settings
// fail ("incorrect padding scheme format", "disallow using AnyTLS without
// certificates/allow-insecure config", the TLS settings' errors); a later
// address that fails closes what this call opened before.
Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const AnyTLSServer& cfg);

// From accept to the end of the preamble, the TLS handshake included.
inline constexpr auto kPreambleTimeout = std::chrono::seconds(10);

}  // namespace drovane::anytls_listener
