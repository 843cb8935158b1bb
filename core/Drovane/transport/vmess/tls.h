#pragma once

// The TLS client layer of the shared stream layer: a standard TLS client, or
// our own client sending a browser's ClientHello, chosen by the settings.

#include <memory>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "component/tls/config.h"
#include "component/tls/reality.h"
#include "context/context.h"

namespace drovane::transport::vmess {

struct TLSConfig {
  std::string Host;
  bool SkipCertVerify = false;
  std::string FingerPrint;  // pinned SHA-256 of one certificate of the chain
  std::string Certificate;  // client certificate, as the key-pair loader takes it
  std::string PrivateKey;
  std::string ClientFingerprint;  // browser fingerprint name; "" or "none" for none
  std::vector<std::string> NextProtos;
  // The ALPN the transport above needs ("http/1.1" for WebSocket, "h2" for
  // HTTP/2 and gRPC): a browser's hello then offers exactly these in place
  // of its own list. Empty: the browser's own list.
  std::vector<std::string> TransportALPN;
  std::shared_ptr<const tls::ECHConfig> ECH;
  std::shared_ptr<const tls::RealityConfig> Reality;
  // The pair of Certificate and PrivateKey once loaded (LoadKeyPair), shared
  // by the copies of this record that each dial makes; empty: each
  // ToStdConfig loads it.
  ca::KeyPairLoader KeyPair;

  // Loads Certificate and PrivateKey into KeyPair (nothing to load when both
  // are empty): a proxy does it once, so that a pair from files is read and
  // watched once rather than at every dial.
  Status LoadKeyPair();
  // Fresh standard settings from this record through GetTLSConfig.
  Result<tls::ConfigPtr> ToStdConfig() const;
};

// "REALITY is built on the fingerprinting TLS client, please set a client-fingerprint"
extern const Error kRealityNeedsFingerprint;

// Whether a failed TLS step left the raw connection to REALITY's fallback
// browse (the server was not ours): the browse owns it and closes it when
// done, so the caller must not close it.
bool LeftToFallback(const Error& err);

// Runs the whole client handshake on conn, bounded by ctx.
Task<Result<net::ConnPtr>> StreamTLSConn(Context::Ptr ctx, net::ConnPtr conn, const TLSConfig& cfg);

}  // namespace drovane::transport::vmess
