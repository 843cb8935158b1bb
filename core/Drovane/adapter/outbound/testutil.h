#pragma once

// What the outbound tests share: a resolver with fixed answers that counts
// its work, and a record with a destination. Test support only.

#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "component/resolver/resolver.h"
#include "constant/metadata.h"
#include "dns/msg.h"

namespace drovane::outbound::testing {

inline std::shared_ptr<constant::Metadata> To(const std::string& address) {
  auto m = std::make_shared<constant::Metadata>();
  (void)m->SetRemoteAddress(address);
  return m;
}

// Fixed addresses per host (a host without one fails); queries of type A
// for those hosts are answered with one record, any other query fails.
class StubResolver final : public resolver::Resolver {
 public:
  std::map<std::string, netip::Addr> answers;
  std::atomic<int> lookups{0};
  std::atomic<int> exchanges{0};
  // Hosts whose answer comes only after this pause.
  std::set<std::string> slow;
  std::chrono::milliseconds pause{300};

  void ClearCache() override {}
  bool Invalid() const override { return true; }
  Task<Result<resolver::Addrs>> LookupIP(Context::Ptr, std::string host) override { co_return lookup(host); }
  Task<Result<resolver::Addrs>> LookupIPv4(Context::Ptr, std::string host) override { co_return lookup(host); }
  Task<Result<resolver::Addrs>> LookupIPv6(Context::Ptr, std::string) override {
    lookups.fetch_add(1);
    co_return Fail(Error::New("no such host"));
  }
  void ResetConnection() override {}
  // "ech:" and the host asked for.
  Task<Result<std::string>> ResolveECH(Context::Ptr, std::string host) override { co_return "ech:" + host; }
  Task<Result<dns::Msg>> ExchangeContext(Context::Ptr, dns::Msg m) override {
    exchanges.fetch_add(1);
    if (m.Question.size() != 1 || m.Question[0].Qtype != 1) co_return Fail(Error::New("stub: unsupported query"));
    std::string name = m.Question[0].Name;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (slow.contains(name)) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, pause);
      (void)co_await t.async_wait(kAwaitTuple);
    }
    auto it = answers.find(name);
    if (it == answers.end()) co_return Fail(Error::New("stub: no such host"));
    dns::Msg r;
    r.Id = 0xbeef;  // the relay puts the query's id back
    r.Response = true;
    r.RecursionAvailable = true;
    r.Question = m.Question;
    dns::RR a;
    a.Name = m.Question[0].Name;
    a.Type = 1;
    a.Class = 1;
    a.Ttl = 60;
    a.Addr = it->second;
    r.Answer.push_back(std::move(a));
    co_return r;
  }

 private:
  Result<resolver::Addrs> lookup(const std::string& host) {
    lookups.fetch_add(1);
    auto it = answers.find(host);
    if (it == answers.end()) return Fail(Error::New("no such host"));
    return resolver::Addrs{it->second};
  }
};

// Installs r as the default (and proxy-server and direct) resolver while it lives.
class WithResolver {
 public:
  explicit WithResolver(resolver::ResolverPtr r, bool direct_too = true) {
    resolver::SetDefaultResolver(r);
    resolver::SetProxyServerHostResolver(r);
    if (direct_too) resolver::SetDirectHostResolver(r);
  }
  ~WithResolver() {
    resolver::SetDefaultResolver(nullptr);
    resolver::SetProxyServerHostResolver(nullptr);
    resolver::SetDirectHostResolver(nullptr);
  }
};

}  // namespace drovane::outbound::testing
