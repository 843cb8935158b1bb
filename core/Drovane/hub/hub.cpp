#include "hub/hub.h"

#include <mutex>

#include "hub/executor/executor.h"

namespace drovane::hub {

namespace {

std::mutex g_mu;
ControllerApplier g_applier;

void applyRoute(const config::Config& cfg) {
  ControllerApplier applier;
  {
    std::lock_guard lk(g_mu);
    applier = g_applier;
  }
  if (applier) applier(cfg);
}

}  // namespace

void SetControllerApplier(ControllerApplier applier) {
  std::lock_guard lk(g_mu);
  g_applier = std::move(applier);
}

void ApplyController(const config::Config& cfg) { applyRoute(cfg); }

void ApplyConfig(const config::ConfigPtr& cfg) {
  applyRoute(*cfg);
  executor::ApplyConfig(cfg, false);
}

}  // namespace drovane::hub
