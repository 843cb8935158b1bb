#pragma once

#include <atomic>
#include <memory>

#include "common/async/task.h"
#include "common/net/conn.h"
#include "common/net/deadline/signal.h"

namespace drovane::net::deadline {

// A resettable deadline signal. Set may be called from any thread and never
// blocks; Wait hands out the current signal, which coroutines on any
// executor can wait on. A pending signal is never replaced, so a task that
// waits on it sees every later change of the deadline; a fired signal stays
// fired until Set installs a fresh one.
class PipeDeadline {
 public:
  // The timer runs on ex.
  explicit PipeDeadline(const Executor& ex);
  PipeDeadline(PipeDeadline&&) noexcept = default;
  PipeDeadline& operator=(PipeDeadline&&) noexcept = default;
  ~PipeDeadline();

  // kNoDeadline: no deadline. A point now or past fires the signal at once.
  void Set(Deadline t);
  SignalPtr Wait() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

inline PipeDeadline MakePipeDeadline(const Executor& ex) { return PipeDeadline(ex); }

// A PipeDeadline made when a deadline is first set, for the many streams
// that never set one (each is a timer and a signal, two allocations). Set
// and Wait may be called from any thread. Until the first Set a waiter has
// no signal to watch: Set says when it made one, so that the waiters are
// woken to look again, and a waiter that joined its wake-up list after
// looking checks Wait once more before it sleeps.
class LazyPipeDeadline {
 public:
  LazyPipeDeadline() = default;
  LazyPipeDeadline(const LazyPipeDeadline&) = delete;
  LazyPipeDeadline& operator=(const LazyPipeDeadline&) = delete;
  ~LazyPipeDeadline();

  // As PipeDeadline::Set; the timer runs on ex when this makes it. True when
  // this call made it.
  bool Set(const Executor& ex, Deadline t);
  // The current deadline's signal; null while none was ever set.
  SignalPtr Wait() const;

 private:
  std::atomic<PipeDeadline*> dl_{nullptr};
};

}  // namespace drovane::net::deadline
