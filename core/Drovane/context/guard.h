#pragma once

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "context/context.h"

namespace drovane {

// Races an operation against a context: when the context ends first the
// operation is cancelled and the result is the context's error.
// ctx is held by value: a caller may start the race later than the call.
template <typename T>
Task<Result<T>> guard(Context::Ptr ctx, Task<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!ctx->CanEnd()) co_return co_await std::move(op);
  if (auto e = ctx->Err()) co_return Fail(e);
  auto r = co_await (std::move(op) || ctx->Wait());
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return Fail(ctx->Err() ? ctx->Err() : kCanceled);
}

}  // namespace drovane
