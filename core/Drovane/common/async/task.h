#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace drovane {

// Every object with asynchronous operations belongs to one executor.
using Executor = boost::asio::any_io_executor;

// A coroutine: started with spawn(), awaited with co_await.
template <typename T = void>
using Task = boost::asio::awaitable<T, Executor>;

}  // namespace drovane
