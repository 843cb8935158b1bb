#pragma once

// The read-deadline emulation shared by the stream and packet wrappers.
// Private to this package: included by its .cpp files only.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"

namespace drovane::net::deadline::detail {

// Item is what one background read leaves for delivery.
template <typename Item>
class Core : public std::enable_shared_from_this<Core<Item>> {
 public:
  explicit Core(const Executor& ex) : ex_(ex), pipe_deadline_(ex), abandon_(std::make_shared<Signal>()) {}

  // pass is the wrapped connection's own read-deadline setter.
  template <typename Pass>
  Status SetReadDeadline(Deadline t, Pass&& pass) {
    {
      std::lock_guard lk(mu_);
      if (!disable_pipe_) {
        if (!in_read_) {
          deadline_ = t;
          pipe_deadline_.Set(t);
          return {};
        }
        // Only the wrapped connection's own deadline can interrupt the read
        // that runs in it now.
        disable_pipe_ = true;
      }
    }
    return pass(t);
  }

  bool ReaderReplaceable() {
    std::lock_guard lk(mu_);
    if (queue_ != Queue::kIdle) return false;
    return disable_pipe_ || deadline_ == kNoDeadline;
  }

  // No one can take a result any more: a background read still running is
  // cancelled, which leaves the wrapped connection intact for other users.
  void Abandon() noexcept { abandon_->Fire(); }

  // One read through the emulation.
  //   mine(const Item&) -> bool: the item is of this read's kind;
  //   deliver(Item&) -> std::pair<R, bool>: the answer, and whether the item
  //     stays queued (bytes remain); called under the lock, never suspends;
  //   direct() -> Task<R>: the read on the wrapped connection;
  //   start() -> Task<Item>: the body of a background read.
  template <typename R, typename Mine, typename Deliver, typename Direct, typename Start>
  Task<R> Read(Mine mine, Deliver deliver, Direct direct, Start start, R timed_out, R canceled) {
    auto self = this->shared_from_this();
    for (;;) {
      std::unique_lock lk(mu_);
      // A disabled wrapper leaves deadlines to the wrapped connection.
      SignalPtr expired;
      if (!disable_pipe_) {
        expired = pipe_deadline_.Wait();
        if (expired->Fired()) co_return std::move(timed_out);
      }
      if (queue_ == Queue::kReady && mine(*item_)) {
        auto [r, keep] = deliver(*item_);
        if (!keep) {
          item_.reset();
          queue_ = Queue::kIdle;
          waiters_.WakeAll();
        }
        co_return std::move(r);
      }
      if (queue_ == Queue::kIdle) {
        if (disable_pipe_) {
          lk.unlock();
          co_return co_await direct();
        }
        if (deadline_ == kNoDeadline) {
          // Tested and marked in one step: a deadline set from now on goes to
          // the wrapped connection.
          in_read_ = true;
          lk.unlock();
          InRead mark{this};
          co_return co_await direct();
        }
      }
      // Only a read that has to wait joins anything.
      WaitSet ws;
      if (expired && !ws.Watch(expired)) continue;
      ws.Join(waiters_);
      if (queue_ == Queue::kIdle) {
        // Taking the empty marker: at most one background read at a time.
        queue_ = Queue::kRunning;
        lk.unlock();
        Launch(start());
      } else {
        // A result of another kind waits for its own reader, a running read
        // for its result. Either way this read sleeps until the queue changes
        // or its deadline fires.
        lk.unlock();
      }
      if (!co_await ws.Wait()) co_return std::move(canceled);
    }
  }

 private:
  enum class Queue { kIdle, kRunning, kReady };

  struct InRead {
    Core* core;
    ~InRead() {
      std::lock_guard lk(core->mu_);
      core->in_read_ = false;
    }
  };

  void Launch(Task<Item> body) {
    // Called without the lock: spawn may run the body inline up to its
    // first suspension, and a body that finishes at once takes the lock.
    spawn(
        ex_,
        [self = this->shared_from_this(), abandon = abandon_, body = std::move(body)]() mutable -> Task<void> {
          using namespace boost::asio::experimental::awaitable_operators;
          auto race = Boxed(std::move(body)) || abandon->Wait();
          auto r = co_await std::move(race);
          if (r.index() == 0) self->Put(std::move(*std::get<0>(r)));
        },
        "deadline read");
  }

  // The awaitable operators merge the alternatives of a variant result into
  // their own; a box keeps the item whole.
  static Task<std::optional<Item>> Boxed(Task<Item> body) { co_return co_await std::move(body); }

  void Put(Item item) {
    std::lock_guard lk(mu_);
    item_.emplace(std::move(item));
    queue_ = Queue::kReady;
    waiters_.WakeAll();
  }

  Executor ex_;
  PipeDeadline pipe_deadline_;
  SignalPtr abandon_;

  // One lock for the deadline, the two flags and the queue: the read
  // decision tests the deadline and marks a direct read in one step, so a
  // deadline set during a direct read always reaches the wrapped connection.
  // Never held across a suspension.
  std::mutex mu_;
  Deadline deadline_ = kNoDeadline;
  bool disable_pipe_ = false;
  bool in_read_ = false;
  Queue queue_ = Queue::kIdle;
  std::optional<Item> item_;
  WaiterList waiters_;
};

// Copies as much of the front of src as fits into dst and cuts it off src.
std::size_t TakeFront(buf::Buffer& src, std::span<std::uint8_t> dst) noexcept;

}  // namespace drovane::net::deadline::detail
