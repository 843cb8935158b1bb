#pragma once

// Test support for providers and groups: an outbound that reaches one fixed
// loopback upstream whatever the destination (so URL tests through it hit
// a local server), counting its dials and how many are in flight, and
// able to fail or to pause each dial.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/base.h"
#include "component/dialer/dialer.h"

namespace drovane::provider::testing {

// How many dials of several upstreams are in flight together.
struct Gauge {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void enter() {
    const int n = now.fetch_add(1) + 1;
    int seen = peak.load();
    while (n > seen && !peak.compare_exchange_weak(seen, n)) {
    }
  }
  void leave() { now.fetch_sub(1); }
};

class Upstream final : public outbound::Base {
 public:
  // port 0: every dial fails with "connection refused".
  Upstream(std::string name, std::uint16_t port, constant::AdapterType type = constant::AdapterType::Socks5)
      : Base(outbound::NamedParams(std::move(name), type)), port_(port) {}

  void SetPort(std::uint16_t port) { port_.store(port); }
  // Set before the first dial.
  void SetGauge(std::shared_ptr<Gauge> g) { gauge_ = std::move(g); }
  void SetPause(std::chrono::milliseconds d) { pause_.store(d.count()); }
  int Dials() const { return dials_.load(); }

  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata>) override {
    dials_.fetch_add(1);
    auto gauge = gauge_ ? gauge_ : std::make_shared<Gauge>();
    gauge->enter();
    struct Leave {
      std::shared_ptr<Gauge> g;
      ~Leave() { g->leave(); }
    } leave{gauge};
    if (const auto ms = pause_.load(); ms > 0) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
      co_await t.async_wait(kAwaitTuple);
    }
    const auto port = port_.load();
    if (port == 0) co_return Fail(Error::New("dial tcp 127.0.0.1:0: connect: connection refused"));
    auto c = co_await dialer::DialContext(std::move(ctx), "tcp", "127.0.0.1:" + std::to_string(port));
    if (!c) co_return Fail(c.error());
    co_return outbound::NewConn(std::move(*c), *this);
  }

 private:
  std::atomic<std::uint16_t> port_;
  std::atomic<long> pause_{0};
  std::atomic<int> dials_{0};
  std::shared_ptr<Gauge> gauge_;
};

inline std::shared_ptr<constant::Proxy> ProxyOf(std::shared_ptr<Upstream> u) { return adapter::NewProxy(std::move(u)); }

}  // namespace drovane::provider::testing
