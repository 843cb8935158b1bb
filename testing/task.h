#pragma once

// Running a coroutine from a test's thread and waiting for what it gives.
// Every wait has a limit; a task still running at its limit fails the test
// with the task's name and where it was started and awaited.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/async/task.h"

namespace kalvento::testing {

inline constexpr std::chrono::seconds kTaskLimit{60};

// A test's own io_context whose reactor runs from the start, as the pool's
// do: the blocking-pool thread that hands an offload's result back then
// wakes run() entirely under the scheduler's lock, not through a condition
// variable signalled after the unlock, which races with destroying the
// context as soon as run() returns.
struct ReactorContext : boost::asio::io_context {
  boost::asio::steady_timer starts_reactor{*this};
};

// "file.cpp:123" for messages.
inline std::string Where(const std::source_location& at) {
  std::string_view file = at.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return std::string(file) + ":" + std::to_string(at.line());
}

// A started task's result: a future that knows which task it waits for.
template <typename T>
class TaskFuture : public std::future<T> {
 public:
  TaskFuture() = default;
  TaskFuture(std::future<T> f, std::string what) : std::future<T>(std::move(f)), what_(std::move(what)) {}
  const std::string& what() const noexcept { return what_; }

 private:
  std::string what_;
};

// Starts body (a callable giving a Task) on ex; the future gives its result,
// or rethrows what escaped the task. name (optional) says in failures which
// task this is; the place of the call is always given.
template <typename F>
auto Go(const drovane::Executor& ex, F body, std::string_view name = {},
        std::source_location at = std::source_location::current()) {
  using R = typename decltype(std::declval<F>()())::value_type;
  auto p = std::make_shared<std::promise<R>>();
  std::string what = name.empty() ? "task started at " + Where(at)
                                  : "task \"" + std::string(name) + "\" (started at " + Where(at) + ")";
  TaskFuture<R> fut(p->get_future(), what);
  drovane::spawn(
      ex,
      [p, body = std::move(body)]() mutable -> drovane::Task<void> {
        try {
          if constexpr (std::is_void_v<R>) {
            co_await body();
            p->set_value();
          } else {
            p->set_value(co_await body());
          }
        } catch (...) {
          p->set_exception(std::current_exception());
        }
      },
      name.empty() ? "test" : std::string(name));
  return fut;
}

namespace detail {
template <typename T>
T AwaitOr(std::future<T>& f, std::chrono::milliseconds limit, const std::string& what, const std::source_location& at) {
  if (f.wait_for(limit) != std::future_status::ready) {
    // The task may hold references into the test's frame: end here.
    ADD_FAILURE_AT(at.file_name(), at.line())
        << what << " did not finish within " << limit.count() << " ms (awaited at " << Where(at) << ")";
    std::abort();
  }
  return f.get();
}
}  // namespace detail

// The future's value. A task still running at the limit fails the test and
// ends the process: it may hold references into the test's frame.
template <typename T>
T Await(TaskFuture<T>& f, std::chrono::milliseconds limit = kTaskLimit,
        std::source_location at = std::source_location::current()) {
  return detail::AwaitOr<T>(f, limit, f.what(), at);
}
template <typename T>
T Await(std::future<T>& f, std::chrono::milliseconds limit = kTaskLimit,
        std::source_location at = std::source_location::current()) {
  return detail::AwaitOr<T>(f, limit, "task", at);
}

// Runs body on ex and waits for its result.
template <typename F>
auto RunOn(const drovane::Executor& ex, F body, std::string_view name = {},
           std::source_location at = std::source_location::current()) {
  auto f = Go(ex, std::move(body), name, at);
  return Await(f, kTaskLimit, at);
}

// True when f is ready within the limit (a task that should finish).
template <typename T>
bool Ready(std::future<T>& f, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  return f.wait_for(within) == std::future_status::ready;
}

// True when f is still not ready after the given time (a task that should wait).
template <typename T>
bool StillPending(std::future<T>& f, std::chrono::milliseconds during = std::chrono::milliseconds(100)) {
  return f.wait_for(during) == std::future_status::timeout;
}

// Waits for a future that a thread or callback of the test sets; one not
// ready at the limit fails the test (with what) and ends the process, since
// whatever should have set it may still use the test's state.
template <typename T>
T AwaitFuture(std::future<T>& f, std::string_view what, std::chrono::milliseconds limit = kTaskLimit,
              std::source_location at = std::source_location::current()) {
  return detail::AwaitOr<T>(f, limit, std::string(what), at);
}
template <typename T>
T AwaitFuture(std::future<T>&& f, std::string_view what, std::chrono::milliseconds limit = kTaskLimit,
              std::source_location at = std::source_location::current()) {
  return detail::AwaitOr<T>(f, limit, std::string(what), at);
}

// Calls fn on a thread of its own and gives its result; a call still running
// at the limit (a deadlock, a wait that never ends) fails the test with what
// and ends the process.
template <typename F>
auto CallWithin(F fn, std::string_view what, std::chrono::milliseconds limit = kTaskLimit,
                std::source_location at = std::source_location::current()) {
  using R = std::invoke_result_t<F>;
  auto p = std::make_shared<std::promise<R>>();
  auto f = p->get_future();
  std::thread([p, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        p->set_value();
      } else {
        p->set_value(fn());
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  }).detach();
  return detail::AwaitOr<R>(f, limit, std::string(what), at);
}

// Polls cond until it holds or the limit passes; its last answer.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace kalvento::testing
