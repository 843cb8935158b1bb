#pragma once

// The connection: starting the core's listener and switching the system
// proxy to it through a guarded order, confirming it, the run time and
// traffic while it is up, stopping it, switching the method; and the system
// actions with the safe exit, which refuses to quit while the system proxy
// still points at the core.

#include <QDateTime>
#include <QString>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <optional>

#include "actions/native_channels.h"
#include "common/timing.h"
#include "core/completer.h"
#include "core/connection_failure.h"
#include "core/socket_core_controller.h"
#include "models/live.h"
#include "state/cells.h"

namespace kalvento {

class GlobalState;
class SetupAction;

// What the connection asks of the core; the app's is the socket controller.
class ConnectionCore {
 public:
  virtual ~ConnectionCore() = default;
  virtual bool usesPrivilegedCore() = 0;
  virtual QCoro::Task<bool> startListener() = 0;
  virtual QCoro::Task<bool> stopListener() = 0;
  virtual QCoro::Task<bool> tunReady() = 0;
  virtual QCoro::Task<Traffic> getTraffic(bool onlyProxy) = 0;
  virtual QCoro::Task<Traffic> getTotalTraffic(bool onlyProxy) = 0;
  virtual void resetTraffic() = 0;
  virtual QCoro::Task<QString> updateConfig(UpdateParams params) = 0;
  // Throws "CORE_DESTROY_FAILED" unless the core is gone.
  virtual QCoro::Task<void> destroy() = 0;
};

class SocketConnectionCore : public ConnectionCore {
 public:
  explicit SocketConnectionCore(SocketCoreController& c) : c_(c) {}
  bool usesPrivilegedCore() override { return c_.usesPrivilegedCore(); }
  QCoro::Task<bool> startListener() override { return c_.startListener(); }
  QCoro::Task<bool> stopListener() override { return c_.stopListener(); }
  QCoro::Task<bool> tunReady() override { return c_.tunReady(); }
  QCoro::Task<Traffic> getTraffic(bool p) override { return c_.getTraffic(p); }
  QCoro::Task<Traffic> getTotalTraffic(bool p) override { return c_.getTotalTraffic(p); }
  void resetTraffic() override { c_.resetTraffic(); }
  QCoro::Task<QString> updateConfig(UpdateParams p) override { return c_.updateConfig(std::move(p)); }
  QCoro::Task<void> destroy() override { return c_.destroy(); }

 private:
  SocketCoreController& c_;
};

// The exit step names, in their order.
inline constexpr const char* kExitSteps[] = {"proxy", "core", "ui", "flush", "exit"};

struct ConnectionContext {
  cells::Container* container = nullptr;
  GlobalState* global = nullptr;  // notices and dialogs
  ConnectionCore* core = nullptr;
  SystemProxyLayer* proxy = nullptr;  // none: no system proxy to switch
  MacosTunAuthorization* tun = nullptr;
  SetupAction* setup = nullptr;
  Scheduler* scheduler = nullptr;  // default: real timers
  std::function<QDateTime()> now;  // default: the wall clock
  std::function<void(bool)> setRecoveryPending;
  // The core lifecycle: true when it had to restart the core.
  std::function<QCoro::Task<bool>()> tryStartCore;
  std::function<QCoro::Task<void>()> restartCore;
  std::function<QCoro::Task<bool>()> handleCrash;
  std::function<void()> prepareForExit;
  // None: the current profile may always start.
  std::function<bool()> canStartOfficialProfile;
  // The close dialog: exit (true), to tray (false), dismissed (none).
  std::function<QCoro::Task<std::optional<bool>>()> showCloseDialog;
  // True when the user chose to retry the exit.
  std::function<QCoro::Task<bool>()> showExitFailure;
  std::function<QCoro::Task<void>()> saveConfig;
  std::function<void()> hide;
  std::function<void()> show;
  // Without a tray a hidden window could not be brought back: to tray then
  // minimises. None: there is a tray.
  std::function<bool()> trayAvailable;
  std::function<void()> minimize;
  // Whether the window shows; none: not known. Unset: there is no window.
  std::function<std::optional<bool>()> windowVisible;
  std::function<QCoro::Task<void>()> cleanupUi;  // DNS back, tray removed
  std::function<QString()> localIp;               // default: the machine's
  std::function<QCoro::Task<void>()> flushLog;  // default: the app logger's
  std::function<void()> finishExit;
  // The exit steps' limits (core, ui, flush, exit).
  milliseconds coreLimit{5000}, uiLimit{5000}, flushLimit{2000}, exitLimit{5000};
};

class CommonAction;

class SystemAction {
 public:
  explicit SystemAction(ConnectionContext& ctx) : ctx_(ctx) {}
  QCoro::Task<bool> restoreSystemProxy();
  QCoro::Task<void> handleClose(bool askUser = true);
  QCoro::Task<void> minimizeToTray();
  QCoro::Task<void> handleExit();
  void updateVisible();
  // The local address: none at once, then the current one 300 ms later.
  void updateLocalIp();
  void updateAutoLaunch();
  void updateSystemProxy();
  void updateTun();

  bool isExiting = false;
  bool exitRequested = false;
  bool isCloseDialogOpen = false;

 private:
  QCoro::Task<void> runStep(int step);
  ConnectionContext& ctx_;
};

class CommonAction {
 public:
  explicit CommonAction(ConnectionContext& ctx, std::function<std::optional<QDateTime>()> connectedAt)
      : ctx_(ctx), connected_at_(std::move(connectedAt)) {}
  void updateRunTime();
  // Skipped while the previous update still waits for the core.
  QCoro::Task<void> updateTraffic();
  std::function<void(bool)> updateStatus;
  void updateStart();
  void updateMode();
  void updateSpeedStatistics();
  bool trafficInFlight() const { return traffic_in_flight_; }

 private:
  ConnectionContext& ctx_;
  std::function<std::optional<QDateTime>()> connected_at_;
  bool traffic_in_flight_ = false;
};

// The setup action's connection half.
class ConnectionAction {
 public:
  explicit ConnectionAction(ConnectionContext ctx);
  ~ConnectionAction();

  QCoro::Task<void> updateStatus(bool start, bool isInit = false);
  QCoro::Task<void> _handleStart();
  QCoro::Task<bool> handleStop();
  void clearConnectionState();
  QCoro::Task<void> handleMacProxyFailure(std::exception_ptr error);
  void reportMacProxyFailure(const std::exception_ptr& error);
  QCoro::Task<void> initStatus();
  bool isStart() const;
  QCoro::Task<bool> setConnectionMethod(bool systemProxy, bool tun);
  void tryCheckIp();

  SystemAction& system() { return system_; }
  CommonAction& common() { return common_; }

  std::optional<QDateTime> connectedAt;
  std::optional<Completer<bool>> pendingStart;
  int connectionGeneration = 0;
  bool isSwitchingConnection = false;
  std::optional<ConnectionFailure> lastConnectionFailure;
  bool initialStartPending = true;

 private:
  QCoro::Task<bool> _handleMacStart();
  QCoro::Task<bool> connectionServiceReady();
  bool canStart();
  void tick();
  void notify(const QString& text);

  ConnectionContext ctx_;
  SystemAction system_;
  CommonAction common_;
  std::optional<Scheduler::TimerId> run_time_timer_;
};

}  // namespace kalvento
