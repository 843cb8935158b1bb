#pragma once

// Memory a load left behind goes back to the system by itself: every
// period each io thread frees the pooled arrays its cache kept unused for
// a whole period, the control side does the same for the shared pool, and
// when that or the allocator's own free space has grown by enough since
// the last time, malloc_trim returns the free pages, once the process is
// no longer busy. Each period also frees what an idle thread's map updates
// retired, which would otherwise wait for that thread's next reads.

#include <chrono>
#include <cstddef>

namespace drovane::memory {

inline constexpr std::chrono::seconds kGiveBackPeriod{5};
// What must have been freed (by the pools, or into the allocator's free
// space) before a malloc_trim is worth its walk of the heap.
inline constexpr std::size_t kTrimWorth = std::size_t{1} << 20;
// The share of one core above which the process counts as busy over a
// period. A trim then only hands back pages that the next allocations fault
// in again, and its TLB flushes stall every thread; it waits for the load
// to pass.
inline constexpr double kBusyShare = 0.25;
// After a load (a busy period, or a trim that was due), the next quiet
// periods in which anything came free trim too, this many times: the tail
// of a load (timers running out, retired map entries, the last frames, the
// pools' arrays idle for a period) frees far less than kTrimWorth, but on
// pages where nothing else lives. A period that freed kSettleWorth or more
// counts as part of the tail and starts the count again.
inline constexpr int kSettleTrims = 3;
inline constexpr std::size_t kSettleWorth = std::size_t{64} << 10;

// Starts the periodic give-back on the process pools and sets the
// allocator to give its heaps' tops back; once per process (later calls do
// nothing).
void StartGiveBack(std::chrono::milliseconds period = kGiveBackPeriod);

// Whether a malloc_trim is due: bytes the pools freed since the last trim,
// bytes the heap as a whole freed since then (its bytes in use at their
// highest since the trim, less those in use now: a heap that shrank its own
// top meanwhile hides nothing), and the share of one core the process used
// over the last period.
bool TrimDue(std::size_t pool_freed, std::size_t heap_freed, double busy = 0);

// The choice of each period, with what it keeps between periods.
class TrimPlan {
 public:
  // Whether malloc_trim runs now: the bytes the pools freed since the last
  // trim, the allocator's bytes in use now, the share of one core used over
  // the period.
  bool Due(std::size_t pool_freed, std::size_t in_use, double busy);
  // After the trim: the allocator's bytes in use then.
  void Trimmed(std::size_t in_use);

 private:
  std::size_t in_use_high_ = 0;
  int settle_left_ = 0;
};

}  // namespace drovane::memory
