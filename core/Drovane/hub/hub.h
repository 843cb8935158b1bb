#pragma once

// Applying a configuration: the REST controller's settings first, then the
// executor's ordered steps; and the work the controller's routes hand back
// to the kernel (reloads, patches, restarts, upgrades).

#include <string>

#include "config/config.h"
#include "hub/route/route.h"

namespace drovane::hub {

// Re-creates the REST controller from cfg: the UI directory (external-ui,
// against the home directory) when one is set, then the servers with the
// configuration's controller settings. Also what a live change of the
// controller address runs.
void ApplyController(const config::Config& cfg);

// ApplyController, then executor::ApplyConfig; the apply's failure, if any.
// Blocking (see executor.h).
Error ApplyConfig(const config::ConfigPtr& cfg);
// The same from a coroutine, waiting for the executor lock without holding
// a thread.
Task<Error> ApplyConfigAsync(config::ConfigPtr cfg);

// The controller's hooks over the executor, the listener set, the tunnel
// and the updaters. Blocking, as the routes expect.
route::Hooks ControllerHooks();
// route::SetHooks(ControllerHooks()).
void InstallControllerHooks();

// Applies a PATCH /configs body (a JSON object whose keys the route
// type-checked) key by key in the fixed order; listeners and the TUN are
// re-created from their current settings whether or not a key names them.
Error PatchGeneral(const std::string& body);

// The TUN settings last applied, each setting the "tun" object names taken
// from it; "enable" always comes from the object (absent: off).
Result<listener_config::Tun> PatchedTun(const listener_config::Tun& last, const std::string& tun_json);

// Closes the controller's servers (their ports are free afterwards), then
// the executor's shutdown.
void Shutdown();

}  // namespace drovane::hub
