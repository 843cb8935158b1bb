#include "common/once/wait_group.h"

#include <stdexcept>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drovane::once {

void WaitGroup::Add(std::int64_t n) {
  std::lock_guard lk(mu_);
  if (count_ + n < 0) throw std::logic_error("negative wait group counter");
  count_ += n;
  if (count_ != 0) return;
  // Under the lock: a woken waiter may destroy this object as soon as it can
  // take the lock, and a coroutine waiter's signal lives only until then.
  // Waking a coroutine only posts to its executor, so nothing runs inline.
  for (auto& [id, wake] : waiters_) wake();
  waiters_.clear();
  cv_.notify_all();
}

bool WaitGroup::Zero() const {
  std::lock_guard lk(mu_);
  return count_ == 0;
}

void WaitGroup::unregister(std::uint64_t id) {
  Waiter drop;
  std::lock_guard lk(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->first == id) {
      drop = std::move(it->second);
      waiters_.erase(it);
      return;
    }
  }
}

Task<bool> WaitGroup::Wait() {
  using Signal = boost::asio::experimental::concurrent_channel<Executor, void(boost::system::error_code)>;
  {
    std::lock_guard lk(mu_);
    if (count_ == 0) co_return true;
  }
  // The signal belongs to this frame, so it is destroyed on the waiting side,
  // never by the thread that wakes it after this task's io_context is gone.
  Signal signal(co_await boost::asio::this_coro::executor, 1);
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (count_ == 0) co_return true;
    id = next_id_++;
    waiters_.emplace_back(id, [s = &signal] { s->try_send(boost::system::error_code{}); });
  }
  // Also runs when the waiting task is destroyed while suspended here; it
  // waits for a wake-up in progress to finish with the signal.
  struct Unregister {
    WaitGroup* self;
    std::uint64_t id;
    ~Unregister() { self->unregister(id); }
  } unreg{this, id};
  auto [ec] = co_await signal.async_receive(kAwaitTuple);
  if (!ec) co_return true;
  co_return Zero();
}

void WaitGroup::WaitBlocking() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return count_ == 0; });
}

}  // namespace drovane::once
