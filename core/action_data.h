#pragma once

// What the request handlers share of a request's data: JSON held in texts
// and the texts of failures.

#include <optional>
#include <string>

#include "common/async/task.h"
#include "common/error/error.h"
#include "log/log.h"
#include "protocol.h"

namespace drovane::config {
struct RawConfig;
}

namespace kalvento::core {

// The kernel's names the handlers use unqualified.
using drovane::Error;
using drovane::Status;
using drovane::Task;
namespace log = drovane::log;

// What a JSON value is, for error texts: "nothing" or "a JSON <type>".
std::string KindName(const Json& j);
// A JSON document held in a request's text; nullopt when it does not parse.
std::optional<Json> ParseText(const std::string& text);
// Compact JSON text, invalid UTF-8 replaced.
std::string DumpText(const Json& j);
// DumpText of the raw configuration's JSON, the proxies of a line written
// in pieces on several threads of the blocking pool. raw is left as it was
// (its proxies are set aside meanwhile rather than copied).
std::string RawConfigText(drovane::config::RawConfig& raw);
// The text of a JSON decoding failure, without the document's content.
std::string DecodeError(const std::string& text);
// "<op> <path>: <reason>", the reason as strerror gives it, first letter lowered.
std::string ErrnoText(const char* op, const std::string& path, int err);

}  // namespace kalvento::core
