/*
 * Counts permits as messages in a channel whose capacity is the number of permits. Acquiring sends
 * a message and waits while the channel is full; releasing receives one, which makes room for a
 * waiting sender. The timed form first tries without waiting, then lets a timer cancel its pending
 * send.
 */
#include "common/async/semaphore.h"

#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace drovane {

namespace asio = boost::asio;
using boost::system::error_code;

struct AsyncSemaphore::Slots {
  Slots(const Executor& ex, std::size_t n) : ch(ex, n) {}
  asio::experimental::concurrent_channel<Executor, void(error_code)> ch;
};

AsyncSemaphore::AsyncSemaphore(const Executor& ex, std::size_t permits)
    : slots_(std::make_unique<Slots>(ex, permits)) {}
AsyncSemaphore::~AsyncSemaphore() = default;

Task<Error> AsyncSemaphore::Acquire() {
  auto [ec] = co_await slots_->ch.async_send(error_code{}, kAwaitTuple);
  if (ec) co_return Error::FromCode(ec);
  co_return Error{};
}

Task<Error> AsyncSemaphore::Acquire(Clock::time_point deadline) {
  if (TryAcquire()) co_return Error{};
  if (Clock::now() >= deadline) co_return kTimeout;
  // The timer cancels the send itself rather than racing it, so that a
  // permit taken just as the deadline passes is never lost.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  // The timer's handler co-owns the flag and the signal, since it may run after this coroutine has
  // ended.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([cancel, expired](error_code ec) {
    if (ec) return;
    *expired = true;
    cancel->emit(asio::cancellation_type::terminal);
  });
  auto [ec] = co_await slots_->ch.async_send(error_code{}, asio::bind_cancellation_slot(cancel->slot(), kAwaitTuple));
  timer.cancel();
  if (!ec) co_return Error{};
  // The flag tells the deadline's cancellation from another failure of the send, which keeps its
  // own error.
  co_return *expired ? kTimeout : Error::FromCode(ec);
}

bool AsyncSemaphore::TryAcquire() { return slots_->ch.try_send(error_code{}); }

void AsyncSemaphore::Release() { slots_->ch.try_receive([](error_code) {}); }

}  // namespace drovane
