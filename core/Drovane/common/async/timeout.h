#pragma once

#include <chrono>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/task.h"
#include "common/error/error.h"

namespace drovane {

// Races an operation against a timer. The operation is cancelled when the
// timer wins and the result is the time-out sentinel ("i/o timeout").
// The operation must be cancel-safe: nothing it has read may be lost.
template <typename T>
Task<Result<T>> with_timeout(Task<Result<T>> op, std::chrono::steady_clock::duration d) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto r = co_await (std::move(op) ||
                     timer.async_wait(kAwaitTuple));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return Fail(kTimeout);
}

}  // namespace drovane
