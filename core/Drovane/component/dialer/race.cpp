/*
 * Races connection attempts and gives back one connection or the joined errors. The dual-stack and
 * parallel dials spawn a task per family or address, and each task hands its outcome to a shared
 * queue that the calling coroutine reads one event at a time. The queue's mutex-guarded returned
 * flag settles who owns a late connection: before it is set the race does, afterwards the task
 * that made it. A guard object ends the race on each way out, and since tasks can outlive the
 * race, they hold the queue and context by shared pointer. The serial dial needs none of this.
 */
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/chan.h"
#include "common/async/spawn.h"
#include "component/dialer/internal.h"

namespace drovane::dialer::detail {

namespace asio = boost::asio;

namespace {


// The result is filled in for kResult alone; a tick or the end carries a default one.
struct raceEvent {
  enum Kind { kResult, kTick, kDone };
  Kind kind = kResult;
  dialResult result;
};

// The one queue a race reads: results of its tasks, ticks and the end of all
// tasks. Senders never wait (the capacity covers every result, one pending
// tick and the end); once the race has returned nothing is queued any more
// and a connection still arriving is the sender's to close.
class raceQueue {
 public:
  // Two addresses give a capacity of 4: two results, one tick and the end. More senders than the
  // count given here would break the promise that a send finds room.
  raceQueue(const Executor& ex, std::size_t results) : ch_(ex, results + 2) {}

  // False when the race has already returned.
  bool Deliver(dialResult r) {
    // The flag check and the send share one lock with Return, so a result is either queued before
    // the final drain or refused; it cannot slip in between and be left unclosed.
    std::lock_guard lk(mu_);
    if (returned_) return false;
    return ch_.try_send(boost::system::error_code(), raceEvent{raceEvent::kResult, std::move(r)});
  }

  void Tick() {
    std::lock_guard lk(mu_);
    // Ticks that come while one is still unread are dropped, which keeps a slow reader's queue
    // from filling up and crowding out results.
    if (returned_ || tick_pending_) return;
    tick_pending_ = ch_.try_send(boost::system::error_code(), raceEvent{raceEvent::kTick, {}});
  }

  void Done() {
    std::lock_guard lk(mu_);
    if (!returned_) ch_.try_send(boost::system::error_code(), raceEvent{raceEvent::kDone, {}});
  }

  // None when the waiting task was cancelled.
  Task<std::optional<raceEvent>> Next() {
    auto [ec, ev] = co_await ch_.async_receive(kAwaitTuple);
    if (ec) co_return std::nullopt;
    if (ev.kind == raceEvent::kTick) {
      // Frees the single tick slot once its event has been taken out, so the next tick can be
      // queued.
      std::lock_guard lk(mu_);
      tick_pending_ = false;
    }
    co_return std::move(ev);
  }

  // The race has returned: connections still queued are closed.
  void Return() {
    // Connections are collected under the lock but closed after it is released, so Close never
    // runs while senders are kept waiting on the mutex.
    std::vector<net::ConnPtr> unused;
    {
      std::lock_guard lk(mu_);
      returned_ = true;
      while (ch_.try_receive([&](boost::system::error_code, raceEvent ev) {
        if (ev.result.Conn) unused.push_back(std::move(ev.result.Conn));
      })) {
      }
    }
    for (auto& c : unused) (void)c->Close();
  }

