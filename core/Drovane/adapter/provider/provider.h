#pragma once

// Proxy providers: named, refreshable sets of proxies that groups draw
// their members from. A proxy-set provider keeps file or HTTP content
// current through the content fetcher; an inline provider holds the maps
// written in the configuration; a compatible provider wraps a fixed list
// (a group's own proxies, or every top-level proxy under "default").
//
// The member list is an immutable snapshot swapped whole, so readers on
// the dial path take it without a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapter/provider/healthcheck.h"
#include "common/atomic/snapshot.h"
#include "common/structure/value.h"
#include "component/resource/fetcher.h"
#include "constant/rules.h"

namespace drovane::statistic {
class Manager;
}

namespace drovane::provider {

using constant::provider::ProviderType;
using constant::provider::VehicleType;

struct SubscriptionInfo {
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  std::int64_t Total = 0;
  std::int64_t Expire = 0;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// The subscription-userinfo header: "upload=1; download=2; total=3;
// expire=4", keys without case or spaces; a value that is not a number is
// warned about and leaves its field 0.
SubscriptionInfo NewSubscriptionInfo(std::string_view text);

// What a proxy-set provider's content becomes.
using ProxiesParser = std::function<Result<ProxyList>(std::span<const std::uint8_t> buf)>;

// Looks a top-level proxy up by name (the engine's table), for dialer-proxy.
using TunnelLookup = std::function<std::shared_ptr<constant::Proxy>(const std::string& name)>;

// Per-proxy rewrites of a provider's maps; only present fields act.
struct OverrideProxyName {
  std::string Pattern;
  std::string Target;
};
struct OverrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTcp;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<int> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::vector<OverrideProxyName> ProxyName;
};

struct ProxiesParserOptions {
  std::string filter;
  std::string excludeFilter;
  std::string excludeType;
  std::string dialerProxy;
  std::string ageSecretKey;
  OverrideSchema override;
};

// Checks the expressions and the age key once and returns the content
// parser: the YAML document's "proxies" maps, filtered, rewritten and
// built into proxies that carry the provider's name.
Result<ProxiesParser> NewProxiesParser(std::string name, TunnelLookup tunnel, ProxiesParserOptions options);

// The part every provider kind shares.
class ProviderBase : public constant::provider::ProxyProvider {
 public:
  ProviderBase(std::string name, HealthCheckPtr hc);
  ~ProviderBase() override;

  std::string Name() const override { return name_; }
  ProviderType Type() const override { return ProviderType::Proxy; }
  int Count() const override { return static_cast<int>(proxies_.read()->size()); }
  std::vector<std::shared_ptr<constant::Proxy>> Proxies() const override { return *proxies_.read(); }
  // The current list itself, without copying; never null.
  std::shared_ptr<const ProxyList> Snapshot() const { return proxies_.load(); }
  Task<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return hc_->URL(); }
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<std::uint16_t> expected, std::string filter,
                               std::uint32_t interval_seconds) override;
  void Touch() override { hc_->Touch(); }
  std::uint32_t Version() const override { return version_.load(std::memory_order_acquire); }

  const HealthCheckPtr& Checker() const noexcept { return hc_; }
  // The JSON view with the keys in their fixed order.
  virtual Result<std::string> MarshalJSON() const = 0;
  // Stops health checks (and the fetcher); idempotent.
  virtual Status Close();

 protected:
  // The constructors' first list: no version raised.
  void initProxies(ProxyList proxies);
  // A content change: swapped whole, the version raised, the checker told
  // (and run in the background when it has an interval).
  void setProxies(ProxyList proxies);
  std::string marshal(std::chrono::system_clock::time_point updatedAt,
                      const std::optional<SubscriptionInfo>& info) const;

 private:
  const std::string name_;
  const HealthCheckPtr hc_;
  atomic::Snapshot<const ProxyList> proxies_;
  std::atomic<std::uint32_t> version_{0};
};

class CompatibleProvider final : public ProviderBase {
 public:
  CompatibleProvider(std::string name, ProxyList proxies, HealthCheckPtr hc);
  Task<Status> Initial() override;
  Task<Status> Update() override { co_return Status{}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Compatible;
  }
  Result<std::string> MarshalJSON() const override;
};

class InlineProvider final : public ProviderBase {
 public:
  InlineProvider(std::string name, ProxyList proxies, HealthCheckPtr hc);
  Task<Status> Initial() override;
  Task<Status> Update() override;
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  Result<std::string> MarshalJSON() const override;

 private:
  std::atomic<std::int64_t> updatedAt_;  // system-clock nanoseconds
};

class ProxySetProvider final : public ProviderBase {
 public:
  // Use NewProxySetProvider.
  ProxySetProvider(std::string name, HealthCheckPtr hc);
  ~ProxySetProvider() override;
  Task<Status> Initial() override;
  Task<Status> Update() override;
  constant::provider::VehicleType VehicleType() const override;
  Result<std::string> MarshalJSON() const override;
  Status Close() override;

  // Content pushed from outside, loaded as if fetched and stored.
  Task<Status> SideUpdate(std::vector<std::uint8_t> content);
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;
  const resource::FetcherPtr& Fetcher() const noexcept { return fetcher_; }

 private:
  friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string, std::chrono::seconds,
                                                                       std::vector<structure::Value>, ProxiesParser,
                                                                       resource::VehiclePtr, HealthCheckPtr,
                                                                       std::shared_ptr<statistic::Manager>);
  void setSubscriptionInfo(const std::string& text);

  resource::FetcherPtr fetcher_;
  // Whose connections through the provider end when it first loads.
  std::shared_ptr<statistic::Manager> manager_;
  atomic::Snapshot<const SubscriptionInfo> info_;
};

using CompatibleProviderPtr = std::shared_ptr<CompatibleProvider>;
using InlineProviderPtr = std::shared_ptr<InlineProvider>;
using ProxySetProviderPtr = std::shared_ptr<ProxySetProvider>;

// Fails with "provider need one proxy at least" for an empty list.
Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name, ProxyList proxies, HealthCheckPtr hc);
// The payload is parsed as a document ("proxies:" and the maps).
Result<InlineProviderPtr> NewInlineProvider(std::string name, std::vector<structure::Value> payload,
                                            const ProxiesParser& parser, HealthCheckPtr hc);
// A non-empty payload is the first list. An HTTP vehicle's responses feed
// the subscription information. At its first load the connections of
// manager (null: none) whose chain names the provider are closed.
Result<ProxySetProviderPtr> NewProxySetProvider(std::string name, std::chrono::seconds interval,
                                                std::vector<structure::Value> payload, ProxiesParser parser,
                                                resource::VehiclePtr vehicle, HealthCheckPtr hc,
                                                std::shared_ptr<statistic::Manager> manager);

// One entry of proxy-providers. Files are resolved against the home
// directory and must be safe paths; an http provider without a path keeps
// its content at home/proxies/<md5 of the url>. Content is stored 0600.
// Downloads enter the engine `downloads` (null: dialled directly).
Result<std::shared_ptr<ProviderBase>> ParseProxyProvider(const std::string& name, const structure::Value& mapping,
                                                         TunnelLookup tunnel,
                                                         std::shared_ptr<statistic::Manager> manager,
                                                         constant::TunnelPtr downloads);

}  // namespace drovane::provider
