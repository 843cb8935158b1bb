#pragma once

// Records kept per sent packet, looked up by packet number: slot i of the
// ring stands for packet firstPacket + i, so appending, lookup and removal
// at the front are constant time.

#include <algorithm>
#include <cstdint>

#include "transport/tuic/congestion_v2/ringbuffer.h"

namespace drovane::transport::tuic::congestion_v2 {

template <class T>
class packetNumberIndexedQueue {
 public:
  struct entryWrapper {
    bool present = false;
    T entry{};
  };

  explicit packetNumberIndexedQueue(std::size_t capacity = 256) { entries.Init(capacity); }

  // Appends the entry of packet n; numbers only grow. A missing entry or a
  // number at or below the last one is refused.
  bool Emplace(std::int64_t n, const T* e) {
    if (n == -1 || e == nullptr) return false;
    if (numberOfPresentEntries == 0) {
      entries.DropFront(entries.Len());  // slots taken but not yet pruned
      entries.PushBack(entryWrapper{true, *e});
      numberOfPresentEntries = 1;
      firstPacket = n;
      return true;
    }
    if (n <= LastPacket()) return false;
    for (std::int64_t i = LastPacket() + 1; i < n; ++i) entries.PushBack(entryWrapper{});
    entries.PushBack(entryWrapper{true, *e});
    ++numberOfPresentEntries;
    return true;
  }
  bool Emplace(std::int64_t n, const T& e) { return Emplace(n, &e); }

  T* GetEntry(std::int64_t n) {
    entryWrapper* w = lookup(n);
    return w ? &w->entry : nullptr;
  }

  bool Remove(std::int64_t n) {
    return Remove(n, [](T&) {});
  }
  template <class Visitor>
  bool Remove(std::int64_t n, Visitor&& visitor) {
    if (!Take(n, visitor)) return false;
    if (n == firstPacket) cleanup();
    return true;
  }
  // Remove, leaving the slots at the front for the next RemoveUpTo: a run
  // of removals then does not move the front at every step.
  template <class Visitor>
  bool Take(std::int64_t n, Visitor&& visitor) {
    return Reader(*this).Take(n, visitor);
  }

  void RemoveUpTo(std::int64_t n) {
    if (entries.Empty() || firstPacket == -1 || firstPacket >= n) return cleanup();
    const std::size_t len = entries.Len();
    const std::size_t k = std::min<std::size_t>(len, static_cast<std::uint64_t>(n - firstPacket));
    if (static_cast<std::size_t>(numberOfPresentEntries) == len) {
      numberOfPresentEntries -= static_cast<int>(k);  // no placeholders: every slot dropped is present
    } else {
      for (std::size_t i = 0; i < k; ++i) numberOfPresentEntries -= entries.At(i).present;
    }
    entries.DropFront(k);
    firstPacket += static_cast<std::int64_t>(k);
    cleanup();
  }

  // Lookups for a run of acknowledgements in which nothing is added or
  // pruned: where the ring stands is read once, not again after every
  // write of the caller's own counters.
  class Reader {
   public:
    explicit Reader(packetNumberIndexedQueue& q)
        : q_(&q),
          ring_(q.entries.ring.data()),
          cap_(q.entries.ring.size()),
          head_(q.entries.headPos),
          len_(q.IsEmpty() ? 0 : q.entries.Len()),
          first_(q.firstPacket) {}
    entryWrapper* Find(std::int64_t n) const {
      if (n == -1 || n < first_) return nullptr;
      const std::uint64_t off = static_cast<std::uint64_t>(n - first_);
      if (off >= len_) return nullptr;
      std::size_t i = head_ + off;
      if (i >= cap_) i -= cap_;
      return ring_[i].present ? &ring_[i] : nullptr;
    }
    // The queue's Take, for the same run.
    template <class Visitor>
    bool Take(std::int64_t n, Visitor&& visitor) {
      entryWrapper* w = Find(n);
      if (!w) return false;
      visitor(w->entry);
      w->present = false;  // the slot's entry is overwritten when the slot is used again
      --q_->numberOfPresentEntries;
      return true;
    }

   private:
    packetNumberIndexedQueue* q_;
    entryWrapper* ring_;
    std::size_t cap_, head_, len_;
    std::int64_t first_;
  };

  bool IsEmpty() const { return numberOfPresentEntries == 0; }
  int NumberOfPresentEntries() const { return numberOfPresentEntries; }
  std::size_t EntrySlotsUsed() const { return entries.Len(); }
  std::int64_t FirstPacket() const { return firstPacket; }
  std::int64_t LastPacket() const {
    if (IsEmpty()) return -1;
    return firstPacket + static_cast<std::int64_t>(entries.Len()) - 1;
  }

  RingBuffer<entryWrapper> entries;
  int numberOfPresentEntries = 0;
  std::int64_t firstPacket = -1;

 private:
  entryWrapper* lookup(std::int64_t n) { return Reader(*this).Find(n); }
  void cleanup() {
    std::size_t k = 0;
    const std::size_t len = entries.Len();
    while (k < len && !entries.At(k).present) ++k;
    entries.DropFront(k);
    firstPacket += static_cast<std::int64_t>(k);
    if (entries.Empty()) firstPacket = -1;
  }
};

}  // namespace drovane::transport::tuic::congestion_v2
