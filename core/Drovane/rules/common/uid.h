#pragma once

#include <memory>
#include <string_view>

#include "common/error/error.h"
#include "rules/common/base.h"

namespace drovane::rules::common {

// UID: matching by the owning user id is not offered on this platform, so
// every UID line is refused ("uid rule not support this platform").
Result<constant::RulePtr> NewUid(std::string_view uids, std::string_view adapter);

}  // namespace drovane::rules::common
