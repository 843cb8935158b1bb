#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "context/context.h"

namespace drovane::component::pool {

using Clock = std::chrono::steady_clock;

// Makes a new element.
template <typename T>
using Factory = std::function<Task<Result<T>>(Context::Ptr)>;

template <typename T>
class PoolState;

// Adjusts a pool under construction.
template <typename T>
using Option = std::function<void(PoolState<T>&)>;

// One idle element and when it was handed back.
template <typename T>
struct entry {
  T elm;
  Clock::time_point time;
};

// The state behind a Pool: idle elements, oldest first, in a bounded queue
// that is only ever tried, never waited on. The factory and the eviction
// function run on the calling task, outside the lock.
template <typename T>
class PoolState {
 public:
  static constexpr std::size_t kDefaultSize = 10;

  explicit PoolState(Factory<T> factory) : factory_(std::move(factory)) {}
  PoolState(const PoolState&) = delete;
  PoolState& operator=(const PoolState&) = delete;

  // End of life: every idle element goes to the eviction function.
  ~PoolState() {
    std::deque<entry<T>> idle;
    {
      std::lock_guard lk(mu_);
      idle.swap(ch_);
    }
    for (auto& e : idle) evict(std::move(e.elm));
  }

  // An idle element that is not too old, else a new one from the factory
  // (or its error, unchanged).
  Task<Result<T>> GetContext(Context::Ptr ctx) {
    const Clock::time_point now = now_();
    for (;;) {
      auto e = try_take();
      if (!e) co_return co_await factory_(std::move(ctx));
      if (max_age_ > 0) {
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
        if (age > max_age_) {
          evict(std::move(e->elm));
          continue;
        }
      }
      co_return std::move(e->elm);
    }
  }

  Task<Result<T>> Get() { return GetContext(Context::Background()); }

  // Hands an element back; when the queue is full it is evicted at once.
  void Put(T elm) {
    const Clock::time_point now = now_();
    {
      std::lock_guard lk(mu_);
      if (ch_.size() < cap_) {
        ch_.push_back(entry<T>{std::move(elm), now});
        return;
      }
    }
    evict(std::move(elm));
  }

 private:
  template <typename U>
  friend Option<U> WithEvict(std::function<void(U)> evict);
  template <typename U>
  friend Option<U> WithAge(std::int64_t max_age_ms);
  template <typename U>
  friend Option<U> WithSize(int size);
  template <typename U>
  friend Option<U> WithClock(std::function<Clock::time_point()> now);

  std::optional<entry<T>> try_take() {
    std::lock_guard lk(mu_);
    if (ch_.empty()) return std::nullopt;
    std::optional<entry<T>> e(std::move(ch_.front()));
    ch_.pop_front();
    return e;
  }

  void evict(T elm) {
    if (evict_) evict_(std::move(elm));
  }

  std::mutex mu_;
  std::deque<entry<T>> ch_;
  std::size_t cap_ = kDefaultSize;
  Factory<T> factory_;
  std::function<void(T)> evict_;
  std::int64_t max_age_ = 0;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
};

// Sets the function that receives every element the pool lets go of.
template <typename T>
Option<T> WithEvict(std::function<void(T)> evict) {
  return [evict = std::move(evict)](PoolState<T>& p) { p.evict_ = evict; };
}

// Idle elements older than this many milliseconds are not handed out;
// 0 or less means no limit.
template <typename T>
Option<T> WithAge(std::int64_t max_age_ms) {
  return [max_age_ms](PoolState<T>& p) { p.max_age_ = max_age_ms; };
}

// A new empty queue of that capacity; a negative size counts as 0, which
// makes every Put evict.
template <typename T>
Option<T> WithSize(int size) {
  return [size](PoolState<T>& p) {
    std::lock_guard lk(p.mu_);
    p.ch_.clear();
    p.cap_ = size < 0 ? 0 : static_cast<std::size_t>(size);
  };
}

// The clock that stamps and ages idle elements (tests move it by hand).
template <typename T>
Option<T> WithClock(std::function<Clock::time_point()> now) {
  return [now = std::move(now)](PoolState<T>& p) { p.now_ = now; };
}

// The handle users hold. Copies share one pool; when the last one goes (and
// no call on it is still running), the idle elements are evicted.
template <typename T>
class Pool {
 public:
  Task<Result<T>> GetContext(Context::Ptr ctx) const { return get(p_, std::move(ctx)); }
  Task<Result<T>> Get() const { return get(p_, Context::Background()); }
  void Put(T elm) const { p_->Put(std::move(elm)); }

 private:
  template <typename U, typename... O>
    requires(std::convertible_to<O, Option<U>> && ...)
  friend Pool<U> New(Factory<U> factory, O&&... options);

  explicit Pool(std::shared_ptr<PoolState<T>> p) : p_(std::move(p)) {}

  // The pool lives in the call's frame until the call has returned.
  static Task<Result<T>> get(std::shared_ptr<PoolState<T>> p, Context::Ptr ctx) {
    co_return co_await p->GetContext(std::move(ctx));
  }

  std::shared_ptr<PoolState<T>> p_;
};

// A pool over the factory with a queue of 10, then the options in order.
template <typename T, typename... O>
  requires(std::convertible_to<O, Option<T>> && ...)
Pool<T> New(Factory<T> factory, O&&... options) {
  auto p = std::make_shared<PoolState<T>>(std::move(factory));
  (Option<T>(std::forward<O>(options))(*p), ...);
  return Pool<T>(std::move(p));
}

}  // namespace drovane::component::pool
