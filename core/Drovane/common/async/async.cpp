#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "log/log.h"

namespace drovane {

namespace detail {
void report_escaped(std::string_view what, std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log::Errorln("task {} ended with an exception: {}", what, x.what());
  } catch (...) {
    log::Errorln("task {} ended with an unknown exception", what);
  }
}
}  // namespace detail

// An io_context whose services can be shut down (pending work destroyed)
// before it is destroyed.
namespace {
// The cores this process may run on: a cpuset or taskset can allow fewer
// than are online, and more io threads than that only take turns.
std::size_t UsableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}
}  // namespace

class IoPool::Context : public boost::asio::io_context {
 public:
  Context() : boost::asio::io_context(1) {}
  void ShutdownServices() { shutdown(); }
};

IoPool::IoPool(std::size_t threads) {
  if (threads == 0) threads = std::max<std::size_t>(2, UsableCores());
  contexts_.reserve(threads);
  // Each thread's share of work is taken with its context, before anyone
  // can reach it: work that starts and ends there before the thread runs
  // (an operation that completes at once, a guard dropped) would otherwise
  // bring the count to zero, which stops the context for good.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  guards.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    guards.push_back(boost::asio::make_work_guard(*contexts_.back()));
    // A timer starts the context's reactor, so an idle io thread waits in
    // epoll rather than on a condition variable. A thread posting from
    // outside then wakes it entirely under the scheduler's lock; the
    // condition variable is signalled after the unlock, which races with a
    // caller that destroys the pool as soon as it has the result.
    boost::asio::steady_timer starts_reactor(*contexts_.back());
  }
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([c = contexts_[i].get(), guard = std::move(guards[i])] { c->run(); });
  }
}

IoPool::~IoPool() { stop(); }

Executor IoPool::at(std::size_t i) const { return contexts_.at(i)->get_executor(); }

std::vector<Executor> IoPool::executors() const {
  std::vector<Executor> out;
  out.reserve(contexts_.size());
  for (const auto& c : contexts_) out.push_back(c->get_executor());
  return out;
}

Executor IoPool::next() noexcept {
  auto i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return contexts_[i]->get_executor();
}

Executor IoPool::nextOther(const Executor& ex) noexcept {
  if (contexts_.size() < 2 || std::none_of(contexts_.begin(), contexts_.end(), [&](const auto& c) {
        return Executor(c->get_executor()) == ex;
      }))
    return ex;
  Executor e = next();
  if (e == ex) e = next();
  return e;
}

void IoPool::stop() {
  stop_threads();
  drop_pending();
}

void IoPool::stop_threads() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void IoPool::drop_pending() {
  if (!stopped_) return;
  // A frame destroyed on one context may post its own teardown (or a
  // close) to another that was shut down already: a second round destroys
  // what the first one queued.
  for (int round = 0; round < 2; ++round)
    for (auto& c : contexts_) c->ShutdownServices();
}

IoPool& io_pool() {
  static IoPool pool;
  return pool;
}

namespace {
IoPool& control_pool() {
  static IoPool control(1);
  return control;
}
}  // namespace

Executor control_executor() { return control_pool().at(0); }

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

void StopPools() {
  // Every thread first, then the pending work: a frame on one pool may
  // reach another's context.
  io_pool().stop_threads();
  control_pool().stop_threads();
  blocking_pool().stop();
  blocking_pool().join();
  io_pool().drop_pending();
  control_pool().drop_pending();
  io_pool().drop_pending();
}

namespace {
std::atomic<bool> g_sigpipe_ignored{false};
}  // namespace

void PrepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  g_sigpipe_ignored.store(true, std::memory_order_release);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

bool SigpipeIgnoredForGood() noexcept { return g_sigpipe_ignored.load(std::memory_order_acquire); }

}  // namespace drovane
