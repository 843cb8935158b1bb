#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/async/semaphore.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "common/once/wait_group.h"
#include "context/context.h"

namespace drovane::batch {

// The outcome of one job.
template <typename T>
struct Result {
  T Value{};
  drovane::Error Err;
};

// The first failure of a batch: the job's key and its error.
struct Error {
  std::string Key;
  drovane::Error Err;
};

namespace detail {

struct Settings {
  // A job beyond the limit waits for a permit.
  std::shared_ptr<AsyncSemaphore> queue;
};

}  // namespace detail

using Option = std::function<void(detail::Settings&)>;

// At most n jobs run at once; n <= 0 means no limit.
Option WithConcurrencyNum(int n);

template <typename T>
class Batch;

// A batch and its context, derived from parent and cancelled at the first
// failure or by Wait.
// The options are checked in the body: clang does not match a constrained
// friend declaration with its definition.
template <typename T, typename... Opts>
std::pair<Batch<T>, Context::Ptr> New(const Context::Ptr& parent, Opts&&... opts);

// Runs keyed jobs in parallel, each on its own task, under an optional limit
// on how many run at once, and collects every outcome by key. Copies share
// one batch.
template <typename T>
class Batch {
 public:
  // Starts fn (returning Task<Result<T>>) on a new task on ex at once; with
  // a limit the task waits for a token before it runs fn.
  template <typename F>
    requires std::is_invocable_r_v<Task<drovane::Result<T>>, F&>
  void Go(const Executor& ex, std::string key, F fn) {
    st_->wg.Add(1);
    spawn(ex, job(st_, std::move(key), std::move(fn)), "batch job");
  }

  // Waits for every job started before it, cancels the batch's context and
  // returns the first failure.
  Task<std::optional<batch::Error>> Wait() {
    auto st = st_;
    co_await st->wg.Wait();
    st->ctx->Cancel();
    std::optional<batch::Error> out;
    {
      std::lock_guard lk(st->mux);
      out = st->err;
    }
    co_return out;
  }

  // Wait, then the outcomes of all jobs with the first failure.
  Task<std::pair<std::unordered_map<std::string, batch::Result<T>>, std::optional<batch::Error>>> WaitAndGetResult() {
    auto st = st_;
    auto err = co_await Wait();
    std::unordered_map<std::string, batch::Result<T>> results;
    {
      std::lock_guard lk(st->mux);
      results = st->result;
    }
    co_return std::pair{std::move(results), std::move(err)};
  }

  // The outcomes collected so far.
  std::unordered_map<std::string, batch::Result<T>> Result() const {
    std::lock_guard lk(st_->mux);
    return st_->result;
  }

 private:
  template <typename U, typename... Opts>
  friend std::pair<Batch<U>, Context::Ptr> New(const Context::Ptr& parent, Opts&&... opts);

  struct State {
    std::shared_ptr<AsyncSemaphore> queue;
    once::WaitGroup wg;
    mutable std::mutex mux;
    std::unordered_map<std::string, batch::Result<T>> result;
    std::optional<batch::Error> err;
    Context::Ptr ctx;
  };

  explicit Batch(std::shared_ptr<State> st) : st_(std::move(st)) {}

  template <typename F>
  static Task<void> job(std::shared_ptr<State> st, std::string key, F fn) {
    // Declared in this order so that the token goes back before the job is
    // marked done, on every way out.
    struct Done {
      State& s;
      ~Done() { s.wg.Done(); }
    } done{*st};
    struct Token {
      std::shared_ptr<AsyncSemaphore> held;
      ~Token() {
        if (held) held->Release();
      }
    } token;
    if (st->queue) {
      if (co_await st->queue->Acquire()) {
        std::lock_guard lk(st->mux);
        st->result[key] = batch::Result<T>{T{}, kCanceled};
        co_return;
      }
      token.held = st->queue;
    }
    drovane::Result<T> r = co_await fn();
    drovane::Error e = r ? drovane::Error{} : r.error();
    if (!r) {
      bool first = false;
      {
        std::lock_guard lk(st->mux);
        if (!st->err) {
          st->err = batch::Error{key, e};
          first = true;
        }
      }
      if (first) st->ctx->Cancel();
    }
    std::lock_guard lk(st->mux);
    st->result[key] = batch::Result<T>{r ? std::move(*r) : T{}, e};
  }

  std::shared_ptr<State> st_;
};

template <typename T, typename... Opts>
std::pair<Batch<T>, Context::Ptr> New(const Context::Ptr& parent, Opts&&... opts) {
  static_assert((std::is_convertible_v<Opts, Option> && ...), "batch::New takes batch options");
  detail::Settings settings;
  (Option(std::forward<Opts>(opts))(settings), ...);
  auto st = std::make_shared<typename Batch<T>::State>();
  st->queue = std::move(settings.queue);
  st->ctx = Context::WithCancel(parent);
  auto ctx = st->ctx;
  return {Batch<T>(std::move(st)), std::move(ctx)};
}

}  // namespace drovane::batch
