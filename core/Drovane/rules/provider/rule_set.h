#pragma once

// The RULE-SET rule and the process-wide view of the engine that rule sets
// and rule providers work through.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/netip/netip.h"
#include "constant/rules.h"

namespace drovane::rules::provider {

// The engine as providers see it (rule providers by name, the rule-update
// callback), for the work done outside a selection: a provider announcing
// new content, a DNS setting that names a rule set. Set by the configuration
// parser before rule providers are parsed; replaced whole (null uninstalls),
// and the one replaced is released. A selection never reads it.
void SetTunnel(std::shared_ptr<constant::provider::Tunnel> tunnel);
// The installed tunnel, or null.
std::shared_ptr<constant::provider::Tunnel> GetTunnel();

// RULE-SET: matches when the named rule provider matches. A rule match takes
// the provider by name from the helper's providers, those of the tables its
// selection started with, so a replaced provider serves the selections that
// start after the replacement and a missing one simply never matches. Also
// serves as a domain and address matcher for DNS settings that name a rule
// set; those take the provider from the installed tunnel.
class RuleSet final : public constant::Rule, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  RuleSet(std::string ruleProviderName, std::string adapter, bool isSrc, bool noResolveIP)
      : ruleProviderName_(std::move(ruleProviderName)),
        adapter_(std::move(adapter)),
        isSrc_(isSrc),
        noResolveIP_(noResolveIP) {}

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
  // The installed tunnel's provider of that name, or null.
  constant::provider::RuleProviderPtr installed() const;

  std::string ruleProviderName_;
  std::string adapter_;
  bool isSrc_;
  bool noResolveIP_;
};

using RuleSetPtr = std::shared_ptr<RuleSet>;

// isSrc comes from the param "src", noResolveIP from "no-resolve" and always
// with "src". Matchers for DNS settings use isSrc false, noResolveIP true.
RuleSetPtr NewRuleSet(std::string_view ruleProviderName, std::string_view adapter, bool isSrc, bool noResolveIP);

}  // namespace drovane::rules::provider
