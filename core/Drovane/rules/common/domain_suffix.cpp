/*
 * Tests whether the rule host lies at or below a domain.
 */
#include "rules/common/domain_suffix.h"

#include "rules/common/strings.h"

namespace drovane::rules::common {

constant::RuleMatch DomainSuffix::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  // For "example.com" (11 characters), "a.example.com" (13) has '.' at index 13-11-1 = 1 and
  // matches; "myexample.com" has 'y' there. Equal sizes are tested first, so the index cannot
  // underflow.
  const std::string_view host = metadata.RuleHost();
  // Same as testing for "." + suffix, without building that text.
  const bool ok =
      host.ends_with(suffix_) && (host.size() == suffix_.size() || host[host.size() - suffix_.size() - 1] == '.');
  return {ok, adapter_};
}

std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter) {
  return std::make_shared<DomainSuffix>(ToLower(suffix), std::string(adapter));
}

}  // namespace drovane::rules::common
