#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drovane {

// Every object with asynchronous operations belongs to one executor.
using Executor = boost::asio::any_io_executor;

// A coroutine: started with spawn(), awaited with co_await.
//
// g++ 12 destroys a braced temporary with non-trivial members twice when it
// stands inside a co_await expression (a capturing lambda passed inline, or
// Holder{ptr}), and so the class-type result of a conditional there
// (`c ? x : T{}`, `c ? co_await a : co_await b`). Name such values before the
// co_await.
template <typename T = void>
using Task = boost::asio::awaitable<T, Executor>;

// The completion token of every awaited Asio operation: it never throws, the
// error code (and the result) come back as a tuple.
//   auto [ec, n] = co_await socket.async_read_some(buf, kAwaitTuple);
inline constexpr auto kAwaitTuple = boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{});

}  // namespace drovane
