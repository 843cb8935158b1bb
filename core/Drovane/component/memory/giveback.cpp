#include "component/memory/giveback.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/asio/socket_states.h"
#include "common/async/io_pool.h"
#include "common/async/offload.h"
#include "common/async/spawn.h"
#include "common/pool/trim.h"
#include "common/xsync/epoch.h"

namespace drovane::memory {

namespace {

namespace asio = boost::asio;

// CPU seconds the whole process has used.
double processCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Freed by the io threads' trims since the last malloc_trim.
std::atomic<std::size_t> g_freed{0};

// One per io thread: its own cache, which only it may touch, and its
// reactor's states of closed sockets.
Task<void> trimThread(std::chrono::milliseconds period) {
  const auto ex = co_await asio::this_coro::executor;
  auto* io = ex.target<asio::io_context::executor_type>();
  std::uint64_t socket_round = 0;
  asio::steady_timer t(ex);
  for (;;) {
    t.expires_after(period);
    auto [ec] = co_await t.async_wait(kAwaitTuple);
    if (ec) co_return;
    // What the thread's last map updates retired waits for 256 more reads
    // of its own, which an idle thread never does.
    xsync::detail::Quiesce();
    g_freed.fetch_add(pool::TrimThreadCache(), std::memory_order_relaxed);
    if (io != nullptr) asio_glue::ReleaseIdleSocketStates(io->context(), socket_round);
  }
}

// The control thread's cache, the blocking pool's, the shared pool, then
// malloc_trim when due (on the blocking pool: the walk takes a while on a
// large heap).
Task<void> trimShared(std::chrono::milliseconds period) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  TrimPlan plan;
  double cpu_before = processCpu();
  auto at_before = std::chrono::steady_clock::now();
  for (;;) {
    t.expires_after(period);
    auto [ec] = co_await t.async_wait(kAwaitTuple);
    if (ec) co_return;
    xsync::detail::Quiesce();
    g_freed.fetch_add(pool::TrimThreadCache(), std::memory_order_relaxed);
    const double cpu_now = processCpu();
    const auto at_now = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(at_now - at_before).count();
    const double busy = wall > 0 ? (cpu_now - cpu_before) / wall : 0;
    cpu_before = cpu_now;
    at_before = at_now;
    auto job = [&plan, busy] {
      std::size_t freed = pool::TrimThreadCache() + pool::TrimShared();
      freed += g_freed.exchange(0, std::memory_order_relaxed);
      if (!plan.Due(freed, ::mallinfo2().uordblks, busy)) {
        g_freed.fetch_add(freed, std::memory_order_relaxed);
        return;
      }
      ::malloc_trim(0);
      plan.Trimmed(::mallinfo2().uordblks);
    };
    co_await offload(std::move(job));
  }
}

}  // namespace

bool TrimDue(std::size_t pool_freed, std::size_t heap_freed, double busy) {
  if (busy > kBusyShare) return false;
  return pool_freed >= kTrimWorth || heap_freed >= kTrimWorth;
}

bool TrimPlan::Due(std::size_t pool_freed, std::size_t in_use, double busy) {
  in_use_high_ = std::max(in_use_high_, in_use);
  const std::size_t heap_freed = in_use_high_ - in_use;
  if (busy > kBusyShare) {
    settle_left_ = kSettleTrims;
    return false;
  }
  if (TrimDue(pool_freed, heap_freed, busy)) {
    settle_left_ = kSettleTrims;
    return true;
  }
  if (settle_left_ == 0 || (pool_freed == 0 && heap_freed == 0)) return false;
  if (pool_freed >= kSettleWorth || heap_freed >= kSettleWorth) {
    settle_left_ = kSettleTrims;
  } else {
    --settle_left_;
  }
  return true;
}

void TrimPlan::Trimmed(std::size_t in_use) { in_use_high_ = in_use; }

void StartGiveBack(std::chrono::milliseconds period) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  // malloc_trim gives back the top of the main heap only; the io threads'
  // heaps give theirs back when a free reaches it, but by default less
  // 128 KiB kept for growth, resident at the top of each after a load.
  // Setting it also fixes the thresholds of trimming and of blocks mapped on
  // their own at their starting values (128 KiB), where they would grow
  // with the largest block freed.
  ::mallopt(M_TOP_PAD, 0);
  auto& pool = io_pool();
  for (std::size_t i = 0; i < pool.size(); ++i) spawn(pool.at(i), trimThread(period), "memory give-back");
  spawn(control_executor(), trimShared(period), "memory give-back");
}

}  // namespace drovane::memory
