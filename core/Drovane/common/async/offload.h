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

// Runs blocking work on the blocking pool and resumes on the caller's
// executor with its result. An exception thrown by fn reaches the caller.
//
// Pass a named job (auto job = [...]{...}; co_await offload(std::move(job)))
// when it owns anything: g++ 12 destroys a lambda temporary inside a co_await
// expression twice.
template <typename F, typename R = std::invoke_result_t<F>>
Task<R> offload(F fn) {
  auto ex = co_await boost::asio::this_coro::executor;
  if constexpr (std::is_void_v<R>) {
    // Named, not an inline temporary: g++ 12 destroys such temporaries inside
    // a co_await expression twice.
    auto init = [fn = std::move(fn), ex](auto handler) mutable {
          auto work = boost::asio::make_work_guard(ex);
          boost::asio::post(blocking_pool(), [fn = std::move(fn), h = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr ep;
            try {
              fn();
            } catch (...) {
              ep = std::current_exception();
            }
            auto hex = work.get_executor();
            boost::asio::dispatch(hex, [h = std::move(h), ep = std::move(ep)]() mutable { std::move(h)(std::move(ep)); });
          });
        };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&, void(std::exception_ptr)>(
        std::move(init), boost::asio::use_awaitable_t<Executor>{});
  } else {
    auto init = [fn = std::move(fn), ex](auto handler) mutable {
          auto work = boost::asio::make_work_guard(ex);
          boost::asio::post(blocking_pool(), [fn = std::move(fn), h = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr ep;
            std::optional<R> out;
            try {
              out.emplace(fn());
            } catch (...) {
              ep = std::current_exception();
            }
            auto hex = work.get_executor();
            boost::asio::dispatch(hex, [h = std::move(h), ep = std::move(ep), out = std::move(out)]() mutable {
              std::move(h)(std::move(ep), std::move(out));
            });
          });
        };
    auto boxed = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                                      void(std::exception_ptr, std::optional<R>)>(
        std::move(init), boost::asio::use_awaitable_t<Executor>{});
    co_return std::move(*boxed);
  }
}


}  // namespace drovane
