#pragma once

// Both ends of multiplexing through a proxy: the client that opens streams
// over a few sessions it dials, and the server side service that unpacks a
// session arriving at the reserved destination.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "transport/mux/protocol.h"
#include "transport/mux/session.h"
#include "transport/socks5/socks5.h"

namespace drovane::transport::mux {

// The domain of the stream on which both ends exchange their rates.
inline constexpr std::string_view kBrutalExchangeDomain = "_BrutalBwExchange";
// The lowest send rate brutal sets, in bytes per second.
inline constexpr std::uint64_t kBrutalMinRate = 65536;

struct BrutalOptions {
  bool enabled = false;
  std::uint64_t send_bps = 0;     // our send rate
  std::uint64_t receive_bps = 0;  // what we can receive
};
// Refuses brutal enabled with a rate of 0, naming the key.
Status CheckBrutal(const BrutalOptions& b);

// Sends at a fixed rate once set (0: no limit), paced in user space: the
// kernel has no fixed-rate congestion control to hand this to.
net::ConnPtr NewPacedConn(net::ConnPtr c, std::shared_ptr<std::atomic<std::uint64_t>> rate);

// The session settings both ends use for a protocol.
Result<SessionConfig> ConfigFor(Protocol p);
Result<Protocol> ParseProtocol(std::string_view name);

struct ServiceOptions {
  bool padding = false;  // pad, and refuse clients that do not
  BrutalOptions brutal;
};

struct ServiceHandler {
  // A stream to a destination, already past its request; it answers the
  // status with its first write.
  std::function<Task<void>(socks5::Addr target, net::ConnPtr stream)> stream;
  // Datagrams; each read names its source, each write its destination.
  std::function<Task<void>(net::PacketConnPtr pc)> packet;
};

// Serves the multiplexed session on c until it ends; the error that ended
// it (the preamble or the protocol) when it failed.
Task<Status> ServeConn(net::ConnPtr c, const ServiceOptions& opts, ServiceHandler handler);

// Accepts the streams of a session over c until accepting fails, each served
// by serve on a task of its own (the session's stream limit applies), then
// closes c. A Trojan stream that asks for multiplexing (command 0x7F) is
// served this way with SmuxConfig(1): version 1, no keep-alive, 32,768-byte
// frames, 4 MiB for the session and 64 KiB a stream.
Task<void> ServeStreams(net::ConnPtr c, const SessionConfig& cfg, std::function<Task<void>(net::ConnPtr)> serve);

struct ClientOptions {
  Protocol protocol = Protocol::kH2mux;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  BrutalOptions brutal;
  // The limit for dialling each underlying connection.
  std::chrono::milliseconds tcp_timeout{5000};
};

using MuxDialer = std::function<Task<Result<net::ConnPtr>>()>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails with "unknown protocol: %s" through ParseProtocol's callers and
  // on a brutal option without rates.
  static Result<std::shared_ptr<Client>> New(MuxDialer dialer, ClientOptions opts);

  Task<Result<net::ConnPtr>> DialContext(const socks5::Addr& destination);
  // packet_addr: every datagram names its own destination.
  Task<Result<net::PacketConnPtr>> ListenPacket(const socks5::Addr& destination, bool packet_addr = false);
  // Closes every session and its streams.
  void Reset();
  std::size_t Sessions() const;

  const ClientOptions& Options() const noexcept { return opts_; }

 private:
  Client(MuxDialer dialer, ClientOptions opts) : dialer_(std::move(dialer)), opts_(std::move(opts)) {}
  Task<Result<net::ConnPtr>> open(StreamRequest req);
  Task<Result<SessionPtr>> session();
  // The session a new stream joins, when the limits let it join one.
  SessionPtr pick();
  Task<Result<SessionPtr>> dial_session();

  MuxDialer dialer_;
  ClientOptions opts_;
  mutable std::mutex mu_;
  std::vector<SessionPtr> sessions_;
  std::unique_ptr<AsyncSemaphore> dial_gate_;
};

}  // namespace drovane::transport::mux
