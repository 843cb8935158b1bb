#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/utils/ranges.h"
#include "rules/common/base.h"

namespace drovane::rules::common {

// SRC-PORT, DST-PORT, IN-PORT: the connection's port of that kind lies in
// one of the ranges.
class Port final : public Base {
 public:
  Port(std::string adapter, std::string port, constant::RuleType ruleType, utils::IntRanges<std::uint16_t> portRanges)
      : adapter_(std::move(adapter)), port_(std::move(port)), ruleType_(ruleType), portRanges_(std::move(portRanges)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  std::string adapter_;
  std::string port_;
  constant::RuleType ruleType_;
  utils::IntRanges<std::uint16_t> portRanges_;
};

// Fails with "payloadRule error, <range error>" for a text the range parser
// refuses and with "payloadRule error" for one that names no port ("*").
Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string_view adapter, constant::RuleType ruleType);

}  // namespace drovane::rules::common
