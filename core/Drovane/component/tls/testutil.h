#pragma once

// Helpers shared by this package's tests.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/net/conn.h"
#include "common/net/testutil.h"
#include "common/net/writers_testutil.h"
#include "component/tls/client.h"
#include "component/tls/own_client.h"
#include "component/tls/server.h"
#include "testing/task.h"
#include "testing/test_certs.h"

namespace drovane::tls::testing {

using kalvento::testing::RunOn;

using namespace std::chrono_literals;

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the end of the stream (or an error); the error is left in *err.
inline Task<std::string> ReadAll(net::ConnPtr c, Error* err) {
  std::string out;
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto r = co_await c->Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      *err = r.err;
      co_return out;
    }
  }
}

// A connection whose reads stop at a byte budget until released: a read can
// then be cancelled at a known point, with part of a record already taken.
class StallConn final : public net::testing::PassConn {
 public:
  explicit StallConn(net::ConnPtr inner) : PassConn(std::move(inner)), gate_(inner_->executor()) {
    gate_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  void Limit(std::size_t budget) { budget_ = budget; }
  void Release() {
    budget_ = SIZE_MAX;
    gate_.cancel();
  }
  std::size_t stalls = 0;

  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    while (budget_ == 0) {
      ++stalls;
      co_await gate_.async_wait(kAwaitTuple);
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return net::IoResult{0, kCanceled};
    }
    auto r = co_await inner_->Read(p.first(std::min(p.size(), budget_)));
    if (budget_ != SIZE_MAX) budget_ -= r.n;
    co_return r;
  }

 private:
  boost::asio::steady_timer gate_;
  std::size_t budget_ = SIZE_MAX;
};

// Writes data through c and lets only part of the echo in, so that a read
// waits inside a record and is cancelled there; deadlines must pass through
// to the wrapped connection; then the whole echo comes back.
inline Task<std::string> EchoAcrossCancelledRead(net::ConnPtr c, std::shared_ptr<StallConn> stall,
                                                 const std::string& data) {
  auto w = co_await c->Write(Bytes(data));
  EXPECT_FALSE(w.err);
  // Let part of the first records in, then cut the reads off.
  stall->Limit(3000);
  std::vector<std::uint8_t> buf(64 * 1024);
  std::string out;
  auto read = [&]() -> Task<Result<std::size_t>> {
    auto r = co_await c->Read(buf);
    if (r.err) co_return Fail(r.err);
    co_return r.n;
  };
  // Whatever whole records fit in the budget come out; then a read waits
  // inside a record and is cancelled there. On a busy machine the echo may
  // take longer than one window to reach the budget: reads go on (each one
  // cancelled in turn) until it has, within a bound.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto r = co_await with_timeout(read(), std::chrono::milliseconds(100));
    if (!r) {
      EXPECT_TRUE(r.error().is(kTimeout)) << r.error().text();
      if (stall->stalls == 0 && std::chrono::steady_clock::now() < give_up) continue;
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  EXPECT_GE(stall->stalls, 1u);
  EXPECT_LT(out.size(), 3000u);
  // Deadlines pass through to the wrapped connection.
  EXPECT_TRUE(c->SetReadDeadline(net::Clock::now() - std::chrono::seconds(1)));
  stall->Release();
  auto late = co_await c->Read(buf);
  EXPECT_TRUE(late.err.is(kTimeout)) << late.err.text();
  EXPECT_TRUE(c->SetReadDeadline(net::kNoDeadline));
  while (out.size() < data.size()) {
    auto r = co_await read();
    EXPECT_TRUE(r) << r.error().text();
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  (void)c->Close();
  co_return out;
}


// Through c, whose wrapped connection is hold (TLS 1.3, 22 bytes a record):
// a write alone leaves at once as one record; writes made while another is
// held on the wire wait behind it and then leave together in full records,
// across the record size in every way. The plaintext written, in order.
inline Task<std::string> WritesDuringASend(net::ConnPtr c, std::shared_ptr<net::testing::HoldWritesConn> hold) {
  auto piece = [](std::size_t n, char tag) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(tag + i * 7 + i / 251);
    return s;
  };
  std::string sent = piece(100, 'a');
  hold->writes.clear();
  auto lone = co_await c->Write(Bytes(sent));
  EXPECT_FALSE(lone.err) << lone.err.text();
  EXPECT_EQ(hold->writes, std::vector<std::size_t>{100 + 22}) << "a write alone leaves as it is";

  hold->writes.clear();
  hold->Hold();
  const std::vector<std::size_t> sizes = {1000, 16383, 1, 16384, 5, 1000};
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < sizes.size(); ++i) parts.push_back(piece(sizes[i], static_cast<char>('b' + i)));
  const std::size_t whole = co_await net::testing::WriteWhileOneIsHeld(
      c, parts, [&] { return hold->waiting > 0; },
      [&] {
        EXPECT_EQ(hold->waiting, 1);
        EXPECT_EQ(hold->writes.size(), 1u) << "nothing more went to the wire while it was held";
      },
      [&] { hold->Release(); });
  EXPECT_EQ(whole, parts.size());
  // The held one, then the 33,773 bytes that waited as records of 16,384,
  // 16,384 and 1,005, in one write.
  EXPECT_EQ(hold->writes, (std::vector<std::size_t>{1000 + 22, 33773 + 3 * 22}));
  for (const auto& p : parts) sent += p;
  co_return sent;
}

// TLS over a connected pair: our OpenSSL server on b with a test
// authority's leaf, and on a the client through OpenSSL or through our own
// engine, verifying nothing. Nulls where a handshake failed.
inline std::pair<net::ConnPtr, net::ConnPtr> TlsOver(const Executor& ex, net::ConnPtr a, net::ConnPtr b,
                                                     bool own_engine = false) {
  static const auto pki = kalvento::testing::MakeTestPki();
  ServerOptions so;
  so.Certificate = pki.leaf.cert_pem;
  so.PrivateKey = pki.leaf.key_pem;
  auto sc = NewServerConfig(so);
  if (!sc) return {};
  auto far = kalvento::testing::Go(ex, [b, sc = *sc]() -> Task<net::ConnPtr> {
    auto c = co_await Server(b, sc);
    co_return c ? net::ConnPtr(*c) : nullptr;
  });
  Config cfg;
  cfg.ServerName = "localhost";
  cfg.InsecureSkipVerify = true;
  auto near = RunOn(ex, [a, cfg, own_engine]() -> Task<net::ConnPtr> {
    Result<ConnPtr> c;
    if (own_engine) c = co_await OwnClient(a, cfg, StandardHello(cfg));
    else c = co_await Client(a, cfg);
    co_return c ? net::ConnPtr(*c) : nullptr;
  });
  return {near, kalvento::testing::Await(far)};
}

}  // namespace drovane::tls::testing
