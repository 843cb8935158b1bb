#pragma once

// The RULE-SET rule.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/netip/netip.h"
#include "constant/rules.h"

namespace drovane::rules::provider {

// RULE-SET: matches when the named rule provider matches. A rule match takes
// the provider by name from the helper's providers, those of the tables its
// selection started with, so a replaced provider serves the selections that
// start after the replacement and a missing one simply never matches. Also
// serves as a domain and address matcher for DNS settings that name a rule
// set; those take the provider by name from the engine they were made for
// (none: they never match).
class RuleSet final : public constant::Rule, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  RuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP,
          std::shared_ptr<constant::provider::Tunnel> tunnel = nullptr)
      : ruleProviderName_(std::move(ruleProviderName)),
        adapter_(std::move(adapter)),
        isSrc_(isSrc),
        noResolveIP_(noResolveIP),
        tunnel_(std::move(tunnel)) {}

  std::string Adapter() const override { return adapter_; }
  // isSrc: the record's source and destination are swapped for the
  // provider's match and swapped back afterwards, and nothing is resolved;
  // noResolveIP: nothing is resolved.
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  // The provider name.
  std::string Payload() const override { return ruleProviderName_; }
  std::vector<std::string> ProviderNames() const override { return {ruleProviderName_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }

  // A record with only Host set to the domain, matched without callbacks.
  bool MatchDomain(std::string_view domain) const override;
  // A record with only DstIP set to the address, matched without callbacks.
  bool MatchIp(const netip::Addr& addr) const override;

  bool IsSrc() const noexcept { return isSrc_; }
  bool NoResolveIP() const noexcept { return noResolveIP_; }

 private:
  constant::RuleMatch matchWith(const constant::provider::RuleProvider& provider, constant::Metadata& metadata,
                                const constant::RuleMatchHelper& helper) const;
  // The engine's provider of that name, or null.
  constant::provider::RuleProviderPtr installed() const;

  std::string ruleProviderName_;
  std::string adapter_;
  bool isSrc_;
  bool noResolveIP_;
  const std::shared_ptr<constant::provider::Tunnel> tunnel_;
};

using RuleSetPtr = std::shared_ptr<RuleSet>;

// isSrc comes from the param "src", noResolveIP from "no-resolve" and always
// with "src".
RuleSetPtr NewRuleSet(std::string_view ruleProviderName, std::string_view adapter, bool isSrc, bool noResolveIP);
// The matcher of a DNS setting that names a rule set: isSrc false,
// noResolveIP true, the provider taken from tunnel's rule providers.
RuleSetPtr NewRuleSetMatcher(std::string_view ruleProviderName, std::string_view adapter,
                             std::shared_ptr<constant::provider::Tunnel> tunnel);

}  // namespace drovane::rules::provider
