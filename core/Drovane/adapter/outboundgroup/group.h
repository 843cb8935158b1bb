#pragma once

// Proxy groups: outbounds that hand each connection to one of their
// members, chosen by the kind (select, url-test, fallback, load-balance).
// GroupBase is what the kinds share: the member list gathered from the
// providers and narrowed by filters, the failure counting that starts a
// health check, the URL test of all members and the failure-tracked dial.
//
// Every dial reads the member list and the choice. Both are immutable
// snapshots swapped whole (rebuilt only when a provider's version moved or
// the choice changed), so the dial path takes no lock, and it reads them
// through guards that write nothing other threads read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outboundgroup/option.h"
#include "adapter/provider/provider.h"
#include "common/atomic/snapshot.h"
#include "common/utils/ranges.h"
#include "constant/rules.h"

namespace drovane::rules::common {
class Regex;
}  // namespace drovane::rules::common

namespace drovane::outboundgroup {

using ProxyPtr = std::shared_ptr<constant::Proxy>;
using ProxyList = std::vector<ProxyPtr>;
using ProviderList = std::vector<constant::provider::ProxyProviderPtr>;
using StatusRanges = utils::IntRanges<std::uint16_t>;
using RegexPtr = std::shared_ptr<const rules::common::Regex>;

// The process-wide default test URL, replaced by each configuration setup.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

// URL tests of all members of one group run at most this many at once.
inline constexpr int kGroupTestConcurrency = 32;

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type = constant::AdapterType::Selector;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  int TestTimeout = 0;  // ms; 0 means 5000
  int MaxFailedTimes = 0;  // 0 means 5
  ProxyPtr EmptyFallback;
  ProviderList Providers;
};

class GroupBase : public outbound::Base {
 public:
  // Fails when a filter or exclude-filter expression does not compile.
  static Result<GroupBaseOption> Check(const GroupBaseOption& option);
  explicit GroupBase(GroupBaseOption option);

  // The members, never empty (the empty-fallback proxy alone when nothing
  // is left). With touch, every provider is marked as used first.
  std::shared_ptr<const ProxyList> GetProxies(bool touch) const;
  void Touch() const;
  const ProviderList& Providers() const noexcept { return providers_; }
  bool Hidden() const noexcept { return hidden_; }
  const std::string& Icon() const noexcept { return icon_; }
  const ProxyPtr& EmptyFallback() const noexcept { return emptyFallback_; }

  // Every member's delay for url, at most kGroupTestConcurrency at once;
  // "get delay: all proxies timeout" when none answered.
  Task<Result<std::map<std::string, std::uint16_t>>> URLTest(Context::Ptr ctx, std::string url,
                                                             StatusRanges expected);
  // The health check of every provider; one at a time, others dropped.
  Task<void> healthCheck();
  // Failure accounting (see the kinds' dials). check runs on its own task.
  void onDialFailed(constant::AdapterType memberType, const Error& err, std::function<Task<void>()> check);
  void onDialSuccess();
  int FailedTimes() const { return failedTimes_.load(); }
  // While the health check started by healthCheck runs (others are dropped).
  bool HealthChecking() const { return failedTesting_.load(); }

  // The names of the members, for the JSON views.
  std::vector<std::string> allNames() const;

 protected:
  struct Cached;
  // The members for a synchronous pick: held by a guard, or a list of its
  // own when it was just rebuilt. Never empty.
  class Members {
   public:
    const ProxyList& operator*() const noexcept { return *list_; }
    const ProxyList* operator->() const noexcept { return list_; }
    const ProxyList* get() const noexcept { return list_; }
    std::shared_ptr<const ProxyList> share() const;

   private:
    friend class GroupBase;
    atomic::Snapshot<const Cached>::Guard hold_;
    std::shared_ptr<const ProxyList> own_;
    const ProxyList* list_ = nullptr;
  };
  Members members(bool touch) const;

  // Dials member; on failure counts it, on success puts the group on the
  // chain and, for a connection whose handshake goes with its first write,
  // reports that write's outcome.
  Task<Result<constant::ConnPtr>> trackedDial(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata,
                                              ProxyPtr member, std::function<Task<void>()> check);
  // The same for packets; a failure is counted only when check is given.
  Task<Result<constant::PacketConnPtr>> packetDial(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata,
                                                   ProxyPtr member, std::function<Task<void>()> check = {});

 private:
  std::shared_ptr<const ProxyList> rebuild(const std::vector<std::uint32_t>& versions) const;
  static Task<void> countFailure(std::shared_ptr<GroupBase> self, Error err, std::function<Task<void>()> check);

  const bool hidden_;
  const std::string icon_;
  std::vector<RegexPtr> filterRegs_;
  std::vector<RegexPtr> excludeFilterRegs_;
  std::vector<std::string> excludeTypeArray_;
  const ProviderList providers_;
  // Our own providers, whose lists are read without a copy; null for others.
  std::vector<const provider::ProviderBase*> fast_;
  const std::chrono::milliseconds testTimeout_;
  const int maxFailedTimes_;
  const ProxyPtr emptyFallback_;

