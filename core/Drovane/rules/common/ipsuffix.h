#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "rules/common/base.h"

namespace drovane::rules::common {

// IP-SUFFIX, SRC-IP-SUFFIX: "addr/n" compares the last n bits of the
// destination (or source) address with those of addr, same family only.
class IPSuffix final : public Base {
 public:
  IPSuffix(std::vector<std::uint8_t> ipBytes, int bits, std::string payload, std::string adapter, bool isSourceIP,
           bool noResolveIP)
      : ipBytes_(std::move(ipBytes)),
        bits_(bits),
        payload_(std::move(payload)),
        adapter_(std::move(adapter)),
        isSourceIP_(isSourceIP),
        noResolveIP_(noResolveIP) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
  }

 private:
  std::vector<std::uint8_t> ipBytes_;
  int bits_;
  std::string payload_;
  std::string adapter_;
  bool isSourceIP_;
  bool noResolveIP_;
};

// Fails with "payloadRule error" when the payload is not "address/length".
Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string_view adapter, bool isSrc,
                                              bool noResolveIP);

}  // namespace drovane::rules::common
