#pragma once

// The section parsers of a configuration parse, in the files of their
// sections; ParseRawConfig runs them in order.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "component/trie/domain_trie.h"
#include "config/config.h"

namespace drovane::config::detail {

// The configuration being built and what later sections look up in it.
struct Building {
  Config cfg;
  // Every name a rule may target: built-ins, proxies, groups, "GLOBAL".
  std::set<std::string> proxyNames;
  std::set<std::string> providerNames;
};

General parseGeneral(const RawConfig& raw);
Error parseController(const RawConfig& raw, Controller& out);

Error parseProxies(const RawConfig& raw, const ParseContext& ctx, Building& b);
Error parseListeners(const RawConfig& raw, const ParseContext& ctx, Building& b);
Error parseRuleProviders(const RawConfig& raw, const ParseContext& ctx, Building& b);
Error parseSubRules(const RawConfig& raw, Building& b);
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& lines, const Building& b,
                                                  std::string_view listName);

Result<std::shared_ptr<HostsTrie>> parseHosts(const RawConfig& raw, const ParseContext& ctx);
Result<DNS> parseDNS(const RawConfig& raw, const tunnel::RuleProviderMap& ruleProviders);
void parseTun(const RawTun& raw, General& general, const DNS& dns);
TuicServer parseTuicServer(const RawTuicServer& raw);
Result<std::vector<auth::AuthUser>> parseAuthentication(const std::vector<std::string>& entries);
Result<Sniffer> parseSniffer(const RawSniffer& raw, const tunnel::RuleProviderMap& ruleProviders);

Result<std::vector<DomainMatcherPtr>> parseDomain(const std::vector<std::string>& items, trie::DomainTrie<>* trie,
                                                  std::string_view owner,
                                                  const tunnel::RuleProviderMap& ruleProviders);
Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& items, std::string_view owner,
                                              const tunnel::RuleProviderMap& ruleProviders);
Result<DomainMatcherPtr> parseDomainRuleSet(std::string_view name, std::string_view owner,
                                            const tunnel::RuleProviderMap& ruleProviders);
Result<IpMatcherPtr> parseIPRuleSet(std::string_view name, std::string_view owner,
                                    const tunnel::RuleProviderMap& ruleProviders);

// Interface addresses (with prefix lengths) of the machine, or the builder's.
Result<std::vector<netip::Prefix>> interfaceAddrs(const ParseContext& ctx);

// ASCII case-insensitive prefix test.
bool hasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace drovane::config::detail