  std::mutex failedTestMux_;
  std::atomic<int> failedTimes_{0};
  std::chrono::steady_clock::time_point failedTime_;
  std::atomic<bool> failedTesting_{false};

  mutable std::mutex getProxiesMutex_;
  mutable atomic::Snapshot<const Cached> cached_;
};

struct GroupBase::Cached {
  std::vector<std::uint32_t> versions;
  std::shared_ptr<const ProxyList> list;
};

// What the control plane switches.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  virtual Status Set(const std::string& name) = 0;
  virtual void ForceSet(const std::string& name) = 0;
};

// A member's name and the member itself, picked together from one list.
struct Choice {
  std::shared_ptr<const ProxyList> list;
  std::shared_ptr<const std::string> selected;
  ProxyPtr member;
};

class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(GroupBaseOption base, const GroupCommonOption& option);

  Status Set(const std::string& name) override;
  void ForceSet(const std::string& name) override;
  std::string Now() const;
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& metadata, bool touch) override;
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  Result<std::string> MarshalJSON() const override;

 private:
  ProxyPtr selectedProxy(bool touch) const;

  const bool disableUDP_;
  const std::string testUrl_;
  atomic::Snapshot<const std::string> selected_;
  mutable atomic::Snapshot<const Choice> choice_;
};

class URLTest final : public GroupBase, public SelectAble {
 public:
  // tolerance in ms.
  URLTest(GroupBaseOption base, const GroupCommonOption& option, std::uint16_t tolerance);

  Status Set(const std::string& name) override;
  void ForceSet(const std::string& name) override;
  std::string Now() const;
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& metadata, bool touch) override;
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  Result<std::string> MarshalJSON() const override;
  // Always the group's own test URL.
  Task<Result<std::map<std::string, std::uint16_t>>> URLTestAll(Context::Ptr ctx);
  // Discards the kept pick, checks every provider, discards it again.
  Task<void> groupHealthCheck();
  const std::string& TestURL() const noexcept { return testUrl_; }
  std::uint16_t Tolerance() const noexcept { return tolerance_; }

 private:
  struct Pick {
    ProxyPtr node;
    std::chrono::steady_clock::time_point at;
  };
  ProxyPtr fast(bool touch) const;
  ProxyPtr pick(bool touch) const;
  // What a failed dial runs: the group's health check, while the group lives.
  std::function<Task<void>()> healthCheckOnFailure();
  void resetPick() const;

  const std::string testUrl_;
  const std::string expectedStatus_;
  const std::uint16_t tolerance_;
  const bool disableUDP_;
  atomic::Snapshot<const std::string> selected_;
  mutable std::mutex pickMu_;   // one pick at a time; a pick never waits on I/O
  mutable ProxyPtr fastNode_;   // guarded by pickMu_
  mutable atomic::Snapshot<const Pick> kept_;
};

class Fallback final : public GroupBase, public SelectAble {
 public:
  Fallback(GroupBaseOption base, const GroupCommonOption& option);

  // Waits up to 5 s for the URL test of a dead member it fixes; the
  // control plane's switch (SelectProxyAsync) uses it. Set (SelectAble)
  // fixes without the test, for callers that cannot wait.
  Task<Status> SetAsync(std::string name);
  Status Set(const std::string& name) override;
  void ForceSet(const std::string& name) override;
  std::string Now() const;
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& metadata, bool touch) override;
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  Result<std::string> MarshalJSON() const override;

 private:
  ProxyPtr findAliveProxy(bool touch) const;

  const bool disableUDP_;
  const std::string testUrl_;
  const std::string expectedStatus_;
  mutable atomic::Snapshot<const std::string> selected_;
};

// A strategy: (members, metadata, touch) to one member.
using StrategyFn = std::function<ProxyPtr(const ProxyList&, const constant::Metadata&, bool)>;

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(GroupBaseOption base, const GroupCommonOption& option, StrategyFn strategy);

  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& metadata, bool touch) override;
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override;
  bool SupportUDP() const override { return !disableUDP_; }
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  Result<std::string> MarshalJSON() const override;

 private:
  const bool disableUDP_;
  const std::string testUrl_;
  const std::string expectedStatus_;
  StrategyFn strategy_;
};

// The published jump consistent hash.
std::int32_t jumpHash(std::uint64_t key, std::int32_t buckets);
// The key a destination is hashed by: Host as written when it is an IP
// address, else its registrable domain; else the DstIP text; else "".
std::string getKey(const constant::Metadata& metadata);
std::string getKeyWithSrcAndDst(const constant::Metadata& metadata);
// "consistent-hashing", "round-robin" or "sticky-sessions" over testUrl;
// else "unsupported strategy: <text>".
Result<StrategyFn> NewStrategy(const std::string& strategy, const std::string& testUrl);

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              ProviderList providers);
Result<std::shared_ptr<URLTest>> NewURLTest(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                            ProviderList providers, std::uint16_t tolerance = 0);
Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              ProviderList providers);
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                    ProviderList providers, const std::string& strategy);

}  // namespace drovane::outboundgroup
