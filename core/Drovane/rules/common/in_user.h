#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "rules/common/base.h"

namespace drovane::rules::common {

// IN-USER: the user the inbound authenticated is one of the users.
class InUser final : public Base {
 public:
  InUser(std::vector<std::string> users, std::string adapter, std::string payload)
      : users_(std::move(users)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InUser; }

 private:
  std::vector<std::string> users_;
  std::string adapter_;
  std::string payload_;
};

// "in user couldn't be empty" for an empty item.
Result<std::shared_ptr<InUser>> NewInUser(std::string_view iUsers, std::string_view adapter);

}  // namespace drovane::rules::common
