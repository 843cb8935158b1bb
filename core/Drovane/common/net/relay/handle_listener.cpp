#include "common/net/relay/handle_listener.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/chan.h"
#include "common/async/spawn.h"
#include "log/log.h"

namespace drovane::net {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr auto kFirstBackoff = 5ms;
constexpr auto kMaxBackoff = 1000ms;

// The accepted connections go from the handler tasks to Accept through an
// unbuffered channel, so a handled connection waits for an Accept to take
// it. The end of accepting is told by closing a second channel on which
// only receivers ever wait (this Asio's close() strands waiting senders,
// so the hand-over channel itself is never closed): every Accept and every
// handler races its channel operation against it and learns of the end.
class HandleContextListener final : public Listener, public std::enable_shared_from_this<HandleContextListener> {
 public:
  HandleContextListener(const Context::Ptr& ctx, ListenerPtr listener, ConnHandler handle, PanicLog panic_log)
      : listener_(std::move(listener)),
        ctx_(Context::WithCancel(ctx)),
        handle_(std::move(handle)),
        panic_log_(std::move(panic_log)) {}

  Task<Result<ConnPtr>> Accept() override {
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Queues> q;
    {
      std::lock_guard lk(mu_);
      if (!once_) {
        once_ = true;
        q_ = std::make_shared<Queues>(ex);
        spawn(ex, accept_loop(shared_from_this(), q_), "handle context listener accept");
      }
      q = q_;
    }
    if (ended_.load(std::memory_order_acquire)) co_return Fail(err_);
    auto [order, ec, c, stop_ec] =
        co_await asio::experimental::make_parallel_group(q->conns.async_receive(asio::deferred),
                                                         q->stop.async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>{});
    (void)order;
    (void)stop_ec;
    if (!ec) co_return std::move(c);
    if (ended_.load(std::memory_order_acquire)) co_return Fail(err_);
    co_return Fail(kCanceled);
  }

  Status Close() override {
    ctx_->Cancel();
    {
      std::lock_guard lk(mu_);
      if (!once_) {
        once_ = true;
        err_ = kClosed;
        ended_.store(true, std::memory_order_release);
      }
    }
    // A running accept loop now fails and ends accepting with that failure.
    return listener_->Close();
  }

  AddrPtr Addr() const override { return listener_->Addr(); }

 private:
  struct Queues {
    explicit Queues(const Executor& ex) : conns(ex, 0), stop(ex, 0) {}
    XChan<ConnPtr> conns;
    asio::experimental::concurrent_channel<Executor, void(error_code)> stop;
  };

  static Task<void> accept_loop(std::shared_ptr<HandleContextListener> self, std::shared_ptr<Queues> q) {
    for (;;) {
      auto r = co_await AcceptWithBackoff(*self->listener_, self->ctx_);
      if (!r) {
        self->err_ = r.error();
        self->ended_.store(true, std::memory_order_release);
        q->stop.close();
        co_return;
      }
      ConnPtr c = std::move(*r);
      if (!c) continue;
      const auto ex = c->executor();
      spawn(ex, handle_one(self, q, std::move(c)), "handle context listener handler");
    }
  }

  static Task<void> handle_one(std::shared_ptr<HandleContextListener> self, std::shared_ptr<Queues> q, ConnPtr c) {
    Result<ConnPtr> r;
    std::exception_ptr failure;
    try {
      r = co_await self->handle_(self->ctx_, c);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      (void)c->Close();
      self->report(failure);
      co_return;
    }
    if (!r || !*r) {
      (void)c->Close();
      co_return;
    }
    ConnPtr out = std::move(*r);
    auto [order, ec, stop_ec] =
        co_await asio::experimental::make_parallel_group(q->conns.async_send(error_code{}, out, asio::deferred),
                                                         q->stop.async_receive(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>{});
    (void)order;
    (void)stop_ec;
    // Accepting has ended before anyone took it: it must not leak.
    if (ec) (void)out->Close();
  }

  void report(std::exception_ptr e) noexcept {
    if (!panic_log_) return;
    try {
      panic_log_(e);
    } catch (...) {
    }
  }

  ListenerPtr listener_;
  Context::Ptr ctx_;
  ConnHandler handle_;
  PanicLog panic_log_;

  std::mutex mu_;
  bool once_ = false;  // the accept loop started, or Close came first
  std::shared_ptr<Queues> q_;
  // Why accepting ended; written before ended_ is set, read after it is seen.
  Error err_;
  std::atomic<bool> ended_{false};
};

}  // namespace

Task<void> RetryBackoff::Wait(Context::Ptr ctx) {
  using namespace asio::experimental::awaitable_operators;
  delay_ = delay_.count() == 0 ? kFirstBackoff : std::min(delay_ * 2, kMaxBackoff);
  asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
  if (!ctx || ctx->Done())
    co_await timer.async_wait(kAwaitTuple);
  else
    co_await (timer.async_wait(kAwaitTuple) || ctx->Wait());
}

bool TransientAcceptError(const Error& e) {
  for (int code : {EMFILE, ENFILE, ENOBUFS, ECONNABORTED})
    if (e.is_errno(code)) return true;
  return false;
}

namespace {

template <typename AcceptOnce>
Task<Result<ConnPtr>> acceptWithBackoff(AcceptOnce accept, Context::Ptr ctx) {
  RetryBackoff backoff;
  for (;;) {
    auto r = co_await accept();
    if (r || !TransientAcceptError(r.error())) co_return r;
    // One line per outage: a loop out of descriptors would fill the log.
    if (backoff.Last().count() == 0)
      log::Warnln("accept: {}; retrying from {}ms, backing off up to {}ms", r.error(), kFirstBackoff.count(),
                  kMaxBackoff.count());
    co_await backoff.Wait(ctx);
  }
}

}  // namespace

Task<Result<ConnPtr>> AcceptWithBackoff(Listener& listener, Context::Ptr ctx) {
  return acceptWithBackoff([&listener] { return listener.Accept(); }, std::move(ctx));
}

Task<Result<ConnPtr>> AcceptWithBackoff(LanedListener& listener, std::size_t lane, Context::Ptr ctx) {
  return acceptWithBackoff([&listener, lane] { return listener.AcceptLane(lane); }, std::move(ctx));
}

ListenerPtr NewHandleContextListener(const Context::Ptr& ctx, ListenerPtr listener, ConnHandler handle,
                                     PanicLog panic_log) {
  return std::make_shared<HandleContextListener>(ctx, std::move(listener), std::move(handle), std::move(panic_log));
}

}  // namespace drovane::net
