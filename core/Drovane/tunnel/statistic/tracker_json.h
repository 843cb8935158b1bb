#pragma once

// A tracker's JSON text written straight into a string, without a
// document: the "request" event is written for every connection.

#include <string>

#include "tunnel/statistic/tracker.h"

namespace drovane::statistic {

// Appends the text that to_json's object dumps to.
void AppendJSON(std::string& out, const TrackerInfo& info);

}  // namespace drovane::statistic
