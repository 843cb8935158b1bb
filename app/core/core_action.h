#pragma once

// The app's owner of the core's life: connecting to a freshly started core,
// initialising it, restarting it, recovering after it was lost (with the
// system proxy it left behind) and marking it gone at exit. Connect,
// restart and recovery each run once at a time; callers share the result.

#include <QCoroTask>
#include <optional>

#include "core/completer.h"
#include "core/core_hooks.h"
#include "state/cells.h"

namespace kalvento {

class SocketCoreController;

class CoreAction {
 public:
  CoreAction(cells::Container& container, SocketCoreController& controller, CoreHooks& hooks);

  QCoro::Task<bool> connectCore();
  QCoro::Task<void> initCore();
  QCoro::Task<bool> tryStartCore();
  QCoro::Task<void> restartCore(bool start = false);
  // True when the recovery was complete.
  QCoro::Task<bool> handleCrash();
  void prepareForExit();

  bool pendingProxyRestore() const { return pending_proxy_restore_; }
  bool recoveryFailed() const { return recovery_failed_; }

 private:
  QCoro::Task<bool> doConnect();
  QCoro::Task<void> doRestart(bool start);
  QCoro::Task<bool> recover();
  void setStatus(CoreStatus s);

  cells::Container& container_;
  SocketCoreController& controller_;
  CoreHooks& hooks_;
  std::optional<Completer<bool>> connect_future_;
  std::optional<Completer<bool>> restart_future_;
  std::optional<Completer<bool>> recover_future_;
  bool pending_proxy_restore_ = false;
  bool recovery_failed_ = false;
  quint64 connect_generation_ = 0;
};

}  // namespace kalvento