 private:
  std::mutex mu_;
  bool returned_ = false;
  bool tick_pending_ = false;
  XChan<raceEvent> ch_;
};

// Ticks at multiples of the period from now, on a strand of their own.
std::function<void()> startRealTicker(const Executor& ex, std::function<void()> tick) {
  auto strand = asio::make_strand(ex);
  auto timer = std::make_shared<asio::steady_timer>(strand);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  spawn(
      strand,
      [timer, stopped, tick = std::move(tick), start]() -> Task<void> {
        for (int k = 1; !stopped->load(); k++) {
          // Counted from the start rather than from the last tick, so delays don't add up: ticks
          // fall due at 300, 600 and 900 ms.
          timer->expires_at(start + k * kDualStackTick);
          auto [ec] = co_await timer->async_wait(kAwaitTuple);
          if (ec || stopped->load()) co_return;
          tick();
        }
      },
      "dialer tick");
  return [timer, stopped, strand] {
    // The flag covers a stop that comes while no wait is pending, when cancelling the timer has no
    // effect; the cancel ends a wait already begun. It goes through the strand because the timer
    // is not safe for concurrent use.
    stopped->store(true);
    asio::dispatch(strand, [timer] { timer->cancel(); });
  };
}

// Ends a race on every way out of it: the ticker stops, queued connections
// are closed, tasks still dialling are cancelled.
struct raceEnd {
  std::shared_ptr<raceQueue> q;
  Context::Ptr ctx;
  std::function<void()> stopTicker;
  ~raceEnd() {
    if (stopTicker) stopTicker();
    // The queue is closed before the tasks are cancelled, so outcomes caused by the cancelling are
    // refused instead of queued.
    q->Return();
    ctx->Cancel();
  }
};

Error endedError(const Context::Ptr& ctx) {
  auto e = ctx->Err();
  return e ? e : kCanceled;
}

// Hands a dial's outcome to the race; a connection it no longer takes is
// closed.
void deliver(raceQueue& q, Result<net::ConnPtr> r, netip::Addr ip, bool primary) {
  dialResult res;
  res.ip = std::move(ip);
  res.isPrimary = primary;
  if (r) {
    res.Conn = *r;
  } else {
    res.error = r.error();
  }
  // A second reference, since res is moved into the queue call and could not be used to close a
  // refused connection.
  const net::ConnPtr conn = res.Conn;
  if (!q.Deliver(std::move(res)) && conn) (void)conn->Close();
}

}  // namespace

Error joinErrors(std::vector<Error> errs) {
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return Error::Wrap(std::move(text), std::move(errs));
}

Task<Result<net::ConnPtr>> dualStackDial(Context::Ptr ctx, FamilyDialFn dialFn, Addrs ips, int prefer,
                                         RaceHooks hooks) {
  auto [ipv4s, ipv6s] = resolver::SortationAddr(ips);
  if (ipv4s.empty() && ipv6s.empty()) co_return Fail(kNoIPAddress);
  if (ipv4s.empty()) co_return co_await dialFn(ctx, std::move(ipv6s));
  if (ipv6s.empty()) co_return co_await dialFn(ctx, std::move(ipv4s));

  const auto ex = co_await asio::this_coro::executor;
  auto raceCtx = Context::WithCancel(ctx);
  auto q = std::make_shared<raceQueue>(ex, 2);
  raceEnd end{q, raceCtx, {}};
  auto remaining = std::make_shared<std::atomic<int>>(2);
  auto start = [&](Addrs list, bool primary) {
    spawn(
        ex,
        [q, dialFn, list = std::move(list), raceCtx, primary, remaining]() -> Task<void> {
          deliver(*q, co_await dialFn(raceCtx, list), list.front(), primary);
          // Each task counts down after delivering, so the last one queues the end behind both
          // results.
          if (remaining->fetch_sub(1) == 1) q->Done();
        },
        "dialer dual stack");
  };
  // With prefer 4 or 6 one family is primary; with any other value both are, and the first
  // connection wins at once.
  start(std::move(ipv4s), prefer != 6);
  start(std::move(ipv6s), prefer != 4);
  auto tick = [q] { q->Tick(); };
  end.stopTicker = hooks.ticker ? hooks.ticker(ex, tick) : startRealTicker(ex, tick);

  net::ConnPtr fallback;
  std::deque<Error> errs;
  auto observe = [&](std::string_view what) {
    if (hooks.observe) hooks.observe(what);
  };
  while (true) {
    auto ev = co_await q->Next();
    if (!ev) {
      // This connection has already left the queue, so the guard's drain would not close it.
      if (fallback) (void)fallback->Close();
      co_return Fail(endedError(ctx));
    }
    switch (ev->kind) {
      case raceEvent::kResult: {
        auto& r = ev->result;
        if (!r.error) {
          if (r.isPrimary) {
            if (fallback) (void)fallback->Close();
            co_return std::move(r.Conn);
          }
          // Held back for the primary. With prefer 4, if IPv6 connects at 100 ms, IPv4 at 250 ms
          // still wins, but at 350 ms it is too late, as the 300 ms tick has taken IPv6. Set at
          // most once, because no more than one task is non-primary.
          fallback = std::move(r.Conn);
        } else {
          auto e = Errorf("connect failed: {}", r.error);
          if (r.isPrimary) {
            // Puts the primary family's error first in the joined text, even when it failed last.
            errs.push_front(std::move(e));
          } else {
            errs.push_back(std::move(e));
          }
        }
        observe("result");
        break;
      }
      case raceEvent::kTick:
        if (fallback) co_return std::move(fallback);
        observe("tick");
        break;
      case raceEvent::kDone:
        // Reached when the primary failed before a tick came, so the fallback need not wait for
        // one.
        if (fallback) co_return std::move(fallback);
        co_return Fail(joinErrors({errs.begin(), errs.end()}));
    }
  }
}

Task<Result<net::ConnPtr>> parallelDial(Context::Ptr ctx, Addrs ips, AddrDialFn dial) {
  if (ips.empty()) co_return Fail(kNoIPAddress);
  if (ips.size() == 1) co_return co_await dial(ctx, ips.front());

  const auto ex = co_await asio::this_coro::executor;
  auto raceCtx = Context::WithCancel(ctx);
  auto q = std::make_shared<raceQueue>(ex, ips.size());
  raceEnd end{q, raceCtx, {}};
  for (const auto& ip : ips) {
    spawn(
        ex,
        [q, dial, ip, raceCtx]() -> Task<void> {
          deliver(*q, co_await dial(raceCtx, ip), ip, false);
        },
        "dialer parallel");
  }
  std::vector<Error> errs;
  // Each task delivers exactly one result, so counting them replaces the end event; errors are
  // joined in order of arrival.
  for (std::size_t i = 0; i < ips.size(); i++) {
    auto ev = co_await q->Next();
    if (!ev) co_return Fail(endedError(ctx));
    if (!ev->result.error) co_return std::move(ev->result.Conn);
    errs.push_back(std::move(ev->result.error));
  }
  co_return Fail(joinErrors(std::move(errs)));
}

Task<Result<net::ConnPtr>> serialDial(Context::Ptr ctx, Addrs ips, AddrDialFn dial) {
  if (ips.empty()) co_return Fail(kNoIPAddress);
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    auto r = co_await dial(ctx, ip);
    if (r) co_return r;
    errs.push_back(std::move(r.error()));
  }
  co_return Fail(joinErrors(std::move(errs)));
}

}  // namespace drovane::dialer::detail
