/*
 * Takes core events from sendEvent through a queue to the registered listeners, one event per turn
 * of the Qt event loop, with the JSON decoded once before a listener sees it. CoreManagerState is
 * such a listener: it turns events into cell state, log entries and notices, and watches cells to
 * drive the hooks, the controller's log and the TUN monitor. TunHealthMonitor repeats a
 * time-limited probe and reports through a callback that writes a cell. Work that can finish late
 * holds a weak pointer to its owner's alive_ and stops once that has expired.
 */
#include "core/core_events.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <nlohmann/json.hpp>

#include "common/app_logger.h"
#include "core/core_action.h"
#include "core/socket_core_controller.h"
#include "state/app_state.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"

namespace kalvento {

// ---- the event manager ------------------------------------------------------------

CoreEventManager::CoreEventManager(QObject* parent) : QObject(parent) {}

// The first call also picks the thread: queued deliveries run on the event loop of the thread that
// created the object.
CoreEventManager& coreEventManager() {
  static CoreEventManager* m = new CoreEventManager;  // lives as long as the process
  return *m;
}

// Call this on the manager's own thread, as queue_ and scheduled_ have no lock. At most one
// deliverNext is pending at a time, so a burst of ten events posts one call here and deliverNext
// posts the others.
void CoreEventManager::sendEvent(const CoreEvent& event) {
  queue_.push_back(event);
  if (scheduled_) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(this, [this] { deliverNext(); }, Qt::QueuedConnection);
}

// The pointer is not owned: a listener must leave before it is destroyed. One added twice is
// called twice per event, and removeListener drops both entries.
void CoreEventManager::addListener(CoreEventListener* listener) { listeners_.push_back(listener); }
void CoreEventManager::removeListener(CoreEventListener* listener) { std::erase(listeners_, listener); }

void CoreEventManager::deliverNext() {
  scheduled_ = false;
  if (queue_.empty()) return;
  // The event moves into a local before the pop, so it stays valid while listeners run and send
  // further events.
  const CoreEvent event = std::move(queue_.front());
  queue_.pop_front();
  // The next turn is posted before this delivery, so a throwing listener cannot hold up the rest.
  // With the queue empty, scheduled_ stays false and an event sent by a listener posts its own
  // turn.
  if (!queue_.empty()) {
    scheduled_ = true;
    QMetaObject::invokeMethod(this, [this] { deliverNext(); }, Qt::QueuedConnection);
  }
  try {
    deliver(event);
  } catch (const std::exception& e) {
    commonPrint().log(QStringLiteral("Core event %1 not delivered: %2").arg(name(event.type), QString::fromUtf8(e.what())),
                      LogLevel::error);
  }
}

namespace {
QString textOf(const Json& j) { return j.is_string() ? QString::fromStdString(j.get<std::string>()) : QString(); }
}  // namespace

void CoreEventManager::deliver(const CoreEvent& event) {
  // A listener that registers or leaves during the delivery changes only
  // later deliveries; one that leaves is not called again.
  const auto snapshot = listeners_;
  // Compares pointers without following them, so a listener that left and was destroyed earlier in
  // this delivery is not touched.
  const auto stillThere = [this](CoreEventListener* l) {
    return std::find(listeners_.begin(), listeners_.end(), l) != listeners_.end();
  };
  const Json& data = event.data.get();
  switch (event.type) {
    case CoreEventType::log: {
      Log log;
      if (data.is_object()) {
        // The data is const, and nlohmann's const operator[] must not be given a missing key,
        // hence contains first. An unknown level name becomes info.
        if (data.contains("LogLevel") && data["LogLevel"].is_string())
          log.logLevel = enumByName<LogLevel>(textOf(data["LogLevel"])).value_or(LogLevel::info);
        log.payload = data.contains("Payload") ? textOf(data["Payload"]) : QString();
      } else {
        // Decoding errors are thrown before the listener loop, so a bad event reaches no listener;
        // deliverNext logs it and goes on with the queue.
        throwFormatError(QStringLiteral("log event data is not an object"));
      }
      log.dateTime = logDateTime();
      for (auto* l : snapshot)
        if (stillThere(l)) l->onLog(log);
      return;
    }
    case CoreEventType::delay: {
      const Delay delay = Delay::fromJson(data);
      for (auto* l : snapshot)
        if (stillThere(l)) l->onDelay(delay);
      return;
    }
    case CoreEventType::request: {
      const TrackerInfo tracker = TrackerInfo::fromJson(data);
      for (auto* l : snapshot)
        if (stillThere(l)) l->onRequest(tracker);
      return;
    }
    case CoreEventType::loaded:
    case CoreEventType::crash: {
      if (!data.is_string()) throwFormatError(QStringLiteral("event data is not a text"));
      const QString text = textOf(data);
      for (auto* l : snapshot)
        if (stillThere(l)) event.type == CoreEventType::loaded ? l->onLoaded(text) : l->onCrash(text);
      return;
    }
    case CoreEventType::geoUpdate: {
      const GeoUpdateEvent g = GeoUpdateEvent::fromJson(data);
      for (auto* l : snapshot)
        if (stillThere(l)) l->onGeoUpdate(g.type, g.updating, g.skipped, g.error);
      return;
    }
  }
}

// ---- the TUN health monitor ----------------------------------------------------------

TunHealthMonitor::TunHealthMonitor(std::function<QCoro::Task<bool>()> probe, std::function<void(bool)> report,
                                   Scheduler& scheduler)
    : probe_(std::move(probe)), report_(std::move(report)), scheduler_(scheduler) {}

TunHealthMonitor::~TunHealthMonitor() {
  dispose();
  *alive_ = false;
}

// Starts a single timer shot. The callback forgets the fired id, then arms again before it probes,
// so the period runs from tick to tick however long a probe takes.
void TunHealthMonitor::arm() {
  std::weak_ptr<bool> alive = alive_;
  timer_ = scheduler_.start(kPeriod, [this, alive] {
    if (!alive.lock()) return;
    timer_.reset();
    if (!enabled_) return;
    arm();
    refresh();
  });
}

// A repeated value changes nothing, so the period does not restart. Enabling probes at once
// instead of after 5 s; disabling reports false without waiting for a running probe.
void TunHealthMonitor::setEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  ++generation_;
  if (timer_) scheduler_.cancel(*std::exchange(timer_, std::nullopt));
  if (enabled_) {
    arm();
    refresh();
  } else {
    report_(false);
  }
}

