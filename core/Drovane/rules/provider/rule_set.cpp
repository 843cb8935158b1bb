#include "rules/provider/rule_set.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace drovane::rules::provider {

namespace {

std::atomic<constant::provider::Tunnel*> g_tunnel{nullptr};

// Owners of every tunnel installed so far: the engine installs the same one
// at each configuration, so this holds one entry in practice.
std::mutex& KeptMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<std::shared_ptr<constant::provider::Tunnel>>& Kept() {
  static auto* kept = new std::vector<std::shared_ptr<constant::provider::Tunnel>>();
  return *kept;
}

// Swaps source and destination back when the match returns, whatever way.
class SwapBack {
 public:
  explicit SwapBack(constant::Metadata& m) : m_(m) { m_.SwapSrcDst(); }
  ~SwapBack() { m_.SwapSrcDst(); }
  SwapBack(const SwapBack&) = delete;
  SwapBack& operator=(const SwapBack&) = delete;

 private:
  constant::Metadata& m_;
};

}  // namespace

void SetTunnel(std::shared_ptr<constant::provider::Tunnel> tunnel) {
  constant::provider::Tunnel* raw = tunnel.get();
  if (tunnel) {
    std::lock_guard lock(KeptMutex());
    auto& kept = Kept();
    if (std::none_of(kept.begin(), kept.end(), [&](const auto& t) { return t.get() == raw; })) {
      kept.push_back(std::move(tunnel));
    }
  }
  g_tunnel.store(raw, std::memory_order_release);
}

constant::provider::Tunnel* GetTunnel() noexcept { return g_tunnel.load(std::memory_order_acquire); }

constant::RuleMatch RuleSet::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  auto* tunnel = GetTunnel();
  if (!tunnel) return {false, ""};
  const auto provider = tunnel->RuleProvider(ruleProviderName_);
  if (!provider) return {false, ""};
  if (isSrc_ || noResolveIP_) {
    // Never resolves: the same helper without ResolveIP.
    constant::RuleMatchHelper noResolve = helper;
    noResolve.ResolveIP = nullptr;
    if (isSrc_) {
      SwapBack swapped(metadata);
      return {provider->Match(metadata, noResolve), adapter_};
    }
    return {provider->Match(metadata, noResolve), adapter_};
  }
  return {provider->Match(metadata, helper), adapter_};
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  constant::Metadata metadata;
  metadata.Host = std::string(domain);
  return Match(metadata, {}).matched;
}

bool RuleSet::MatchIp(const netip::Addr& addr) const {
  constant::Metadata metadata;
  metadata.DstIP = addr;
  return Match(metadata, {}).matched;
}

RuleSetPtr NewRuleSet(std::string_view ruleProviderName, std::string_view adapter, bool isSrc, bool noResolveIP) {
  return std::make_shared<RuleSet>(std::string(ruleProviderName), std::string(adapter), isSrc, noResolveIP);
}

}  // namespace drovane::rules::provider
