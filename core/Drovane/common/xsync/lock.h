#pragma once

#include <atomic>
#include <cstdint>

namespace drovane::xsync::detail {

// Waits while *word holds expected (or until a wake-up); may return early.
void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected) noexcept;
void FutexWakeOne(std::atomic<std::uint32_t>* word) noexcept;
void FutexWakeAll(std::atomic<std::uint32_t>* word) noexcept;
// Gives the processor to another runnable thread.
void YieldProcessor() noexcept;

// A four-byte mutex, so that a root bucket with its lock fits one cache line:
// 0 free, 1 held, 2 held with sleepers. Spins briefly, then sleeps.
class BucketLock {
 public:
  void lock() noexcept {
    std::uint32_t expected = 0;
    if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      LockSlow();
    }
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) FutexWakeOne(&state_);
  }

 private:
  void LockSlow() noexcept;
  std::atomic<std::uint32_t> state_{0};
};

// Holds a bucket lock until released or out of scope, so that a throwing
// value function cannot leave its bucket locked.
class LockHold {
 public:
  explicit LockHold(BucketLock& l) noexcept : l_(&l) { l.lock(); }
  ~LockHold() {
    if (l_ != nullptr) l_->unlock();
  }
  void Release() noexcept {
    l_->unlock();
    l_ = nullptr;
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  BucketLock* l_;
};

}  // namespace drovane::xsync::detail
