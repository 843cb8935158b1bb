#pragma once

// A TLS 1.3 client connection through our own engine (platform/tls), for a
// ClientHello the caller fills (browser fingerprints); verified with the same
// settings and trust as the OpenSSL client.

#include "component/tls/client.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/key_share.h"

namespace drovane::tls {

// Runs our engine's handshake over raw with hello as the ClientHello. The
// chain, name and pins are checked by VerifyServer(cfg) whatever the hello's
// SNI says (a hello without SNI never skips verification); client
// certificates come from cfg. On failure raw is closed.
Task<Result<ConnPtr>> OwnClient(net::ConnPtr raw, const Config& cfg, platform::tls::ClientHello hello,
                                Context::Ptr ctx = nullptr);

// What a protocol on top may add to our engine's handshake (REALITY): a
// step that rewrites the encoded hello before it goes out, and signature
// schemes accepted beyond the hello's.
struct EngineHooks {
  std::function<platform::tls::Status(platform::tls::Bytes& message, const std::vector<platform::tls::KeyShare>& shares)>
      seal_hello;
  std::vector<std::uint16_t> extra_schemes;
};
Task<Result<ConnPtr>> OwnClient(net::ConnPtr raw, const Config& cfg, platform::tls::ClientHello hello,
                                Context::Ptr ctx, EngineHooks hooks);

// The standard hello our engine sends for cfg (SNI unless an address, ALPN
// from NextProtos, X25519 share with P-256 and P-384 offered).
platform::tls::ClientHello StandardHello(const Config& cfg);

}  // namespace drovane::tls
