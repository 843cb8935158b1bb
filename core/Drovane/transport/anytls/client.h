#pragma once

// The AnyTLS client: proxied connections as streams of pooled sessions.
// A session is a connection the caller's dial function makes (TCP, then
// TLS), opened with the authentication record; idle sessions are kept for
// reuse, the newest first, and closed once idle too long.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "context/context.h"
#include "transport/anytls/padding.h"
#include "transport/anytls/session.h"

namespace drovane::transport::anytls {

// The 32-byte authentication key: SHA-256 of the password.
using Key = std::array<std::uint8_t, 32>;
Key PasswordKey(std::string_view password);

// The record a client sends first inside TLS: the key, a 16-bit padding
// length P and P zero bytes, P being packet 0's first size of the scheme.
std::vector<std::uint8_t> AuthRecord(const Key& key, const PaddingFactory& f);

// Both durations of 5 s or less mean 30 s.
std::chrono::seconds IdleDuration(std::chrono::seconds configured);

struct PoolOptions {
  std::chrono::seconds check_interval{30};
  std::chrono::seconds idle_timeout{30};
  int min_idle_session = 0;
  SessionOptions session;
  // The clock of the idle bookkeeping; tests move it by hand.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The session pool. A session carries one stream of the pool at a time and
// returns to the idle list when that stream closes.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using DialOut = std::function<Task<Result<net::ConnPtr>>(Context::Ptr)>;

  // The cleanup runs every check interval on ex (none when the interval
  // is zero: tests call IdleCleanup themselves).
  static std::shared_ptr<Pool> New(Executor ex, DialOut dial, std::shared_ptr<PaddingSlot> padding,
                                   PoolOptions options);
  ~Pool();

  // "failed to create session: ..." or "failed to create stream: ...";
  // the closed-pipe error once closed.
  Task<Result<StreamPtr>> CreateStream(Context::Ptr ctx);
  Status Close();

  // Closes the sessions idle since before now less the idle timeout, but
  // for the newest min-idle-session ones, which stay with a fresh time.
  void IdleCleanup();

  std::size_t NumSessions() const;
  std::size_t NumIdle() const;
  const PoolOptions& Options() const noexcept { return options_; }
  // Sessions made so far.
  std::uint64_t Created() const { return counter_.load(); }

 private:
  Pool(Executor ex, DialOut dial, std::shared_ptr<PaddingSlot> padding, PoolOptions options);
  Task<Result<SessionPtr>> create_session(Context::Ptr ctx);
  SessionPtr take_idle();
  void put_idle(const SessionPtr& s);

  DialOut dial_;
  std::shared_ptr<PaddingSlot> padding_;
  PoolOptions options_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> counter_{0};
  mutable std::mutex idle_mu_;
  // By the complement of seq: the newest first.
  std::map<std::uint64_t, SessionPtr> idle_;
  mutable std::mutex sessions_mu_;
  std::map<std::uint64_t, SessionPtr> sessions_;
  Executor ex_;
  std::shared_ptr<boost::asio::steady_timer> cleanup_timer_;
};

struct ClientOptions {
  std::string password;
  // Dials the server and lays TLS over the connection.
  Pool::DialOut dial_tls;
  PoolOptions pool;
};

class Client {
 public:
  Client(Executor ex, ClientOptions options);
  ~Client();

  // A stream whose destination header (the SOCKS address of host:port,
  // "unsupported address" for neither an IP nor a name) is sent.
  Task<Result<net::ConnPtr>> CreateProxy(Context::Ptr ctx, std::string_view hostport);
  Status Close();

  const std::shared_ptr<PaddingSlot>& Padding() const { return padding_; }
  const std::shared_ptr<Pool>& SessionPool() const { return pool_; }

 private:
  Key key_;
  Pool::DialOut dial_tls_;
  std::shared_ptr<PaddingSlot> padding_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace drovane::transport::anytls
