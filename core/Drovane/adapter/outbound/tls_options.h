#pragma once

// A kind's TLS keys turned into what the TLS layer takes: "ech-opts" into a
// source of the ECH configuration list, "reality-opts" into the REALITY
// settings, and the whole group into the TLS settings of one handshake.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/option.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "component/tls/config.h"
#include "component/tls/ech.h"
#include "component/tls/reality.h"
#include "context/context.h"
#include "transport/vmess/tls.h"

namespace drovane::outbound {

// Where the TLS layer gets the ECH configuration list for a server name:
// the TLS layer's own setting, so a parsed option goes to it as it is.
using ECHConfig = tls::ECHConfig;

// The TLS layer's own record, so that a parsed reality-opts goes straight
// into the stream layer's TLS settings.
using RealityConfig = tls::RealityConfig;

// Null without ECH (enable off, whatever else is set). A fixed config is
// returned for every name ("base64 decode ech config string failed: ...");
// otherwise the list is looked up at connection time for query-server-name,
// else the server name, through the proxy-server resolver.
Result<std::shared_ptr<const ECHConfig>> Parse(const ECHOptions& options);
// Null without a public key. Errors: "invalid REALITY public key",
// "fail to create REALITY public key: ...", "invalid REALITY short id"
// (longer than 17 characters), "invalid REALITY short ID" (not hexadecimal).
Result<std::shared_ptr<const RealityConfig>> Parse(const RealityOptions& options);

// The TLS settings for server name host from the certificate keys:
// verification, the pin and the client pair (loaded by each handshake
// unless KeyPair is filled in).
transport::vmess::TLSConfig TLSSettings(const TLSCertOption& option, std::string host);
// The same from a stream kind's TLS keys, offering alpn (not the option's
// own: each transport picks), with the browser fingerprint and the ECH and
// REALITY settings parsed from the group.
transport::vmess::TLSConfig TLSSettings(const StreamTLSOption& option, std::string host, std::vector<std::string> alpn,
                                        std::shared_ptr<const ECHConfig> ech,
                                        std::shared_ptr<const RealityConfig> reality);

// The TLS settings of a QUIC kind: TLS 1.3 only, sent to server name host,
// offering alpn or, when it is empty, fallbackAlpn, with the certificate keys
// applied as GetTLSConfig applies them.
Result<tls::ConfigPtr> QuicTLSSettings(const TLSCertOption& option, std::string host, std::vector<std::string> alpn,
                                       std::vector<std::string> fallbackAlpn);

}  // namespace drovane::outbound
