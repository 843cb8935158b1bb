#include "context/context.h"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drovane {

namespace {

// One thread serves the deadline timers of every context. At exit the
// thread ends but the io_context stays: contexts destroyed later (coroutine
// frames dropped by the io pools' own destruction) still cancel and free
// their timers on it.
class DeadlineService {
 public:
  DeadlineService() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~DeadlineService() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context& io_ = *new boost::asio::io_context(1);
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

DeadlineService& deadline_service() {
  static DeadlineService s;
  return s;
}

using Timer = boost::asio::steady_timer;

}  // namespace

Context::Context(Private, Ptr parent) : parent_(std::move(parent)) {}

Context::~Context() {
  if (parent_ && parent_reg_) parent_->Unregister(parent_reg_);
  if (timer_) {
    auto t = std::static_pointer_cast<Timer>(timer_);
    boost::asio::post(deadline_service().io(), [t] { t->cancel(); });
  }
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
  if (!parent_) return;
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

Context::Ptr Context::WithDeadline(const Ptr& parent, Clock::time_point deadline) {
  if (parent->deadline_ && *parent->deadline_ <= deadline) return WithCancel(parent);
  auto c = std::make_shared<Context>(Private{}, parent);
  c->deadline_ = deadline;
  c->attach_to_parent();
  c->arm_deadline();
  return c;
}

Context::Ptr Context::WithTimeout(const Ptr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::arm_deadline() {
  if (Clock::now() >= *deadline_) {
    finish(kDeadlineExceeded);
    return;
  }
  auto t = std::make_shared<Timer>(deadline_service().io(), *deadline_);
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    timer_ = t;
  }
  std::weak_ptr<Context> weak = weak_from_this();
  t->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->finish(kDeadlineExceeded);
  });
}

Context::Ptr Context::WithValueErased(const Ptr& parent, const void* key, std::shared_ptr<const void> value) {
  auto c = WithCancel(parent);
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
  std::shared_ptr<void> timer;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = why ? why : kCanceled;
    run.swap(callbacks_);
    timer = std::move(timer_);
  }
  if (timer) {
    auto t = std::static_pointer_cast<Timer>(timer);
    boost::asio::post(deadline_service().io(), [t] { t->cancel(); });
  }
  for (auto& [id, fn] : run) fn();
}

Context::Registration Context::OnDone(std::function<void()> fn) {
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
  if (id == 0) return;
  std::function<void()> drop;
  std::lock_guard lk(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      drop = std::move(it->second);
      callbacks_.erase(it);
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
  co_await signal.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{}));
}

}  // namespace drovane
