#pragma once

// The DNS service over the handler chain, and the local DNS server that
// answers it over UDP and TCP on the configured listen address.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/atomic/shared_ptr.h"
#include "component/resolver/service.h"
#include "dns/middleware.h"

namespace drovane::net {
class TcpListener;
}

namespace drovane::dns {

extern const Error kErrNoQuestion;  // "at least one question is required"

class Service final : public resolver::Service {
 public:
  explicit Service(handler h) : handler_(std::move(h)) {}
  Task<Result<Msg>> ServeMsg(Context::Ptr ctx, Msg msg) override;

 private:
  handler handler_;
};

std::shared_ptr<Service> NewService(handler h);

// Bounds on the work one server takes on at once. A UDP socket at its
// share of the bound stops reading, so what arrives meanwhile waits in its
// receive queue (which the kernel bounds); a TCP connection above the bound
// is closed (and counted).
inline constexpr int kMaxUdpInFlight = 2048;
inline constexpr int kMaxTcpConns = 512;
// The receive queue asked for on each UDP socket.
inline constexpr int kUdpReceiveBuffer = 4 << 20;
// A TCP client that sends no query for this long is disconnected.
inline constexpr std::chrono::seconds kTcpIdleTimeout{10};

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(resolver::ServicePtr service) : service_(std::move(service)) {}
  ~Server();

  void SetService(resolver::ServicePtr service) { service_.store(std::move(service)); }
  resolver::ServicePtr service() const { return service_.load(); }

  // The packed reply to one received datagram or stream message; none to
  // send nothing. udpSize > 0 truncates the reply to what the client takes
  // (at least that many bytes, more when its OPT record asks for more).
  Task<std::optional<std::string>> ServeDNS(std::span<const std::uint8_t> query, std::size_t udpSize);

  // True once both loops are attached.
  bool Listening() const;
  // Lowers (or raises) the bound of UDP queries in flight, kMaxUdpInFlight
  // by default, shared out over the listening sockets.
  void SetUdpLimit(int n);
  // Connections refused for being above the bound, and answers the
  // sockets had no room for.
  std::uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  // The local addresses of the attached loops ("" when none).
  std::string UdpAddr() const;
  std::string TcpAddr() const;

  // Closes the loops; loops that attach later are closed at once.
  void Shutdown();

 private:
  friend void ReCreateServer(const std::string& addr, resolver::ServicePtr service);
  struct Udp;
  static Task<void> serveUdp(std::shared_ptr<Server> self, std::string addr);
  static Task<void> serveTcp(std::shared_ptr<Server> self, std::string addr);
  static Task<void> udpLoop(std::shared_ptr<Server> self, std::shared_ptr<Udp> u);
  static Task<void> udpAnswer(std::shared_ptr<Server> self, std::shared_ptr<Udp> u, std::string query,
                              sockaddr_storage from, unsigned fromLen);
  static Task<void> tcpLoop(std::shared_ptr<Server> self, std::shared_ptr<net::TcpListener> l);

  atomic::SharedPtr<resolver::Service> service_;
  mutable std::mutex mu_;
  bool shut_ = false;
  std::vector<std::shared_ptr<Udp>> udp_;
  std::shared_ptr<net::TcpListener> tcp_;
  std::string udpAddr_, tcpAddr_;
  std::atomic<int> udpLimit_{kMaxUdpInFlight};
  std::atomic<int> tcpConns_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// Starts, restarts, re-targets (same address: new service, sockets kept) or
// stops (empty address or no service) the process's DNS server. Listening
// happens on tasks of their own; failures are logged.
void ReCreateServer(const std::string& addr, resolver::ServicePtr service);
// The current server record; never null.
std::shared_ptr<Server> CurrentServer();

}  // namespace drovane::dns
