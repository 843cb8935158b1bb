/*
 * Searches the rule host for a keyword that NewDomainKeyword has lower-cased once.
 */
#include "rules/common/domain_keyword.h"

#include "rules/common/strings.h"

namespace drovane::rules::common {

constant::RuleMatch DomainKeyword::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  // An empty keyword is found at position 0 of every host.
  return {metadata.RuleHost().find(keyword_) != std::string::npos, adapter_};
}

std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string_view adapter) {
  return std::make_shared<DomainKeyword>(ToLower(keyword), std::string(adapter));
}

}  // namespace drovane::rules::common
