#pragma once

// The TLS listener's settings, its HTTP/2 sessions and the time limit that
// every server connection keeps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "hub/route/route.h"

namespace drovane::route {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Server settings: the key pair (PEM text or file; both empty: a generated
// self-signed pair), ALPN "h2" then "http/1.1", the client-certificate
// policy.
Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTls(const Config& cfg);
std::string SelectedAlpn(SSL* ssl);

// Ends a connection whose peer missed a time limit: closing it fails the
// read in progress, and the session ends there.
class Deadline {
 public:
  Deadline(const Executor& ex, std::function<void()> abort)
      : timer_(ex), state_(std::make_shared<State>(State{0, std::move(abort)})) {}
  // A firing already queued finds its generation gone and does nothing.
  ~Deadline() { Disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Arm(std::chrono::milliseconds d) {
    const auto gen = ++state_->gen;
    timer_.expires_after(d);
    timer_.async_wait([st = state_, gen](boost::system::error_code ec) {
      if (!ec && st->gen == gen) st->abort();
    });
  }
  void Disarm() {
    ++state_->gen;
    timer_.cancel();
  }

 private:
  struct State {
    std::uint64_t gen;
    std::function<void()> abort;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Serves HTTP/2 on an established TLS connection until either side ends it.
// The deadline, armed for the first request, closes an idle session.
Task<void> ServeH2(std::shared_ptr<TlsStream> stream, std::shared_ptr<const Router> router, bool loopback,
                   std::string peer_addr, Deadline& deadline);

}  // namespace drovane::route
