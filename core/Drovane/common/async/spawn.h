#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "common/async/task.h"

namespace drovane {

namespace detail {
// Logs an exception that escaped a spawned task; "what" names the task.
void report_escaped(std::string_view what, std::exception_ptr e) noexcept;
}  // namespace detail

// Starts a task on an executor. An exception escaping it is a programming
// fault: it is logged with the task's name, never lost and never rethrown.
// Called on a thread that runs ex, the task runs at once up to its first
// suspension: never spawn while holding a lock that the task takes.
inline void spawn(const Executor& ex, Task<void> task, std::string_view what) {
  boost::asio::co_spawn(ex, std::move(task), [name = std::string(what)](std::exception_ptr e) {
    if (e) detail::report_escaped(name, e);
  });
}

// The same for a callable that returns Task<void>; the callable (and what it
// captures) lives until the task ends.
template <typename F>
  requires std::is_invocable_r_v<Task<void>, F>
void spawn(const Executor& ex, F&& fn, std::string_view what) {
  boost::asio::co_spawn(ex, std::forward<F>(fn), [name = std::string(what)](std::exception_ptr e) {
    if (e) detail::report_escaped(name, e);
  });
}

}  // namespace drovane
