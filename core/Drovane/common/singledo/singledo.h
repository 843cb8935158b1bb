#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/once/wait_group.h"

namespace drovane::singledo {

// A finished outcome kept for reuse.
template <typename T>
struct Result {
  T Val{};
  drovane::Error Err;
  std::chrono::steady_clock::time_point Time;
};

// Runs a function once for all concurrent callers and hands its outcome out
// again for `wait` after it finished. Errors are kept like values. Only the
// bookkeeping is serialised, never the function.
template <typename T>
class Single {
 public:
  // (value, error, shared): shared is true when the outcome comes from a kept
  // result or from another caller's call.
  using Outcome = std::tuple<T, drovane::Error, bool>;

  explicit Single(std::chrono::nanoseconds wait) : wait_(wait) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // For coroutines: fn returns Task<Result<T>> and runs on the calling task;
  // waiting for another caller's call suspends, never blocks. When the
  // waiting task is cancelled the outcome is ("context canceled", not shared).
  // An exception thrown by fn reaches the caller that ran it and every caller
  // waiting for that call; it is not kept.
  template <typename F>
    requires std::is_invocable_r_v<Task<drovane::Result<T>>, F&>
  Task<Outcome> Do(F fn);

  // For plain threads (never an io thread: it blocks while another caller's
  // call runs): fn returns Result<T>. Shares calls with Do.
  template <typename F>
    requires std::is_invocable_r_v<drovane::Result<T>, F&>
  Outcome DoBlocking(F fn);

  // Forgets the kept result and the call in flight; that call still ends
  // normally for its own waiters, but its outcome is not kept.
  void Reset() {
    std::lock_guard lk(mux_);
    call_.reset();
    result_.reset();
  }

 private:
  struct Call {
    once::WaitGroup wg{1};
    T val{};
    drovane::Error err;
    std::exception_ptr fault;
    bool abandoned = false;
  };
  // What a caller found: a kept outcome, a call to wait for, or a call to run.
  struct Entry {
    std::optional<Outcome> kept;
    std::shared_ptr<Call> join;
    std::shared_ptr<Call> run;
  };
  // Ends a call on every way out of the caller that runs it; when that task
  // is destroyed mid-call its waiters get "context canceled".
  struct Finisher {
    Single* self;
    std::shared_ptr<Call> call;
    bool finished = false;
    void finish() {
      finished = true;
      self->finish(call);
    }
    ~Finisher() {
      if (finished) return;
      call->err = kCanceled;
      call->abandoned = true;
      self->finish(call);
    }
  };

  Entry enter() {
    std::lock_guard lk(mux_);
    if (result_ && std::chrono::steady_clock::now() - result_->Time < wait_)
      return Entry{Outcome{result_->Val, result_->Err, true}, nullptr, nullptr};
    result_.reset();
    if (call_) return Entry{std::nullopt, call_, nullptr};
    call_ = std::make_shared<Call>();
    return Entry{std::nullopt, nullptr, call_};
  }

  void finish(const std::shared_ptr<Call>& c) {
    c->wg.Done();
    std::lock_guard lk(mux_);
    if (call_ != c) return;  // a Reset came in between
    call_.reset();
    // A fault or an abandoned call is not an outcome to hand out again.
    if (c->fault || c->abandoned) return;
    result_ = std::make_shared<Result<T>>(Result<T>{c->val, c->err, std::chrono::steady_clock::now()});
  }

  static void store(Call& c, drovane::Result<T>&& r) {
    if (r)
      c.val = std::move(*r);
    else
      c.err = r.error();
  }

  static Outcome joined(const Call& c) {
    if (c.fault) std::rethrow_exception(c.fault);
    return Outcome{c.val, c.err, true};
  }

  std::mutex mux_;
  std::chrono::nanoseconds wait_;
  std::shared_ptr<Call> call_;
  std::shared_ptr<Result<T>> result_;
};

template <typename T>
template <typename F>
  requires std::is_invocable_r_v<Task<drovane::Result<T>>, F&>
Task<typename Single<T>::Outcome> Single<T>::Do(F fn) {
  Entry e = enter();
  if (e.kept) co_return std::move(*e.kept);
  if (e.join) {
    if (!co_await e.join->wg.Wait()) co_return Outcome{T{}, kCanceled, false};
    co_return joined(*e.join);
  }
  Finisher fin{this, e.run};
  try {
    store(*e.run, co_await fn());
  } catch (...) {
    e.run->fault = std::current_exception();
  }
  fin.finish();
  if (e.run->fault) std::rethrow_exception(e.run->fault);
  co_return Outcome{e.run->val, e.run->err, false};
}

template <typename T>
template <typename F>
  requires std::is_invocable_r_v<drovane::Result<T>, F&>
typename Single<T>::Outcome Single<T>::DoBlocking(F fn) {
  Entry e = enter();
  if (e.kept) return std::move(*e.kept);
  if (e.join) {
    e.join->wg.WaitBlocking();
    return joined(*e.join);
  }
  Finisher fin{this, e.run};
  try {
    store(*e.run, fn());
  } catch (...) {
    e.run->fault = std::current_exception();
  }
  fin.finish();
  if (e.run->fault) std::rethrow_exception(e.run->fault);
  return Outcome{e.run->val, e.run->err, false};
}

template <typename T>
Single<T> NewSingle(std::chrono::nanoseconds wait) {
  return Single<T>(wait);
}

}  // namespace drovane::singledo
