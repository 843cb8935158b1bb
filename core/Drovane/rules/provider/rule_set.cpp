#include "rules/provider/rule_set.h"

#include <utility>

#include "common/atomic/shared_ptr.h"

namespace drovane::rules::provider {

namespace {

atomic::SharedPtr<constant::provider::Tunnel> g_tunnel;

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

void SetTunnel(std::shared_ptr<constant::provider::Tunnel> tunnel) { g_tunnel.store(std::move(tunnel)); }

std::shared_ptr<constant::provider::Tunnel> GetTunnel() { return g_tunnel.load(); }

constant::RuleMatch RuleSet::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  if (!helper.RuleProviders) return {false, ""};
  const auto it = helper.RuleProviders->find(ruleProviderName_);
  if (it == helper.RuleProviders->end() || !it->second) return {false, ""};
  return matchWith(*it->second, metadata, helper);
}

constant::RuleMatch RuleSet::matchWith(const constant::provider::RuleProvider& provider, constant::Metadata& metadata,
                                       const constant::RuleMatchHelper& helper) const {
  if (isSrc_ || noResolveIP_) {
    // Never resolves: the same helper without ResolveIP.
    constant::RuleMatchHelper noResolve = helper;
    noResolve.ResolveIP = nullptr;
    if (isSrc_) {
      SwapBack swapped(metadata);
      return {provider.Match(metadata, noResolve), adapter_};
    }
    return {provider.Match(metadata, noResolve), adapter_};
  }
  return {provider.Match(metadata, helper), adapter_};
}

constant::provider::RuleProviderPtr RuleSet::installed() const {
  const auto tunnel = GetTunnel();
  return tunnel ? tunnel->RuleProvider(ruleProviderName_) : nullptr;
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  const auto provider = installed();
  if (!provider) return false;
  constant::Metadata metadata;
  metadata.Host = std::string(domain);
  return matchWith(*provider, metadata, {}).matched;
}

bool RuleSet::MatchIp(const netip::Addr& addr) const {
  const auto provider = installed();
  if (!provider) return false;
  constant::Metadata metadata;
  metadata.DstIP = addr;
  return matchWith(*provider, metadata, {}).matched;
}

RuleSetPtr NewRuleSet(std::string_view ruleProviderName, std::string_view adapter, bool isSrc, bool noResolveIP) {
  return std::make_shared<RuleSet>(std::string(ruleProviderName), std::string(adapter), isSrc, noResolveIP);
}

}  // namespace drovane::rules::provider
