#pragma once

// The platform permissions the app looks at on start and on every return
// to the foreground: the one to read the Wi-Fi network's name (which the
// excluded-network rule needs) and the battery optimisation.

#include <QCoroTask>
#include <memory>

#include "common/timing.h"
#include "state/cells.h"

namespace kalvento {

class WifiSsidManager;

class Permissions {
 public:
  Permissions(cells::Container& container, WifiSsidManager& wifi, Scheduler& scheduler = realScheduler());
  ~Permissions();

  // Starts both checks without waiting for them; what they throw is logged.
  void check();
  // The permission state into the app's state; a denied one is asked for
  // once, while excluded networks are configured and no request runs.
  QCoro::Task<void> checkLocationPermissions();
  // The desktop has no battery optimisation to switch off: false.
  QCoro::Task<void> checkBatteryOptimizationDisable();

 private:
  cells::Container& container_;
  WifiSsidManager& wifi_;
  Scheduler& scheduler_;
  bool location_request_running_ = false;
  bool battery_check_running_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kalvento
