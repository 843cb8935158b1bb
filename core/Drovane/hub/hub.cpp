/*
 * Brings up a configuration in two stages, the REST controller first and the executor second,
 * either blocking or as a coroutine, and shuts both down in that same order.
 */
#include "hub/hub.h"

#include "common/async/offload.h"
#include "constant/path/path.h"
#include "hub/executor/executor.h"
#include "hub/route/route.h"

namespace drovane::hub {

void ApplyController(const config::Config& cfg) {
  if (!cfg.Controller.ExternalUI.empty()) route::SetUIPath(constant::Path().Resolve(cfg.Controller.ExternalUI));
  route::ReCreateServer(route::FromConfig(cfg));
}

Error ApplyConfig(const config::ConfigPtr& cfg) {
  ApplyController(*cfg);
  return executor::ApplyConfig(cfg, false);
}

Task<Error> ApplyConfigAsync(config::ConfigPtr cfg) {
  // The lambda keeps its own reference, so moving cfg below cannot invalidate it.
  auto controller = [cfg] { ApplyController(*cfg); };
  co_await offload(std::move(controller));
  co_return co_await executor::ApplyConfigAsync(std::move(cfg));
}

void Shutdown() {
  route::ReCreateServer(route::Config{});
  executor::Shutdown();
}

}  // namespace drovane::hub
