#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/utils/ranges.h"
#include "rules/common/base.h"

namespace drovane::rules::common {

// DSCP: the connection's DSCP value lies in one of the ranges; no ranges
// ("*") match every connection.
class DSCP final : public Base {
 public:
  DSCP(utils::IntRanges<std::uint8_t> ranges, std::string payload, std::string adapter)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }

 private:
  utils::IntRanges<std::uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};

// "parse DSCP rule fail: <range error>" or "DSCP couldn't be negative or
// exceed 63".
Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string_view adapter);

}  // namespace drovane::rules::common
