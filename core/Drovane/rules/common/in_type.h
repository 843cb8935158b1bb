#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "constant/enums.h"
#include "rules/common/base.h"

namespace drovane::rules::common {

// IN-TYPE: the connection's inbound kind is one of the kinds; "SOCKS"
// stands for SOCKS4 and SOCKS5.
class InType final : public Base {
 public:
  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  // Upper case.
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }

 private:
  std::vector<constant::Type> types_;
  std::string adapter_;
  std::string payload_;
};

// "in type couldn't be empty" for an empty item, "unknown type: %s" for a
// kind the inbound parser does not know.
Result<std::shared_ptr<InType>> NewInType(std::string_view iTypes, std::string_view adapter);

}  // namespace drovane::rules::common
