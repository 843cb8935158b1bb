/*
 * Lets plain test code drive coroutines and look at their outcome. Start spawns a body whose
 * result fulfils a promise, and RunOn blocks the calling thread on that future. Ready and
 * StillPending probe a future without taking its value, so get still works afterwards.
 */
#pragma once

// Helpers shared by this package's tests.

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/async/task.h"

namespace drovane::net::deadline::testing {

using namespace std::chrono_literals;

// Starts body on ex; the future gives its result.
template <typename F>
auto Start(const Executor& ex, F body) {
  using R = typename decltype(std::declval<F>()())::value_type;
  // Shared with the spawned task, which may finish long after Start has returned.
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  spawn(ex, [p, body = std::move(body)]() mutable -> Task<void> { p->set_value(co_await body()); }, "test");
  return fut;
}

// Runs body on ex and waits for its result.
template <typename F>
auto RunOn(const Executor& ex, F body) {
  auto fut = Start(ex, std::move(body));
  // This blocks the caller, so a body that suspends needs another thread running ex.
  if (fut.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    // Returning is no option: get would block on the same unfinished task.
    std::abort();
  }
  return fut.get();
}

template <typename T>
bool Ready(std::future<T>& f, std::chrono::milliseconds within = 10s) {
  return f.wait_for(within) == std::future_status::ready;
}

template <typename T>
bool StillPending(std::future<T>& f, std::chrono::milliseconds during = 100ms) {
  return f.wait_for(during) == std::future_status::timeout;
}

inline std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string Text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace drovane::net::deadline::testing