void TunHealthMonitor::refresh() {
  if (!enabled_) return;
  const quint64 g = generation_;
  // One probe at a time per generation. A probe left over from an older generation does not block
  // the new one.
  if (in_flight_ == g) return;
  // Set before the call, because runProbe starts at once and may finish before it returns; set
  // afterwards, the mark would stay and block each later probe of this generation.
  in_flight_ = g;
  runProbe(g);
}

QCoro::Task<void> TunHealthMonitor::runProbe(quint64 g) {
  std::weak_ptr<bool> alive = alive_;
  Completer<bool> result;
  bool ok = false;
  try {
    completeFrom(probe_(), result);
    const auto r = co_await result.wait(scheduler_, kProbeLimit);
    // No answer within the limit leaves the result empty, which counts as false.
    ok = r.value_or(false);
  } catch (...) {
    ok = false;
  }
  // The monitor may have been destroyed during the wait, so this check comes before its members
  // are used.
  if (!alive.lock()) co_return;
  if (enabled_ && generation_ == g) report_(ok);
  // Clears only its own mark. Enabled, disabled and enabled again, the generations are 1, 2 and 3:
  // a late probe 1 reports nothing and leaves the mark of probe 3 in place.
  if (in_flight_ == g) in_flight_.reset();
}

// Like disabling, but with no report. A second call does no harm: the manager's destructor calls
// it, then the monitor's own does.
void TunHealthMonitor::dispose() {
  enabled_ = false;
  ++generation_;
  if (timer_) scheduler_.cancel(*std::exchange(timer_, std::nullopt));
}

