#pragma once

// The counting semaphore of coroutines: a waiter holds no thread and no
// std::mutex, permits go to waiters in arrival order, and a wait may be
// cancelled (then it holds nothing). Any thread may acquire and release.

#include <chrono>
#include <cstddef>
#include <memory>

#include "common/async/task.h"
#include "common/error/error.h"

namespace drovane {

class AsyncSemaphore {
 public:
  using Clock = std::chrono::steady_clock;

  // permits >= 1; with 1 it is a mutex.
  AsyncSemaphore(const Executor& ex, std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Empty once a permit is held; the cancellation's error otherwise.
  Task<Error> Acquire();
  // The same, giving up at the deadline with kTimeout.
  Task<Error> Acquire(Clock::time_point deadline);
  bool TryAcquire();
  // Gives a held permit back, to the first waiter if any.
  void Release();

 private:
  // A permit held is a message in a channel; its header stays out of here.
  struct Slots;
  std::unique_ptr<Slots> slots_;
};

// Gives its permit back on every way out.
class SemaphoreHold {
 public:
  explicit SemaphoreHold(AsyncSemaphore& s) : s_(&s) {}
  SemaphoreHold(const SemaphoreHold&) = delete;
  SemaphoreHold& operator=(const SemaphoreHold&) = delete;
  ~SemaphoreHold() { s_->Release(); }

 private:
  AsyncSemaphore* s_;
};

}  // namespace drovane
