#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace kalvento::macos {

// Writes data to path whole or not at all: into a file beside it with the
// given mode (never readable by others on the way when the mode says so),
// synced, then renamed over it. False, with nothing left behind, on failure.
bool WriteWholeFile(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace kalvento::macos
