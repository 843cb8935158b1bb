#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "rules/common/base.h"
#include "rules/common/regex.h"

namespace drovane::rules::common {

// DOMAIN-REGEX: the case-insensitive expression matches somewhere in the
// rule host.
class DomainRegex final : public Base {
 public:
  DomainRegex(RegexPtr regex, std::string adapter) : regex_(std::move(regex)), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return regex_->Pattern(); }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }

 private:
  RegexPtr regex_;
  std::string adapter_;
};

// Fails with the engine's error when the expression does not compile.
Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view regex, std::string_view adapter);

}  // namespace drovane::rules::common
