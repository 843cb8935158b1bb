#pragma once

// Running a task on another object's executor and resuming the caller on
// its own: for objects whose I/O must stay on one thread while their users
// come from any.

#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/task.h"

namespace drovane {

// Runs t on ex (at once when the caller is there already) and hands its
// result back; a run that ends by an exception gives on_fail. Name the task
// and on_fail before the co_await (g++ 12, see task.h).
template <class T>
Task<T> RunOnExecutor(Executor ex, Task<T> t, T on_fail) {
  const Executor here = co_await boost::asio::this_coro::executor;
  if (here == ex) co_return co_await std::move(t);
  auto r = co_await boost::asio::co_spawn(ex, std::move(t),
                                          boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
  if (std::get<0>(r)) co_return on_fail;
  co_return std::move(std::get<1>(r));
}

}  // namespace drovane
