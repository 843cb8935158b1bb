#pragma once

// A Hysteria v1 server for tests, written from the wire protocol alone
// (the system has none of its own): the hello with an authentication
// check, TCP relays, UDP sessions with fragments both ways, rejections
// with a message. It listens on one or several UDP ports of one address
// (several: the ports a hopping client spreads over) and can disguise its
// datagrams with XPlus and the video-call header. Runs on one executor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/quic/endpoint.h"

namespace kalvento::testing {

struct HysteriaServerOptions {
  std::string ip = "127.0.0.1";
  // 0: one free port. Several: a socket on each.
  std::vector<std::uint16_t> ports{0};
  std::string auth;            // the expected authentication bytes
  std::string reject_message = "wrong password";
  std::uint64_t send_bps = 12'500'000;
  std::uint64_t recv_bps = 12'500'000;  // granted to the client
  std::string obfs;                     // XPlus key; empty: none
  bool wechat = false;                  // the 13-byte video-call header
  std::string alpn = "hysteria";
  // Bidirectional streams a client may have open, the control stream included.
  std::uint64_t max_streams = 256;
  // SO_REUSEADDR on its sockets, so a test can hold a port across a restart.
  bool reuse_address = false;
};

class HysteriaServer {
 public:
  struct State;
  // Listens at once; nullptr when a port cannot be bound.
  static std::shared_ptr<HysteriaServer> Start(boost::asio::any_io_executor ex, HysteriaServerOptions o);
  ~HysteriaServer();
  void Stop();
  std::uint16_t port() const;  // the first port
  std::uint16_t port_at(std::size_t i) const;
  // Counters for assertions, read after the fact.
  std::uint64_t connections() const;
  std::uint64_t fragmented_in() const;  // whole UDP messages joined from fragments
  std::uint64_t datagrams_from(std::size_t port_index) const;
  // Close codes the clients sent (application codes).
  std::vector<std::uint64_t> close_codes() const;

  explicit HysteriaServer(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

}  // namespace kalvento::testing
