#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

// The printed form of one log line, apart so it can be tested without the log thread.
namespace drovane::log::detail {

// Appends `time="<RFC 3339, nine fractional digits>" level=<level> msg=<message>`
// and a line break. utc_offset is in seconds east of UTC; 0 is written as Z.
// The message is quoted when it holds anything but plain word characters, with
// quotes, backslashes and control characters escaped, so one message is always
// one line and cannot drive the terminal.
void AppendLine(fmt::memory_buffer& out, std::int64_t unix_nanos, long utc_offset, std::string_view level,
                std::string_view message, bool colour);

// Colour is used only when forced: FORCE_COLOR or CLICOLOR_FORCE set to a value
// other than empty or "0", and NO_COLOR unset or empty. Our output normally goes
// to the app or a file, so it is never guessed from the terminal.
bool ColourForced(const char* force_color, const char* clicolor_force, const char* no_color) noexcept;

}  // namespace drovane::log::detail
