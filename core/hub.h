#pragma once

// The kernel's reports to the app: events built from the kernel's hooks and
// sent through the channel's bounded event queue, on the caller's task.
// Later subsystems call the functions below from their own hook slots.

#include <cstdint>
#include <string_view>

#include "channel.h"

namespace kalvento::core {

// Fills the hook slots the kernel has (the statistics manager's join hook)
// and makes ch the target of the functions below. Once, at process start.
void InstallHooks(Channel& ch);

// The delay hook: (test URL, proxy name, delay in ms, 0 for none).
void OnDelay(std::string_view url, std::string_view name, std::uint16_t delay);
// The loaded hook: a provider's first load succeeded.
void OnLoaded(std::string_view provider);
// The geodata updater's status hook; error empty for none.
void OnGeoUpdate(std::string_view kind, bool updating, bool skipped, std::string_view error);

}  // namespace kalvento::core
