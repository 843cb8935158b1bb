#pragma once

// A result that many coroutines may wait for, each with its own limit: the
// shared futures of single-flight operations and the connection wait.

#include <QCoroTask>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/timing.h"

namespace kalvento {

template <class T>
class Completer {
  // A suspended coroutine or a callback: both wait in one list, so they are
  // woken in the order they came.
  struct Waiter {
    std::coroutine_handle<> handle;
    std::function<void()> callback;
    bool resumed = false;
    bool timedOut = false;
  };
  struct State {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr failure;
    std::vector<std::shared_ptr<Waiter>> waiters;
  };

 public:
  bool isCompleted() const { return state_->done; }
  // False when it was completed already.
  bool complete(T value) {
    if (isCompleted()) return false;
    state_->done = true;
    state_->value.emplace(std::move(value));
    wake();
    return true;
  }
  bool fail(std::exception_ptr e) {
    if (isCompleted()) return false;
    state_->done = true;
    state_->failure = std::move(e);
    wake();
    return true;
  }
  // Runs fn once completed (at once when it is), in turn with the coroutines
  // waiting. Unlike a waiting coroutine it holds no frame, so a completer
  // that is never completed frees it with itself.
  void onDone(std::function<void()> fn) {
    if (isCompleted()) {
      fn();
      return;
    }
    auto w = std::make_shared<Waiter>();
    w->callback = std::move(fn);
    state_->waiters.push_back(std::move(w));
  }
  // Completes other with this one's outcome once this one completes. Only
  // other is held (a callback holding its own completer would keep both
  // alive for good when it is never completed).
  void forwardTo(Completer other) {
    std::weak_ptr<State> self = state_;
    onDone([self, other]() mutable {
      const auto s = self.lock();
      if (!s) return;
      if (s->failure) other.fail(s->failure);
      else if (s->value) other.complete(*s->value);
    });
  }
  const std::exception_ptr& failure() const { return state_->failure; }
  // Lets go of the value once its one waiter has it (large replies); the
  // completer stays completed.
  void dropValue() { state_->value.reset(); }
  // The same completer: copies share one state.
  bool sameAs(const Completer& o) const { return state_ == o.state_; }

  struct Awaiter {
    Awaiter(std::shared_ptr<State> s, Scheduler* sch, std::optional<milliseconds> l)
        : state(std::move(s)), scheduler(sch), limit(l) {}
    std::shared_ptr<State> state;
    Scheduler* scheduler = nullptr;
    std::optional<milliseconds> limit;
    std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
    std::optional<Scheduler::TimerId> timer;

    bool await_ready() const noexcept { return state->done; }
    void await_suspend(std::coroutine_handle<> h) {
      waiter->handle = h;
      state->waiters.push_back(waiter);
      if (limit) {
        std::weak_ptr<Waiter> weak = waiter;
        timer = scheduler->start(*limit, [weak] {
          auto w = weak.lock();
          if (!w || w->resumed) return;
          w->resumed = true;
          w->timedOut = true;
          w->handle.resume();
        });
      }
    }
    // None when the limit passed first.
    std::optional<T> await_resume() {
      if (timer && !waiter->timedOut) scheduler->cancel(*timer);
      if (waiter->timedOut) {
        std::erase(state->waiters, waiter);
        return std::nullopt;
      }
      if (state->failure) std::rethrow_exception(state->failure);
      return state->value;
    }
  };

  // Waits for the result; none when the limit passes first.
  Awaiter wait(Scheduler& scheduler, milliseconds limit) const { return Awaiter{state_, &scheduler, limit}; }
  // Waits without a limit.
  struct Plain {
    Awaiter inner;
    bool await_ready() const noexcept { return inner.await_ready(); }
    void await_suspend(std::coroutine_handle<> h) { inner.await_suspend(h); }
    T await_resume() { return *inner.await_resume(); }
  };
  Plain operator co_await() const { return Plain{Awaiter{state_, nullptr, std::nullopt}}; }

 private:
  void wake() {
    // Resumed waiters may complete or replace this completer; work on a copy.
    auto waiters = std::move(state_->waiters);
    state_->waiters.clear();
    auto keep = state_;
    for (auto& w : waiters) {
      if (w->resumed) continue;
      w->resumed = true;
      if (w->callback) {
        auto fn = std::move(w->callback);
        fn();
      } else {
        w->handle.resume();
      }
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A void result.
using Signal = Completer<bool>;

// Runs a task to its end in the background, its result into a completer:
// the shared future of a single-flight operation.
template <class T>
QCoro::Task<void> completeFrom(QCoro::Task<T> task, Completer<T> out) {
  try {
    out.complete(co_await std::move(task));
  } catch (...) {
    out.fail(std::current_exception());
  }
}

}  // namespace kalvento
