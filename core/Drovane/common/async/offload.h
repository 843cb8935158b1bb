#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/io_pool.h"
#include "common/async/task.h"

namespace drovane {

namespace detail {
// What an offloaded job hands back: its result, or nothing for a void job.
struct NoResult {};
template <typename R>
using Offloaded = std::conditional_t<std::is_void_v<R>, NoResult, R>;
}  // namespace detail

// Runs blocking work on the blocking pool and resumes on the caller's
// executor with its result. An exception thrown by fn reaches the caller.
//
// Pass a named job (auto job = [...]{...}; co_await offload(std::move(job)))
// when it owns anything: g++ 12 destroys a lambda temporary inside a co_await
// expression twice (common/async/task.h).
template <typename F, typename R = std::invoke_result_t<F>>
Task<R> offload(F fn) {
  using Out = detail::Offloaded<R>;
  auto ex = co_await boost::asio::this_coro::executor;
  // Named, not an inline temporary, for the same reason.
  auto init = [fn = std::move(fn), ex](auto handler) mutable {
    auto work = boost::asio::make_work_guard(ex);
    boost::asio::post(blocking_pool(), [fn = std::move(fn), h = std::move(handler), work = std::move(work)]() mutable {
      std::exception_ptr ep;
      std::optional<Out> out;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out.emplace();
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        ep = std::current_exception();
      }
      // The guard travels with the result and ends on the caller's thread:
      // released here, after the post, it would touch a context that the
      // caller may already have destroyed once it had the result.
      auto hex = work.get_executor();
      boost::asio::dispatch(hex, [h = std::move(h), ep = std::move(ep), out = std::move(out),
                                  work = std::move(work)]() mutable {
        std::move(h)(std::move(ep), std::move(out));
      });
    });
  };
  [[maybe_unused]] auto boxed = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                                    void(std::exception_ptr, std::optional<Out>)>(
      std::move(init), boost::asio::use_awaitable_t<Executor>{});
  if constexpr (!std::is_void_v<R>) co_return std::move(*boxed);
}

}  // namespace drovane