// ---- the core manager's state ----------------------------------------------------------

CoreManagerState::CoreManagerState(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.events) deps_.events = &coreEventManager();
  if (!deps_.scheduler) deps_.scheduler = &realScheduler();
  if (!deps_.debouncer) deps_.debouncer = &debouncer();
  deps_.events->addListener(this);

  auto probe = deps_.probe;
  if (!probe) probe = [c = deps_.controller] { return c->tunReady(); };
  cells::Container* container = deps_.container;
  std::weak_ptr<bool> alive = alive_;
  monitor_ = std::make_unique<TunHealthMonitor>(
      probe,
      [container, alive](bool v) {
        if (alive.lock()) container->notifier(state::macosTunVerifiedProvider)->setState(v);
      },
      *deps_.scheduler);

  auto& c = *deps_.container;
  // A watch that cannot be set up is logged, and the others are still tried; without this, one
  // exception would abort the constructor.
  const auto guarded = [](const char* what, auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      commonPrint().log(QStringLiteral("core manager: %1: %2").arg(QLatin1String(what), QString::fromUtf8(e.what())),
                        LogLevel::error);
    }
  };
  guarded("TUN observation", [&] {
    watches_.push_back(c.listen(
        state::macosTunObservationProvider, [this](const std::optional<bool>&, bool v) { monitor_->setEnabled(v); },
        true));
  });
  guarded("profile", [&] {
    // Runs only for a real change: a first value, an equal one, or a switch already in progress is
    // ignored.
    watches_.push_back(c.listen(state::currentProfileIdProvider, [this, alive](const auto& prev, const auto& next) {
      if (!prev || *prev == next || deps_.hooks->profileSwitchInProgress()) return;
      // After the next frame: the change's other watchers go first.
      QMetaObject::invokeMethod(
          qApp, [this, alive] { if (alive.lock()) deps_.hooks->fullSetup(); }, Qt::QueuedConnection);
    }));
  });
  guarded("update params", [&] {
    watches_.push_back(c.listen(state::updateParamsProvider, [this](const auto& prev, const auto& next) {
      if (!prev || *prev == next || deps_.hooks->switchingConnection()) return;
      deps_.hooks->updateConfigDebounce();
    }));
  });
  guarded("core status", [&] {
    // Acts on the step into connected, including when there was no earlier status. The withdrawal
    // uses the same stoppedText as the notice in crash, so the two texts must stay equal.
    watches_.push_back(c.listen(
        state::coreStatusProvider,
        [this](const std::optional<CoreStatus>& prev, CoreStatus next) {
          if (next != CoreStatus::connected || prev == CoreStatus::connected) return;
          // The core runs again: the notice of its stop no longer holds.
          deps_.hooks->withdrawNotifier(stoppedText());
          if (deps_.controller) deps_.controller->startLog();
        },
        true));
  });
}

// The monitor goes quiet first, then the event manager drops its plain pointer to this object.
CoreManagerState::~CoreManagerState() {
  monitor_->dispose();
  deps_.events->removeListener(this);
  *alive_ = false;
}

QString CoreManagerState::text(const QString& key, const QStringList& args, const QString& english) const {
  return deps_.hooks->localized(key, args, english);
}

// With openLogs off, warnings and errors are still logged, but no notice is shown.
void CoreManagerState::onLog(const Log& log) {
  const bool openLogs = deps_.container->read(state::appSettingProvider).openLogs;
  if (!openLogs && log.logLevel != LogLevel::warning && log.logLevel != LogLevel::error) return;
  commonPrint().logEntry(log);
  if (!openLogs || log.logLevel != LogLevel::error) return;
  const ConnectionFailure kind = classifyConnectionFailure(log.payload);
  const auto now = deps_.scheduler->now();
  // The time is that of the last notice, not of the last error, so a steady stream of errors still
  // gives a notice now and then. Exactly 30 s is still too soon. Another kind passes at once and
  // replaces the remembered one.
  if (last_failure_ == kind && last_failure_at_ && now - *last_failure_at_ <= kFailureRepeat) return;
  last_failure_ = kind;
  last_failure_at_ = now;
  deps_.hooks->showNotifier(text(messageKey(kind), {}, message(kind)));
}

