#pragma once

// What every server hands its clients' streams to once it decoded their
// destination: the connection's record, the server's additions, and the
// reserved destinations by which a client asks for datagrams over the
// stream (UDP over TCP, both versions) or for multiplexing.

#include <string>
#include <string_view>

#include "adapter/inbound/inbound.h"
#include "common/async/task.h"
#include "common/net/conn.h"
#include "constant/rules.h"
#include "transport/mux/service.h"
#include "transport/socks5/socks5.h"

namespace drovane::listener_handler {

struct ListenerConfig {
  constant::TunnelPtr Tunnel;
  constant::Type Type = constant::Type::ShadowSocks;
  inbound::Additions Additions;
  // The multiplex service's padding and brutal settings (MuxServiceOptions).
  transport::mux::ServiceOptions Mux = {};
};

// The multiplex service's settings from a server's "mux-option"; brutal
// enabled with a rate that reads as 0 is refused, naming the key.
Result<transport::mux::ServiceOptions> MuxServiceOptions(bool padding, bool brutal, std::string_view up,
                                                         std::string_view down);

class ListenerHandler {
 public:
  explicit ListenerHandler(ListenerConfig cfg) : cfg_(std::move(cfg)) {}

  // The UDP-over-TCP and multiplex markers.
  static bool IsSpecialFqdn(std::string_view host);

  // Serves stream c, whose destination target its server read; raw is the
  // accepted connection under it (the addresses). extra amends this
  // connection's record after the server's additions. A stream to a
  // multiplex marker is served by its multiplex server (vmess_mux.h for the
  // VMess-style one), whose inner streams come back here.
  Task<void> HandleSocket(const transport::socks5::Addr& target, net::ConnPtr c, net::ConnPtr raw,
                          inbound::Additions extra = {}) const;

  // Serves a packet stream whose datagrams name their own destinations
  // until it fails: they reach the engine as the packets of one session of
  // their own. raw is the accepted connection under it (the addresses).
  // to_host is the host the client opened the stream to: at the
  // packet-address marker each datagram carries its destination in front.
  Task<void> HandlePacketConn(net::PacketConnPtr pc, net::ConnPtr raw, inbound::Additions extra = {},
                              std::string to_host = {}) const;

  // The same handler for another kind of server.
  ListenerHandler TypeMutation(constant::Type type) const;

  const ListenerConfig& Config() const noexcept { return cfg_; }

 private:
  Task<void> serveUot(net::ConnPtr c, net::ConnPtr raw, int version, inbound::Additions extra) const;

  ListenerConfig cfg_;
};

// Dials through the engine as the kernel's own connections do, for layers
// in front of a server that reach other hosts (a handshake server).
class Dialer {
 public:
  // proxy, when not empty, is forced over the rules.
  Dialer(constant::TunnelPtr tunnel, std::string proxy) : tunnel_(std::move(tunnel)), proxy_(std::move(proxy)) {}

  // "tcp", "tcp4" or "tcp6" to address ("host:port"); any other network
  // fails with "unsupported network <network>".
  Result<net::ConnPtr> DialContext(std::string_view network, std::string_view address) const;
  // Always fails: "unsupported ListenPacket".
  Result<net::PacketConnPtr> ListenPacket(std::string_view address) const;

 private:
  constant::TunnelPtr tunnel_;
  std::string proxy_;
};

// The legacy server keys' URL: scheme://user:password@host:port (user and
// password percent-decoded; both empty without user information; path,
// query and fragment ignored).
struct UserURL {
  std::string Listen;
  std::string User;
  std::string Password;
};
Result<UserURL> ParseUserURL(std::string_view text);
// %XX escapes decoded; a bad escape is kept as it is.
std::string PercentDecode(std::string_view s);

}  // namespace drovane::listener_handler
