#pragma once

// The kernel's resolver: an answer cache, one shared upstream exchange per
// question in flight, per-domain nameserver policies, a fallback list with
// its filters, and a race of the chosen clients in which the first good
// answer wins.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/singleflight/singleflight.h"
#include "component/resolver/resolver.h"
#include "component/trie/domain_trie.h"
#include "constant/rules.h"
#include "dns/cache.h"
#include "dns/client.h"
#include "dns/nameserver.h"

namespace drovane::dns {

// The time limit of every upstream run.
inline constexpr std::chrono::seconds kDnsTimeout{5};
// Refreshes and retries of failed queries that one resolver runs in the
// background at once; above it they are skipped. Against an upstream that
// stops answering, every failed query would otherwise leave one behind.
inline constexpr int kMaxBackgroundRuns = 1024;

struct Policy {
  std::string Domain;  // a domain trie pattern; empty when Matcher is set
  std::shared_ptr<constant::DomainMatcher> Matcher;
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  std::vector<dns::NameServer> DefaultNameserver;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
  std::uint32_t IPv6Timeout = 0;  // milliseconds
  std::vector<std::shared_ptr<constant::IpMatcher>> FallbackIPFilter;
  std::vector<std::shared_ptr<constant::DomainMatcher>> FallbackDomainFilter;
  std::vector<Policy> NameServerPolicy;
  std::vector<Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  std::int64_t CacheMaxSize = 0;
};

class dnsPolicy {
 public:
  virtual ~dnsPolicy();
  // The clients for the domain; empty when the policy does not apply.
  virtual std::vector<ClientPtr> Match(std::string_view domain) const = 0;
};

// The result of a race: the winning answer and whether it may be cached.
struct BatchResult {
  Msg msg;
  bool cacheable = true;
};

// Races the clients (an rcode client met on the way answers alone and
// uncached); SERVFAIL and REFUSED answers count as failures. "all DNS
// requests failed" (with ", first error: ..." when a client failed) when
// none answers.
Task<Result<BatchResult>> batchExchange(Context::Ptr ctx, std::vector<ClientPtr> clients, Msg m);

struct Resolvers;

class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  Resolver(std::vector<ClientPtr> main, std::unique_ptr<dnsCache> cache, std::chrono::milliseconds ipv6Timeout);

