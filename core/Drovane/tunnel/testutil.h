#pragma once

// Stand-ins for this package's tests: proxies, rules, a resolver and an
// enhancer that record what the engine asks of them, a log capture, and
// helpers that run coroutines from a test thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "adapter/outbound/base.h"
#include "common/async/io_pool.h"
#include "common/async/offload.h"
#include "common/async/spawn.h"
#include "common/net/deadline/pipe.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/hosts.h"
#include "component/resolver/resolver.h"
#include "component/resolver/service.h"
#include "constant/adapters.h"
#include "constant/rules.h"
#include "log/log.h"
#include "testing/fake_proxy.h"
#include "testing/log_capture.h"
#include "testing/task.h"
#include "tunnel/tunnel.h"

namespace drovane::tunnel::testing {

using namespace std::chrono_literals;
using kalvento::testing::Await;
using kalvento::testing::Eventually;
using kalvento::testing::Go;
using kalvento::testing::LogCapture;
using kalvento::testing::RunOn;

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the end of the stream or until want bytes arrived.
inline Task<std::string> ReadAll(net::ConnPtr c, std::size_t want = SIZE_MAX) {
  std::string out;
  std::vector<std::uint8_t> b(4096);
  (void)c->SetReadDeadline(net::Clock::now() + 10s);
  while (out.size() < want) {
    auto r = co_await c->Read(b);
    out.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.err) break;
  }
  co_return out;
}

// Copies everything back until the end of the stream, then closes.
inline Task<void> echo(net::ConnPtr c) {
  std::vector<std::uint8_t> b(4096);
  for (;;) {
    auto r = co_await c->Read(b);
    if (r.n > 0) {
      auto w = co_await c->Write(std::span<const std::uint8_t>(b.data(), r.n));
      if (w.err) break;
    }
    if (r.err) break;
  }
  (void)c->Close();
}

// A proxy whose dials fail with `fail` when it is set and otherwise give an
// in-memory stream served by `serve` (echo by default). It records every
// dialled record.
class FakeProxy final : public kalvento::testing::FakeProxyBase {
 public:
  FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::Http, bool udp = true)
      : name_(std::move(name)), type_(type), udp_(udp) {}

  Error fail;
  std::function<Task<void>(net::ConnPtr)> serve = echo;
  // Given, the group member Unwrap reports.
  std::shared_ptr<constant::Proxy> member;

  std::vector<constant::Metadata> Dialed() const {
    std::lock_guard lk(mu_);
    return dialed_;
  }
  int Attempts() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(dialed_.size());
  }

  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr, std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu_);
      dialed_.push_back(*m);
    }
    if (fail) co_return Fail(fail);
    const auto ex = co_await boost::asio::this_coro::executor;
    auto [near, far] = net::deadline::Pipe(ex);
    spawn(ex, serve(far), "fake proxy server");
    co_return outbound::NewConn(near, *this);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr,
                                                            std::shared_ptr<constant::Metadata> m) override {
    {
      std::lock_guard lk(mu_);
      dialed_.push_back(*m);
    }
    co_return Fail(fail ? fail : kNotSupported);
  }
  std::string Name() const override { return name_; }
  bool SupportUDP() const override { return udp_; }
  constant::AdapterType Type() const override { return type_; }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata&, bool) override { return member; }

 private:
  std::string name_;
  constant::AdapterType type_;
  bool udp_;
  mutable std::mutex mu_;
  std::vector<constant::Metadata> dialed_;
};

// A rule decided by a function; it counts its calls.
class FakeRule final : public constant::Rule {
 public:
  using Fn = std::function<bool(constant::Metadata&, const constant::RuleMatchHelper&)>;
  FakeRule(std::string target, Fn fn, constant::RuleType type = constant::RuleType::Match, std::string payload = "")
      : target_(std::move(target)), fn_(std::move(fn)), type_(type), payload_(std::move(payload)) {}

