#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/netip/netip.h"
#include "rules/common/base.h"

namespace drovane::rules::common {

// IP-CIDR, IP-CIDR6, SRC-IP-CIDR: the prefix contains the destination (or
// source) address, zone removed. A destination rule without no-resolve
// resolves a host-only connection first.
class IPCIDR final : public Base {
 public:
  IPCIDR(netip::Prefix ipnet, std::string adapter) : ipnet_(std::move(ipnet)), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  // The prefix in canonical form, address as written: "10.1.2.3/8".
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }

  bool ShouldResolveIP() const noexcept { return !isSourceIP_ && !noResolveIP_; }
  bool IsSourceIP() const noexcept { return isSourceIP_; }
  bool NoResolveIP() const noexcept { return noResolveIP_; }

 private:
  friend std::function<void(IPCIDR&)> WithIPCIDRSourceIP(bool);
  friend std::function<void(IPCIDR&)> WithIPCIDRNoResolve(bool);

  netip::Prefix ipnet_;
  std::string adapter_;
  bool isSourceIP_ = false;
  bool noResolveIP_ = false;
};

using IPCIDROption = std::function<void(IPCIDR&)>;
IPCIDROption WithIPCIDRSourceIP(bool isSourceIP);
IPCIDROption WithIPCIDRNoResolve(bool noResolve);

// Fails with "payloadRule error" when the payload is not an address prefix.
// The options are applied in order after the record is built.
Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string_view adapter,
                                          const std::vector<IPCIDROption>& opts = {});

}  // namespace drovane::rules::common
