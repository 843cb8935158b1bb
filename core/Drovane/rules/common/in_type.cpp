/*
 * Turns the payload into a list of inbound kinds once, at construction, so that a match just
 * compares enum values.
 */
#include "rules/common/in_type.h"

#include <algorithm>

#include "rules/common/inbound.h"
#include "rules/common/strings.h"

namespace drovane::rules::common {

constant::RuleMatch InType::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return {std::find(types_.begin(), types_.end(), metadata.Type) != types_.end(), adapter_};
}

Result<std::shared_ptr<InType>> NewInType(std::string_view iTypes, std::string_view adapter) {
  const auto items = trimArr(iTypes);
  if (items.empty()) return Fail(Error::New("in type couldn't be empty"));
  std::vector<constant::Type> types;
  for (const auto& item : items) {
    const std::string name = ToUpper(item);
    // Handled before ParseType because it stands for two kinds: "socks" adds both Socks4 and
    // Socks5.
    if (name == "SOCKS") {
      types.push_back(constant::Type::Socks4);
      types.push_back(constant::Type::Socks5);
      continue;
    }
    auto t = constant::ParseType(name);
    if (!t) return Fail(t.error());
    types.push_back(*t);
  }
  // The payload keeps "SOCKS" unexpanded, so it has one item where types has two.
  return std::make_shared<InType>(std::move(types), std::string(adapter), ToUpper(iTypes));
}

}  // namespace drovane::rules::common
