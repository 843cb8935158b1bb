#pragma once

// Test support: connected TCP pairs on loopback and reading and writing
// them from tasks.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "testing/task.h"

namespace kalvento::testing {

struct TcpPair {
  std::shared_ptr<drovane::net::TcpConn> client, server;
};

// On 127.0.0.1 unless another loopback address is named ("::1").
inline TcpPair MakeTcpPair(const drovane::Executor& ex, const char* host = "127.0.0.1") {
  return RunOn(ex, [ex, host]() -> drovane::Task<TcpPair> {
    namespace asio = boost::asio;
    const auto lo = asio::ip::make_address(host);
    auto l = drovane::net::ListenTcp(ex, asio::ip::tcp::endpoint(lo, 0));
    EXPECT_TRUE(l);
    if (!l) co_return TcpPair{};
    auto port = static_cast<const drovane::netip::IPNetAddr&>(*(*l)->Addr()).Port();
    auto c = co_await drovane::net::DialTcp(ex, asio::ip::tcp::endpoint(lo, port));
    EXPECT_TRUE(c);
    auto s = co_await (*l)->Accept();
    EXPECT_TRUE(s);
    if (!c || !s) co_return TcpPair{};
    co_return TcpPair{*c, std::static_pointer_cast<drovane::net::TcpConn>(*s)};
  });
}

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string Text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Writes all of s, expecting success.
inline drovane::Task<void> WriteAll(const drovane::net::ConnPtr& c, std::string_view s) {
  auto r = co_await c->Write(Bytes(s));
  EXPECT_FALSE(r.err) << r.err.text();
}

// Reads exactly n bytes (fewer only on an error, which is expected to be none).
inline drovane::Task<std::string> ReadN(const drovane::net::ConnPtr& c, std::size_t n) {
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

}  // namespace kalvento::testing
