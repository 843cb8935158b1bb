#pragma once

// The TUIC server front: a QUIC listener on one UDP socket, the configured
// controller on every connection, and each stream and datagram routed by
// its first byte to the version 4 or version 5 handler of its connection.

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/tuic/types/types.h"
#include "transport/tuic/v5/server.h"

namespace drovane::transport::tuic {

struct ServerOption {
  HandleTcpFunc HandleTcpFn;
  HandleUdpFunc HandleUdpFn;
  // TLS and transport settings of the listener (tls.server set).
  quic::ConnectionConfig QuicConfig;
  std::vector<std::array<std::uint8_t, 32>> Tokens;  // version 4
  std::map<utils::UUID, std::string> Users;          // version 5
  std::string CongestionController;
  std::chrono::milliseconds AuthenticationTimeout{1000};
  std::int64_t MaxUdpRelayPacketSize = 1373;
  std::int64_t CWND = 32;
  std::string BBRProfile;
};

class Server {
 public:
  // Streams of each kind one client may have open at once.
  static constexpr std::uint64_t kMaxStreams = 1024;

  // Listens on path (which the server owns from now on).
  static Result<std::shared_ptr<Server>> NewServer(ServerOption option, quic::DatagramPathPtr path);
  ~Server();
  // Accepts until the listener closes; the accept error.
  Task<Error> Serve();
  // Closes the listener; connections already accepted go on.
  Status Close();
  quic::PeerAddress LocalAddress() const;
  // The connections accepted that are still held, for their statistics;
  // from any thread.
  std::vector<quic::ConnPtr> QuicConns() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace drovane::transport::tuic
