#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rules/common/base.h"

namespace drovane::rules::common {

// MATCH: matches every connection; no payload. (Named MatchRule because a
// C++ class cannot have a member function of its own name.)
class MatchRule final : public Base {
 public:
  explicit MatchRule(std::string adapter) : adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Match; }

 private:
  std::string adapter_;
};

std::shared_ptr<MatchRule> NewMatch(std::string_view adapter);

}  // namespace drovane::rules::common
