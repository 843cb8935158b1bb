#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Epoch-based reclamation for the lock-free lookups of Map: a reader announces
// the global epoch while it may hold pointers into shared structures; a removed
// object is freed once the epoch has moved on twice, when no reader that could
// have seen it is left. Readers never wait, and nothing ever waits for readers.
namespace drovane::xsync::detail {

// The header of every object whose release is deferred.
struct Retired {
  Retired* next_retired = nullptr;
  void (*reclaim)(Retired*) = nullptr;
};

struct alignas(64) ThreadRecord {
  // (epoch << 1) | 1 while inside a read section, 0 outside.
  std::atomic<std::uint64_t> state{0};
  std::atomic<bool> in_use{false};
  std::uint32_t depth = 0;  // nesting, touched by the owner only
  std::uint8_t exits = 0;   // wraps every 256 closed sections, owner only
  ThreadRecord* next = nullptr;  // registry link, fixed once published
};

extern std::atomic<std::uint64_t> g_epoch;
inline constinit thread_local ThreadRecord* tls_record = nullptr;

ThreadRecord* AcquireRecord();
// Hands the object to the reclaimer; it is released once no read section that
// began before this call is still open. Must be called after the object was
// unlinked, and without a bucket lock held (releasing may run destructors).
void Retire(Retired* r);
// Frees what the calling thread can free now, pushing the epoch on where no
// other reader holds it back. Returns true when nothing of this thread's is
// left pending. Call outside any read section.
bool Quiesce();
// Called every 256th closed read section: releases what it can when this
// thread has objects pending, so that a thread that mostly reads frees too.
void NoteExits();
// Objects retired by this thread and not yet released.
std::size_t PendingForTesting();

// A read section; nests.
class EpochGuard {
 public:
  EpochGuard() noexcept {
    ThreadRecord* r = tls_record;
    if (r == nullptr) r = AcquireRecord();
    rec_ = r;
    if (r->depth++ == 0) {
      // The announcement must be ordered before every pointer load that
      // follows, hence the sequentially consistent store.
      r->state.store((g_epoch.load(std::memory_order_seq_cst) << 1) | 1, std::memory_order_seq_cst);
    }
  }
  ~EpochGuard() {
    if (--rec_->depth == 0) {
      rec_->state.store(0, std::memory_order_release);
      if (++rec_->exits == 0) [[unlikely]] NoteExits();
    }
  }
  EpochGuard(const EpochGuard&) = delete;
  EpochGuard& operator=(const EpochGuard&) = delete;

 private:
  ThreadRecord* rec_;
};

}  // namespace drovane::xsync::detail
