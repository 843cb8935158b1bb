#include "hub/hub.h"

#include "constant/path/path.h"
#include "hub/executor/executor.h"
#include "hub/route/route.h"

namespace drovane::hub {

void ApplyController(const config::Config& cfg) {
  if (!cfg.Controller.ExternalUI.empty()) route::SetUIPath(constant::Path().Resolve(cfg.Controller.ExternalUI));
  route::ReCreateServer(route::FromConfig(cfg));
}

void ApplyConfig(const config::ConfigPtr& cfg) {
  ApplyController(*cfg);
  executor::ApplyConfig(cfg, false);
}

void Shutdown() {
  route::ReCreateServer(route::Config{});
  executor::Shutdown();
}

}  // namespace drovane::hub
