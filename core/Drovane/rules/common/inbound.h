#pragma once

// The inbound kinds: IN-NAME, IN-USER and IN-TYPE. Their payloads are lists
// split at "/", each item trimmed of white space and none empty.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "constant/enums.h"
#include "rules/common/base.h"

namespace drovane::rules::common {

// The items of an inbound payload, or none when one is empty.
std::vector<std::string> trimArr(std::string_view payload);

}  // namespace drovane::rules::common
