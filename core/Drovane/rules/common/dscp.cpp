/*
 * Parses the DSCP ranges once, when the rule is built, and checks each connection's value against
 * them.
 */
#include "rules/common/dscp.h"

namespace drovane::rules::common {

constant::RuleMatch DSCP::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return {ranges_.Check(metadata.DSCP), adapter_};
}

Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string_view adapter) {
  auto ranges = utils::NewUnsignedRanges<std::uint8_t>(payload);
  if (!ranges) return Fail(Errorf("parse DSCP rule fail: {}", ranges.error()));
  for (const auto& r : *ranges) {
    // DSCP has six bits, while the 8-bit range type reaches 255; a range ending at 64 is refused.
    if (r.End() > 63) return Fail(Error::New("DSCP couldn't be negative or exceed 63"));
  }
  return std::make_shared<DSCP>(std::move(*ranges), std::string(payload), std::string(adapter));
}

}  // namespace drovane::rules::common
