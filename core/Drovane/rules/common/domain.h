/*
 * Holds one exact domain and the adapter that a match reports, both fixed when the rule is built.
 */
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rules/common/base.h"

namespace drovane::rules::common {

// DOMAIN: the rule host equals the (lower-cased) domain byte for byte.
class Domain final : public Base {
 public:
  // Stores the domain as given; NewDomain does the lower-casing.
  Domain(std::string domain, std::string adapter) : domain_(std::move(domain)), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  // The stored form: a rule written as "Example.COM" reports "example.com".
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  std::string domain_;
  std::string adapter_;
};

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter);

}  // namespace drovane::rules::common
