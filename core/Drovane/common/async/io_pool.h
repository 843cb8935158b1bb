#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/async/task.h"

namespace drovane {

// N io threads, each running its own io_context. Every io thread accepts on
// each listener and keeps what it accepted; other work is spread over them
// round-robin. A connection and its relay live on one of them.
class IoPool {
 public:
  // threads == 0 picks the number of cores, at least 2.
  explicit IoPool(std::size_t threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  std::size_t size() const noexcept { return contexts_.size(); }
  Executor at(std::size_t i) const;
  // Every io thread's executor, in order.
  std::vector<Executor> executors() const;
  // The next io thread's executor, round-robin.
  Executor next() noexcept;
  // The next one that is not ex. ex itself in a pool of one thread, or when
  // ex is not one of this pool's: work moved apart stays within the pool its
  // caller runs on, and so never outlives that pool.
  Executor nextOther(const Executor& ex) noexcept;

  // Stops every io_context and joins the threads, then drops the work still
  // pending (see drop_pending); idempotent.
  void stop();
  // Once the threads are stopped: destroys every handler and coroutine
  // frame still pending on the pool's contexts, each context's services in
  // turn, while the contexts (and whatever the frames' destructors reach)
  // are all still alive. Left to the contexts' destructors, one context's
  // teardown would run frames whose destructors reach a context destroyed
  // before it. Idempotent.
  void drop_pending();

 private:
  friend void StopPools();
  void stop_threads();

  class Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  bool stopped_ = false;
};

// The process-wide pools, created on first use.
IoPool& io_pool();
// The single control thread (configuration, core protocol).
Executor control_executor();
// The small pool for blocking work (files, /proc, getaddrinfo).
boost::asio::thread_pool& blocking_pool();

// Stops the process-wide pools and joins their threads; for the end of main.
// Their threads then end while the libraries they used (OpenSSL keeps state
// per thread) can still release what they hold; then the work still pending
// on them is destroyed while everything it may reach is alive.
void StopPools();

// Process settings for the start of main, before any thread starts: SIGPIPE
// is ignored for good (a write or splice() to a socket whose peer is gone
// then fails with EPIPE, and the splice path skips its per-call guard), and
// the soft descriptor limit is raised to the hard one, since every
// connection holds descriptors and the usual soft limit is 1,024.
void PrepareProcess();
// True once PrepareProcess has run.
bool SigpipeIgnoredForGood() noexcept;

}  // namespace drovane