  void ClearCache() override;
  bool Invalid() const override { return !main_.empty(); }
  Task<Result<resolver::Addrs>> LookupIP(Context::Ptr ctx, std::string host) override;
  Task<Result<resolver::Addrs>> LookupIPv4(Context::Ptr ctx, std::string host) override;
  Task<Result<resolver::Addrs>> LookupIPv6(Context::Ptr ctx, std::string host) override;
  void ResetConnection() override;
  // Only the first question counts.
  Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) override;
  Task<Result<std::string>> ResolveECH(Context::Ptr ctx, std::string host) override;
  // The A answer when there is one, else the AAAA answer (waited for).
  Task<Result<resolver::Addrs>> LookupIPPrimaryIPv4(Context::Ptr ctx, std::string host);

 private:
  friend Result<Resolvers> NewResolver(const Config& cfg);
  friend std::shared_ptr<Resolvers> NewSystemResolver(std::string path);

  // m is read only while the call runs: a caller awaits it with m alive,
  // and a single-flight call's function (holding its copy) lives as long
  // as the call.
  Task<Result<Msg>> exchangeWithoutCache(Context::Ptr ctx, const Msg& m);
  // Its two ways: a caller that cannot leave early joins the call on its
  // own task; one that can waits for the call's result or its own end.
  Task<Result<Msg>> exchangeJoined(Context::Ptr ctx, const Msg& m);
  Task<Result<Msg>> exchangeLeaving(Context::Ptr ctx, const Msg& m);
  // ExchangeContext past the cache: a miss, and an answer past its expiry.
  Task<Result<Msg>> exchangeMissed(Context::Ptr ctx, Msg m);
  Task<Result<Msg>> staleHit(Msg cached, Msg m);
  Task<Result<Msg>> run(const Msg& m);
  Task<Result<Msg>> runAlone(const Msg& m);
  Task<Result<Msg>> runAll(const Msg& m);
  // run's way for a question other than an address: the batch, and
  // whether its answer may be cached.
  Task<Result<Msg>> otherExchange(Context::Ptr ctx, const Msg& m, bool& cacheable);
  std::vector<ClientPtr> matchPolicy(const Msg& m) const;
  bool shouldOnlyQueryFallback(const Msg& m) const;
  Task<Result<Msg>> ipExchange(Context::Ptr ctx, const Msg& m);
  Task<Result<resolver::Addrs>> lookupIP(Context::Ptr ctx, std::string host, std::uint16_t qtype);
  struct V6Lookup;
  static std::shared_ptr<V6Lookup> startV6Lookup(const Executor& ex, std::shared_ptr<Resolver> self,
                                                 const Context::Ptr& ctx, const std::string& host);
  static Task<void> refresh(std::shared_ptr<Resolver> self, Msg m);
  // A retry in the background: run, counted against kMaxBackgroundRuns.
  static Task<Result<Msg>> retry(std::shared_ptr<Resolver> self, Msg m);
  bool takeBackground();
  // Gives a taken background slot back at the end of its run.
  struct BackgroundSlot {
    Resolver& r;
    ~BackgroundSlot();
  };
  static Task<void> monitor(std::shared_ptr<Resolver> self, singleflight::ResultChan<Msg> ch, Msg m);

  std::chrono::milliseconds ipv6Timeout_;
  std::vector<ClientPtr> main_;
  std::vector<ClientPtr> fallback_;
  std::vector<std::shared_ptr<constant::DomainMatcher>> fallbackDomainFilters_;
  std::vector<std::shared_ptr<constant::IpMatcher>> fallbackIPFilters_;
  // Calls in flight by question, spread over groups by key so the io
  // threads do not all queue on one lock.
  singleflight::Group<Msg>& group(const std::string& key) {
    return groups_[std::hash<std::string>{}(key) % groups_.size()];
  }
  std::array<singleflight::Group<Msg>, 16> groups_;
  std::unique_ptr<dnsCache> cache_;
  std::shared_ptr<const std::vector<std::shared_ptr<dnsPolicy>>> policy_;
  std::shared_ptr<Resolver> defaultResolver_;
  std::atomic<int> background_{0};
};

// The main resolver (embedded: every operation below not named here is
// its), and the optional proxy-server and direct resolvers.
struct Resolvers final : public resolver::Resolver {
  std::shared_ptr<dns::Resolver> Main;
  std::shared_ptr<dns::Resolver> ProxyResolver;
  std::shared_ptr<dns::Resolver> DirectResolver;

  // The main, proxy-server and direct resolvers' caches.
  void ClearCache() override;
  bool Invalid() const override { return Main && Main->Invalid(); }
  Task<Result<resolver::Addrs>> LookupIP(Context::Ptr ctx, std::string host) override;
  Task<Result<resolver::Addrs>> LookupIPv4(Context::Ptr ctx, std::string host) override;
  Task<Result<resolver::Addrs>> LookupIPv6(Context::Ptr ctx, std::string host) override;
  // The main, proxy-server and direct resolvers, in that order.
  void ResetConnection() override;
  Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) override;
  Task<Result<std::string>> ResolveECH(Context::Ptr ctx, std::string host) override;
};

// Fails only when a nameserver cannot be turned into a client.
Result<Resolvers> NewResolver(const Config& cfg);

// The last-resort resolver: one system client over the resolv.conf at path,
// with two public servers standing in when it lists none.
std::shared_ptr<Resolvers> NewSystemResolver(std::string path = "/etc/resolv.conf");

// Installs NewSystemResolver() as the facade's system resolver; the DNS
// subsystem calls it once at start, before any configuration is applied.
void InitSystemResolver();

}  // namespace drovane::dns
