#include "common/timing.h"

#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <mutex>

namespace kalvento {

namespace {

// Timers of the real scheduler; each lives on the thread that started it.
class QtScheduler : public Scheduler {
 public:
  TimerId start(milliseconds delay, std::function<void()> fn) override {
    const TimerId id = next_.fetch_add(1);
    auto* t = new QTimer;
    t->setSingleShot(true);
    QObject::connect(t, &QTimer::timeout, t, [this, id, t, fn = std::move(fn)] {
      forget(id);
      t->deleteLater();
      fn();
    });
    {
      std::lock_guard lock(mu_);
      timers_.insert(id, t);
    }
    t->start(delay);
    return id;
  }
  void cancel(TimerId id) override {
    QPointer<QTimer> t;
    {
      std::lock_guard lock(mu_);
      t = timers_.take(id);
    }
    if (t) {
      t->stop();
      t->deleteLater();
    }
  }
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }

 private:
  void forget(TimerId id) {
    std::lock_guard lock(mu_);
    timers_.remove(id);
  }
  std::atomic<TimerId> next_{1};
  std::mutex mu_;
  QHash<TimerId, QPointer<QTimer>> timers_;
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
