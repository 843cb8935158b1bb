#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "common/async/task.h"
#include "common/error/error.h"
#include "component/slowdown/backoff.h"
#include "context/context.h"

namespace drovane::slowdown {

class SlowDown;

namespace detail {
template <typename>
struct task_value;
template <typename T, typename Ex>
struct task_value<boost::asio::awaitable<T, Ex>> {
  using type = T;
};
}  // namespace detail

// Runs dial (returning Task<Result<X>>) through the slow-down: after more
// than 10 failures in a row it first waits for the back-off, and returns the
// context's error without dialling when the context ends first. s must
// outlive the call; it may be shared by dials running in parallel.
template <typename F, typename R = typename detail::task_value<std::invoke_result_t<F&>>::type>
Task<R> Do(SlowDown& s, Context::Ptr ctx, F dial);

// Lets the first failures through at full speed, then makes each further
// attempt wait for the back-off, until an attempt succeeds.
class SlowDown {
 public:
  explicit SlowDown(const Backoff& backoff) : backoff_(backoff) {}
  SlowDown(const SlowDown&) = delete;
  SlowDown& operator=(const SlowDown&) = delete;

  // Waits for the next back-off delay; the context's error when it ends first.
  Task<Status> Wait(Context::Ptr ctx);

 private:
  template <typename F, typename R>
  friend Task<R> Do(SlowDown& s, Context::Ptr ctx, F dial);

  Task<Status> before_dial(Context::Ptr ctx);
  void after_dial(bool ok);

  std::atomic<std::int64_t> errTimes_{0};
  Backoff backoff_;
};

// Min 10ms, Max 1s, factor 2, with jitter.
SlowDown New();

template <typename F, typename R>
Task<R> Do(SlowDown& s, Context::Ptr ctx, F dial) {
  if (auto st = co_await s.before_dial(ctx); !st) co_return Fail(st.error());
  R r = co_await dial();
  s.after_dial(static_cast<bool>(r));
  co_return r;
}

}  // namespace drovane::slowdown
