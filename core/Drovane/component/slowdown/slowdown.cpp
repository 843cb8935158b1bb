/*
 * Delays dials after repeated failures. before_dial lets a dial pass or sends it through Wait, and
 * after_dial feeds the outcome back into the failure count and the back-off.
 */
#include "component/slowdown/slowdown.h"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drovane::slowdown {

namespace {
// This many failures in a row still dial at once.
constexpr std::int64_t kFreeFailures = 10;
}  // namespace

SlowDown New() {
  return SlowDown(Backoff(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)));
}

Task<Status> SlowDown::Wait(Context::Ptr ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Taking the delay here raises the back-off count even when the context turns out to be done
  // already.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, backoff_.Duration());
  if (auto e = ctx->Err()) co_return Fail(e);
  auto r = co_await (timer.async_wait(kAwaitTuple) ||
                     ctx->Wait());
  if (r.index() == 0) co_return Status{};
  co_return Fail(ctx->Err() ? ctx->Err() : kCanceled);
}

Task<Status> SlowDown::before_dial(Context::Ptr ctx) {
  // The tenth failure in a row still lets the next dial through; after the eleventh, dials wait,
  // starting from 10ms.
  if (errTimes_.load(std::memory_order_relaxed) > kFreeFailures) co_return co_await Wait(ctx);
  co_return Status{};
}

void SlowDown::after_dial(bool ok) {
  if (ok) {
    errTimes_.store(0, std::memory_order_relaxed);
    backoff_.Reset();
  } else {
    errTimes_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace drovane::slowdown
