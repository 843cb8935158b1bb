/*
 * Renders map counters as text, sizes the group of threads that may help with a resize, and
 * implements the contended path of a futex-based lock. LockSlow spins briefly, then sleeps in
 * FutexWait on the lock's own word until a wake or a changed value sends it round its loop again.
 */
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "common/xsync/lock.h"
#include "common/xsync/map.h"

namespace drovane::xsync {

std::string MapStats::ToString() const {
  std::string out = "MapStats{\n";
  fmt::format_to(std::back_inserter(out), "RootBuckets:  {}\n", RootBuckets);
  fmt::format_to(std::back_inserter(out), "TotalBuckets: {}\n", TotalBuckets);
  fmt::format_to(std::back_inserter(out), "EmptyBuckets: {}\n", EmptyBuckets);
  fmt::format_to(std::back_inserter(out), "Capacity:     {}\n", Capacity);
  fmt::format_to(std::back_inserter(out), "Size:         {}\n", Size);
  fmt::format_to(std::back_inserter(out), "Counter:      {}\n", Counter);
  fmt::format_to(std::back_inserter(out), "CounterLen:   {}\n", CounterLen);
  fmt::format_to(std::back_inserter(out), "MinEntries:   {}\n", MinEntries);
  fmt::format_to(std::back_inserter(out), "MaxEntries:   {}\n", MaxEntries);
  fmt::format_to(std::back_inserter(out), "TotalGrowths: {}\n", TotalGrowths);
  fmt::format_to(std::back_inserter(out), "TotalShrinks: {}\n", TotalShrinks);
  out += "}\n";
  return out;
}

namespace detail {

// Takes the smaller of the affinity count and the online count, so a process pinned to 2 of 16
// CPUs gets 2. A failed affinity call leaves usable at 0, which selects the online count, itself
// at least 1.
std::uint32_t Parallelism() {
  std::uint32_t usable = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) usable = static_cast<std::uint32_t>(CPU_COUNT(&set));
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  auto logical = static_cast<std::uint32_t>(online > 0 ? online : 1);
  if (usable == 0) usable = logical;
  return usable < logical ? usable : logical;
}

// One less than the parallelism, clamped to 1..31: 8 gives 7, 1 gives 1 and 64 gives 31. Signed
// 64-bit arithmetic keeps an input of 0 from wrapping.
int ResizeHelpersFor(std::uint32_t parallelism) {
  const std::int64_t helpers = static_cast<std::int64_t>(parallelism) - 1;
  if (helpers < 1) return 1;
  if (helpers > 31) return 31;
  return static_cast<int>(helpers);
}

// Computed on the first call and then fixed, so later affinity changes have no effect.
int MaxResizeHelpers() {
  static const int helpers = ResizeHelpersFor(Parallelism());
  return helpers;
}

void FatalResizeHint(int hint) {
  std::string msg = fmt::format("unexpected resize hint: {}", hint);
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

namespace {
long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, val, nullptr, nullptr, 0);
}
}  // namespace

// Returns on a wake, a signal or a word that no longer equals expected, without saying which;
// callers must recheck the word in a loop.
void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected) noexcept {
  Futex(word, FUTEX_WAIT_PRIVATE, expected);
}

void FutexWakeOne(std::atomic<std::uint32_t>* word) noexcept { Futex(word, FUTEX_WAKE_PRIVATE, 1); }

void FutexWakeAll(std::atomic<std::uint32_t>* word) noexcept { Futex(word, FUTEX_WAKE_PRIVATE, INT_MAX); }

void YieldProcessor() noexcept { sched_yield(); }

// State 0 is free, 1 is held, and 2 is held with possible sleepers. The final exchange takes the
// lock if it was free but leaves 2 behind, because other threads may still be asleep.
void BucketLock::LockSlow() noexcept {
  // Critical sections are a few stores long: spin a little before sleeping.
  for (int i = 0; i < 100; i++) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if (s == 0 && state_.compare_exchange_weak(s, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // Others may already be sleeping, so go straight to the futex.
    if (s == 2) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0) FutexWait(&state_, 2);
}

}  // namespace detail
}  // namespace drovane::xsync
