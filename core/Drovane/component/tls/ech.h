#pragma once

// ECH on the client side: the setting a proxy's ech-opts make (where the
// configuration list comes from), putting the list into TLS settings before
// a handshake, choosing the configuration our client offers, and the error
// of a server that refused ECH, with its retry configurations.

#include <functional>
#include <string>
#include <string_view>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "component/tls/client.h"
#include "component/tls/config.h"
#include "context/context.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/ech.h"

namespace drovane::tls {

// The ECH configuration list (as a DNS HTTPS record's ech parameter
// carries it) for a server name.
struct ECHConfig {
  std::function<Task<Result<std::string>>(Context::Ptr ctx, std::string serverName)>
      GetEncryptedClientHelloConfigList;
};

// No setting: nothing. Otherwise the list for cfg's server name goes into
// cfg ("resolve ECH config error: ..." when it cannot be had), and a
// minimum or maximum version below TLS 1.3 is raised to it (unset stays
// unset).
Task<Error> ClientHandle(const ECHConfig* ech, Context::Ptr ctx, Config& cfg);

// The first configuration of a list our client can use: version 0xfe0d,
// X25519 with HKDF-SHA256 and AES-128-GCM or ChaCha20-Poly1305 (the first
// the configuration lists), no mandatory extension (high bit of the type
// set), and a public name that is a host name (letters, digits, hyphens and
// dots, not ending in a numeric label, as an IPv4 address would).
// "tls: no supported ECH configurations" when none fits.
Result<platform::tls::EchOffer> SelectECHConfig(std::string_view list);

// A server refused ECH: "tls: server rejected ECH", with the retry
// configurations it sent (an ECHConfigList; empty when it sent none).
extern const Error kECHRejected;
Error ECHRejectedError(std::string_view retry_config_list);
// The retry configurations an error from such a refusal carries, at any
// depth; empty for other errors.
std::string ECHRetryConfigList(const Error& err);

// Our client with ECH from cfg's list over a connection from dial; a
// refusal that brings retry configurations is followed by one more
// connection offering them. hello gives the (inner) ClientHello.
Task<Result<ConnPtr>> ECHClientWithRetry(std::function<Task<Result<net::ConnPtr>>()> dial, Config cfg,
                                         std::function<Result<platform::tls::ClientHello>(const Config&)> hello,
                                         Context::Ptr ctx = nullptr);

}  // namespace drovane::tls
