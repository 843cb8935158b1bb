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

namespace drovane::vmess {

struct TLSConfig {
  std::string Host;
  bool SkipCertVerify = false;
  std::string FingerPrint;  // pinned SHA-256 of one certificate of the chain
  std::string Certificate;  // client certificate, as the key-pair loader takes it
  std::string PrivateKey;
  std::string ClientFingerprint;  // browser fingerprint name; "" or "none" for none
  std::vector<std::string> NextProtos;
  std::shared_ptr<const tls::ECHConfig> ECH;
  std::shared_ptr<const tls::RealityConfig> Reality;

  // Fresh standard settings from this record through GetTLSConfig.
  Result<tls::ConfigPtr> ToStdConfig() const;
};

// "REALITY is built on the fingerprinting TLS client, please set a client-fingerprint"
extern const Error kRealityNeedsFingerprint;

// Runs the whole client handshake on conn, bounded by ctx.
Task<Result<net::ConnPtr>> StreamTLSConn(Context::Ptr ctx, net::ConnPtr conn, const TLSConfig& cfg);

}  // namespace drovane::vmess
