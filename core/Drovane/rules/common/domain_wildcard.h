/*
 * Holds one glob pattern and the adapter reported with each match result, both fixed when the rule
 * is built.
 */
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rules/common/base.h"

namespace drovane::rules::common {

// DOMAIN-WILDCARD: the (lower-cased) glob pattern matches Host; the sniffed
// name is not consulted.
class DomainWildcard final : public Base {
 public:
  // Takes the pattern as it stands; NewDomainWildcard lower-cases it first.
  DomainWildcard(std::string pattern, std::string adapter)
      : pattern_(std::move(pattern)), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  // Gives the pattern in its stored form, so "*.Example.com" is reported as "*.example.com".
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainWildcard; }

 private:
  std::string pattern_;
  std::string adapter_;
};

std::shared_ptr<DomainWildcard> NewDomainWildcard(std::string_view pattern, std::string_view adapter);

}  // namespace drovane::rules::common