  std::string Adapter() const override { return target_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override {
    calls_.fetch_add(1);
    return {fn_(m, helper), target_};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }
  int Calls() const { return calls_.load(); }

 private:
  std::string target_;
  Fn fn_;
  constant::RuleType type_;
  std::string payload_;
  mutable std::atomic<int> calls_{0};
};

inline std::shared_ptr<FakeRule> Always(std::string target) {
  return std::make_shared<FakeRule>(std::move(target), [](constant::Metadata&, const constant::RuleMatchHelper&) {
    return true;
  });
}
inline std::shared_ptr<FakeRule> Never(std::string target) {
  return std::make_shared<FakeRule>(std::move(target), [](constant::Metadata&, const constant::RuleMatchHelper&) {
    return false;
  });
}

// A resolver with fixed answers per host; a host without one fails. Lookups
// may be held back until Release.
class FakeResolver final : public resolver::Resolver {
 public:
  std::map<std::string, netip::Addr> answers;
  std::atomic<int> lookups{0};
  // Set before use: lookups wait until Release().
  bool hold = false;

  void Release() { released_.set_value(); }

  void ClearCache() override {}
  bool Invalid() const override { return true; }
  Task<Result<resolver::Addrs>> LookupIP(Context::Ptr ctx, std::string host) override {
    co_return co_await lookup(std::move(ctx), std::move(host));
  }
  Task<Result<resolver::Addrs>> LookupIPv4(Context::Ptr ctx, std::string host) override {
    co_return co_await lookup(std::move(ctx), std::move(host));
  }
  Task<Result<resolver::Addrs>> LookupIPv6(Context::Ptr, std::string) override { co_return resolver::Addrs{}; }
  void ResetConnection() override {}

 private:
  Task<Result<resolver::Addrs>> lookup(Context::Ptr, std::string host) {
    lookups.fetch_add(1);
    if (hold) {
      auto f = released_future_;
      auto wait = [f] { f.wait(); };
      co_await offload(std::move(wait));
    }
    auto it = answers.find(host);
    if (it == answers.end()) co_return Fail(Error::New("no such host"));
    co_return resolver::Addrs{it->second};
  }

  std::promise<void> released_;
  std::shared_future<void> released_future_ = released_.get_future().share();
};

// An enhancer over a fixed mapping and fake-IP set.
class FakeEnhancer final : public resolver::Enhancer {
 public:
  std::map<netip::Addr, std::string> hosts;
  std::vector<netip::Addr> fakes;
  bool mapping = true;

  bool FakeIPEnabled() const override { return !fakes.empty(); }
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override {
    auto it = hosts.find(ip);
    if (it == hosts.end()) return std::nullopt;
    return it->second;
  }
  Status FlushFakeIP() override { return {}; }
  void InsertHostByIP(const netip::Addr&, const std::string&) override {}
  bool IsExistFakeIP(const netip::Addr& ip) const override { return IsFakeIP(ip); }
  bool IsFakeBroadcastIP(const netip::Addr&) const override { return false; }
  bool IsFakeIP(const netip::Addr& ip) const override {
    for (const auto& f : fakes)
      if (f == ip) return true;
    return false;
  }
  bool MappingEnabled() const override { return mapping; }
  void StoreFakePoolState() override {}
};

// A hosts table from (name, values) pairs.
inline std::shared_ptr<const resolver::Hosts> MakeHosts(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
  auto table = std::make_shared<resolver::ExactHostTable>();
  for (const auto& [name, values] : entries) {
    auto v = resolver::NewHostValue(values);
    EXPECT_TRUE(v.has_value()) << name;
    if (v) table->Insert(name, *v);
  }
  return std::make_shared<const resolver::Hosts>(table);
}

// Puts the process-wide engine and facade state back to a known start:
// running, rule mode, process lookup off, no sniffer, no resolver, no
// enhancer, no DNS service, empty hosts, and the given proxies. What a test
// leaves installed would otherwise outlive the process's io pool at exit,
// with its nameservers' connections on it.
inline void Reset(ProxyMap proxies = {}, RuleList rules = {}, SubRuleMap subRules = {}) {
  OnRunning();
  SetMode(TunnelMode::Rule);
  SetFindProcessMode(process::FindProcessMode::Off);
  UpdateSniffer(nullptr);
  UpdateProxies(std::move(proxies), {});
  UpdateRules(std::move(rules), std::move(subRules), {});
  resolver::SetDefaultResolver(nullptr);
  resolver::SetDirectHostResolver(nullptr);
  resolver::SetDefaultEnhancer(nullptr);
  resolver::SetDefaultService(nullptr);
  resolver::SetDefaultHosts(nullptr);
}

}  // namespace drovane::tunnel::testing
