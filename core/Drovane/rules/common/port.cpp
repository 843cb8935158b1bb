/*
 * Parses a port list into 16-bit ranges when the rule is built, then checks one port of the
 * connection against them, with the rule type deciding which.
 */
#include "rules/common/port.h"

namespace drovane::rules::common {

constant::RuleMatch Port::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  // The destination port is the default: a type other than SrcPort or InPort tests DstPort.
  std::uint16_t port = metadata.DstPort;
  if (ruleType_ == constant::RuleType::SrcPort) port = metadata.SrcPort;
  if (ruleType_ == constant::RuleType::InPort) port = metadata.InPort;
  return {portRanges_.Check(port), adapter_};
}

Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string_view adapter, constant::RuleType ruleType) {
  auto ranges = utils::NewUnsignedRanges<std::uint16_t>(port);
  if (!ranges) return Fail(Errorf("{}, {}", kErrPayload, ranges.error()));
  // An empty list would accept every port.
  if (ranges->empty()) return Fail(kErrPayload);
  return std::make_shared<Port>(std::string(adapter), std::string(port), ruleType, std::move(*ranges));
}

}  // namespace drovane::rules::common
