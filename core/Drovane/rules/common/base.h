#pragma once

// What every rule kind shares: the embedded base, the split of a rule line,
// the two params that address kinds read, and the types through which the
// logical kinds reach the parser without linking against it.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "constant/rules.h"

namespace drovane::rules::common {

// The configuration's sub-rule lists by name.
using SubRules = std::map<std::string, std::vector<constant::RulePtr>>;
// Handed to the parser; null means "no sub-rule lists". SUB-RULE rules keep
// only a weak reference to it (the lists hold SUB-RULE rules that name the
// map, so a strong one would make every nested table a reference cycle):
// whoever holds the rules must hold this same pointer, as the tunnel's
// sub-rule table does. Filled while the configuration is parsed, read-only
// once the rules are in use.
using SubRulesPtr = std::shared_ptr<SubRules>;

// The signature of the rule parser (rules::ParseRule): type keyword in upper
// case, payload, target, params, sub-rule lists (may be null).
using ParseRuleFunc =
    std::function<Result<constant::RulePtr>(std::string_view tp, std::string_view payload, std::string_view target,
                                            const std::vector<std::string>& params, const SubRulesPtr& subRules)>;

// One rule line cut into its items.
struct RulePayload {
  std::string type;  // upper case
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Cuts a rule line at every comma and trims spaces from each item; the first
// item, upper-cased, is the type. needTarget: the line carries a target (rule
// lists) or not (inside logical rules and rule sets). MATCH has no payload;
// the logical and regular-expression kinds keep commas inside their payload.
RulePayload ParseRulePayload(std::string_view ruleRaw, bool needTarget);

// The two flags address kinds read from their params: src is set by a param
// "src", noResolve by "no-resolve" and always together with src.
struct Params {
  bool isSrc = false;
  bool noResolve = false;
};
Params ParseParams(const std::vector<std::string>& params);

// The part every kind embeds: no rule providers.
class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// "payloadRule error": a payload that the kind cannot read.
extern const Error kErrPayload;

}  // namespace drovane::rules::common
