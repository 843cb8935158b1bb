/*
 * Answers a rule or DNS matcher query by looking up a rule provider by name and delegating to it.
 * Rule matching takes the provider from the helper's table, while MatchDomain and MatchIp ask the
 * tunnel given at construction and build a throwaway record around the one value they test. Both
 * routes meet in matchWith, which applies the source and no-resolve options.
 */
#include "rules/provider/rule_set.h"

#include <utility>


namespace drovane::rules::provider {

namespace {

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

constant::RuleMatch RuleSet::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  if (!helper.RuleProviders) return {false, ""};
  const auto it = helper.RuleProviders->find(ruleProviderName_);
  // A null entry counts as an absent one. These early misses carry an empty target, whereas a
  // provider that was asked and did not match still comes back with adapter_, so callers must test
  // matched and not the target.
  if (it == helper.RuleProviders->end() || !it->second) return {false, ""};
  return matchWith(*it->second, metadata, helper);
}

constant::RuleMatch RuleSet::matchWith(const constant::provider::RuleProvider& provider, constant::Metadata& metadata,
                                       const constant::RuleMatchHelper& helper) const {
  if (isSrc_ || noResolveIP_) {
    // Never resolves: the same helper without ResolveIP.
    constant::RuleMatchHelper noResolve = helper;
    // Only the copy loses the callback, so the caller's helper can still resolve for other rules.
    noResolve.ResolveIP = nullptr;
    if (isSrc_) {
      // The result is built before this guard is destroyed, so the provider sees the swapped
      // record and the caller gets it back in its original order.
      SwapBack swapped(metadata);
      return {provider.Match(metadata, noResolve), adapter_};
    }
    return {provider.Match(metadata, noResolve), adapter_};
  }
  return {provider.Match(metadata, helper), adapter_};
}

constant::provider::RuleProviderPtr RuleSet::installed() const {
  return tunnel_ ? tunnel_->RuleProvider(ruleProviderName_) : nullptr;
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

RuleSetPtr NewRuleSetMatcher(std::string_view ruleProviderName, std::string_view adapter,
                             std::shared_ptr<constant::provider::Tunnel> tunnel) {
  return std::make_shared<RuleSet>(std::string(ruleProviderName), std::string(adapter), false, true,
                                   std::move(tunnel));
}

}  // namespace drovane::rules::provider
