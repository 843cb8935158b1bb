/*
 * Builds the catch-all rule, whose result is a match carrying its adapter, whatever the metadata
 * holds.
 */
#include "rules/common/match.h"

namespace drovane::rules::common {

constant::RuleMatch MatchRule::Match(constant::Metadata&, const constant::RuleMatchHelper&) const { return {true, adapter_}; }

std::shared_ptr<MatchRule> NewMatch(std::string_view adapter) {
  return std::make_shared<MatchRule>(std::string(adapter));
}

}  // namespace drovane::rules::common
