/*
 * Asks the Wi-Fi host for its permission and writes the answers, with the battery result, into the
 * app's state cells. check() starts two coroutines and lets go of them, so their errors end in the
 * log. Both hold a copy of the shared alive flag and test it after a wait before they touch a
 * member, since the object may be destroyed while an answer is outstanding.
 */
#include "manager/permissions.h"

#include "common/app_logger.h"
#include "manager/proxy_manager.h"
#include "state/app_state.h"
#include "state/settings_cells.h"

namespace kalvento {

namespace {

// The line after the switch covers a value outside the enum, which counts as a plain denial.
WifiSsidPermission toState(WifiSsidPermissionAnswer a) {
  switch (a) {
    case WifiSsidPermissionAnswer::granted: return WifiSsidPermission::granted;
    case WifiSsidPermissionAnswer::denied: return WifiSsidPermission::denied;
    case WifiSsidPermissionAnswer::permanentlyDenied: return WifiSsidPermission::permanentlyDenied;
  }
  return WifiSsidPermission::denied;
}

// Takes the task by value, so it lives in this coroutine's frame until it ends. Nothing it throws
// gets out.
QCoro::Task<void> logged(const char* what, QCoro::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    commonPrint().log(QString::fromLatin1(what) + QStringLiteral(" failed: ") + describeError(std::current_exception()).text,
                      LogLevel::warning);
  }
}

}  // namespace

Permissions::Permissions(cells::Container& container, WifiSsidManager& wifi, Scheduler& scheduler)
    : container_(container), wifi_(wifi), scheduler_(scheduler) {}

// The flag is shared, so a coroutine that resumes later can still read it when this object is
// gone.
Permissions::~Permissions() { *alive_ = false; }

void Permissions::check() {
  QCoro::Task<void> location = logged("location permission check", checkLocationPermissions());
  (void)location;
  QCoro::Task<void> battery = logged("battery check", checkBatteryOptimizationDisable());
  (void)battery;
}

QCoro::Task<void> Permissions::checkLocationPermissions() {
  const std::shared_ptr<bool> alive = alive_;
  QCoro::Task<WifiSsidPermissionAnswer> checking = wifi_.checkPermission();
  const WifiSsidPermission next = toState(co_await std::move(checking));
  if (!*alive) co_return;
  auto stored = container_.notifier(state::locationPermissionsProvider);
  // A permanent refusal is only ever replaced by a grant.
  if (stored->state() != WifiSsidPermission::permanentlyDenied || next == WifiSsidPermission::granted)
    stored->setState(next);
  if (next != WifiSsidPermission::denied || container_.read(state::excludeSSIDsProvider)->isEmpty() ||
      location_request_running_)
    co_return;
  // Set before the request's first wait, so a check that comes in while the user is being asked
  // stops at the test above.
  location_request_running_ = true;
  try {
    QCoro::Task<WifiSsidPermissionAnswer> asking = wifi_.requestPermission();
    const WifiSsidPermission answer = toState(co_await std::move(asking));
    if (!*alive) co_return;
    container_.notifier(state::locationPermissionsProvider)->setState(answer);
    if (answer != WifiSsidPermission::granted) {
      // After a refusal the name is read anyway, and an empty answer clears the stored one.
      QCoro::Task<std::optional<QString>> reading = wifi_.getSsid();
      const std::optional<QString> ssid = co_await std::move(reading);
      if (!*alive) co_return;
      container_.notifier(state::currentSSIDProvider)->setState(ssid);
    }
  } catch (...) {
    // The object may have gone before the exception arrived, so even the flag needs the test.
    if (*alive) location_request_running_ = false;
    throw;
  }
  location_request_running_ = false;
}

QCoro::Task<void> Permissions::checkBatteryOptimizationDisable() {
  if (battery_check_running_) co_return;
  battery_check_running_ = true;
  const std::shared_ptr<bool> alive = alive_;
  // Shared by the normal and the failing exit, so neither leaves the loading mark or the running
  // flag set.
  const auto done = [this, alive] {
    if (!*alive) return;
    container_.notifier(state::loadingProvider(LoadingTag::batteryOptimization))->stop();
    battery_check_running_ = false;
  };
  try {
    // No such query on this platform: one attempt that gives false.
    QCoro::Task<bool> query = retry<bool>([](const bool&) { return false; },
                                          []() -> QCoro::Task<bool> { co_return false; }, 1, milliseconds(500),
                                          &scheduler_);
    const bool disabled = co_await std::move(query);
    if (*alive) container_.notifier(state::batteryOptimizationDisableProvider)->setState(disabled);
  } catch (...) {
    done();
    throw;
  }
  done();
}

}  // namespace kalvento
