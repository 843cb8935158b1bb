#pragma once

// A minimal REALITY server for tests: it opens each ClientHello's sealed
// session ID with its private key; a client that proves the key, with a
// known short ID and a time close to its own, gets a TLS 1.3 handshake with
// a temporary Ed25519 certificate carrying the proof, then an echo of what
// it sends. Every other client is forwarded, bytes as they came, to Dest (a
// real TLS site such as a local nginx).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/async/task.h"

namespace kalvento::testing {

struct RealityServerConfig {
  std::array<std::uint8_t, 32> PrivateKey{};  // X25519
  std::vector<std::array<std::uint8_t, 8>> ShortIDs;
  std::string ServerName = "reality.test";  // the temporary certificate's name
  std::chrono::seconds MaxTimeDifference{60};
  boost::asio::ip::tcp::endpoint Dest;
  // Signs the temporary certificate's proof with the wrong key: a server
  // whose certificate neither proves the key nor verifies.
  bool BadProof = false;
};

class RealityServer {
 public:
  // Listens on 127.0.0.1 (a free port) on ex.
  static std::shared_ptr<RealityServer> Start(const drovane::Executor& ex, RealityServerConfig cfg);
  ~RealityServer();

  std::uint16_t port() const { return port_; }
  // Clients that proved the key and completed the handshake.
  int accepted() const;
  // Clients sent on to Dest, and why the last one was.
  int forwarded() const;
  std::string last_reason() const;
  // Stops listening (from any thread).
  void Close();

  // The X25519 public key for a private key.
  static std::array<std::uint8_t, 32> PublicKey(const std::array<std::uint8_t, 32>& private_key);

  struct Impl;

 private:
  RealityServer() = default;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace kalvento::testing
