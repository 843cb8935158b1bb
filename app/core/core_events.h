#pragma once

// Events from the core (log lines, delays, new connections, loaded
// providers, geodata progress) and the app's own crash event, fanned out to
// listeners; the core manager that turns them into state and notices; and
// the TUN health monitor.

#include <QObject>
#include <QString>
#include <QCoroTask>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/timing.h"
#include "core/connection_failure.h"
#include "core/core_hooks.h"
#include "models/core.h"
#include "models/live.h"
#include "state/cells.h"

namespace kalvento {

class CoreEventListener {
 public:
  virtual ~CoreEventListener() = default;
  virtual void onLog(const Log& log) { (void)log; }
  virtual void onDelay(const Delay& delay) { (void)delay; }
  virtual void onRequest(const TrackerInfo& tracker) { (void)tracker; }
  virtual void onLoaded(const QString& name) { (void)name; }
  virtual void onCrash(const QString& message) { (void)message; }
  virtual void onGeoUpdate(const QString& type, bool updating, bool skipped, const std::optional<QString>& error) {
    (void)type, (void)updating, (void)skipped, (void)error;
  }
};

// Delivers each event later, one at a time in the order sent, to every
// listener registered when its delivery begins.
class CoreEventManager : public QObject {
  Q_OBJECT

 public:
  explicit CoreEventManager(QObject* parent = nullptr);
  void sendEvent(const CoreEvent& event);
  void addListener(CoreEventListener* listener);
  void removeListener(CoreEventListener* listener);
  int listeners() const { return static_cast<int>(listeners_.size()); }

 private:
  void deliverNext();
  void deliver(const CoreEvent& event);

  std::vector<CoreEventListener*> listeners_;
  std::deque<CoreEvent> queue_;
  bool scheduled_ = false;
};

// The process's event manager.
CoreEventManager& coreEventManager();

// Checks every 5 s, while enabled, that TUN really works; a probe slower than
// 3 s or failing counts as false. A generation number silences a probe
// overtaken by enabling, disabling or disposal.
class TunHealthMonitor {
 public:
  static constexpr milliseconds kPeriod{5000};
  static constexpr milliseconds kProbeLimit{3000};

  TunHealthMonitor(std::function<QCoro::Task<bool>()> probe, std::function<void(bool)> report,
                   Scheduler& scheduler = realScheduler());
  ~TunHealthMonitor();
  void setEnabled(bool value);
  void refresh();
  void dispose();
  bool enabled() const { return enabled_; }

 private:
  QCoro::Task<void> runProbe(quint64 g);
  void arm();

  std::function<QCoro::Task<bool>()> probe_;
  std::function<void(bool)> report_;
  Scheduler& scheduler_;
  std::optional<Scheduler::TimerId> timer_;
  quint64 generation_ = 0;
  std::optional<quint64> in_flight_;
  bool enabled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class CoreAction;
class SocketCoreController;

// The core manager's state: registers with the event manager while it
// lives, keeps the core in step with the app's state, and owns the monitor.
class CoreManagerState : public CoreEventListener {
 public:
  static constexpr std::chrono::seconds kFailureRepeat{30};
  static constexpr milliseconds kRegroupDelay{5000};

  struct Deps {
    cells::Container* container = nullptr;
    CoreHooks* hooks = nullptr;
    CoreAction* action = nullptr;
    SocketCoreController* controller = nullptr;
    CoreEventManager* events = nullptr;  // default: the process's
    Scheduler* scheduler = nullptr;      // default: the real one
    Debouncer* debouncer = nullptr;      // default: the shared one
    // A probe in place of tunReady of the controller (tests).
    std::function<QCoro::Task<bool>()> probe{};
  };

  explicit CoreManagerState(Deps deps);
  ~CoreManagerState() override;

  void onLog(const Log& log) override;
  void onDelay(const Delay& delay) override;
  void onRequest(const TrackerInfo& tracker) override;
  void onLoaded(const QString& name) override;
  void onCrash(const QString& message) override;
  void onGeoUpdate(const QString& type, bool updating, bool skipped, const std::optional<QString>& error) override;

  TunHealthMonitor& monitor() { return *monitor_; }

 private:
  QCoro::Task<void> loaded(QString name);
  QCoro::Task<void> crash(QString message);
  QString text(const QString& key, const QStringList& args, const QString& english) const;
  QString stoppedText() const;

  Deps deps_;
  std::unique_ptr<TunHealthMonitor> monitor_;
  std::optional<ConnectionFailure> last_failure_;
  std::optional<std::chrono::steady_clock::time_point> last_failure_at_;
  std::vector<cells::Subscription> watches_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kalvento
