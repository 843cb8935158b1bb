#pragma once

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

}  // namespace drovane::net::deadline
