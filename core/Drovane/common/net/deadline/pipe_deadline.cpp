#include "common/net/deadline/pipe_deadline.h"

#include <cstdint>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace drovane::net::deadline {

namespace asio = boost::asio;

// Every Set starts a new generation. The timer is touched only on its
// executor, and its action fires the signal only when no Set came after the
// one that armed it; so Set never has to wait for a firing timer, and a
// timer never fires a signal installed after it.
struct PipeDeadline::Impl {
  explicit Impl(const Executor& ex) : ex(ex), timer(ex), cancel(std::make_shared<Signal>()) {}

  Executor ex;
  std::mutex mu;
  asio::steady_timer timer;
  SignalPtr cancel;
  std::uint64_t gen = 0;
  bool armed = false;
};

PipeDeadline::PipeDeadline(const Executor& ex) : impl_(std::make_shared<Impl>(ex)) {}

PipeDeadline::~PipeDeadline() = default;

void PipeDeadline::Set(Deadline t) {
  auto& m = *impl_;
  std::lock_guard lk(m.mu);
  const auto gen = ++m.gen;
  const bool fired = m.cancel->Fired();
  const bool future = t != kNoDeadline && t > Clock::now();
  if (t == kNoDeadline || future) {
    if (fired) m.cancel = std::make_shared<Signal>();
  } else if (!fired) {
    m.cancel->Fire();
  }
  if (!future && !m.armed) return;
  asio::post(m.ex, [w = std::weak_ptr<Impl>(impl_), gen, t, future] {
    auto self = w.lock();
    if (!self) return;
    std::lock_guard lk(self->mu);
    if (self->gen != gen) return;  // a later Set has its own post
    if (!future) {
      self->timer.cancel();
      self->armed = false;
      return;
    }
    self->armed = true;
    self->timer.expires_at(t);
    self->timer.async_wait([w, gen](const boost::system::error_code& ec) {
      auto self = w.lock();
      if (!self || ec) return;
      std::lock_guard lk(self->mu);
      if (self->gen != gen) return;
      self->armed = false;
      self->cancel->Fire();
    });
  });
}

SignalPtr PipeDeadline::Wait() const {
  std::lock_guard lk(impl_->mu);
  return impl_->cancel;
}

LazyPipeDeadline::~LazyPipeDeadline() { delete dl_.load(std::memory_order_acquire); }

bool LazyPipeDeadline::Set(const Executor& ex, Deadline t) {
  PipeDeadline* d = dl_.load(std::memory_order_acquire);
  bool made = false;
  if (!d) {
    // Never set: there is no deadline to clear.
    if (t == kNoDeadline) return false;
    auto fresh = std::make_unique<PipeDeadline>(ex);
    if (dl_.compare_exchange_strong(d, fresh.get(), std::memory_order_acq_rel)) {
      d = fresh.release();
      made = true;
    }
  }
  d->Set(t);
  return made;
}

SignalPtr LazyPipeDeadline::Wait() const {
  const PipeDeadline* d = dl_.load(std::memory_order_acquire);
  return d ? d->Wait() : nullptr;
}

}  // namespace drovane::net::deadline
