#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"

namespace drovane {

// A typed key for context values; compared by address.
template <typename T>
struct ContextKey {
  const char* name;
};

// Cancellation, deadline and values shared by the operations of one request.
// Thread-safe. Cancelling a context cancels its children; a child's deadline
// is never later than its parent's.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;
  using Clock = std::chrono::steady_clock;
  using Registration = std::uint64_t;

  // The root: never done, no deadline, no values.
  static Ptr Background();
  static Ptr WithCancel(const Ptr& parent);
  // The deadline's timer runs on ex: pass the executor of the operations
  // that the context governs, so that the timer is armed and cancelled on
  // their thread. Without one (a caller on no executor) an io thread serves it.
  static Ptr WithDeadline(const Ptr& parent, Clock::time_point deadline, const Executor& ex = {});
  static Ptr WithTimeout(const Ptr& parent, Clock::duration timeout, const Executor& ex = {});
  // A value context ends with its parent; under one that never ends (the
  // root, say) it never ends either and Cancel has no effect.
  template <typename T>
  static Ptr WithValue(const Ptr& parent, const ContextKey<T>& key, T value) {
    return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels with "context canceled"; no effect once done.
  void Cancel() { finish(kCanceled); }
  bool Done() const;
  // False for a context that can never end (the root and values under it):
  // racing work against it is wasted.
  bool CanEnd() const noexcept { return cancellable_; }
  // Null while not done; then "context canceled" or "context deadline exceeded".
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // The value under the key here or in an ancestor; null when absent.
  template <typename T>
  std::shared_ptr<const T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<const T>(ValueErased(&key));
  }

  // Runs fn once when the context is done: at once, on this thread, if it
  // already is; otherwise on the thread that cancels it (keep fn short, for
  // example a post to an executor). Returns 0 when fn already ran.
  Registration OnDone(std::function<void()> fn);
  // Removes a registration that has not run yet.
  void Unregister(Registration id);

  // Completes when the context is done (or when the waiting task is cancelled).
  Task<void> Wait();

 private:
  struct Private {};
  struct DeadlineTimer;

 public:
  explicit Context(Private, Ptr parent);

 private:
  static Ptr WithValueErased(const Ptr& parent, const void* key, std::shared_ptr<const void> value);
  std::shared_ptr<const void> ValueErased(const void* key) const;
  void attach_to_parent();
  void finish(const Error& why);
  void arm_deadline(const Executor& ex);

  Ptr parent_;
  const void* key_ = nullptr;
  std::shared_ptr<const void> value_;
  std::optional<Clock::time_point> deadline_;
  bool cancellable_ = true;

  mutable std::mutex mu_;
  Error err_;
  Registration next_id_ = 1;
  std::vector<std::pair<Registration, std::function<void()>>> callbacks_;
  Registration parent_reg_ = 0;
  std::shared_ptr<DeadlineTimer> timer_;
};

}  // namespace drovane
