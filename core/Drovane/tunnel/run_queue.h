#pragma once

// A queue from any thread to one consumer coroutine whose consumer is woken
// by Ring, not by each Push: a producer that hands over a run of entries
// rings once at its end, and the consumer takes the whole run in one
// wake-up. Woken at the first entry, a consumer on another thread took a
// run an entry or two at a time as it came, and paid a sleep and a wake-up
// for each (the producer an interruption of the consumer's poller).

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/chan.h"

namespace drovane::tunnel {

template <typename Entry>
class RunQueue {
 public:
  RunQueue(const Executor& ex, std::size_t slots) : bell_(ex, 1), slots_(slots) {}

  // Queues entry (moved from only when taken); false when full or closed. A
  // waiting consumer hears of it at the next Ring.
  bool Push(Entry& entry) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= slots_) return false;
    q_.push_back(std::move(entry));
    return true;
  }

  // Wakes the consumer when it waits and entries wait for it.
  void Ring() {
    {
      std::lock_guard lk(mu_);
      if (!waiting_ || q_.empty()) return;
      waiting_ = false;
    }
    // Capacity one: a bell rung before the consumer's wait began is kept.
    (void)bell_.try_send(boost::system::error_code{}, true);
  }

  bool Empty() {
    std::lock_guard lk(mu_);
    return q_.empty();
  }

  // The next entry without waiting.
  std::optional<Entry> TryPop() {
    std::lock_guard lk(mu_);
    return popLocked();
  }

  // The next entry; none once the queue is closed (what it still holds is
  // left for TryPop).
  Task<std::optional<Entry>> Pop() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return std::nullopt;
        if (auto e = popLocked()) co_return e;
        waiting_ = true;
      }
      // A stale bell (rung for entries TryPop took meanwhile) only makes the
      // loop look again.
      (void)co_await bell_.async_receive(kAwaitTuple);
    }
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      waiting_ = false;
    }
    bell_.close();
    bell_.cancel();
  }

 private:
  std::optional<Entry> popLocked() {
    if (q_.empty()) return std::nullopt;
    std::optional<Entry> e(std::move(q_.front()));
    q_.pop_front();
    return e;
  }

  XChan<bool> bell_;
  const std::size_t slots_;
  std::mutex mu_;
  std::deque<Entry> q_;
  bool waiting_ = false;
  bool closed_ = false;
};

}  // namespace drovane::tunnel
