#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "common/async/task.h"

namespace drovane::once {

// Counts work in progress; waiters wake when the count is back at zero. Made
// with a count of 1 and released by one Done, it is a completion latch.
// Coroutines wait with co_await Wait() and never block their thread; plain
// threads use WaitBlocking(). Add, Done and the waits may be called from any
// thread.
class WaitGroup {
 public:
  explicit WaitGroup(std::int64_t count = 0) : count_(count) {}
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n, which may be negative; dropping below zero is a programming fault.
  void Add(std::int64_t n = 1);
  void Done() { Add(-1); }
  bool Zero() const;

  // Completes once the count is zero, resuming on the waiting task's own
  // executor: true then, false when the waiting task was cancelled first.
  Task<bool> Wait();
  // Blocks the calling thread until the count is zero; never on an io thread.
  void WaitBlocking();

 private:
  using Waiter = std::function<void()>;
  void unregister(std::uint64_t id);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, Waiter>> waiters_;
};

}  // namespace drovane::once
