/*
 * Lower-cases the configured domain once, in NewDomain, so that Match is a single string
 * comparison with the rule host per connection.
 */
#include "rules/common/domain.h"

#include "rules/common/strings.h"

namespace drovane::rules::common {

constant::RuleMatch Domain::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return {metadata.RuleHost() == domain_, adapter_};
}

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter) {
  return std::make_shared<Domain>(ToLower(domain), std::string(adapter));
}

}  // namespace drovane::rules::common