void CoreManagerState::onDelay(const Delay& delay) {
  deps_.hooks->setDelay(delay);
  CoreHooks* hooks = deps_.hooks;
  // The delay itself is stored at once; only the regrouping waits. The callback captures the hooks
  // and not this, so it does not depend on the manager still being there.
  deps_.debouncer->call(QStringLiteral("updateDelay"), [hooks] { hooks->updateGroupsDebounce(); }, kRegroupDelay);
}

void CoreManagerState::onRequest(const TrackerInfo& tracker) {
  deps_.container->notifier(state::requestsProvider)->add(tracker);
}

void CoreManagerState::onLoaded(const QString& name) { loaded(name); }

// The name is taken by value, since the coroutine can outlive the event it came from. A provider
// that is not found sets nothing, yet the groups are still refreshed, under a key separate from
// that of the delays.
QCoro::Task<void> CoreManagerState::loaded(QString name) {
  std::weak_ptr<bool> alive = alive_;
  std::optional<ExternalProvider> provider;
  if (deps_.controller) provider = co_await deps_.controller->getExternalProvider(name);
  if (!alive.lock()) co_return;
  if (provider) deps_.container->notifier(state::providersProvider)->setProvider(provider);
  CoreHooks* hooks = deps_.hooks;
  deps_.debouncer->call(QStringLiteral("loadedProvider"), [hooks] { hooks->updateGroupsDebounce(); }, kRegroupDelay);
}

void CoreManagerState::onCrash(const QString& message) { crash(message); }

QCoro::Task<void> CoreManagerState::crash(QString message) {
  // Already disconnected means the stop was asked for. This must be read before handleCrash, which
  // itself sets the status to disconnected.
  if (deps_.container->read(state::coreStatusProvider) == CoreStatus::disconnected) co_return;
  std::weak_ptr<bool> alive = alive_;
  const bool complete = co_await deps_.action->handleCrash();
  commonPrint().log(QStringLiteral("Core crash: ") + message, LogLevel::error);
  if (!alive.lock()) co_return;
  // Not when the core is back already (a restart during the recovery).
  if (complete && deps_.hooks->inForeground() &&
      deps_.container->read(state::coreStatusProvider) != CoreStatus::connected)
    deps_.hooks->showNotifier(stoppedText());
}

QString CoreManagerState::stoppedText() const {
  return text(QStringLiteral("coreStoppedTip"), {},
              QStringLiteral("The core stopped unexpectedly. Disconnected; you can reconnect."));
}

void CoreManagerState::onGeoUpdate(const QString& type, bool updating, bool skipped,
                                   const std::optional<QString>& error) {
  // The type is matched in lower case, so "GEOIP" is looked up as "geoip".
  const GeoResource resource = geoResourceFromText(type.toLower());
  const QString n = name(resource);
  if (updating)
    deps_.hooks->showNotifier(text(QStringLiteral("geoUpdating"), {n}, QStringLiteral("Updating ") + n + QStringLiteral("...")));
  else if (skipped)
    deps_.hooks->showNotifier(text(QStringLiteral("geoSkipped"), {n}, n + QStringLiteral(" skipped")));
  else
    deps_.hooks->showNotifier(text(QStringLiteral("geoUpdated"), {n}, n + QStringLiteral(" updated")));
  // Each resource has its own flag, and a skipped or failed update clears it just as a finished
  // one does.
  deps_.container->notifier(state::isUpdatingProvider(updatingKey(resource)))->setState(updating);
  if (!updating && error && !error->isEmpty()) deps_.hooks->showNotifier(*error);
}

}  // namespace kalvento
