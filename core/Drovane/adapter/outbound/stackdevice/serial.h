#pragma once

// The stack's executor: its handlers run one at a time, on an io thread as
// on a strand. A thread that finds none running may also run stack work
// itself (TryRun): a packet written on another thread then goes through the
// stack at once, without a post and a wake of the io thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/detail/executor_function.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

namespace drovane::stackdevice {

class Serial {
 public:
  using Handler = boost::asio::detail::executor_function;
  // Handlers queued while a writer's TryRun held the stack that it runs
  // itself afterwards; the rest go to the io thread.
  static constexpr std::size_t kAfterInline = 64;

  explicit Serial(boost::asio::io_context::executor_type inner) : inner_(std::move(inner)) {}

  // Whether stack work runs on this thread now.
  bool Here() const noexcept;
  // Runs fn as stack work on this thread at once when none runs elsewhere
  // (true), else not at all (false). Within stack work fn just runs.
  template <typename F>
  bool TryRun(F&& fn) {
    if (Here()) {
      fn();
      return true;
    }
    if (!Acquire(false)) return false;
    // Released within the scope: the handlers it runs are stack work.
    Scope scope(this);
    Held held{this, kAfterInline};
    fn();
    return true;
  }
  // The same, waiting for the stack work that runs elsewhere to end.
  template <typename F>
  decltype(auto) Run(F&& fn) {
    if (Here()) return fn();
    (void)Acquire(true);
    Scope scope(this);
    Held held{this, 0};
    return fn();
  }
  // Queues h to run after what is queued, on whichever thread holds the
  // stack next (the io thread unless a writer's TryRun holds it).
  void Enqueue(Handler h);

  boost::asio::io_context::executor_type inner() const { return inner_; }

 private:
  // Marks this thread as running stack work for the scope.
  struct Scope {
    explicit Scope(const Serial* s);
    ~Scope();
    const Serial* prev;
  };
  // Releases the stack it was acquired for as it goes, running `more` of
  // the queued handlers first.
  struct Held {
    Serial* s;
    std::size_t more;
    ~Held() { s->Release(more); }
  };
  bool Acquire(bool wait);
  // Gives the stack up after running at most `more` of the queued handlers
  // here; whatever is left goes to the io thread.
  void Release(std::size_t more);
  void PostLocked();
  // On the io thread.
  void Drain();

  boost::asio::io_context::executor_type inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Handler> queue_;
  bool running_ = false;
  bool posted_ = false;
  int waiters_ = 0;
};

// An executor over a Serial, for Asio: dispatch runs inline within stack
// work, post queues.
class SerialExecutor {
 public:
  explicit SerialExecutor(Serial* s, bool never = false) noexcept : s_(s), never_(never) {}

  template <typename F>
  void execute(F&& f) const {
    if (!never_ && s_->Here()) {
      std::forward<F>(f)();
      return;
    }
    s_->Enqueue(Serial::Handler(std::forward<F>(f), std::allocator<void>()));
  }
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return s_->inner().context();
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    return never_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.never)
                  : boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly);
  }
  SerialExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return SerialExecutor(s_, true); }
  SerialExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return SerialExecutor(s_, false);
  }
  friend bool operator==(const SerialExecutor& a, const SerialExecutor& b) noexcept {
    return a.s_ == b.s_ && a.never_ == b.never_;
  }
  friend bool operator!=(const SerialExecutor& a, const SerialExecutor& b) noexcept { return !(a == b); }

 private:
  Serial* s_;
  bool never_;
};

}  // namespace drovane::stackdevice
