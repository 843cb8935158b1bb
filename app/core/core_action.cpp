/*
 * Connects, restarts and recovers the core through the controller, mirrors the outcome in the
 * status cell and reports failures through the hooks. A restart runs recovery, connect and init in
 * turn, then starts the connection or applies the profile again; a connect that fails runs
 * recovery too. Each of the three keeps a slot with a shared completer, so overlapping callers
 * join the run under way. A counter raised by connect, recovery and exit lets a waiting connect
 * see that it was overtaken.
 */
#include "core/core_action.h"

#include "common/app_logger.h"
#include "core/connection_failure.h"
#include "core/core_service.h"
#include "core/socket_core_controller.h"
#include "state/app_state.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"

namespace kalvento {

namespace {

// Starts body once into slot and hands its completer to every caller meanwhile.
template <class Run>
Completer<bool> singleFlight(std::optional<Completer<bool>>& slot, Run run) {
  // The slot is filled before run is called, because the task runs at once up to its first
  // suspension and may already finish there; settle must then find the slot to empty it.
  if (slot) return *slot;
  Completer<bool> c;
  slot = c;
  run(c);
  return c;
}

// Runs the task into out, then frees the slot if it still holds out.
QCoro::Task<void> settle(QCoro::Task<bool> task, Completer<bool> out, std::optional<Completer<bool>>& slot) {
  try {
    out.complete(co_await std::move(task));
  } catch (...) {
    out.fail(std::current_exception());
  }
  // Waiters are resumed inside complete(), before this line, so one that asks again at once still
  // gets the finished result. The reference points into CoreAction, which must outlive the run.
  if (slot && slot->sameAs(out)) slot.reset();
}

QCoro::Task<bool> asTrue(QCoro::Task<void> task) {
  co_await std::move(task);
  co_return true;
}
}  // namespace

CoreAction::CoreAction(cells::Container& container, SocketCoreController& controller, CoreHooks& hooks)
    : container_(container), controller_(controller), hooks_(hooks) {}

void CoreAction::setStatus(CoreStatus s) { container_.notifier(state::coreStatusProvider)->setState(s); }

QCoro::Task<bool> CoreAction::connectCore() {
  if (hooks_.exitRequested()) co_return false;
  const Completer<bool> f = singleFlight(connect_future_, [this](Completer<bool> c) { settle(doConnect(), c, connect_future_); });
  co_return co_await f;
}

QCoro::Task<bool> CoreAction::doConnect() {
  if (recover_future_) {
    // A copy, since settle empties the slot when the recovery ends.
    const Completer<bool> r = *recover_future_;
    if (!co_await r) co_return false;
  }
  if (recovery_failed_ && !co_await handleCrash()) co_return false;
  if (hooks_.exitRequested()) co_return false;
  // Taken after any recovery, which raises the counter too. If this attempt is 5 and a crash
  // during preload makes it 6, the attempt ends without touching the status.
  const quint64 g = ++connect_generation_;
  setStatus(CoreStatus::connecting);
  std::exception_ptr failure;
  try {
    const QString code = co_await controller_.preload();
    if (connect_generation_ != g) co_return false;  // a recovery or the exit took over
    // The code doubles as the message because classifyConnectionFailure reads an AppError by its
    // message.
    if (!code.isEmpty()) throw AppError(code, code);
    setStatus(CoreStatus::connected);
    co_return true;
  } catch (...) {
    // Kept for later, as co_await is not allowed inside a catch handler.
    failure = std::current_exception();
  }
  if (hooks_.exitRequested()) co_return false;
  commonPrint().log(QStringLiteral("Core connect failed: ") + errorText(failure), LogLevel::error);
  co_await handleCrash();
  const ConnectionFailure kind = classifyConnectionFailure(failure, ConnectionFailure::coreUnavailable);
  hooks_.showNotifier(hooks_.localized(messageKey(kind), {}, message(kind)));
  co_return false;
}

QCoro::Task<void> CoreAction::initCore() {
  if (co_await controller_.isInit()) {
    co_await hooks_.updateGroups();
    co_return;
  }
  const bool ok = co_await controller_.init(container_.read(state::versionProvider));
  commonPrint().log(QStringLiteral("init result: ") + (ok ? QStringLiteral("true") : QStringLiteral("false")));
}

QCoro::Task<bool> CoreAction::tryStartCore() {
  // The result tells whether a restart was run, not whether it succeeded.
  if (controller_.isCompleted() && container_.read(state::coreStatusProvider) == CoreStatus::connected) co_return false;
  co_await restartCore(true);
  co_return true;
}

QCoro::Task<void> CoreAction::restartCore(bool start) {
  if (hooks_.exitRequested()) co_return;
  const Completer<bool> f = singleFlight(restart_future_, [this, start](Completer<bool> c) {
    settle(asTrue(doRestart(start)), c, restart_future_);
  });
  co_await f;
}

QCoro::Task<void> CoreAction::doRestart(bool start) {
  // Read before the recovery clears the connection state, so the choice rests on how things stood
  // when the restart began.
  const bool run = start || container_.read(state::isStartProvider);
  if (!co_await handleCrash()) co_return;
  if (!co_await connectCore()) co_return;
  co_await initCore();
  // The core may have been lost while initCore was suspended.
  if (container_.read(state::coreStatusProvider) != CoreStatus::connected) co_return;
  container_.notifier(state::initProvider)->setState(true);
  if (run)
    co_await hooks_.startConnection();
  else
    co_await hooks_.applyProfileForced();
}

QCoro::Task<bool> CoreAction::handleCrash() {
  const Completer<bool> f = singleFlight(recover_future_, [this](Completer<bool> c) { settle(recover(), c, recover_future_); });
  co_return co_await f;
}

QCoro::Task<bool> CoreAction::recover() {
  ++connect_generation_;
  // Must come before clearConnectionState. The flag is only set here, so a restore that failed
  // earlier stays due in the next recovery even when nothing runs by then.
  if (container_.read(state::runTimeProvider).has_value() && container_.read(state::networkSettingProvider).systemProxy)
    pending_proxy_restore_ = true;
  setStatus(CoreStatus::disconnected);
  hooks_.clearConnectionState();
  bool shutdownFailed = false;
  try {
    co_await controller_.shutdown();
  } catch (const std::exception& e) {
    commonPrint().log(QStringLiteral("Core shutdown failed: ") + QString::fromUtf8(e.what()), LogLevel::error);
    shutdownFailed = true;
  }
  if (pending_proxy_restore_) {
    // Stays false when the restore throws, which keeps the flag set and the recovery incomplete.
    bool restored = false;
    try {
      restored = co_await hooks_.restoreSystemProxy();
    } catch (const std::exception& e) {
      commonPrint().log(QStringLiteral("System proxy restore failed: ") + QString::fromUtf8(e.what()), LogLevel::error);
    }
    pending_proxy_restore_ = !restored;
  }
  recovery_failed_ = shutdownFailed || pending_proxy_restore_;
  if (recovery_failed_)
    hooks_.showNotifier(hooks_.localized(
        QStringLiteral("coreRecoveryFailedTip"), {},
        QStringLiteral("Recovery is incomplete. Retry recovery before connecting; check the system proxy if internet "
                       "access is unavailable.")));
  co_return !recovery_failed_;
}

void CoreAction::prepareForExit() {
  // A connect still waiting in preload then returns without setting the status back to connected.
  ++connect_generation_;
  setStatus(CoreStatus::disconnected);
  hooks_.clearConnectionState();
}

}  // namespace kalvento
