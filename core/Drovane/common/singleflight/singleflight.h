#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "common/once/wait_group.h"

namespace drovane::singleflight {

// The outcome of a call whose task ended without returning or throwing (it
// was destroyed while suspended, for example at shutdown).
extern const Error kTaskEnded;  // "single-flight call ended without a result"

// A fault (exception) that escaped the function of a call, with the stack of
// the task that caught it. Its text is the fault's text, an empty line, and
// the stack.
class PanicError : public std::exception {
 public:
  PanicError(std::exception_ptr value, std::string stack);

  const char* what() const noexcept override { return text_.c_str(); }
  // The fault itself.
  std::exception_ptr Value() const noexcept { return value_; }
  const std::string& Stack() const noexcept { return stack_; }
  // The fault when it is an Error value; otherwise no error.
  drovane::Error Unwrap() const noexcept { return unwrapped_; }

 private:
  std::exception_ptr value_;
  std::string stack_;
  std::string text_;
  drovane::Error unwrapped_;
};

// Builds a PanicError for the fault being handled, with the current stack.
PanicError newPanicError(std::exception_ptr value);

// What a DoChan request receives.
template <typename T>
struct Result {
  T Val{};
  drovane::Error Err;
  bool Shared = false;  // more than one request received this outcome
};

template <typename T>
class Group;

// The receiving end of a one-slot result queue that gets at most one Result.
template <typename T>
class ResultChan {
 public:
  // Waits for the result, resuming on the waiting task's executor. When the
  // waiting task is cancelled first (for example by `||` with the caller's
  // own context), the result is "context canceled".
  Task<Result<T>> Receive() const {
    auto slot = slot_;
    if (!co_await slot->ready.Wait()) co_return Result<T>{T{}, kCanceled, false};
    co_return slot->value;
  }
  // The result when it has arrived.
  std::optional<Result<T>> TryReceive() const {
    if (!slot_->ready.Zero()) return std::nullopt;
    return slot_->value;
  }

 private:
  friend class Group<T>;
  struct Slot {
    once::WaitGroup ready{1};
    Result<T> value;
    void post(Result<T> r) {
      value = std::move(r);
      ready.Done();
    }
  };
  explicit ResultChan(std::shared_ptr<Slot> s) : slot_(std::move(s)) {}
  std::shared_ptr<Slot> slot_;
};

// Suppresses duplicate work per key: while a call for a key is in flight,
// further requests for that key wait for it and share its outcome. With
// storeResult, a finished outcome stays with its key (errors too) until
// Forget or Reset. The function's error is an outcome like a value.
//
// A fault escaping the function becomes a PanicError: every Do request that
// receives it throws it; every DoChan request receives it as an error (and
// it is logged); the process goes on and the group stays usable.
template <typename T>
class Group {
 public:
  // (value, error, shared)
  using Outcome = std::tuple<T, drovane::Error, bool>;

  explicit Group(bool storeResult = false) : st_(std::make_shared<State>(storeResult)) {}
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  bool StoreResult() const noexcept { return st_->storeResult; }

  // For coroutines: runs fn (returning Task<Result<T>>) on the calling task
  // when no call for the key exists, otherwise waits for that call without
  // blocking. A waiting task that is cancelled gets "context canceled".
  template <typename F>
    requires std::is_invocable_r_v<Task<drovane::Result<T>>, F&>
  Task<Outcome> Do(std::string key, F fn);

  // For plain threads (never an io thread: it blocks while another request's
  // call runs): fn returns Result<T>. Shares calls with Do and DoChan.
  template <typename F>
    requires std::is_invocable_r_v<drovane::Result<T>, F&>
  Outcome DoBlocking(std::string key, F fn);

  // Never blocks. When it starts a call, fn (returning Task<Result<T>>) runs
  // on a new task on ex.
  template <typename F>
    requires std::is_invocable_r_v<Task<drovane::Result<T>>, F&>
  ResultChan<T> DoChan(const Executor& ex, std::string key, F fn);

  // The next request for the key starts a new call. A call in flight still
  // completes for the requests that joined it.
  void Forget(std::string_view key) {
    std::lock_guard lk(st_->mu);
    st_->m.erase(std::string(key));
  }

  // The next request for any key starts a new call.
  void Reset() {
    std::lock_guard lk(st_->mu);
    std::unordered_map<std::string, std::shared_ptr<Call>>().swap(st_->m);
  }

 private:
  using Slot = typename ResultChan<T>::Slot;

  struct Call {
    once::WaitGroup wg{1};
    T val{};
    drovane::Error err;
    std::shared_ptr<const PanicError> panic;
    drovane::Error panicErr;  // what DoChan requests receive for a fault
    // Guarded by State::mu.
    bool done = false;
    std::int64_t dups = 0;
    bool shared = false;  // dups > 0 when the call completed
    std::vector<std::shared_ptr<Slot>> chans;

    const drovane::Error& chanErr() const { return panic ? panicErr : err; }
  };

  // Held by the group and by every running call, so a call started by
  // DoChan may outlive the group.
  struct State {
    explicit State(bool store) : storeResult(store) {}
    std::mutex mu;
    const bool storeResult;
    std::unordered_map<std::string, std::shared_ptr<Call>> m;
  };

