#include "context/context.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/io_pool.h"

namespace drovane {

namespace {
// What OnDone of a context that is never done hands out.
constexpr Context::Registration kNeverRuns = ~Context::Registration{0};
}  // namespace

// The timer of a context with a deadline of its own. It is used only on its
// executor: arming and cancelling are dispatched there, so they run in place
// when the caller is on that thread and in order otherwise.
struct Context::DeadlineTimer {
  DeadlineTimer(const Executor& ex, Clock::time_point at) : timer(ex, at) {}
  boost::asio::steady_timer timer;

  static void Cancel(std::shared_ptr<DeadlineTimer> t) {
    auto ex = t->timer.get_executor();
    auto cancel = [t = std::move(t)] { t->timer.cancel(); };
    boost::asio::dispatch(ex, std::move(cancel));
  }
};

Context::Context(Private, Ptr parent) : parent_(std::move(parent)) {}

Context::~Context() {
  if (parent_ && parent_reg_) parent_->Unregister(parent_reg_);
  if (timer_) DeadlineTimer::Cancel(std::move(timer_));
}

Context::Ptr Context::Background() {
  static Ptr root = [] {
    auto c = std::make_shared<Context>(Private{}, nullptr);
    c->cancellable_ = false;
    return c;
  }();
  return root;
}

void Context::attach_to_parent() {
  if (!parent_ || !parent_->cancellable_) return;
  std::weak_ptr<Context> weak = weak_from_this();
  auto id = parent_->OnDone([weak, parent = parent_.get()] {
    if (auto self = weak.lock()) self->finish(parent->Err());
  });
  std::lock_guard lk(mu_);
  parent_reg_ = id;
}

Context::Ptr Context::WithCancel(const Ptr& parent) {
  auto c = std::make_shared<Context>(Private{}, parent);
  c->deadline_ = parent->deadline_;
  c->attach_to_parent();
  return c;
}

Context::Ptr Context::WithDeadline(const Ptr& parent, Clock::time_point deadline, const Executor& ex) {
  if (parent->deadline_ && *parent->deadline_ <= deadline) return WithCancel(parent);
  auto c = std::make_shared<Context>(Private{}, parent);
  c->deadline_ = deadline;
  c->attach_to_parent();
  c->arm_deadline(ex);
  return c;
}

Context::Ptr Context::WithTimeout(const Ptr& parent, Clock::duration timeout, const Executor& ex) {
  return WithDeadline(parent, Clock::now() + timeout, ex);
}

void Context::arm_deadline(const Executor& ex) {
  if (Clock::now() >= *deadline_) {
    finish(kDeadlineExceeded);
    return;
  }
  auto t = std::make_shared<DeadlineTimer>(ex ? ex : io_pool().next(), *deadline_);
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    timer_ = t;
  }
  // A finish() meanwhile queues its cancel on the same executor. Should it
  // run before this arming (a post from a caller on another thread), the
  // wait ends when the last owner, this job, drops the timer.
  std::weak_ptr<Context> weak = weak_from_this();
  auto ex_of_timer = t->timer.get_executor();
  auto arm = [t = std::move(t), weak = std::move(weak)] {
    t->timer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->finish(kDeadlineExceeded);
    });
  };
  boost::asio::dispatch(ex_of_timer, std::move(arm));
}

Context::Ptr Context::WithValueErased(const Ptr& parent, const void* key, std::shared_ptr<const void> value) {
  // A value adds no way to end: under a context that never ends it never
  // ends either, and waits on it cost nothing.
  auto c = parent->cancellable_ ? WithCancel(parent) : std::make_shared<Context>(Private{}, parent);
  if (!parent->cancellable_) c->cancellable_ = false;
  c->key_ = key;
  c->value_ = std::move(value);
  return c;
}

std::shared_ptr<const void> Context::ValueErased(const void* key) const {
  for (const Context* c = this; c; c = c->parent_.get())
    if (c->key_ == key) return c->value_;
  return nullptr;
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Context::finish(const Error& why) {
  if (!cancellable_) return;
  std::vector<std::pair<Registration, std::function<void()>>> run;
  std::shared_ptr<DeadlineTimer> timer;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = why ? why : kCanceled;
    run.swap(callbacks_);
    timer = std::move(timer_);
  }
  if (timer) DeadlineTimer::Cancel(std::move(timer));
  for (auto& [id, fn] : run) fn();
}

Context::Registration Context::OnDone(std::function<void()> fn) {
  // One that is never done keeps nothing: every task hangs its contexts
  // off the root, and a list there would grow with all of them and be
  // searched under one lock by each that ends.
  if (!cancellable_) return kNeverRuns;
  {
    std::lock_guard lk(mu_);
    if (!err_) {
      auto id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::Unregister(Registration id) {
  if (id == 0 || !cancellable_) return;
  std::function<void()> drop;
  std::lock_guard lk(mu_);
  // The latest registrations are the likeliest to go first.
  for (auto it = callbacks_.rbegin(); it != callbacks_.rend(); ++it) {
    if (it->first == id) {
      drop = std::move(it->second);
      callbacks_.erase(std::next(it).base());
      break;
    }
  }
}

Task<void> Context::Wait() {
  using Signal = boost::asio::experimental::concurrent_channel<Executor, void(boost::system::error_code)>;
  // The signal lives in this frame; the callback only reaches it through a
  // guarded pointer, so it is never used or destroyed on the cancelling
  // thread once this waiter has gone.
  struct Link {
    std::mutex mu;
    Signal* signal = nullptr;
  };
  Signal signal(co_await boost::asio::this_coro::executor, 1);
  auto link = std::make_shared<Link>();
  link->signal = &signal;
  auto id = OnDone([link] {
    std::lock_guard lk(link->mu);
    if (link->signal) link->signal->try_send(boost::system::error_code{});
  });
  struct Unlink {
    Context* self;
    Registration id;
    std::shared_ptr<Link> link;
    ~Unlink() {
      self->Unregister(id);
      std::lock_guard lk(link->mu);
      link->signal = nullptr;
    }
  } unlink{this, id, link};
  co_await signal.async_receive(kAwaitTuple);
}

}  // namespace drovane
