#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QCoroTask>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "common/app_error.h"
#include "models/enums.h"

namespace kalvento {

using std::chrono::milliseconds;

// One-shot timers on a clock. The real one runs on the calling thread's event
// loop; tests drive a ManualScheduler instead and never wait for real time.
class Scheduler {
 public:
  using TimerId = quint64;
  virtual ~Scheduler() = default;
  virtual TimerId start(milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel(TimerId id) = 0;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

// QTimer-backed timers on the event loop of the thread that starts them.
Scheduler& realScheduler();

// A clock that moves only when told to: advance runs every timer that falls
// due, in time order (ties in start order), timers started meanwhile too.
class ManualScheduler : public Scheduler {
 public:
  TimerId start(milliseconds delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  std::chrono::steady_clock::time_point now() const override { return now_; }
  void advance(milliseconds by);
  int pending() const { return static_cast<int>(timers_.size()); }

 private:
  std::chrono::steady_clock::time_point now_{};
  TimerId next_ = 1;
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, std::function<void()>> timers_;
  QHash<TimerId, std::chrono::steady_clock::time_point> due_;
};

// Suspends the coroutine for the delay on the scheduler.
class SleepFor {
 public:
  SleepFor(Scheduler& s, milliseconds d) : s_(s), d_(d) {}
  bool await_ready() const noexcept { return d_.count() <= 0; }
  void await_suspend(std::coroutine_handle<> h) {
    s_.start(d_, [h] { h.resume(); });
  }
  void await_resume() const noexcept {}

 private:
  Scheduler& s_;
  milliseconds d_;
};

// Keys of the throttler and debouncer.

inline constexpr milliseconds kDefaultThrottle{600};

// At most one run per key and window; calls inside the window are dropped.
class Throttler {
 public:
  explicit Throttler(Scheduler& scheduler = realScheduler()) : scheduler_(scheduler) {}
  // True when throttled (nothing done). With fire the function runs now and
  // opens the window; without it runs at the window's end, as the opening
  // call gave it.
  bool call(const QString& key, std::function<void()> fn, milliseconds duration = kDefaultThrottle, bool fire = false);
  bool call(FunctionTag key, std::function<void()> fn, milliseconds duration = kDefaultThrottle, bool fire = false) {
    return call(name(key), std::move(fn), duration, fire);
  }
  void cancel(const QString& key);
  void cancel(FunctionTag key) { cancel(name(key)); }

 private:
  Scheduler& scheduler_;
  QHash<QString, Scheduler::TimerId> timers_;
};

// Runs only the last call of a quiet period of the duration, per key.
class Debouncer {
 public:
  explicit Debouncer(Scheduler& scheduler = realScheduler()) : scheduler_(scheduler) {}
  void call(const QString& key, std::function<void()> fn, std::optional<milliseconds> duration = std::nullopt);
  void call(FunctionTag key, std::function<void()> fn, std::optional<milliseconds> duration = std::nullopt) {
    call(name(key), std::move(fn), duration);
  }
  void cancel(const QString& key);

 private:
  Scheduler& scheduler_;
  QHash<QString, Scheduler::TimerId> timers_;
};

Throttler& throttler();
Debouncer& debouncer();

// Runs the task until the predicate no longer asks for another run, at most
// maxAttempts times with delay between runs; gives the last result.
template <class T>
QCoro::Task<T> retry(std::function<bool(const T&)> again, std::function<QCoro::Task<T>()> task, int maxAttempts = 3,
                     milliseconds delay = milliseconds(200), Scheduler* scheduler = nullptr) {
  if (maxAttempts <= 0) throw AppError(QStringLiteral("RETRY_ERROR"), QStringLiteral("retry error"));
  Scheduler& s = scheduler ? *scheduler : realScheduler();
  for (int attempt = 0;;) {
    T result = co_await task();
    if (!again(result)) co_return result;
    if (++attempt >= maxAttempts) co_return result;
    SleepFor pause(s, delay);
    co_await pause;
  }
}

// A result slot filled once; later fills are ignored. Awaiting it waits for
// the fill.
template <class T>
class OneShot {
 public:
  bool filled() const { return state_->value.has_value() || state_->failure; }
  // False when it was filled already.
  bool fill(T value) {
    if (filled()) return false;
    state_->value.emplace(std::move(value));
    wake();
    return true;
  }
  bool fail(std::exception_ptr e) {
    if (filled()) return false;
    state_->failure = std::move(e);
    wake();
    return true;
  }

  struct Awaiter {
    std::shared_ptr<typename OneShot::State> state;
    bool await_ready() const noexcept { return state->value.has_value() || state->failure; }
    void await_suspend(std::coroutine_handle<> h) { state->waiter = h; }
    T await_resume() {
      if (state->failure) std::rethrow_exception(state->failure);
      return *state->value;
    }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

  struct State {
    std::optional<T> value;
    std::exception_ptr failure;
    std::coroutine_handle<> waiter;
  };

 private:
  void wake() {
    if (auto h = std::exchange(state_->waiter, nullptr)) h.resume();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Fills a slot of an optional value with none unless it is filled already.
template <class T>
void safeCompleter(OneShot<std::optional<T>>& slot) {
  slot.fill(std::nullopt);
}

inline constexpr milliseconds kDefaultTimeLimit{180'000};
inline constexpr milliseconds kWatchdogGrace{300};

namespace detail {
template <class T>
QCoro::Task<void> FillFrom(QCoro::Task<T> task, OneShot<T> slot) {
  try {
    slot.fill(co_await std::move(task));
  } catch (...) {
    slot.fail(std::current_exception());
  }
}
}  // namespace detail

// The task's result when it comes within the limit, else the fallback's.
// The watchdog runs lastChance once at limit + 300 ms in every case, early
// result or not, so it must be harmless then.
template <class T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::optional<milliseconds> limit, std::function<T()> fallback,
                           std::function<void()> lastChance = {}, Scheduler* scheduler = nullptr) {
  Scheduler& s = scheduler ? *scheduler : realScheduler();
  const milliseconds d = limit.value_or(kDefaultTimeLimit);
  if (lastChance) s.start(d + kWatchdogGrace, lastChance);
  OneShot<T> slot;
  const Scheduler::TimerId timer = s.start(d, [slot, fallback]() mutable {
    if (slot.filled()) return;
    try {
      slot.fill(fallback());
    } catch (...) {
      slot.fail(std::current_exception());
    }
  });
  QCoro::Task<void> driver = detail::FillFrom<T>(std::move(task), slot);
  T result = co_await slot;
  s.cancel(timer);
  co_return result;
}

// A list that keeps at most the newest capacity items (0: all).
template <class T>
class FixedList {
 public:
  explicit FixedList(int capacity, QList<T> list = {}) : capacity_(capacity), items_(std::move(list)) { trim(); }
  void add(T item) {
    items_.append(std::move(item));
    trim();
  }
  void clear() { items_.clear(); }
  FixedList copyWith() const { return FixedList(capacity_, items_); }
  const QList<T>& list() const { return items_; }
  const T& operator[](qsizetype i) const { return items_.at(i); }
  qsizetype size() const { return items_.size(); }
  int capacity() const { return capacity_; }

 private:
  void trim() {
    if (capacity_ > 0 && items_.size() > capacity_) items_.remove(0, items_.size() - capacity_);
  }
  int capacity_;
  QList<T> items_;
};

}  // namespace kalvento
