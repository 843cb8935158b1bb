/*
 * Matches a connection whose inbound user equals, case included, one of the items in the payload.
 */
#include "rules/common/in_user.h"

#include <algorithm>

#include "rules/common/inbound.h"

namespace drovane::rules::common {

constant::RuleMatch InUser::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return {std::find(users_.begin(), users_.end(), metadata.InUser) != users_.end(), adapter_};
}

Result<std::shared_ptr<InUser>> NewInUser(std::string_view iUsers, std::string_view adapter) {
  auto users = trimArr(iUsers);
  // One blank item empties the whole list, so "a//b" is refused too.
  if (users.empty()) return Fail(Error::New("in user couldn't be empty"));
  return std::make_shared<InUser>(std::move(users), std::string(adapter), std::string(iUsers));
}

}  // namespace drovane::rules::common
