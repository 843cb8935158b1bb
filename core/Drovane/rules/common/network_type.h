#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "constant/enums.h"
#include "rules/common/base.h"

namespace drovane::rules::common {

// NETWORK: the connection's transport is tcp or udp.
class NetworkType final : public Base {
 public:
  NetworkType(constant::NetWork network, std::string adapter) : network_(network), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  // "tcp" or "udp".
  std::string Payload() const override { return std::string(constant::String(network_)); }
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};

// TCP or UDP in any case; else "unsupported network type, only TCP/UDP".
Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string_view adapter);

}  // namespace drovane::rules::common
