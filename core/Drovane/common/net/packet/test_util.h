/*
 * Lets a plain test body run a coroutine to its end and compare datagrams as text. RunOn blocks
 * the calling thread, so it must not be called from the thread that ex runs on.
 */
#pragma once

// Helpers for the packet tests.

#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/async/task.h"

namespace drovane::net::packet::testutil {

// Runs body on ex and waits for its result.
template <typename F>
auto RunOn(const Executor& ex, F&& body) {
  using R = typename decltype(std::declval<F>()())::value_type;
  // Shared with the spawned coroutine, so the promise stays alive for whichever side finishes
  // last.
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  spawn(
      ex,
      [p, body = std::forward<F>(body)]() mutable -> Task<void> {
        try {
          p->set_value(co_await body());
        } catch (...) {
          // Carries the exception over to the test's thread, where get() throws it again.
          p->set_exception(std::current_exception());
        }
      },
      "test");
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return fut.get();
}

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string Text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace drovane::net::packet::testutil
