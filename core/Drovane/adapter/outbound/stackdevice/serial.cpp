#include "adapter/outbound/stackdevice/serial.h"

#include <boost/asio/post.hpp>

namespace drovane::stackdevice {

namespace {
// The serial whose work this thread runs now.
thread_local const Serial* t_here = nullptr;
// Handlers the io thread runs at one turn before it lets its other work in.
constexpr std::size_t kDrainTurn = 256;
}  // namespace

Serial::Scope::Scope(const Serial* s) : prev(t_here) { t_here = s; }
Serial::Scope::~Scope() { t_here = prev; }

bool Serial::Here() const noexcept { return t_here == this; }

bool Serial::Acquire(bool wait) {
  std::unique_lock lk(mu_);
  if (running_ && !wait) return false;
  ++waiters_;
  cv_.wait(lk, [&] { return !running_; });
  --waiters_;
  running_ = true;
  return true;
}

void Serial::PostLocked() {
  if (posted_ || queue_.empty()) return;
  posted_ = true;
  boost::asio::post(inner_, [this] { Drain(); });
}

void Serial::Release(std::size_t more) {
  std::unique_lock lk(mu_);
  for (std::size_t i = 0; i < more && !queue_.empty(); ++i) {
    Handler h = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    h();
    lk.lock();
  }
  running_ = false;
  if (waiters_ > 0) cv_.notify_all();
  PostLocked();
}

void Serial::Enqueue(Handler h) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(h));
  // A holder runs it or posts it when it lets go.
  if (!running_) PostLocked();
}

void Serial::Drain() {
  {
    std::lock_guard lk(mu_);
    posted_ = false;
    // Held elsewhere: the holder takes the queue on from here.
    if (running_ || queue_.empty()) return;
    running_ = true;
  }
  Scope scope(this);
  Release(kDrainTurn);
}

}  // namespace drovane::stackdevice
