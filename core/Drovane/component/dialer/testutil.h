/*
 * Lets a test see which connection a dial gave back, which ones were closed and which names were
 * looked up, with no network behind it. A test hands out named FakeConn objects, reads the winner
 * back through NameOf and checks closed on the others. FakeResolver answers from two fixed lists
 * and keeps a log that Calls returns. The records can be read from the test thread while
 * coroutines run elsewhere, so they are atomic or under a mutex.
 */
#pragma once

// Shared by the dialer's tests: running a coroutine from the test thread,
// connections and resolvers that only record what happens to them.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/netip/net_addr.h"
#include "component/dialer/dialer.h"
#include "testing/task.h"

namespace drovane::dialer::testing {

using kalvento::testing::Eventually;
using kalvento::testing::RunOn;

using namespace std::chrono_literals;

// A connection that only knows its name and whether it was closed.
class FakeConn final : public net::Conn {
 public:
  FakeConn(Executor ex, std::string name) : ex_(std::move(ex)), name(std::move(name)) {}
  Executor executor() const override { return ex_; }
  Task<net::IoResult> Read(std::span<std::uint8_t>) override { co_return net::IoResult{0, kEOF}; }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { co_return net::IoResult{p.size(), {}}; }
  // Only sets the flag: reads and writes behave the same after it, and a second call does no harm.
  Status Close() override {
    closed = true;
    return {};
  }
  net::AddrPtr LocalAddr() const override { return std::make_shared<netip::TCPAddr>(); }
  net::AddrPtr RemoteAddr() const override { return std::make_shared<netip::TCPAddr>(); }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

  const std::string& Name() const { return name; }
  std::atomic<bool> closed{false};

 private:
  Executor ex_;
  std::string name;
};

// Gives "?" for a null pointer or another kind of connection, so a comparison fails with a
// readable value instead of crashing.
inline std::string NameOf(const net::ConnPtr& c) {
  auto* f = dynamic_cast<FakeConn*>(c.get());
  return f ? f->Name() : std::string("?");
}

// Answers with fixed lists and records the questions.
class FakeResolver final : public resolver::Resolver {
 public:
  FakeResolver(resolver::Addrs v4, resolver::Addrs v6) : v4_(std::move(v4)), v6_(std::move(v6)) {}
  void ClearCache() override {}
  bool Invalid() const override { return true; }
  Task<Result<resolver::Addrs>> LookupIP(Context::Ptr, std::string host) override {
    record("ip " + host);
    // IPv4 addresses come first, then IPv6, whatever the host asked for.
    auto all = v4_;
    all.insert(all.end(), v6_.begin(), v6_.end());
    co_return all;
  }
  Task<Result<resolver::Addrs>> LookupIPv4(Context::Ptr, std::string host) override {
    record("v4 " + host);
    co_return v4_;
  }
  Task<Result<resolver::Addrs>> LookupIPv6(Context::Ptr, std::string host) override {
    record("v6 " + host);
    co_return v6_;
  }
  void ResetConnection() override {}

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void record(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  resolver::Addrs v4_, v6_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

inline int SockInt(int fd, int level, int option) {
  // A failed call also gives -1, so a test cannot tell it from an option whose value is -1.
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, option, &v, &len) != 0) return -1;
  return v;
}

// The process-wide settings back at their initial values.
inline void ResetGlobals() {
  // These settings outlive a single test, so one that changes them would affect later tests in the
  // same process unless this runs.
  SetGlobalInterface("");
  SetGlobalRoutingMark(0);
  SetGlobalInterfaceFinder(nullptr);
  SetGlobalConcurrentDial(false);
  resolver::SetIP4PEnable(false);
  resolver::SetDisableIPv6(false);
  resolver::SetProxyServerHostResolver(nullptr);
}

}  // namespace drovane::dialer::testing
