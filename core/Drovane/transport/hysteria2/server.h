#pragma once

// The Hysteria2 server: QUIC on one packet connection, authentication by
// HTTP/3 request, every other request answered by the masquerade. An
// authenticated connection's 0x401 streams are proxied TCP connections and
// its datagrams UDP sessions, both handed to the caller with the user's name.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/net/conn.h"
#include "platform/http3/http3.h"
#include "platform/quic/endpoint.h"
#include "transport/hysteria/obfs/obfs.h"
#include "transport/hysteria2/client.h"
#include "transport/hysteria2/protocol.h"

namespace drovane::transport::hysteria2 {

// The server side of the bandwidth negotiation, for its own sending.
enum class ServerControl { kBBR, kBrutal, kRefuse };
std::pair<ServerControl, std::uint64_t> ServerSendRate(std::uint64_t tx, std::uint64_t rx, bool ignoreClient,
                                                       std::uint64_t clientRx);

struct ServerConfig {
  quic::ConnectionConfig QUIC;  // TLS with the server's certificate
  std::uint64_t BandwidthTx = 0, BandwidthRx = 0;  // bytes/s
  bool IgnoreClientBandwidth = false;
  bool UDPEnabled = true;
  // The user's name for a credential, nothing when it is unknown.
  std::function<std::optional<std::string>(std::string_view auth)> Authenticate;
  // A proxied stream to addr ("host:port"), after the OK was written.
  std::function<void(net::ConnPtr conn, std::string addr, std::string user)> HandleTCP;
  // A new UDP session of the client at remote: ReadFrom gives a payload
  // and its destination (a host name's as a text address), WriteTo sends
  // a reply from the source given.
  std::function<void(net::PacketConnPtr session, std::string user, net::AddrPtr remote)> HandleUDP;
  // Requests that are no valid authentication; empty: 404.
  http3::Connection::Handler Masquerade;
  BrutalFactory Brutal;
  BBRHook BBR;
  std::size_t UDPMTU = kDefaultUDPMTU;
  std::chrono::seconds UDPIdle = kUDPSessionIdle;
  // Debug lines (refused authentications).
  std::function<void(const std::string&)> Debug;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Serves on path (obfuscation, if any, already applied) until closed.
  static std::shared_ptr<Server> New(quic::DatagramPathPtr path, ServerConfig cfg);
  Task<void> Serve();
  void Close();
  quic::PeerAddress LocalAddress() const;
  std::size_t ConnectionCount() const;

  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  ~Server();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovane::transport::hysteria2
