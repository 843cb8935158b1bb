#pragma once

// The seams of core main filled with the kernel's subsystems: the executor
// and hub for applying configurations, the listener set, the groups'
// selection, the geodata updater and the country database.

#include "action.h"

namespace kalvento::core {

Seams KernelSeams();

// What updateListeners does with the running flag set: the named listeners,
// the LAN and bind settings, then every port listener of the configuration.
void RecreateListeners(const config::Config& cfg);
// Closes the port listeners and the named listeners.
void CloseListeners();

}  // namespace kalvento::core
