/*
 * Hands the stored pattern and the connection's Host to the glob matcher; the pattern is
 * lower-cased once, when NewDomainWildcard builds the rule.
 */
#include "rules/common/domain_wildcard.h"

#include "component/wildcard/wildcard.h"
#include "rules/common/strings.h"

namespace drovane::rules::common {

constant::RuleMatch DomainWildcard::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return {wildcard::Match(pattern_, metadata.Host), adapter_};
}

std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string_view pattern, std::string_view adapter) {
  return std::make_shared<DomainWildcard>(ToLower(pattern), std::string(adapter));
}

}  // namespace drovane::rules::common
