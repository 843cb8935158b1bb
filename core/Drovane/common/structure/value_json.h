#pragma once

// A value's JSON text written straight from the value: the text a dump of
// its ToJSON tree gives (compact, invalid UTF-8 replaced), without building
// the tree. For a line's tens of thousands of proxy entries.

#include <string>

#include "common/structure/value.h"

namespace drovane::structure {

void AppendJSON(std::string& out, const Value& v);

}  // namespace drovane::structure
