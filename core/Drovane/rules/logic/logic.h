#pragma once

// The logical kinds AND, OR, NOT over a parenthesised list of sub-rules, and
// SUB-RULE, which tests one condition and then walks a named sub-rule list.
// They parse their sub-rules with the function the parser hands them, so
// this package does not link against the parser (which links against it).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "constant/rules.h"
#include "rules/common/base.h"

namespace drovane::rules::logic {

using common::ParseRuleFunc;
using common::SubRules;
using common::SubRulesPtr;

// Byte positions of a matching "(" and ")" in a payload.
struct Range {
  int start = 0;
  int end = 0;
};

class Logic final : public common::Base {
 public:
  Logic(std::string payload, std::string adapter, constant::RuleType ruleType)
      : payload_(std::move(payload)), adapter_(std::move(adapter)), ruleType_(ruleType) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  // AND, OR, NOT: the normalised text, e.g. "((Domain,a.example) && (Network,tcp))",
  // computed on first use; SUB-RULE: the payload as written.
  std::string Payload() const override;
  // Every sub-rule's provider names, in order.
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return ruleType_; }

  // The parsed sub-rules (for SUB-RULE: the one condition).
  const std::vector<constant::RulePtr>& Rules() const noexcept { return rules_; }

 private:
  friend Result<std::shared_ptr<Logic>> NewSubRule(std::string_view, std::string_view, const SubRulesPtr&,
                                                   const ParseRuleFunc&);
  friend Result<std::shared_ptr<Logic>> newLogic(std::string_view, std::string_view, constant::RuleType,
                                                 const ParseRuleFunc&);
  friend constant::RuleMatch matchSubRules(constant::Metadata&, const std::string&, const SubRules*,
                                           const constant::RuleMatchHelper&, int);

  mutable std::string payload_;
  std::string adapter_;
  constant::RuleType ruleType_;
  std::vector<constant::RulePtr> rules_;
  std::weak_ptr<const SubRules> subRules_;  // see common::SubRulesPtr
  mutable std::once_flag payloadOnce_;
};

using LogicPtr = std::shared_ptr<Logic>;

// Logic rules nested in one another at most this deep; a deeper line fails
// with "logic rules nested deeper than 32 levels".
inline constexpr int kMaxLogicDepth = 32;

// Payload errors: "payload format error", "missing '('", "format error is
// missing )", "[%s] format is error", "unsupported rule type [%s] on logic
// rule", the nesting error above, or the sub-rule's own parse error.
Result<LogicPtr> NewAND(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
Result<LogicPtr> NewOR(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
// Exactly one sub-rule, "((DOMAIN,a))"; else "not rule must contain one rule".
Result<LogicPtr> NewNOT(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse);
// One condition written with one pair of parentheses, "(NETWORK,tcp)"; else
// "Sub-Rule rule must contain one rule". adapter names the sub-rule list.
Result<LogicPtr> NewSubRule(std::string_view payload, std::string_view adapter, const SubRulesPtr& subRules,
                            const ParseRuleFunc& parse);

// Walks the sub-rule list of that name (none: no match): the first rule that
// matches gives the target, except that targets "PASS-RULE" and those for
// which CheckPassRule answers true are passed over. A SUB-RULE rule whose
// condition matches hands the walk to its own list; when nothing matches
// there the walk ends with no match. Nesting deeper than kMaxSubRuleDepth
// (only a circular table gets there) gives no match.
inline constexpr int kMaxSubRuleDepth = 64;
constant::RuleMatch matchSubRules(constant::Metadata& metadata, const std::string& name, const SubRules* subRules,
                                  const constant::RuleMatchHelper& helper, int depth = 0);

// The sub-rule lines of a logical payload (exposed for tests).
Result<std::vector<constant::RulePtr>> parsePayload(std::string_view str, const ParseRuleFunc& parse);

}  // namespace drovane::rules::logic
