#pragma once

// The rule parser: turns one rule line into a rule object. Used for the
// `rules` list, every sub-rule list, the fake-IP filter rules and every line
// of a classical rule set.
//
//   auto [tp, payload, target, params] = rules::ParseRulePayload(line, true);
//   auto rule = rules::ParseRule(tp, payload, target, params, subRules);

#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "constant/rules.h"
#include "rules/common/base.h"

namespace drovane::rules {

using common::ParseRuleFunc;
using common::RulePayload;
using common::SubRules;
using common::SubRulesPtr;

// Splits a rule line (see common::ParseRulePayload): needTarget is true for
// lines of rule lists, false inside logical rules and rule sets.
using common::ParseRulePayload;

// Builds the rule of one split line. tp is the upper-case type keyword;
// params are read only by the address kinds and RULE-SET ("src",
// "no-resolve"); subRules is read only by SUB-RULE and may be null. Errors
// are the kinds' own texts ("missing subsequent parameters: %s",
// "unsupported rule type: %s", ...); the caller adds list, index and line.
// The geographic kinds (GEOIP, SRC-GEOIP, GEOSITE, IP-ASN, SRC-IP-ASN)
// make sure their data files are there first, which may download them:
// call it from the configuration thread, never from an io thread.
Result<constant::RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                                    const std::vector<std::string>& params, const SubRulesPtr& subRules);

}  // namespace drovane::rules
