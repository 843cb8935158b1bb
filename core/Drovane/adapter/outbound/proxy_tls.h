#pragma once

// The plain TLS client a proxy kind may speak to its own server (the HTTP
// and SOCKS5 kinds): standard settings, no browser fingerprint.

#include <string>

#include "adapter/outbound/option.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "component/tls/config.h"
#include "context/context.h"

namespace drovane::outbound {

// The settings for server_name from the certificate keys, completed by
// GetTLSConfig (pin, client key pair); its errors unchanged.
Result<tls::ConfigPtr> ServerTLSConfig(const TLSCertOption& option, std::string server_name);

// The client handshake over c under ctx; "<addr> connect error: <cause>".
Task<Result<net::ConnPtr>> ServerTLSHandshake(Context::Ptr ctx, net::ConnPtr c, const tls::Config& cfg,
                                              const std::string& addr);

}  // namespace drovane::outbound
