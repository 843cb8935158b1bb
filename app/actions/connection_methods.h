#pragma once

// How the computer's traffic reaches the core: as the system proxy, through
// the TUN adapter (which needs the privileged launcher the host installs with
// administrator approval), or as a local proxy port only. One object of
// operations for that choice and the readiness of TUN.

#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/timing.h"
#include "core/connection_failure.h"
#include "state/app_state.h"
#include "state/cells.h"

namespace kalvento {

class ConnectionAction;
class MacosTunAuthorization;

enum class KalventoConnectionMethod { systemProxy, tun, localProxy };

// Only ready, missing and repairRequired are produced here; the other values
// belong to platforms with a separate background service.
enum class ConnectionServiceStatus {
  ready,
  missing,
  approvalRequired,
  signingRequired,
  tunPending,
  repairRequired,
  unsupported
};

struct ConnectionMethodActions {
  bool isSupported = true;
  // The failure kind of the last method change, none after a successful one.
  std::function<std::optional<ConnectionFailure>()> lastFailure;
  // Operations of a separate background service: absent on this platform, so
  // a dialog action that needs one completes with false.
  std::function<QCoro::Task<bool>()> installService;
  std::function<QCoro::Task<bool>()> uninstallService;
  // ready when the TUN authorisation is installed and valid, else missing.
  std::function<QCoro::Task<ConnectionServiceStatus>()> status;
  // The administrator prompt; its failures (code "TUN_AUTH_CANCELLED")
  // reach the caller.
  std::function<QCoro::Task<bool>()> authorize;
  // True when the change was applied; after a failed one the previous
  // method is already back.
  std::function<QCoro::Task<bool>(KalventoConnectionMethod)> select;
};

// The wiring over the TUN authorisation and the connection's method change.
ConnectionMethodActions makeConnectionMethodActions(MacosTunAuthorization& tun, ConnectionAction& connection);
// The same over the four operations it uses.
struct ConnectionMethodSources {
  std::function<QCoro::Task<bool>()> authorized;
  std::function<QCoro::Task<bool>()> authorize;
  std::function<QCoro::Task<bool>(bool systemProxy, bool tun)> setConnectionMethod;
  std::function<std::optional<ConnectionFailure>()> lastFailure;
};
ConnectionMethodActions makeConnectionMethodActions(ConnectionMethodSources sources);

inline constexpr std::chrono::milliseconds kConnectionServiceStatusLimit{5'000};

// The status with its limit: any failure, or no answer within the limit,
// gives repairRequired, so this never fails.
QCoro::Task<ConnectionServiceStatus> checkConnectionServiceStatus(
    ConnectionMethodActions actions, std::chrono::milliseconds limit = kConnectionServiceStatusLimit,
    Scheduler& scheduler = realScheduler());

namespace state {
// Filled by the layer that owns the connection; tests put their own.
inline const NotifierCell<Slot<std::shared_ptr<const ConnectionMethodActions>>> connectionMethodActionsProvider(
    "connectionMethodActionsProvider");
// Moved on to check the status again.
inline const NotifierCell<Plain<quint64>> connectionServiceStatusTickProvider("connectionServiceStatusTickProvider");
QCoro::Task<ConnectionServiceStatus> loadConnectionServiceStatus(cells::Ref& ref);
// Kept until invalidated: the dialog calls invalidateConnectionServiceStatus
// before each check.
inline const cells::FutureCell<ConnectionServiceStatus> connectionServiceStatusProvider(
    "connectionServiceStatusProvider", cells::Lifetime::keepAlive, loadConnectionServiceStatus);
void invalidateConnectionServiceStatus(cells::Container& container);
}  // namespace state

}  // namespace kalvento
