#pragma once

// Applying a configuration: the REST controller's settings first, then the
// executor's ordered steps.

#include <functional>

#include "config/config.h"

namespace drovane::hub {

// The REST controller's re-creation from an applied configuration; nothing
// happens while none is installed.
using ControllerApplier = std::function<void(const config::Config& cfg)>;
void SetControllerApplier(ControllerApplier applier);

// The installed applier with cfg (a live change of the controller address).
void ApplyController(const config::Config& cfg);

// applyRoute, then executor::ApplyConfig. Blocking (see executor.h).
void ApplyConfig(const config::ConfigPtr& cfg);

}  // namespace drovane::hub
