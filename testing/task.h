#pragma once

// Running a coroutine from a test's thread and waiting for what it gives.

#include <chrono>
#include <cstdlib>
#include <future>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/async/task.h"

namespace kalvento::testing {

inline constexpr std::chrono::seconds kTaskLimit{60};

// Starts body (a callable giving a Task) on ex; the future gives its result.
template <typename F>
auto Go(const drovane::Executor& ex, F body) {
  using R = typename decltype(std::declval<F>()())::value_type;
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  drovane::spawn(
      ex,
      [p, body = std::move(body)]() mutable -> drovane::Task<void> {
        if constexpr (std::is_void_v<R>) {
          co_await body();
          p->set_value();
        } else {
          p->set_value(co_await body());
        }
      },
      "test");
  return fut;
}

// The future's value. A task still running at the limit fails the test and
// ends the process: it may hold references into the test's frame.
template <typename T>
T Await(std::future<T>& f, std::chrono::seconds limit = kTaskLimit) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return f.get();
}

// Runs body on ex and waits for its result.
template <typename F>
auto RunOn(const drovane::Executor& ex, F body) {
  auto f = Go(ex, std::move(body));
  return Await(f);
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