  // Completes a call on every way out of the task that runs it; when that
  // task is destroyed mid-call the outcome is kTaskEnded.
  struct Completion {
    std::shared_ptr<State> st;
    std::shared_ptr<Call> c;
    const std::string& key;
    bool completed = false;
    void complete() {
      completed = true;
      Group::complete(*st, *c, key);
    }
    ~Completion() {
      if (completed) return;
      c->err = kTaskEnded;
      Group::complete(*st, *c, key);
    }
  };

  // Finds the call for key (counting this request as a duplicate) or
  // registers a new one; true when this request must run it.
  std::pair<std::shared_ptr<Call>, bool> enter(const std::string& key) {
    std::lock_guard lk(st_->mu);
    auto& slot = st_->m[key];
    if (slot) {
      ++slot->dups;
      return {slot, false};
    }
    slot = std::make_shared<Call>();
    return {slot, true};
  }

  static void store(Call& c, drovane::Result<T>&& r) {
    if (r)
      c.val = std::move(*r);
    else
      c.err = r.error();
  }

  static void fault(Call& c, std::exception_ptr e) {
    auto p = std::make_shared<const PanicError>(newPanicError(std::move(e)));
    c.panicErr = p->Unwrap() ? Error::Wrap(p->what(), {p->Unwrap()}) : Error::New(p->what());
    c.panic = std::move(p);
  }

  static void complete(State& st, Call& c, const std::string& key);

  // The outcome for a request: a fault is thrown again here.
  static Outcome deliver(const Call& c, bool shared) {
    if (c.panic) throw PanicError(*c.panic);
    return Outcome{c.val, c.err, shared};
  }

  template <typename F>
  static Task<void> doCall(std::shared_ptr<State> st, std::shared_ptr<Call> c, std::string key, F fn) {
    Completion done{st, c, key};
    try {
      store(*c, co_await fn());
    } catch (...) {
      fault(*c, std::current_exception());
    }
    done.complete();
  }

  std::shared_ptr<State> st_;
};

namespace detail {
// Logs a fault that was handed to DoChan requests as an error.
void log_fault(std::string_view key, const PanicError& p);
}  // namespace detail

template <typename T>
void Group<T>::complete(State& st, Call& c, const std::string& key) {
  bool logged = false;
  {
    std::lock_guard lk(st.mu);
    c.done = true;
    c.shared = c.dups > 0;
    auto it = st.m.find(key);
    if (it != st.m.end() && it->second.get() == &c && !st.storeResult) st.m.erase(it);
    c.wg.Done();
    // Posts happen under the lock, in the order the requests joined: a
    // DoChan that joins later finds the call done or gone.
    if (!c.chans.empty()) {
      Result<T> out{c.val, c.chanErr(), c.shared};
      for (auto& q : c.chans) q->post(out);
      c.chans.clear();
      logged = static_cast<bool>(c.panic);
    }
  }
  if (logged) detail::log_fault(key, *c.panic);
}

template <typename T>
template <typename F>
  requires std::is_invocable_r_v<Task<drovane::Result<T>>, F&>
Task<typename Group<T>::Outcome> Group<T>::Do(std::string key, F fn) {
  auto [c, run] = enter(key);
  if (!run) {
    if (!co_await c->wg.Wait()) co_return Outcome{T{}, kCanceled, false};
    co_return deliver(*c, true);
  }
  co_await doCall(st_, c, std::move(key), std::move(fn));
  // Nobody joined and the call is out of the map: the value is this
  // request's alone.
  if (!c->shared && !c->panic && !st_->storeResult) co_return Outcome{std::move(c->val), c->err, false};
  co_return deliver(*c, c->shared);
}

template <typename T>
template <typename F>
  requires std::is_invocable_r_v<drovane::Result<T>, F&>
typename Group<T>::Outcome Group<T>::DoBlocking(std::string key, F fn) {
  auto [c, run] = enter(key);
  if (!run) {
    c->wg.WaitBlocking();
    return deliver(*c, true);
  }
  {
    Completion done{st_, c, key};
    try {
      store(*c, fn());
    } catch (...) {
      fault(*c, std::current_exception());
    }
    done.complete();
  }
  return deliver(*c, c->shared);
}

template <typename T>
template <typename F>
  requires std::is_invocable_r_v<Task<drovane::Result<T>>, F&>
ResultChan<T> Group<T>::DoChan(const Executor& ex, std::string key, F fn) {
  auto q = std::make_shared<Slot>();
  std::shared_ptr<Call> c;
  {
    std::lock_guard lk(st_->mu);
    auto& slot = st_->m[key];
    if (slot) {
      ++slot->dups;
      if (!slot->done)
        slot->chans.push_back(q);
      else
        q->post(Result<T>{slot->val, slot->chanErr(), true});
      return ResultChan<T>(q);
    }
    slot = c = std::make_shared<Call>();
    c->chans.push_back(q);
  }
  spawn(ex, doCall(st_, c, std::move(key), std::move(fn)), "single-flight call");
  return ResultChan<T>(q);
}

}  // namespace drovane::singleflight
