#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace drovane::queue {

// A first-in-first-out list guarded by a reader-writer lock; safe for any mix
// of readers and writers.
template <typename T>
class Queue {
 public:
  // Room for `capacity` items is reserved up front.
  explicit Queue(std::size_t capacity = 0) { items_.reserve(capacity); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends the items in order.
  template <typename... Us>
  void Put(Us&&... items) {
    if constexpr (sizeof...(Us) > 0) {
      std::unique_lock lk(lock_);
      (items_.emplace_back(std::forward<Us>(items)), ...);
    }
  }

  // Removes and returns the oldest item; the empty T when there is none.
  T Pop() {
    std::unique_lock lk(lock_);
    if (head_ == items_.size()) return T{};
    T out = std::move(items_[head_]);
    ++head_;
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= kCompactAt && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return out;
  }

  // The newest item; the empty T when there is none.
  T Last() const {
    std::shared_lock lk(lock_);
    if (head_ == items_.size()) return T{};
    return items_.back();
  }

  // All items, oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lk(lock_);
    return std::vector<T>(items_.begin() + static_cast<std::ptrdiff_t>(head_), items_.end());
  }

  std::size_t Len() const {
    std::shared_lock lk(lock_);
    return items_.size() - head_;
  }

 private:
  // Popped slots at the front are reclaimed in batches, keeping Pop O(1).
  static constexpr std::size_t kCompactAt = 32;

  std::vector<T> items_;
  std::size_t head_ = 0;
  mutable std::shared_mutex lock_;
};

// An empty queue with room for `capacity` items.
template <typename T>
Queue<T> New(std::size_t capacity) {
  return Queue<T>(capacity);
}

}  // namespace drovane::queue
