#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "rules/common/base.h"

namespace drovane::rules::common {

// IN-NAME: the connection's inbound name is one of the names.
class InName final : public Base {
 public:
  InName(std::vector<std::string> names, std::string adapter, std::string payload)
      : names_(std::move(names)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InName; }

 private:
  std::vector<std::string> names_;
  std::string adapter_;
  std::string payload_;
};

// "in name couldn't be empty" for an empty item.
Result<std::shared_ptr<InName>> NewInName(std::string_view iNames, std::string_view adapter);

}  // namespace drovane::rules::common
