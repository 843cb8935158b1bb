#pragma once

// The TLS 1.3 handshake of a QUIC connection (RFC 9001 section 4).
//
// It runs on GnuTLS's QUIC interface: GnuTLS produces and consumes the
// handshake messages per encryption level and hands over the traffic
// secrets; record protection, key updates and the packets are ours. Our own
// TLS engine (platform/tls) is not used here because it is a client only
// and QUIC needs both roles, while nothing in the QUIC outbounds asks for a
// fingerprinted hello or ECH. GnuTLS never judges a certificate on its own:
// every peer chain goes to the caller's verifier.

#include <functional>
#include <memory>
#include <string>

#include "platform/quic/common.h"
#include "platform/quic/crypto.h"

namespace platform::quic {

enum class Level : std::uint8_t { kInitial = 0, kEarly = 1, kHandshake = 2, kApplication = 3 };

// A server's session tickets, shared by all its connections: the master key
// GnuTLS derives its ticket keys from (rotated as tickets expire, each key
// good for two lifetimes) and the anti-replay store that lets a ClientHello
// carry 0-RTT only once within the window. Thread-safe.
class ServerTickets {
 public:
  // key: 64 bytes kept across restarts for tickets to survive them; empty:
  // a random one. lifetime_s: how long a ticket is good.
  static std::shared_ptr<ServerTickets> Make(ByteView key = {}, unsigned lifetime_s = 6 * 3600);
  ~ServerTickets();
  ServerTickets(const ServerTickets&) = delete;
  ServerTickets& operator=(const ServerTickets&) = delete;
  // A new master key: every ticket issued so far is refused from now on.
  void Reset();
  // ClientHellos with early data remembered, bounded (past it 0-RTT is refused).
  static constexpr std::size_t kMaxRemembered = 65536;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  ServerTickets();
  std::unique_ptr<Impl> impl_;
};

struct TlsConfig {
  bool server = false;
  std::string server_name;        // client: SNI
  std::vector<std::string> alpn;  // offered (client) or accepted (server), in order of preference
  // Our certificate chain and key, PEM; the server's is required.
  std::string cert_pem, key_pem;
  // Asks the client for a certificate (server); a client that sends none
  // then fails when required.
  bool request_client_cert = false;
  bool require_client_cert = false;
  // Judges the peer's chain (DER, leaf first). An error text fails the
  // handshake with a bad_certificate alert. A client must set it; a server
  // that requests certificates too.
  std::function<std::expected<void, std::string>(const std::vector<Bytes>& chain)> verify;
  // Server: issues session tickets (and takes resumptions) with these.
  std::shared_ptr<ServerTickets> tickets;
  // Server with tickets: its tickets allow 0-RTT and it accepts early data.
  bool accept_early_data = false;
};

class TlsSession {
 public:
  struct Callbacks {
    // Keys of a level: the secrets for reading and writing (either may be empty).
    std::function<void(Level, Aead, ByteView read_secret, ByteView write_secret)> secrets;
    // Handshake bytes to send at a level.
    std::function<void(Level, ByteView)> send;
    // Our transport parameters to send, and the peer's on arrival.
    std::function<Bytes()> local_params;
    std::function<Status(ByteView)> peer_params;
    // Client: a new session ticket arrived; the resumption data to keep.
    std::function<void(Bytes session)> ticket = nullptr;
  };

  TlsSession(const TlsConfig& cfg, Callbacks cb);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Client, before Start: resumes the session (data from the ticket
  // callback); early: offers 0-RTT too when the ticket allows it.
  void Resume(Bytes session, bool early);
  // Builds the session; a client sends its ClientHello.
  Status Start();
  // After the handshake: a resumed session, and whether the server took
  // (client) or accepted (server) early data.
  bool Resumed() const;
  bool EarlyDataAccepted() const;
  // Hands over CRYPTO data received at a level, and advances the handshake.
  Status Provide(Level level, ByteView data);
  bool Complete() const { return complete_; }
  std::string Alpn() const;
  // RFC 8446 exporter; the label's length is given, not found by a NUL.
  Result<Bytes> Export(std::string_view label, ByteView context, std::size_t len) const;

 private:
  Status Advance();
  Status Failed(int rv);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  Callbacks cb_;
  bool complete_ = false;
  friend struct TlsHooks;
};

}  // namespace platform::quic
