#pragma once

// Test support: connected TCP pairs on loopback and a way to run a task to
// its end from a test body.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"

namespace drovane::net::testutil {

// Runs body() as a task on ex and waits for its value.
template <typename F>
auto RunOn(const Executor& ex, F&& body) {
  using R = typename decltype(std::declval<F>()())::value_type;
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  spawn(ex, [p, body = std::forward<F>(body)]() mutable -> Task<void> { p->set_value(co_await body()); }, "test");
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // The task is stuck and still uses the test's state: stop here.
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return fut.get();
}

struct TcpPair {
  std::shared_ptr<TcpConn> client, server;
};

inline TcpPair MakeTcpPair(const Executor& ex) {
  return RunOn(ex, [ex]() -> Task<TcpPair> {
    namespace asio = boost::asio;
    const auto lo = asio::ip::make_address("127.0.0.1");
    auto l = ListenTcp(ex, asio::ip::tcp::endpoint(lo, 0));
    EXPECT_TRUE(l);
    if (!l) co_return TcpPair{};
    auto port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
    auto c = co_await DialTcp(ex, asio::ip::tcp::endpoint(lo, port));
    EXPECT_TRUE(c);
    auto s = co_await (*l)->Accept();
    EXPECT_TRUE(s);
    if (!c || !s) co_return TcpPair{};
    co_return TcpPair{*c, std::static_pointer_cast<TcpConn>(*s)};
  });
}

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string Text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Writes all of s, expecting success.
inline Task<void> WriteAll(const ConnPtr& c, std::string_view s) {
  auto r = co_await c->Write(Bytes(s));
  EXPECT_FALSE(r.err) << r.err.text();
}

// Reads exactly n bytes (fewer only on an error, which is expected to be none).
inline Task<std::string> ReadN(const ConnPtr& c, std::size_t n) {
  std::string out;
  std::uint8_t buf[4096];
  while (out.size() < n) {
    auto r = co_await c->Read(std::span<std::uint8_t>(buf, std::min(sizeof buf, n - out.size())));
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      ADD_FAILURE() << r.err.text();
      break;
    }
  }
  co_return out;
}

}  // namespace drovane::net::testutil
