#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async/task.h"

namespace drovane::net::deadline {

// One wake-up for one waiting coroutine. Wake may come from any thread; the
// waiting coroutine resumes on its own executor. A waker is used for a
// single wait and then dropped.
class Waker : public std::enable_shared_from_this<Waker> {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();

  // Idempotent; a wake before the wait makes the wait complete at once.
  void Wake() noexcept;
  // True when woken; false when the awaiting operation was cancelled first.
  Task<bool> Wait();

 private:
  struct Pending;
  void Cancel() noexcept;

  std::mutex mu_;
  bool woken_ = false;
  std::unique_ptr<Pending> pending_;
};

// Wakers waiting for a change of some state. Every change wakes them all;
// they look again at the state under its own lock.
class WaiterList {
 public:
  void Add(std::shared_ptr<Waker> w);
  void Remove(const Waker* w) noexcept;
  // Whether any waker was waiting.
  bool WakeAll() noexcept;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Waker>> wakers_;
};

// A one-shot event: pending until fired, then fired for good.
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  bool Fired() const noexcept { return fired_.load(std::memory_order_acquire); }
  // Fires the signal and wakes its waiters; later calls do nothing.
  void Fire() noexcept;
  // Completes when the signal fires; false when the wait was cancelled.
  // The signal must be held by a shared_ptr.
  Task<bool> Wait();

 private:
  friend class WaitSet;
  std::atomic<bool> fired_{false};
  WaiterList waiters_;
};

using SignalPtr = std::shared_ptr<Signal>;

// One wait for the first of several events: a coroutine joins the signals
// and waiter lists it cares about, tests its conditions, and waits. Leaving
// the scope (also by destruction of the coroutine frame) unregisters it from
// everything it joined, so nothing piles up in long-lived lists.
class WaitSet {
 public:
  WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;
  ~WaitSet();

  // Joins a signal; false when it has fired already (then nothing is joined).
  bool Watch(const SignalPtr& s);
  // Joins a waiter list, which must outlive this wait.
  void Join(WaiterList& list);
  // True when woken, false when cancelled.
  Task<bool> Wait() { return waker_->Wait(); }

 private:
  static constexpr std::size_t kMax = 4;
  std::shared_ptr<Waker> waker_;
  std::array<SignalPtr, kMax> signals_;
  std::array<WaiterList*, kMax> lists_{};
  std::size_t nsignals_ = 0, nlists_ = 0;
};

}  // namespace drovane::net::deadline
