#include "common/net/deadline/signal.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drovane::net::deadline {

namespace asio = boost::asio;

// The suspended coroutine and its executor, kept busy while it waits so that
// the executor's loop does not end under it.
struct Waker::Pending {
  // Constructed in place: the move assignment of any_completion_handler in
  // Boost 1.81 copies from an lvalue and recurses.
  template <typename Handler>
  Pending(Handler&& h, const Executor& ex)
      : handler(std::forward<Handler>(h)), work(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}

  asio::any_completion_handler<void(bool)> handler;
  Executor work;

  // Always through post: the caller may hold locks or run on another thread.
  static void Complete(std::unique_ptr<Pending> p, bool woken) {
    auto ex = p->work;
    asio::post(ex, [p = std::move(p), woken]() mutable {
      auto h = std::move(p->handler);
      p.reset();
      std::move(h)(woken);
    });
  }
};

Waker::~Waker() = default;

void Waker::Wake() noexcept {
  std::unique_ptr<Pending> p;
  {
    std::lock_guard lk(mu_);
    woken_ = true;
    p = std::move(pending_);
  }
  if (p) Pending::Complete(std::move(p), true);
}

void Waker::Cancel() noexcept {
  std::unique_ptr<Pending> p;
  {
    std::lock_guard lk(mu_);
    p = std::move(pending_);
  }
  if (p) Pending::Complete(std::move(p), false);
}

Task<bool> Waker::Wait() {
  {
    std::lock_guard lk(mu_);
    if (woken_) co_return true;
  }
  // Initiation and operation are named: g++ 12 destroys non-trivial
  // temporaries of a co_await expression twice.
  auto init = [self = shared_from_this()](auto handler) {
        Executor ex = asio::get_associated_executor(handler);
        auto p = std::make_unique<Pending>(std::move(handler), ex);
        // The type-erased handler takes over the waiter's cancellation slot
        // and forwards cancellation to its own; it is emitted on the waiting
        // coroutine's executor.
        auto slot = p->handler.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<Waker>(self)](asio::cancellation_type) {
            if (auto s = w.lock()) s->Cancel();
          });
        }
        std::unique_lock lk(self->mu_);
        if (self->woken_) {
          lk.unlock();
          Pending::Complete(std::move(p), true);
          return;
        }
        self->pending_ = std::move(p);
      };
  auto op = asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(bool)>(std::move(init),
                                                                                     asio::use_awaitable_t<Executor>{});
  co_return co_await std::move(op);
}

void WaiterList::Add(std::shared_ptr<Waker> w) {
  std::lock_guard lk(mu_);
  wakers_.push_back(std::move(w));
}

void WaiterList::Remove(const Waker* w) noexcept {
  std::shared_ptr<Waker> drop;
  std::lock_guard lk(mu_);
  auto it = std::find_if(wakers_.begin(), wakers_.end(), [w](const auto& p) { return p.get() == w; });
  if (it != wakers_.end()) {
    drop = std::move(*it);
    *it = std::move(wakers_.back());
    wakers_.pop_back();
  }
}

bool WaiterList::WakeAll() noexcept {
  std::vector<std::shared_ptr<Waker>> wake;
  {
    std::lock_guard lk(mu_);
    wake.swap(wakers_);
  }
  for (auto& w : wake) w->Wake();
  return !wake.empty();
}

void Signal::Fire() noexcept {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  waiters_.WakeAll();
}

Task<bool> Signal::Wait() {
  WaitSet ws;
  if (!ws.Watch(shared_from_this())) co_return true;
  co_return co_await ws.Wait();
}

WaitSet::WaitSet() : waker_(std::make_shared<Waker>()) {}

WaitSet::~WaitSet() {
  for (std::size_t i = 0; i < nsignals_; ++i) signals_[i]->waiters_.Remove(waker_.get());
  for (std::size_t i = 0; i < nlists_; ++i) lists_[i]->Remove(waker_.get());
}

bool WaitSet::Watch(const SignalPtr& s) {
  if (s->Fired()) return false;
  if (nsignals_ == kMax) std::abort();
  s->waiters_.Add(waker_);
  signals_[nsignals_++] = s;
  // Fire sets the flag before it wakes: seeing it clear here means the
  // waker was in the list before the wake-up, or the wake-up is still to come.
  return !s->Fired();
}

void WaitSet::Join(WaiterList& list) {
  if (nlists_ == kMax) std::abort();
  list.Add(waker_);
  lists_[nlists_++] = &list;
}

}  // namespace drovane::net::deadline
