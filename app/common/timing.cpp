#include "common/timing.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimerEvent>
#include <algorithm>
#include <atomic>
#include <mutex>

namespace kalvento {

namespace {

// The timers of one thread: each is a number the thread's event dispatcher
// hands out, run from this object's timer events. A tick or a reply's time
// limit so makes no object of its own, and its end posts no deferred delete
// that wakes the loop once more.
class TimerHost : public QObject {
 public:
  // The Qt timer's id, 0 when the thread has no event loop to run it.
  int add(milliseconds delay, Scheduler::TimerId id, std::function<void()> fn) {
    const int qt = startTimer(std::max(delay, milliseconds(0)));
    if (qt != 0) pending_.insert(qt, Entry{id, std::move(fn)});
    return qt;
  }
  // On this object's thread only; a reused Qt id names another timer.
  void remove(int qt, Scheduler::TimerId id) {
    auto it = pending_.find(qt);
    if (it == pending_.end() || it->id != id) return;
    pending_.erase(it);
    killTimer(qt);
  }
  // Takes the timer off the scheduler's list; false when a cancel from
  // another thread came first.
  std::function<bool(Scheduler::TimerId)> fired;

 protected:
  void timerEvent(QTimerEvent* e) override {
    const int qt = e->timerId();
    killTimer(qt);
    auto it = pending_.find(qt);
    if (it == pending_.end()) return;
    Entry entry = std::move(*it);
    pending_.erase(it);
    // The callback may start or cancel timers: the entry is out of the table.
    if (fired(entry.id)) entry.fn();
  }

 private:
  struct Entry {
    Scheduler::TimerId id = 0;
    std::function<void()> fn;
  };
  QHash<int, Entry> pending_;
};

// Timers of the real scheduler; each runs on the thread that started it.
class QtScheduler : public Scheduler {
 public:
  TimerId start(milliseconds delay, std::function<void()> fn) override {
    const TimerId id = next_.fetch_add(1);
    TimerHost* host = hostOfThisThread();
    // Listed before the Qt timer exists: a cancel from another thread finds it.
    {
      std::lock_guard lock(mu_);
      timers_.insert(id, Place{host, 0});
    }
    const int qt = host->add(delay, id, std::move(fn));
    std::lock_guard lock(mu_);
    auto it = timers_.find(id);
    if (qt == 0)
      timers_.remove(id);
    else if (it != timers_.end())
      it->qt = qt;
    else
      host->remove(qt, id);  // cancelled from another thread in between
    return id;
  }
  void cancel(TimerId id) override {
    Place place;
    {
      std::lock_guard lock(mu_);
      auto it = timers_.find(id);
      if (it == timers_.end()) return;
      place = *it;
      timers_.erase(it);
    }
    if (!place.host || place.qt == 0) return;
    if (place.host->thread() == QThread::currentThread()) {
      place.host->remove(place.qt, id);
      return;
    }
    QMetaObject::invokeMethod(
        place.host.data(), [host = place.host, qt = place.qt, id] {
          if (host) host->remove(qt, id);
        },
        Qt::QueuedConnection);
  }
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }

 private:
  struct Place {
    QPointer<TimerHost> host;
    int qt = 0;
  };
  TimerHost* hostOfThisThread() {
    thread_local TimerHost* host = nullptr;
    if (host) return host;
    host = new TimerHost;
    host->fired = [this](TimerId id) {
      std::lock_guard lock(mu_);
      return timers_.remove(id);
    };
    // A thread that ends takes its timers with it; the main thread's host
    // stays for the process.
    const QCoreApplication* app = QCoreApplication::instance();
    if (QThread* t = QThread::currentThread(); t && (!app || t != app->thread())) {
      QObject::connect(t, &QThread::finished, host, [] {
        delete host;
        host = nullptr;
      }, Qt::DirectConnection);
    }
    return host;
  }
  std::atomic<TimerId> next_{1};
  std::mutex mu_;
  QHash<TimerId, Place> timers_;
};

}  // namespace

Scheduler& realScheduler() {
  static QtScheduler* s = new QtScheduler;  // lives as long as the process
  return *s;
}

Scheduler::TimerId ManualScheduler::start(milliseconds delay, std::function<void()> fn) {
  const TimerId id = next_++;
  const auto at = now_ + std::max(delay, milliseconds(0));
  timers_.emplace(std::make_pair(at, id), std::move(fn));
  due_.insert(id, at);
  return id;
}

void ManualScheduler::cancel(TimerId id) {
  auto it = due_.find(id);
  if (it == due_.end()) return;
  timers_.erase({*it, id});
  due_.erase(it);
}

void ManualScheduler::advance(milliseconds by) {
  const auto until = now_ + by;
  while (!timers_.empty() && timers_.begin()->first.first <= until) {
    auto node = timers_.extract(timers_.begin());
    due_.remove(node.key().second);
    now_ = node.key().first;
    node.mapped()();
  }
  now_ = until;
}

bool Throttler::call(const QString& key, std::function<void()> fn, milliseconds duration, bool fire) {
  if (timers_.contains(key)) return true;
  if (fire) {
    fn();
    timers_.insert(key, scheduler_.start(duration, [this, key] { timers_.remove(key); }));
  } else {
    timers_.insert(key, scheduler_.start(duration, [this, key, fn = std::move(fn)] {
      fn();
      timers_.remove(key);
    }));
  }
  return false;
}

void Throttler::cancel(const QString& key) {
  auto it = timers_.find(key);
  if (it == timers_.end()) return;
  scheduler_.cancel(*it);
  timers_.erase(it);
}

void Debouncer::call(const QString& key, std::function<void()> fn, std::optional<milliseconds> duration) {
  cancel(key);
  timers_.insert(key, scheduler_.start(duration.value_or(kDefaultThrottle), [this, key, fn = std::move(fn)] {
    timers_.remove(key);
    fn();
  }));
}

void Debouncer::cancel(const QString& key) {
  auto it = timers_.find(key);
  if (it == timers_.end()) return;
  scheduler_.cancel(*it);
  timers_.erase(it);
}

Throttler& throttler() {
  static Throttler* t = new Throttler;
  return *t;
}

Debouncer& debouncer() {
  static Debouncer* d = new Debouncer;
  return *d;
}

}  // namespace kalvento
