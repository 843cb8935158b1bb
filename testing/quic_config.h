#pragma once

// QUIC settings for tests of our transport: a client that trusts exactly
// the test leaf, and a server that presents it.

#include "platform/quic/connection.h"
#include "testing/test_certs.h"

namespace kalvento::testing {

inline const TestPki& QuicTestPki() {
  static const TestPki p = MakeTestPki();
  return p;
}

inline platform::quic::ConnectionConfig QuicClientConfig(std::string alpn) {
  platform::quic::ConnectionConfig c;
  c.tls.server_name = "localhost";
  c.tls.alpn = {std::move(alpn)};
  c.tls.verify = [](const std::vector<platform::quic::Bytes>& chain) -> std::expected<void, std::string> {
    if (chain.empty() || chain[0] != QuicTestPki().leaf.cert_der) return std::unexpected(std::string("unknown certificate"));
    return {};
  };
  return c;
}

inline platform::quic::ConnectionConfig QuicServerConfig(std::string alpn) {
  platform::quic::ConnectionConfig c;
  c.tls.alpn = {std::move(alpn)};
  c.tls.cert_pem = QuicTestPki().leaf.cert_pem;
  c.tls.key_pem = QuicTestPki().leaf.key_pem;
  return c;
}

}  // namespace kalvento::testing
