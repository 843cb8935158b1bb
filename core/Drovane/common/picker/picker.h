#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "common/once/wait_group.h"
#include "context/context.h"

namespace drovane::picker {

template <typename T>
class Picker;

// A picker and the context its attempts should use; the context ends after
// the timeout, at the first success, or at Wait or Close.
template <typename T>
std::pair<Picker<T>, Context::Ptr> WithTimeout(const Context::Ptr& parent, Context::Clock::duration timeout);

// Runs attempts in parallel, each on its own task, and keeps the first
// success and the first error. The first success cancels the context so the
// remaining attempts are told to stop. Copies share one picker.
template <typename T>
class Picker {
 public:
  // Starts fn (returning Task<Result<T>>) on a new task on ex.
  template <typename F>
    requires std::is_invocable_r_v<Task<drovane::Result<T>>, F&>
  void Go(const Executor& ex, F fn) {
    st_->wg.Add(1);
    spawn(ex, attempt(st_, std::move(fn)), "picker attempt");
  }

  // Waits for every attempt started before it, cancels the context, and
  // returns the first success or the empty T.
  Task<T> Wait() {
    auto st = st_;
    co_await st->wg.Wait();
    st->cancel();
    std::lock_guard lk(st->mu);
    co_return st->result;
  }

  // The first error, or none.
  drovane::Error Error() const {
    std::lock_guard lk(st_->mu);
    return st_->err;
  }

  // Cancels the context.
  void Close() { st_->cancel(); }

 private:
  friend std::pair<Picker<T>, Context::Ptr> WithTimeout<T>(const Context::Ptr&, Context::Clock::duration);

  struct State {
    explicit State(Context::Ptr c) : ctx(std::move(c)) {}
    void cancel() {
      if (!cancelled.exchange(true)) ctx->Cancel();
    }
    Context::Ptr ctx;
    std::atomic<bool> cancelled{false};
    once::WaitGroup wg;
    std::mutex mu;
    bool has_result = false;
    bool has_err = false;
    T result{};
    drovane::Error err;
  };

  explicit Picker(Context::Ptr ctx) : st_(std::make_shared<State>(std::move(ctx))) {}

  template <typename F>
  static Task<void> attempt(std::shared_ptr<State> st, F fn) {
    // Marks the attempt done on every way out, also when the task is destroyed.
    struct Done {
      State& s;
      ~Done() { s.wg.Done(); }
    } done{*st};
    drovane::Result<T> r = co_await fn();
    bool won = false;
    {
      std::lock_guard lk(st->mu);
      if (!r) {
        if (!st->has_err) {
          st->has_err = true;
          st->err = r.error();
        }
      } else if (!st->has_result) {
        st->has_result = true;
        st->result = std::move(*r);
        won = true;
      }
    }
    if (won) st->cancel();
  }

  std::shared_ptr<State> st_;
};

template <typename T>
std::pair<Picker<T>, Context::Ptr> WithTimeout(const Context::Ptr& parent, Context::Clock::duration timeout) {
  auto ctx = Context::WithTimeout(parent, timeout);
  return {Picker<T>(ctx), ctx};
}

}  // namespace drovane::picker
