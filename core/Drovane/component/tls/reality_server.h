#pragma once

// The server side of REALITY: the ClientHello is read from the connection
// into our own buffer and its sealed session ID opened with the server's
// X25519 key; a client with a known short ID, an allowed server name and a
// close enough clock gets a TLS 1.3 handshake from our engine with an
// Ed25519 certificate whose signature is the proof for this connection.
// Every other client is handed back, with the bytes read from it, for the
// caller to relay to the real site.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "component/tls/client.h"
#include "component/tls/config.h"

namespace drovane::tls {

struct RealityServerConfig {
  std::array<std::uint8_t, 32> PrivateKey{};
  std::set<std::array<std::uint8_t, 8>> ShortIDs;
  std::set<std::string> ServerNames;
  // Zero: the client's clock is not checked.
  std::chrono::nanoseconds MaxTimeDifference{0};
  TimeSource Time;  // empty: the NTP-corrected clock
  std::vector<std::string> NextProtos;
};

// What a REALITY handshake came to: an authenticated TLS connection, or
// (Conn null, no Err) a client to relay: Seen holds what was read from it,
// Reason why it was not taken. Err: the connection broke, or failed after
// it had proved itself; there is nothing to relay then.
struct RealityOutcome {
  ConnPtr Conn;
  std::vector<std::uint8_t> Seen;
  std::string Reason;
  Error Err;
};

class RealityServer {
 public:
  // Makes the Ed25519 key and the certificate every connection's proof
  // goes into.
  static Result<std::shared_ptr<const RealityServer>> New(RealityServerConfig cfg);
  ~RealityServer();

  // Reads the ClientHello from raw and answers it. raw is left open in
  // every case but an authenticated connection's own failure.
  Task<RealityOutcome> Handshake(net::ConnPtr raw) const;

  const RealityServerConfig& config() const { return cfg_; }

 private:
  RealityServer() = default;
  RealityServerConfig cfg_;
  std::shared_ptr<void> key_;  // EVP_PKEY, Ed25519
  std::vector<std::uint8_t> cert_;
  std::array<std::uint8_t, 32> public_key_{};
};

}  // namespace drovane::tls
