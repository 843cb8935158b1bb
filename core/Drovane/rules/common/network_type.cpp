/*
 * Turns a transport name into an enum value once, when the rule is built, so that a match is a
 * single enum comparison.
 */
#include "rules/common/network_type.h"

#include "rules/common/strings.h"

namespace drovane::rules::common {

constant::RuleMatch NetworkType::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return {metadata.NetWork == network_, adapter_};
}

Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string_view adapter) {
  // Folding case first lets two comparisons cover every spelling; nothing is trimmed, so "tcp " is
  // refused.
  const std::string upper = ToUpper(network);
  constant::NetWork n;
  if (upper == "TCP") {
    n = constant::NetWork::TCP;
  } else if (upper == "UDP") {
    n = constant::NetWork::UDP;
  } else {
    return Fail(Error::New("unsupported network type, only TCP/UDP"));
  }
  return std::make_shared<NetworkType>(n, std::string(adapter));
}

}  // namespace drovane::rules::common
