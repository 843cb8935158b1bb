#pragma once

// Test support for the ntp package: a scripted NTP server on loopback, and
// waiting for contexts.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "context/context.h"
#include "ntp/ntp/client.h"
#include "testing/log_capture.h"

namespace drovane::ntp::testing {

using namespace std::chrono_literals;

// A scripted NTP server on loopback: every request is answered with what
// the craft function makes of it (nothing when it returns nullopt),
// optionally preceded by what the decoy function makes of it, sent from
// another socket.
using Packet = std::vector<std::uint8_t>;

inline std::uint64_t TransmitOf(std::span<const std::uint8_t> p) {
  std::uint64_t v = 0;
  for (std::size_t i = 40; i < 48; ++i) v = (v << 8) | p[i];
  return v;
}

inline void Put64(Packet& p, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// A sound reply from a server whose clock is `skew` ahead of ours: no leap
// warning, version 4, mode 4, stratum 2, our transmit time as origin.
inline Packet GoodReply(std::span<const std::uint8_t> request, std::chrono::nanoseconds skew) {
  Packet p(kPacketSize, 0);
  p[0] = (0 << 6) | (4 << 3) | 4;
  p[1] = 2;     // stratum
  p[2] = 6;     // poll
  p[3] = 0xec;  // precision
  p[12] = 127;  // reference id
  p[15] = 1;
  const auto server_now = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(skew);
  const auto ts = ToNtpTime(server_now);
  Put64(p, 16, ts);  // reference time
  Put64(p, 24, TransmitOf(request));
  Put64(p, 32, ts);
  Put64(p, 40, ts);
  return p;
}

class FakeNtpServer {
 public:
  using Craft = std::function<std::optional<Packet>(std::span<const std::uint8_t> request)>;

  FakeNtpServer(const Executor& ex, Craft craft, Craft decoy = {})
      : craft_(std::move(craft)), decoy_craft_(std::move(decoy)) {
    const boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
    conn_ = net::ListenUdp(ex, at).value();
    if (decoy_craft_) decoy_ = net::ListenUdp(ex, at).value();
    port_ = conn_->LocalAddr()->AddrPort()->Port();
    spawn(ex, serve(), "fake ntp server");
  }
  ~FakeNtpServer() {
    (void)conn_->Close();
    if (decoy_) (void)decoy_->Close();
    // The serving task ends once its socket is closed; it uses this object.
    if (done_.get_future().wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the fake NTP server did not stop";
      std::abort();
    }
  }

  std::uint16_t port() const noexcept { return port_; }
  int requests() const noexcept { return requests_.load(); }
  std::vector<Packet> received() const {
    std::lock_guard lk(mu_);
    return received_;
  }

 private:
  Task<void> serve() {
    std::array<std::uint8_t, 512> buf{};
    for (;;) {
      auto r = co_await conn_->ReadFrom(buf);
      if (r.err) break;
      const std::span<const std::uint8_t> request(buf.data(), r.n);
      {
        std::lock_guard lk(mu_);
        received_.emplace_back(request.begin(), request.end());
      }
      requests_.fetch_add(1);
      if (decoy_) {
        if (auto fake = decoy_craft_(request)) (void)co_await decoy_->WriteTo(*fake, r.addr);
      }
      auto reply = craft_(request);
      if (!reply) continue;
      (void)co_await conn_->WriteTo(*reply, r.addr);
    }
    done_.set_value();
  }

  Craft craft_, decoy_craft_;
  std::shared_ptr<net::UdpConn> conn_, decoy_;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<Packet> received_;
  std::promise<void> done_;
};

// A craft that answers soundly for a server `skew` ahead, then lets edit
// change the reply.
inline FakeNtpServer::Craft Answer(std::chrono::nanoseconds skew, std::function<void(Packet&)> edit = {}) {
  return [skew, edit = std::move(edit)](std::span<const std::uint8_t> request) -> std::optional<Packet> {
    auto p = GoodReply(request, skew);
    if (edit) edit(p);
    return p;
  };
}

// The kernel's log as a test reads it.
using kalvento::testing::LogCapture;

// Waits (up to 20 s) until the context is done.
inline bool WaitDone(const Context::Ptr& ctx) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  ctx->OnDone([p] { p->set_value(); });
  return f.wait_for(20s) == std::future_status::ready;
}

}  // namespace drovane::ntp::testing
