/*
 * Matches a connection whose inbound name equals, case included, one of the items that trimArr cut
 * from the payload.
 */
#include "rules/common/in_name.h"

#include <algorithm>

#include "rules/common/inbound.h"

namespace drovane::rules::common {

constant::RuleMatch InName::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return {std::find(names_.begin(), names_.end(), metadata.InName) != names_.end(), adapter_};
}

Result<std::shared_ptr<InName>> NewInName(std::string_view iNames, std::string_view adapter) {
  auto names = trimArr(iNames);
  if (names.empty()) return Fail(Error::New("in name couldn't be empty"));
  // The payload is kept as written, while the names compared are the trimmed ones.
  return std::make_shared<InName>(std::move(names), std::string(adapter), std::string(iNames));
}

}  // namespace drovane::rules::common
