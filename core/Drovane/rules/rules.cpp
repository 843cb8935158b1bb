/*
 * Turns one split rule line into a rule object by comparing the type keyword with each known kind
 * and calling that kind's constructor function. Constructors that can fail return a Result of
 * their own type, which Up converts to the common rule pointer; the others are wrapped directly.
 * The logical kinds receive ParseRule itself as a callback and use it for the rules inside their
 * payload, so parsing is recursive through them.
 */
#include "rules/rules.h"

#include "rules/common/domain.h"
#include "rules/common/domain_keyword.h"
#include "rules/common/domain_regex.h"
#include "rules/common/domain_suffix.h"
#include "rules/common/domain_wildcard.h"
#include "rules/common/dscp.h"
#include "rules/common/geoip.h"
#include "rules/common/in_name.h"
#include "rules/common/in_type.h"
#include "rules/common/in_user.h"
#include "rules/common/ipcidr.h"
#include "rules/common/ipsuffix.h"
#include "rules/common/match.h"
#include "rules/common/network_type.h"
#include "rules/common/port.h"
#include "rules/common/process.h"
#include "rules/common/uid.h"
#include "rules/logic/logic.h"
#include "rules/provider/rule_set.h"

namespace drovane::rules {

namespace {

using constant::RulePtr;
using constant::RuleType;

// Widens a kind's own result to the rule contract.
template <typename T>
Result<RulePtr> Up(Result<std::shared_ptr<T>> r) {
  // Passes the error on unchanged, so callers can still compare it with a sentinel such as
  // common::kErrPayload.
  if (!r) return Fail(r.error());
  return RulePtr(std::move(*r));
}

}  // namespace

Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const SubRulesPtr& subRules) {
  // Runs before the keyword is looked up, so an unknown type without a payload is reported as
  // missing parameters: "FOO" fails here, "FOO,bar,X" at the last line. MATCH is exempt because it
  // has no payload.
  if (tp != "MATCH" && payload.empty()) return Fail(Errorf("missing subsequent parameters: {}", tp));

  // Inner rules of a logical line come back through this pointer and meet the same checks as a
  // line of their own.
  const ParseRuleFunc parse = &ParseRule;
  if (tp == "DOMAIN") return RulePtr(common::NewDomain(payload, target));
  if (tp == "DOMAIN-SUFFIX") return RulePtr(common::NewDomainSuffix(payload, target));
  if (tp == "DOMAIN-KEYWORD") return RulePtr(common::NewDomainKeyword(payload, target));
  if (tp == "DOMAIN-REGEX") return Up(common::NewDomainRegex(payload, target));
  if (tp == "DOMAIN-WILDCARD") return RulePtr(common::NewDomainWildcard(payload, target));
  if (tp == "GEOSITE") return Up(common::NewGEOSITE(payload, target));
  if (tp == "GEOIP") {
    const auto p = common::ParseParams(params);
    return Up(common::NewGEOIP(payload, target, p.isSrc, p.noResolve));
  }
  // The SRC- forms fix both flags to true and ignore params. The source address is part of the
  // connection record, so there is nothing to resolve.
  if (tp == "SRC-GEOIP") return Up(common::NewGEOIP(payload, target, true, true));
  if (tp == "IP-ASN") {
    const auto p = common::ParseParams(params);
    return Up(common::NewIPASN(payload, target, p.isSrc, p.noResolve));
  }
  if (tp == "SRC-IP-ASN") return Up(common::NewIPASN(payload, target, true, true));
  // Both keywords build the same kind; the payload alone decides the address family.
  if (tp == "IP-CIDR" || tp == "IP-CIDR6") {
    const auto p = common::ParseParams(params);
    return Up(common::NewIPCIDR(payload, target,
                                {common::WithIPCIDRSourceIP(p.isSrc), common::WithIPCIDRNoResolve(p.noResolve)}));
  }
  if (tp == "SRC-IP-CIDR") {
    return Up(
        common::NewIPCIDR(payload, target, {common::WithIPCIDRSourceIP(true), common::WithIPCIDRNoResolve(true)}));
  }
  if (tp == "IP-SUFFIX") {
    const auto p = common::ParseParams(params);
    return Up(common::NewIPSuffix(payload, target, p.isSrc, p.noResolve));
  }
  if (tp == "SRC-IP-SUFFIX") return Up(common::NewIPSuffix(payload, target, true, true));
  // The port kinds share one class, and the RuleType passed in selects which port of the record is
  // compared.
  if (tp == "SRC-PORT") return Up(common::NewPort(payload, target, RuleType::SrcPort));
  if (tp == "DST-PORT") return Up(common::NewPort(payload, target, RuleType::DstPort));
  if (tp == "IN-PORT") return Up(common::NewPort(payload, target, RuleType::InPort));
  if (tp == "DSCP") return Up(common::NewDSCP(payload, target));
  if (tp == "IN-USER") return Up(common::NewInUser(payload, target));
  if (tp == "IN-NAME") return Up(common::NewInName(payload, target));
  if (tp == "IN-TYPE") return Up(common::NewInType(payload, target));
  if (tp == "PROCESS-NAME") return Up(common::NewProcess(payload, target, RuleType::ProcessName));
  if (tp == "PROCESS-PATH") return Up(common::NewProcess(payload, target, RuleType::ProcessPath));
  if (tp == "PROCESS-NAME-REGEX") return Up(common::NewProcess(payload, target, RuleType::ProcessNameRegex));
  if (tp == "PROCESS-PATH-REGEX") return Up(common::NewProcess(payload, target, RuleType::ProcessPathRegex));
  if (tp == "PROCESS-NAME-WILDCARD") return Up(common::NewProcess(payload, target, RuleType::ProcessNameWildcard));
  if (tp == "PROCESS-PATH-WILDCARD") return Up(common::NewProcess(payload, target, RuleType::ProcessPathWildcard));
  if (tp == "NETWORK") return Up(common::NewNetworkType(payload, target));
  // Needs no Up, as NewUid already returns the common result type.
  if (tp == "UID") return common::NewUid(payload, target);
  if (tp == "RULE-SET") {
    const auto p = common::ParseParams(params);
    // Only the provider's name is handed over, so a RULE-SET line can be built before any provider
    // with that name exists.
    return RulePtr(provider::NewRuleSet(payload, target, p.isSrc, p.noResolve));
  }
  // The one kind that reads subRules; a null pointer does not stop the rule from being built.
  if (tp == "SUB-RULE") return Up(logic::NewSubRule(payload, target, subRules, parse));
  if (tp == "AND") return Up(logic::NewAND(payload, target, parse));
  if (tp == "OR") return Up(logic::NewOR(payload, target, parse));
  if (tp == "NOT") return Up(logic::NewNOT(payload, target, parse));
  if (tp == "MATCH") return RulePtr(common::NewMatch(target));
  // Comparison is exact, so a keyword that was not converted to upper case also ends here.
  return Fail(Errorf("unsupported rule type: {}", tp));
}

}  // namespace drovane::rules
