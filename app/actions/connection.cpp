/*
 * Brings a proxy connection up and down with coroutines that share one ConnectionContext. A start
 * goes from updateStatus to _handleStart, which lets overlapping calls join one attempt, and on to
 * _handleMacStart, which hands the gate its steps. connectionGeneration links start and stop: a
 * stop or a clear raises it, so an attempt still waiting finds itself stale. Both a stop and the
 * five-step exit restore the system proxy before the listener or the core goes away.
 * setConnectionMethod sits on top: it stops, reconfigures and resumes, and puts the old settings
 * back when a step throws.
 */
#include "actions/connection.h"

#include "actions/actions.h"
#include "common/app_logger.h"
#include "common/utils.h"
#include "l10n/localizations.h"
#include "state/app_state.h"
#include "state/collection_cells.h"
#include "state/global_state.h"
#include "state/network_detection.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"

namespace kalvento {

namespace {

// Period of the run time and traffic refresh while a connection is up.
constexpr milliseconds kTick{1000};

QString flag(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// Yields a short label for the log: the code of an AppError, otherwise the type name. The message
// text stays out of the log line.
QString failureType(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const AppError& a) {
    return a.code();
  } catch (const std::exception& s) {
    return QString::fromUtf8(typeid(s).name());
  } catch (...) {
    return QStringLiteral("unknown");
  }
}

// Runs the work to its end on its own; the waiter gets its result or gives up at the limit.
template <class F>
QCoro::Task<void> runLimited(Scheduler& scheduler, std::optional<milliseconds> limit, F work) {
  // The copy handed to body and this one share a single result, which is how the waiter learns of
  // the end.
  Completer<bool> done;
  // Captures nothing on purpose: parameters are kept in the coroutine's frame, while captures
  // would die with this lambda when runLimited returns at the limit.
  auto body = [](F work, Completer<bool> done) -> QCoro::Task<void> {
    try {
      co_await work();
      done.complete(true);
    } catch (...) {
      done.fail(std::current_exception());
    }
  };
  state::detachWrite(body(std::move(work), done), QStringLiteral("exit step"));
  // Without a limit the wait is open-ended, and a failure of the work is rethrown here.
  if (!limit) {
    co_await done;
    co_return;
  }
  // An empty result means the limit passed first. Only the waiting ends then; the step counts as
  // failed with TIMEOUT.
  const std::optional<bool> finished = co_await done.wait(scheduler, *limit);
  if (!finished) throw AppError(QStringLiteral("TIMEOUT"), QStringLiteral("TIMEOUT"));
}

}  // namespace

// ---- SystemAction ----------------------------------------------------------

QCoro::Task<bool> SystemAction::restoreSystemProxy() {
  // Without a proxy layer op stays empty, and restore is still called, so the result for that case
  // comes from there too.
  std::function<QCoro::Task<bool>()> op;
  if (SystemProxyLayer* layer = ctx_.proxy) op = [layer] { return layer->applySystemProxyState(false); };
  QCoro::Task<bool> restoring = KalventoSystemProxySafety::restore(std::move(op), ctx_.setRecoveryPending);
  co_return co_await std::move(restoring);
}

QCoro::Task<void> SystemAction::minimizeToTray() {
  // Saved before the window goes; a save that throws leaves the window as it is.
  if (ctx_.saveConfig) co_await ctx_.saveConfig();
  if (ctx_.trayAvailable && !ctx_.trayAvailable() && ctx_.minimize) {
    ctx_.minimize();
    co_return;
  }
  if (ctx_.hide) ctx_.hide();
}

QCoro::Task<void> SystemAction::handleClose(bool askUser) {
  if (!askUser) {
    co_await minimizeToTray();
    co_return;
  }
  // A second close request while the dialog is open, or while an exit runs, is dropped rather than
  // stacked.
  if (isCloseDialogOpen || isExiting) co_return;
  isCloseDialogOpen = true;
  std::optional<bool> choice;
  try {
    if (ctx_.showCloseDialog) choice = co_await ctx_.showCloseDialog();
  } catch (...) {
    // Cleared before the rethrow, or no later close could open the dialog again.
    isCloseDialogOpen = false;
    throw;
  }
  isCloseDialogOpen = false;
  // Reached when the dialog was dismissed and also when no dialog callback is set; the window then
  // stays open.
  if (!choice) co_return;
  if (*choice)
    co_await handleExit();
  else
    co_await minimizeToTray();
}

// Runs one exit step; the number is also the index into kExitSteps. A step reports failure by
// throwing, which keeps handleExit from going on to the next one.
QCoro::Task<void> SystemAction::runStep(int step) {
  Scheduler& s = *ctx_.scheduler;
  switch (step) {
    case 0: {
      QCoro::Task<bool> restoring = restoreSystemProxy();
      const bool restored = co_await std::move(restoring);
      // Stops the sequence here, so the core is not destroyed while the system proxy may still
      // point at it.
      if (!restored) throw codeError("PROXY_RESTORE_FAILED");
      commonPrint().log(QStringLiteral("safe_exit stage=proxy_restored"));
      break;
    }
    case 1: {
      // Copied into a local so the work holds the pointer itself; it can outlive this coroutine
      // once the limit has passed.
      ConnectionCore* core = ctx_.core;
      auto work = [core]() -> QCoro::Task<void> { co_await core->destroy(); };
      QCoro::Task<void> limited = runLimited(s, ctx_.coreLimit, std::move(work));
      co_await std::move(limited);
      commonPrint().log(QStringLiteral("safe_exit stage=core_stopped"));
      break;
    }
    case 2: {
      auto ui = ctx_.cleanupUi;
      auto work = [ui]() -> QCoro::Task<void> {
        if (ui) co_await ui();
      };
      QCoro::Task<void> limited = runLimited(s, ctx_.uiLimit, std::move(work));
      co_await std::move(limited);
      break;
    }
    case 3: {
      // Logged ahead of the flush so that this line is part of what gets flushed.
      commonPrint().log(QStringLiteral("safe_exit stage=complete"));
      auto flush = ctx_.flushLog;
      auto work = [flush]() -> QCoro::Task<void> {
        if (flush)
          co_await flush();
        else
          co_await commonPrint().flush();
      };
      QCoro::Task<void> limited = runLimited(s, ctx_.flushLimit, std::move(work));
      co_await std::move(limited);
      break;
    }
    // Step 4, the last one, as the loop in handleExit ends at 5.
    default: {
      auto finish = ctx_.finishExit;
      auto work = [finish]() -> QCoro::Task<void> {
        if (finish) finish();
        co_return;
      };
      QCoro::Task<void> limited = runLimited(s, ctx_.exitLimit, std::move(work));
      co_await std::move(limited);
    }
  }
}

// Runs the exit steps in order and, on a retry, all of them again from the first. After success
// isExiting stays true, so further exit calls return at once. When the user declines a retry,
// isExiting drops but exitRequested stays set, and new starts remain refused.
QCoro::Task<void> SystemAction::handleExit() {
  if (isExiting) co_return;
  isExiting = true;
  exitRequested = true;
  if (ctx_.proxy) ctx_.proxy->systemProxyExitStarted = true;
  if (ctx_.prepareForExit) ctx_.prepareForExit();
  commonPrint().log(QStringLiteral("safe_exit stage=begin"));
  for (;;) {
    // Declared outside the try so the handler can name the step that threw: a core that does not
    // stop leaves step at 1, logged as "core".
    int step = 0;
    bool failed = false;
    try {
      for (; step < 5; ++step) co_await runStep(step);
    } catch (const std::exception& e) {
      // A coroutine cannot await inside a catch handler, so the flag carries the failure out to
      // where the dialog is shown.
      failed = true;
      commonPrint().log(QStringLiteral("safe_exit stage=failed step=") + QString::fromLatin1(kExitSteps[step]),
                        LogLevel::error);
      commonPrint().log(QStringLiteral("safe_exit failure: ") + QString::fromUtf8(e.what()), LogLevel::warning);
    }
    if (!failed) co_return;
    // Without a failure dialog this stays false and the exit is given up.
    bool retry = false;
    try {
      if (ctx_.showExitFailure) retry = co_await ctx_.showExitFailure();
    } catch (...) {
      isExiting = false;
      throw;
    }
    if (!retry) {
      isExiting = false;
      co_return;
    }
  }
}

void SystemAction::updateVisible() {
  if (!ctx_.windowVisible) return;  // no window
  const std::optional<bool> visible = ctx_.windowVisible();
  // Unknown visibility counts as visible, so the toggle hides the window.
  if (visible.value_or(true)) {
    if (ctx_.hide) ctx_.hide();
  } else if (ctx_.show) {
    ctx_.show();
  }
}

void SystemAction::updateLocalIp() {
  cells::Container* c = ctx_.container;
  c->notifier(state::localIpProvider)->setState(std::nullopt);
  // The timer keeps its own copy of the reader and the container pointer, not this object; the
  // container must still be alive when it fires.
  std::function<QString()> read = ctx_.localIp;
  ctx_.scheduler->start(milliseconds(300), [c, read] {
    c->notifier(state::localIpProvider)->setState(read ? read() : Utils::getLocalIpAddress());
  });
}

void SystemAction::updateAutoLaunch() {
  ctx_.container->notifier(state::appSettingProvider)->update([](const AppSettingProps& a) {
    AppSettingProps n = a;
    n.autoLaunch = !a.autoLaunch;
    return n;
  });
}

// Flips the stored setting; the proxy layer is not called from here.
void SystemAction::updateSystemProxy() {
  ctx_.container->notifier(state::networkSettingProvider)->update([](const NetworkProps& p) {
    NetworkProps n = p;
    n.systemProxy = !p.systemProxy;
    return n;
  });
}

// Flips the configured value and leaves realTunEnableProvider alone, which is the one a start
// reads.
void SystemAction::updateTun() {
  ctx_.container->notifier(state::patchVantorConfigProvider)->update([](const PatchVantorConfig& p) {
    return p.copyWith(&PatchVantorConfig::tun, [](Tun& t) { t.enable = !t.enable; });
  });
}

// ---- CommonAction ----------------------------------------------------------

void CommonAction::updateRunTime() {
  auto runTime = ctx_.container->notifier(state::runTimeProvider);
  const std::optional<QDateTime> at = connected_at_();
  // No connect time means no connection, shown as no run time rather than zero.
  if (!at) {
    runTime->setState(std::nullopt);
    return;
  }
  // Elapsed milliseconds: connected at 1000000 and now at 1061000 gives 61000, or 61 seconds.
  runTime->setState(ctx_.now().toMSecsSinceEpoch() - at->toMSecsSinceEpoch());
}

QCoro::Task<void> CommonAction::updateTraffic() {
  // A stalled core would otherwise collect one request per tick.
  if (traffic_in_flight_) co_return;
  traffic_in_flight_ = true;
  cells::Container& c = *ctx_.container;
  const bool onlyProxy = c.read(state::appSettingProvider).onlyStatisticsProxy;
  try {
    const Traffic t = co_await ctx_.core->getTraffic(onlyProxy);
    c.notifier(state::trafficsProvider)->addTraffic(t);
    // A throw here comes after the sample above was added, so the history can be one step ahead of
    // the total.
    const Traffic total = co_await ctx_.core->getTotalTraffic(onlyProxy);
    c.notifier(state::totalTrafficProvider)->setState(total);
  } catch (...) {
    // Must be cleared on the failing path too, or every later tick would be skipped.
    traffic_in_flight_ = false;
    throw;
  }
  traffic_in_flight_ = false;
}

void CommonAction::updateStart() {
  // A present run time means the connection is up, so the toggle asks for a stop; none asks for a
  // start.
  if (updateStatus) updateStatus(!ctx_.container->read(state::runTimeProvider).has_value());
}

void CommonAction::updateMode() {
  ctx_.container->notifier(state::patchVantorConfigProvider)->update([](const PatchVantorConfig& p) {
    PatchVantorConfig n = p;
    switch (p.mode) {
      case Mode::rule: n.mode = Mode::global; break;
      case Mode::global: n.mode = Mode::direct; break;
      case Mode::direct: n.mode = Mode::rule; break;
    }
    return n;
  });
}

void CommonAction::updateSpeedStatistics() {
  ctx_.container->notifier(state::appSettingProvider)->update([](const AppSettingProps& a) {
    AppSettingProps n = a;
    n.showTrayTitle = !a.showTrayTitle;
    return n;
  });
}

// ---- ConnectionAction ------------------------------------------------------

ConnectionAction::ConnectionAction(ConnectionContext ctx)
    : ctx_(std::move(ctx)), system_(ctx_), common_(ctx_, [this] { return connectedAt; }) {
  // Defaults are filled in ctx_ itself because system_ and common_ hold references to it and see
  // them as well. For that reason ctx_ has to stay declared before both.
  if (!ctx_.scheduler) ctx_.scheduler = &realScheduler();
  if (!ctx_.now) ctx_.now = [] { return QDateTime::currentDateTimeUtc(); };
  // This callback and the one given to common_ capture this, so the object must stay at its
  // address.
  common_.updateStatus = [this](bool on) { state::detachWrite(updateStatus(on), QStringLiteral("updateStatus")); };
}

ConnectionAction::~ConnectionAction() {
  // The pending tick captures this and must not fire after destruction.
  if (run_time_timer_) ctx_.scheduler->cancel(*run_time_timer_);
}

void ConnectionAction::notify(const QString& text) {
  if (ctx_.global) ctx_.global->showNotifier(text);
}

bool ConnectionAction::canStart() { return !ctx_.canStartOfficialProfile || ctx_.canStartOfficialProfile(); }

// A connect time later than now, as after the clock was set back, counts as not started.
bool ConnectionAction::isStart() const { return connectedAt && *connectedAt <= ctx_.now(); }

QCoro::Task<void> ConnectionAction::updateStatus(bool start, bool isInit) {
  cells::Container& c = *ctx_.container;
  if (!start) {
    QCoro::Task<bool> stoppedAsked = handleStop();
    const bool stopped = co_await std::move(stoppedAsked);
    // The proxy could not be restored, so the counters and run time stay as they are for a
    // connection that is still up.
    if (!stopped) co_return;
    // handleStop has already cleared the displayed figures; this resets the core's own counters.
    ctx_.core->resetTraffic();
    c.notifier(state::trafficsProvider)->clear();
    c.notifier(state::totalTrafficProvider)->setState(Traffic{});
    c.notifier(state::runTimeProvider)->setState(std::nullopt);
    c.notifier(state::checkIpNumProvider)->add();
    co_return;
  }
  if (system_.exitRequested) {
    notify(currentAppLocalizations().safeExitBlockedTip());
    co_return;
  }
  if (!canStart()) co_return;
  // With the core down this call just asks for the core and ends; it does not go on to connect,
  // even if the core comes up.
  if (c.read(state::coreStatusProvider) != CoreStatus::connected) {
    if (ctx_.tryStartCore) co_await ctx_.tryStartCore();
    co_return;
  }
  if (isInit) {
    // Cleared only past the checks above, so an initial start that ended there leaves initStatus
    // free to try again.
    initialStartPending = false;
    if (!ctx_.setup) co_return;
    try {
      // Handed to the profile setup, which decides when to call it. The start is detached, so the
      // setup does not wait for the connection.
      std::function<void()> preload = [this] {
        state::detachWrite(_handleStart(), QStringLiteral("connection start"));
      };
      QCoro::Task<bool> applying = ctx_.setup->applyProfileChecked(true, false, std::move(preload));
      co_await std::move(applying);
    } catch (...) {
      c.notifier(state::runTimeProvider)->setState(std::nullopt);
    }
    co_return;
  }
  bool restarted = false;
  if (ctx_.tryStartCore) restarted = co_await ctx_.tryStartCore();
  // A restarted core ends this call without a start from here. The exit flag is read again because
  // it can change during the await.
  if (restarted || system_.exitRequested || !c.read(state::initProvider)) co_return;
  co_await _handleStart();
  if (ctx_.setup) ctx_.setup->applyProfileDebounce(true);
}

// Waits for one connection attempt, its own or the one already running. A failed attempt does not
// throw here and its result is not returned, so a caller that needs the outcome must read the
// state afterwards.
QCoro::Task<void> ConnectionAction::_handleStart() {
  if (!canStart() || system_.exitRequested ||
      ctx_.container->read(state::coreStatusProvider) != CoreStatus::connected)
    co_return;
  if (pendingStart) {
    // Copied because the finishing attempt resets pendingStart while this caller still waits on
    // it.
    const Completer<bool> joined = *pendingStart;
    co_await joined;
    co_return;
  }
  Completer<bool> attempt;
  pendingStart = attempt;
  // Self and attempt are parameters, not captures, so they live in the frame of the detached
  // coroutine.
  auto run = [](ConnectionAction* self, Completer<bool> attempt) -> QCoro::Task<void> {
    bool ok = false;
    try {
      ok = co_await self->_handleMacStart();
    } catch (...) {
    }
    // Reset before completing, so a woken waiter finds no pending attempt and can begin a new one.
    // The sameAs check keeps a newer attempt from being wiped.
    if (self->pendingStart && self->pendingStart->sameAs(attempt)) self->pendingStart.reset();
    attempt.complete(ok);
  };
  state::detachWrite(run(this, attempt), QStringLiteral("connection attempt"));
  co_await attempt;
}

// Builds the steps for MacosConnectionGate and runs them. Returns true once the gate ends without
// a throw; a failure is cleared and reported here and returned as false.
QCoro::Task<bool> ConnectionAction::_handleMacStart() {
  cells::Container& c = *ctx_.container;
  commonPrint().log(QStringLiteral("macos_proxy stage=connect_pending"));
  // Marks this attempt. If it takes 5, a stop raises the counter to 6 and its clear to 7, so
  // stillWanted compares 5 with 7 and answers no.
  const int generation = ++connectionGeneration;
  c.notifier(state::macosProxyReadyProvider)->setState(false);
  // The settings this attempt is for; stillWanted compares the current ones with them.
  const ProxyState snapshot = c.read(state::proxyStateProvider);
  const bool wantsTun = c.read(state::realTunEnableProvider);

  MacosConnectionGate::Steps steps;
  steps.startListener = [this, wantsTun]() -> QCoro::Task<bool> {
    QCoro::Task<bool> listeningAsked = ctx_.core->startListener();
    const bool listening = co_await std::move(listeningAsked);
    if (!listening) co_return false;
    if (wantsTun) {
      // With TUN wanted, a running listener is not enough: the core must be privileged and the
      // adapter up. An unprivileged core is not asked about the adapter at all.
      bool ready = ctx_.core->usesPrivilegedCore();
      if (ready) ready = co_await ctx_.core->tunReady();
      if (!ready) throw codeError("TUN_ADAPTER_NOT_READY");
    }
    co_return true;
  };
  steps.stillWanted = [this, generation, snapshot] {
    cells::Container& c = *ctx_.container;
    if (generation != connectionGeneration || system_.exitRequested) return false;
    if (c.read(state::coreStatusProvider) != CoreStatus::connected || c.read(state::suspendProvider)) return false;
    const ProxyState now = c.read(state::proxyStateProvider);
    // A change of bypass list, port or switch makes the attempt stale: started with port 7890 and
    // now at 7891, it would point the system at the wrong port.
    return now.bassDomain == snapshot.bassDomain && now.port == snapshot.port && now.systemProxy == snapshot.systemProxy;
  };
  steps.applyProxy = [this, snapshot]() -> QCoro::Task<bool> {
    if (!ctx_.proxy) co_return true;  // nothing to switch on this host
    // For a connection without the system proxy this is false, and the layer is told to switch it
    // off.
    const bool enable = snapshot.systemProxy && !ctx_.container->read(state::suspendProvider);
    QCoro::Task<bool> applying =
        ctx_.proxy->applySystemProxyState(enable, static_cast<int>(snapshot.port), snapshot.bassDomain);
    co_return co_await std::move(applying);
  };
  // Performs the restore itself and returns whether it worked, rather than just answering a
  // question.
  steps.needsRollback = [this]() -> QCoro::Task<bool> {
    const bool restored = co_await system_.restoreSystemProxy();
    co_return restored;
  };
  steps.rollback = [this]() -> QCoro::Task<void> { co_await ctx_.core->stopListener(); };
  steps.commit = [this, wantsTun] {
    cells::Container& c = *ctx_.container;
    commonPrint().log(QStringLiteral("macos_proxy stage=verified"));
    // Reads the setting again, so TUN counts as verified only if it was wanted at the start and
    // still is.
    c.notifier(state::macosTunVerifiedProvider)->setState(wantsTun && c.read(state::realTunEnableProvider));
    c.notifier(state::macosProxyReadyProvider)->setState(true);
    // Set before updateRunTime, which reads it through the callback; the run time then shows near
    // zero at once instead of one tick later.
    connectedAt = ctx_.now();
    common_.updateRunTime();
    // Drops an earlier timer, so two chains of ticks cannot run side by side.
    if (run_time_timer_) ctx_.scheduler->cancel(*run_time_timer_);
    run_time_timer_ = ctx_.scheduler->start(kTick, [this] { tick(); });
  };
  try {
    QCoro::Task<void> gate = MacosConnectionGate::run(std::move(steps));
    co_await std::move(gate);
    co_return true;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // State goes down before the notice, so the user is not told of a failure while the connection
    // still shows as up.
    clearConnectionState();
    reportMacProxyFailure(failure);
  }
  co_return false;
}

void ConnectionAction::tick() {
  // Books the next tick first, so the stored id is the live one that a clear can cancel. The
  // traffic request is detached and cannot delay it.
  run_time_timer_ = ctx_.scheduler->start(kTick, [this] { tick(); });
  common_.updateRunTime();
  state::detachWrite(common_.updateTraffic(), QStringLiteral("traffic"));
}

void ConnectionAction::reportMacProxyFailure(const std::exception_ptr& error) {
  // During an exit the proxy is being taken down anyway, so no notice is shown.
  if (system_.exitRequested) return;
  commonPrint().log(QStringLiteral("macos_proxy stage=failed type=") + failureType(error), LogLevel::warning);
  notify(message(classifyConnectionFailure(error)));
}

QCoro::Task<void> ConnectionAction::handleMacProxyFailure(std::exception_ptr error) {
  ctx_.container->notifier(state::macosProxyReadyProvider)->setState(false);
  const bool restored = co_await system_.restoreSystemProxy();
  clearConnectionState();
  // The listener stops only after a successful restore; otherwise the system proxy would point at
  // a port where nobody listens.
  if (restored) co_await ctx_.core->stopListener();
  reportMacProxyFailure(error);
}

QCoro::Task<bool> ConnectionAction::handleStop() {
  // Raised before the first await, so a start in progress turns stale while the proxy is still
  // being restored.
  ++connectionGeneration;
  QCoro::Task<bool> restoredAsked = system_.restoreSystemProxy();
  const bool restored = co_await std::move(restoredAsked);
  // The listener and the connected state are kept, since traffic may still be going through the
  // system proxy to the core.
  if (!restored) {
    notify(currentAppLocalizations().macosProxyRestoreFailed());
    co_return false;
  }
  // Cleared before the await, so no tick fires while the listener is stopping.
  clearConnectionState();
  co_await ctx_.core->stopListener();
  co_return true;
}

void ConnectionAction::clearConnectionState() {
  cells::Container& c = *ctx_.container;
  // Raised here as well, for callers that do not come through handleStop, such as a failed start.
  ++connectionGeneration;
  c.notifier(state::macosTunVerifiedProvider)->setState(false);
  connectedAt.reset();
  if (run_time_timer_) ctx_.scheduler->cancel(*run_time_timer_);
  // Forgotten after the cancel, so the destructor does not cancel an old id.
  run_time_timer_.reset();
  c.notifier(state::runTimeProvider)->setState(std::nullopt);
  c.notifier(state::trafficsProvider)->clear();
  c.notifier(state::totalTrafficProvider)->setState(Traffic{});
}

QCoro::Task<void> ConnectionAction::initStatus() {
  if (!initialStartPending) {
    commonPrint().log(QStringLiteral("init status cancel"));
    co_return;
  }
  commonPrint().log(QStringLiteral("init status"));
  // Neither running nor set to start by itself: the profile is applied without connecting, and
  // initialStartPending stays true.
  if (!isStart() && !ctx_.container->read(state::appSettingProvider).autoRun) {
    if (ctx_.setup) ctx_.setup->applyProfile(true);
    co_return;
  }
  co_await updateStatus(true, true);
}

QCoro::Task<bool> ConnectionAction::connectionServiceReady() {
  // Without an authorization object TUN counts as not ready and cannot be chosen.
  if (!ctx_.tun) co_return false;
  const bool ok = co_await ctx_.tun->authorized();
  co_return ok;
}

// Switches the method and returns whether it took hold. A running connection is stopped first and
// resumed with the new settings. On a throw the old settings return, the core gets them again if
// it had been sent new ones, and the old connection is started again if it had been stopped.
QCoro::Task<bool> ConnectionAction::setConnectionMethod(bool systemProxy, bool tun) {
  cells::Container& c = *ctx_.container;
  // A refusal here returns false and leaves lastConnectionFailure from the earlier switch
  // untouched.
  if (isSwitchingConnection || pendingStart || system_.exitRequested) co_return false;
  isSwitchingConnection = true;
  lastConnectionFailure.reset();
  // Kept for the undo. The configured TUN value and the one in effect are separate, so both are
  // saved.
  const Tun previousTun = c.read(state::patchVantorConfigProvider).tun;
  const bool previousSystemProxy = c.read(state::networkSettingProvider).systemProxy;
  const bool previousRealTun = c.read(state::realTunEnableProvider);
  const bool running = c.read(state::isStartProvider);
  commonPrint().log(QStringLiteral("connection_change stage=start tun=") + flag(tun) + QStringLiteral(" system_proxy=") +
                    flag(systemProxy));
  QString step = QStringLiteral("service");
  bool ready = true;
  // Asked before anything is stopped, so a missing authorization does not interrupt a running
  // connection.
  if (tun) {
    QCoro::Task<bool> readyAsked = connectionServiceReady();
    ready = co_await std::move(readyAsked);
  }
  if (!ready) {
    lastConnectionFailure = ConnectionFailure::authorizationRequired;
    isSwitchingConnection = false;
    co_return false;
  }
  // Record how far the switch got, so the undo repeats only what was actually touched.
  bool stopped = false, coreChanged = false;
  auto setTun = [&c](const Tun& t) {
    c.notifier(state::patchVantorConfigProvider)->update([t](const PatchVantorConfig& p) {
      return p.copyWith(&PatchVantorConfig::tun, [&t](Tun& x) { x = t; });
    });
  };
  auto setSystemProxy = [&c](bool on) {
    c.notifier(state::networkSettingProvider)->update([on](const NetworkProps& p) {
      NetworkProps n = p;
      n.systemProxy = on;
      return n;
    });
  };
  std::exception_ptr failure;
  try {
    if (running) {
      step = QStringLiteral("stop_previous_connection");
      QCoro::Task<bool> stopping = handleStop();
      const bool stoppedNow = co_await std::move(stopping);
      // No setting has changed yet and handleStop has already shown its notice, so there is
      // nothing to undo.
      if (!stoppedNow) {
        isSwitchingConnection = false;
        co_return false;
      }
      stopped = true;
    }
    if (tun) {
      // Asked again because the authorization can go away while the old connection stops.
      QCoro::Task<bool> checking = connectionServiceReady();
      const bool stillReady = co_await std::move(checking);
      if (!stillReady) throw codeError("CONNECTION_AUTHORIZATION_LOST");
      step = QStringLiteral("privileged_core");
      if (!ctx_.core->usesPrivilegedCore()) {
        if (ctx_.restartCore) co_await ctx_.restartCore();
        // A restart may still bring up an unprivileged core, so the result is checked rather than
        // assumed.
        if (!ctx_.core->usesPrivilegedCore()) {
          commonPrint().log(QStringLiteral("connection_change stage=privileged_core_unavailable"));
          throw codeError("TUN_PRIVILEGED_CORE_FAILED");
        }
      }
    }
    step = QStringLiteral("apply_config");
    Tun next = previousTun;
    next.enable = tun;
    next.device = QStringLiteral("utun");
    setTun(next);
    if (c.read(state::coreStatusProvider) == CoreStatus::connected) {
      // Set before the await, so a throw or an error reply also makes the undo send the old
      // settings.
      coreChanged = true;
      QCoro::Task<QString> updating = ctx_.core->updateConfig(c.read(state::updateParamsProvider));
      const QString reply = co_await std::move(updating);
      // An empty reply means success; other text is an error.
      if (!reply.isEmpty()) throw codeError("CONNECTION_APPLY_FAILED");
      if (tun) {
        step = QStringLiteral("adapter");
        // With no connection up the adapter is not asked for here; startListener checks it at the
        // next start.
        if (c.read(state::isStartProvider)) {
          const bool ready = co_await ctx_.core->tunReady();
          if (!ready) throw codeError("TUN_ADAPTER_NOT_READY");
        }
      }
    } else if (tun) {
      // Without a connected core a switch away from TUN just stores the settings, but TUN cannot
      // be confirmed and fails.
      throw codeError("CORE_NOT_CONNECTED");
    }
    // Both settings must be in place before the resume, as _handleMacStart reads them when it
    // begins.
    c.notifier(state::realTunEnableProvider)->setState(tun);
    setSystemProxy(systemProxy);
    if (stopped) {
      step = QStringLiteral("resume_connection");
      co_await _handleStart();
      // _handleStart swallows failures, so the state tells whether the connection came back.
      if (!c.read(state::isStartProvider)) throw codeError("CONNECTION_RESUME_FAILED");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    commonPrint().log(QStringLiteral("connection_change stage=complete tun=") + flag(tun) +
                      QStringLiteral(" system_proxy=") + flag(systemProxy));
    isSwitchingConnection = false;
    co_return true;
  }
  try {
    lastConnectionFailure = classifyConnectionFailure(failure);
    commonPrint().log(QStringLiteral("connection_change stage=failed step=") + step + QStringLiteral(" type=") +
                          failureType(failure),
                      LogLevel::error);
    // The old values go back first, because updateParamsProvider is read again below to send them
    // to the core.
    setTun(previousTun);
    c.notifier(state::realTunEnableProvider)->setState(previousRealTun);
    setSystemProxy(previousSystemProxy);
    if (coreChanged) {
      bool rolledBack = false;
      try {
        QCoro::Task<QString> updating = ctx_.core->updateConfig(c.read(state::updateParamsProvider));
        const QString reply = co_await std::move(updating);
        rolledBack = reply.isEmpty();
      } catch (...) {
      }
      // An error reply and a throw both land here: the core may hold settings that differ from the
      // stored ones, so it is handled as crashed.
      if (!rolledBack) {
        commonPrint().log(QStringLiteral("connection_change stage=rollback_failed"), LogLevel::error);
        if (ctx_.handleCrash) co_await ctx_.handleCrash();
      }
    }
    if (stopped) {
      try {
        // Tries to bring the old connection back; the switch returns false whether or not this
        // works.
        co_await _handleStart();
      } catch (...) {
      }
    }
  } catch (...) {
    isSwitchingConnection = false;
    throw;
  }
  isSwitchingConnection = false;
  co_return false;
}

void ConnectionAction::tryCheckIp() {
  const auto& d = ctx_.container->read(state::networkDetectionProvider);
  // Asks for a new check only when there is no result and none is on its way.
  if (!d.ipInfo && !d.isLoading) ctx_.container->notifier(state::checkIpNumProvider)->add();
}

}  // namespace kalvento
