/*
 * Compiles the expression once, in NewDomainRegex, which builds the rule only after compiling has
 * succeeded, so Match can run the stored expression without checking it.
 */
#include "rules/common/domain_regex.h"

namespace drovane::rules::common {

constant::RuleMatch DomainRegex::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return {regex_->MatchString(metadata.RuleHost()), adapter_};
}

Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view regex, std::string_view adapter) {
  auto compiled = Regex::Compile(regex, "DOMAIN-REGEX");
  if (!compiled) return Fail(compiled.error());
  return std::make_shared<DomainRegex>(std::move(*compiled), std::string(adapter));
}

}  // namespace drovane::rules::common
