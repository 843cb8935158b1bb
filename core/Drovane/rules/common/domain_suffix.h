/*
 * Holds one domain suffix and the adapter reported with each match result, both fixed when the
 * rule is built.
 */
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rules/common/base.h"

namespace drovane::rules::common {

// DOMAIN-SUFFIX: the rule host is the (lower-cased) suffix or ends with
// "." and the suffix.
class DomainSuffix final : public Base {
 public:
  // Takes the suffix as it stands; NewDomainSuffix lower-cases it first.
  DomainSuffix(std::string suffix, std::string adapter) : suffix_(std::move(suffix)), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  // Without a leading dot unless the rule was written with one, since none is added.
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string suffix_;
  std::string adapter_;
};

std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter);

}  // namespace drovane::rules::common
