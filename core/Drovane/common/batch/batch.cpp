#include "common/batch/batch.h"

namespace drovane::batch {

Option WithConcurrencyNum(int n) {
  return [n](detail::Settings& s) {
    if (n <= 0) {
      s.queue.reset();
      return;
    }
    s.queue = std::make_shared<detail::Tokens>(n);
  };
}

namespace detail {

Task<bool> Tokens::Take() {
  std::shared_ptr<once::WaitGroup> w;
  {
    std::lock_guard lk(mu_);
    if (free_ > 0) {
      --free_;
    } else {
      w = std::make_shared<once::WaitGroup>(1);
      waiters_.push_back(w);
    }
  }
  if (!w) co_return true;
  // Leaving without the token (cancelled, or the task destroyed while it
  // waits) must not lose one that was handed over meanwhile.
  struct Leave {
    Tokens* self;
    std::shared_ptr<once::WaitGroup> w;
    bool holds = false;
    ~Leave() {
      if (!holds) self->abandon(w);
    }
  } leave{this, w};
  leave.holds = co_await w->Wait();
  co_return leave.holds;
}

void Tokens::Give() {
  std::shared_ptr<once::WaitGroup> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->Done();
}

void Tokens::abandon(const std::shared_ptr<once::WaitGroup>& w) {
  {
    std::lock_guard lk(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == w) {
        waiters_.erase(it);
        return;
      }
    }
  }
  // Already handed a token: pass it on.
  Give();
}

}  // namespace detail

}  // namespace drovane::batch
