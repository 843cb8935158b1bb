#pragma once

// A growable circular buffer: constant-time push at the back and pop at the
// front, doubling when full, never shrinking.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace drovane::transport::tuic::congestion_v2 {

template <class T>
class RingBuffer {
 public:
  void Init(std::size_t n) {
    ring.assign(n, T{});
    headPos = tailPos = 0;
    full = false;
  }
  std::size_t Len() const {
    if (full) return ring.size();
    if (tailPos >= headPos) return tailPos - headPos;
    return tailPos + ring.size() - headPos;
  }
  bool Empty() const { return !full && headPos == tailPos; }

  void PushBack(T value) {
    if (full || ring.empty()) grow();
    ring[tailPos] = std::move(value);
    tailPos = tailPos + 1 == ring.size() ? 0 : tailPos + 1;
    full = tailPos == headPos;
  }
  T PopFront() {
    if (Empty()) fault("pop from an empty queue");
    T v = std::move(ring[headPos]);
    ring[headPos] = T{};
    headPos = headPos + 1 == ring.size() ? 0 : headPos + 1;
    full = false;
    return v;
  }
  // Drops the first k elements (k at most the length) in one step; their
  // slots are overwritten by later pushes.
  void DropFront(std::size_t k) {
    if (k == 0) return;
    headPos = wrap(headPos + k);
    full = false;
  }
  T& Front() {
    if (Empty()) fault("front from an empty queue");
    return ring[headPos];
  }
  T& Back() {
    if (Empty()) fault("back from an empty queue");
    return ring[wrap(headPos + Len() - 1)];
  }
  T& Offset(std::size_t i) {
    if (i >= Len()) fault("offset from invalid index");
    return ring[wrap(headPos + i)];
  }
  // Offset without the check, for callers that hold i below Len().
  T& At(std::size_t i) { return ring[wrap(headPos + i)]; }
  void Clear() {
    for (auto& e : ring) e = T{};
    headPos = tailPos = 0;
    full = false;
  }

  std::vector<T> ring;
  std::size_t headPos = 0;
  std::size_t tailPos = 0;
  bool full = false;

 private:
  // Misuse is a programming fault; callers check length and emptiness first.
  [[noreturn]] static void fault(const char* what) {
    throw std::logic_error(std::string("transport/tuic/congestion_v2: ") + what);
  }
  // An index below twice the capacity, brought into the ring without a division.
  std::size_t wrap(std::size_t i) const { return i >= ring.size() ? i - ring.size() : i; }
  void grow() {
    const std::size_t old = ring.size();
    std::vector<T> next(old == 0 ? 1 : old * 2);
    std::size_t j = 0;
    for (std::size_t i = headPos; i < old; ++i) next[j++] = std::move(ring[i]);
    for (std::size_t i = 0; i < headPos; ++i) next[j++] = std::move(ring[i]);
    ring = std::move(next);
    headPos = 0;
    tailPos = old;
    full = false;
  }
};

}  // namespace drovane::transport::tuic::congestion_v2
