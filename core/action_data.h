#pragma once

// What the request handlers share of a request's data: JSON held in texts
// and the texts of failures.

#include <optional>
#include <string>

#include "protocol.h"

namespace kalvento::core {

std::string KindName(const Json& j);
// A JSON document held in a request's text; nullopt when it does not parse.
std::optional<Json> ParseText(const std::string& text);
std::string DumpText(const Json& j);
// The text of a JSON decoding failure, without the document's content.
std::string DecodeError(const std::string& text);
std::string ErrnoText(const char* op, const std::string& path, int err);

}  // namespace kalvento::core
