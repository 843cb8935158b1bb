/*
 * Holds one keyword and the adapter reported with each match result, both fixed when the rule is
 * built.
 */
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rules/common/base.h"

namespace drovane::rules::common {

// DOMAIN-KEYWORD: the rule host contains the (lower-cased) keyword.
class DomainKeyword final : public Base {
 public:
  // Takes the keyword as it stands; NewDomainKeyword lower-cases it first.
  DomainKeyword(std::string keyword, std::string adapter)
      : keyword_(std::move(keyword)), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  // Gives the stored form, so a rule written as "GooD" reports "good".
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }

 private:
  std::string keyword_;
  std::string adapter_;
};

std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string_view adapter);

}  // namespace drovane::rules::common
