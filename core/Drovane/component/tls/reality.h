#pragma once

// The settings of a REALITY client, from a proxy's reality-opts, and the
// REALITY client itself: the ClientHello's session ID carries a sealed proof
// that only the holder of the server's private key can open; the server
// answers with a temporary certificate that proves it holds that key. A
// server that does not is browsed once, like a browser would, and left.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "component/ca/cert.h"
#include "component/tls/client.h"
#include "component/tls/config.h"
#include "component/tls/fingerprint.h"
#include "context/context.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/key_share.h"

namespace drovane::tls {

struct RealityConfig {
  std::array<std::uint8_t, 32> PublicKey{};  // the server's X25519 key
  std::array<std::uint8_t, 8> ShortID{};     // shorter IDs padded with zeros
  bool SupportX25519MLKEM768 = false;
};

// What a REALITY dial takes besides the settings; the defaults are the
// real ones, tests shorten the times and bring their own roots.
struct RealityDialOptions {
  TimeSource Time;        // empty: the NTP-corrected clock
  ca::CertPoolPtr Roots;  // for a server without the proof; null: the system's roots
  // The fallback browse pauses Pause + a random whole number of Jitter
  // steps (0 to 9) after its answer; the whole browse, request included,
  // never outlasts Bound.
  std::chrono::milliseconds FallbackPause{5000};
  std::chrono::milliseconds FallbackJitter{1000};
  std::chrono::milliseconds FallbackBound{30000};
  // Told when the fallback browse ends: null after an answer and the
  // pause, else why it stopped early.
  std::function<void(Error)> FallbackDone;
};

// The options of the dials that come through the stream layer: the
// defaults, unless a test has set its own (its roots, shorter pauses).
RealityDialOptions RealityDefaults();
void SetRealityDefaults(RealityDialOptions opt);

// "REALITY authentication failed"
extern const Error kRealityAuthFailed;

// The REALITY handshake over conn with the identity's ClientHello for
// serverName. Returns the connection only when the server proved the key;
// a server with an ordinary valid certificate gives kRealityAuthFailed and
// is browsed once in the background (which then owns and closes conn); any
// other failure closes conn.
Task<Result<ConnPtr>> GetRealityConn(Context::Ptr ctx, net::ConnPtr conn, ClientHelloID id, std::string serverName,
                                     RealityConfig cfg, RealityDialOptions opt = {});

// The REALITY ClientHello for an identity: the recipe's, with a 32-byte
// session ID to be sealed, and without the X25519MLKEM768 group and share
// unless cfg keeps them.
Result<platform::tls::ClientHello> RealityHello(const ClientHelloID& id, const std::string& serverName,
                                                const RealityConfig& cfg);

// Seals the session ID of an encoded ClientHello message in place: the
// version, unix_time and short ID under AES-256-GCM with a key from X25519
// (the hello's X25519 key, or the hybrid's X25519 half, with the server's
// key) and HKDF-SHA256 over the hello's random. The key is left in
// *auth_key. Errors: "nil ecdheKey", "nil auth_key", or the X25519 error.
Error SealRealitySessionID(std::vector<std::uint8_t>& message, const std::vector<platform::tls::KeyShare>& shares,
                           const RealityConfig& cfg, std::int64_t unix_time, std::array<std::uint8_t, 32>* auth_key);

// Whether a DER certificate carries the REALITY proof for auth_key: an
// Ed25519 key whose HMAC-SHA512 under auth_key is the signature.
bool RealityCertificateProof(const ca::Der& der, const std::array<std::uint8_t, 32>& auth_key);

// ECH settings (configuration list resolver); defined with ECH support.
struct ECHConfig;

}  // namespace drovane::tls
