#pragma once

// The JSON text of a record written straight into a string, without a
// document: the "request" event is written for every connection.

#include <string>
#include <string_view>

#include "constant/metadata.h"

namespace drovane::constant {

// Appends the JSON text of s, the same as the serialiser writes it
// (invalid UTF-8 replaced): plain printable ASCII as it is, anything else
// through the serialiser itself.
void AppendJSONText(std::string& out, std::string_view s);
// Appends the text that to_json's object dumps to.
void AppendJSON(std::string& out, const Metadata& m);

}  // namespace drovane::constant
