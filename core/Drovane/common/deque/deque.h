#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace drovane::deque {

namespace detail {
// A programming error: prints the message and aborts. Not meant to be caught.
[[noreturn]] void fault(std::string_view message);
}  // namespace detail

// A double-ended queue in a ring buffer whose capacity is 0 or a power of two,
// so slot arithmetic is a mask. It doubles when full and halves at exactly a
// quarter full, never below its minimum (8 unless raised). No locking: the
// owner serialises access. Slots that hold no element hold an empty T, so the
// ring keeps no reference to an element it gave up.
template <typename T>
class Deque {
 public:
  std::ptrdiff_t Len() const { return count_; }
  std::ptrdiff_t Cap() const { return static_cast<std::ptrdiff_t>(buf_.size()); }

  void PushBack(T item) {
    grow_if_full();
    buf_[tail_] = std::move(item);
    tail_ = next(tail_);
    ++count_;
  }

  void PushFront(T item) {
    grow_if_full();
    head_ = prev(head_);
    buf_[head_] = std::move(item);
    ++count_;
  }

  T PopFront() {
    if (count_ <= 0) detail::fault("deque: PopFront() called on empty queue");
    T item = std::exchange(buf_[head_], T{});
    head_ = next(head_);
    --count_;
    shrink_if_excess();
    return item;
  }

  T PopBack() {
    if (count_ <= 0) detail::fault("deque: PopBack() called on empty queue");
    tail_ = prev(tail_);
    T item = std::exchange(buf_[tail_], T{});
    --count_;
    shrink_if_excess();
    return item;
  }

  const T& Front() const {
    if (count_ <= 0) detail::fault("deque: Front() called when empty");
    return buf_[head_];
  }

  const T& Back() const {
    if (count_ <= 0) detail::fault("deque: Back() called when empty");
    return buf_[prev(tail_)];
  }

  const T& At(std::ptrdiff_t i) const {
    check_range(i);
    return buf_[slot(i)];
  }

  void Set(std::ptrdiff_t i, T item) {
    check_range(i);
    buf_[slot(i)] = std::move(item);
  }

  void Swap(std::ptrdiff_t i, std::ptrdiff_t j) {
    check_range(i);
    check_range(j);
    if (i == j) return;
    std::swap(buf_[slot(i)], buf_[slot(j)]);
  }

  // Puts the item at position at, shifting toward the nearer end; positions
  // outside the deque push at the nearer end.
  void Insert(std::ptrdiff_t at, T item) {
    const std::ptrdiff_t n = count_;
    if (at <= 0) {
      PushFront(std::move(item));
    } else if (at >= n) {
      PushBack(std::move(item));
    } else if (2 * at < n) {
      PushFront(std::move(item));
      std::ptrdiff_t s = head_;
      for (std::ptrdiff_t k = 0; k < at; ++k) {
        std::swap(buf_[s], buf_[next(s)]);
        s = next(s);
      }
    } else {
      PushBack(std::move(item));
      std::ptrdiff_t s = prev(tail_);
      for (std::ptrdiff_t k = 0; k < n - at; ++k) {
        std::swap(buf_[s], buf_[prev(s)]);
        s = prev(s);
      }
    }
  }

  // Removes and returns the element at position at, shifting toward the nearer end.
  T Remove(std::ptrdiff_t at) {
    check_range(at);
    std::ptrdiff_t r = slot(at);
    if (2 * at < count_) {
      for (std::ptrdiff_t k = 0; k < at; ++k) {
        std::swap(buf_[r], buf_[prev(r)]);
        r = prev(r);
      }
      return PopFront();
    }
    for (std::ptrdiff_t k = 0; k < count_ - at - 1; ++k) {
      std::swap(buf_[r], buf_[next(r)]);
      r = next(r);
    }
    return PopBack();
  }

  // Positive n moves front elements to the back, negative n back to front.
  void Rotate(std::ptrdiff_t n) {
    if (count_ <= 1) return;
    n %= count_;
    if (n == 0) return;
    if (head_ == tail_) {  // full: only the indices move
      head_ = tail_ = (head_ + n) & mask();
      return;
    }
    for (; n > 0; --n) {
      buf_[tail_] = std::exchange(buf_[head_], T{});
      head_ = next(head_);
      tail_ = next(tail_);
    }
    for (; n < 0; ++n) {
      head_ = prev(head_);
      tail_ = prev(tail_);
      buf_[head_] = std::exchange(buf_[tail_], T{});
    }
  }

  // The smallest position whose element satisfies pred; -1 when none.
  template <typename Pred>
  std::ptrdiff_t Index(Pred&& pred) const {
    for (std::ptrdiff_t i = 0; i < count_; ++i) {
      if (pred(buf_[slot(i)])) return i;
    }
    return -1;
  }

  // The largest such position; -1 when none.
  template <typename Pred>
  std::ptrdiff_t RIndex(Pred&& pred) const {
    for (std::ptrdiff_t i = count_ - 1; i >= 0; --i) {
      if (pred(buf_[slot(i)])) return i;
    }
    return -1;
  }

  // Empties the deque; the capacity and the minimum stay.
  void Clear() {
    for (std::ptrdiff_t i = 0; i < count_; ++i) buf_[slot(i)] = T{};
    head_ = tail_ = count_ = 0;
  }

  // Makes room for n more elements.
  void Grow(std::ptrdiff_t n) {
    if (n < 0) detail::fault("deque.Grow: negative count");
    if (Cap() - count_ >= n) return;
    std::ptrdiff_t c = Cap() == 0 ? kDefaultMin : Cap();
    while (c < count_ + n) c *= 2;
    if (count_ == 0) {
      buf_ = std::vector<T>(static_cast<std::size_t>(c));
      head_ = tail_ = 0;
    } else {
      resize(c);
    }
  }

  // The minimum becomes the smallest power of two that is at least 8 and n.
  void SetBaseCap(std::ptrdiff_t n) {
    std::ptrdiff_t m = kDefaultMin;
    while (m < n) m *= 2;
    min_cap_ = m;
  }

  // Replaces the contents with the given elements, in order.
  void CopyInSlice(std::span<const T> in) {
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
    if (n > Cap()) {
      std::ptrdiff_t c = Cap();
      if (c == 0) {
        min_cap_ = kDefaultMin;
        c = kDefaultMin;
      }
      while (c < n) c *= 2;
      buf_ = std::vector<T>(static_cast<std::size_t>(c));
    } else if (n < Cap()) {
      Clear();
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) buf_[i] = in[i];
    count_ = n;
    head_ = 0;
    tail_ = n & mask();
  }

  // Copies the front elements into out, as many as fit; returns how many.
  std::ptrdiff_t CopyOutSlice(std::span<T> out) const {
    const std::ptrdiff_t n = std::min(count_, static_cast<std::ptrdiff_t>(out.size()));
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = buf_[slot(i)];
    return n;
  }

  // Appends every element, front to back, to out and returns it.
  std::vector<T> AppendToSlice(std::vector<T> out) const {
    out.reserve(out.size() + static_cast<std::size_t>(count_));
    for (std::ptrdiff_t i = 0; i < count_; ++i) out.push_back(buf_[slot(i)]);
    return out;
  }

  // Replaces the contents with those of src; returns how many were copied.
  std::ptrdiff_t Copy(const Deque& src) {
    if (&src == this) {
      const Deque snapshot(src);  // clearing first would lose the source
      return Copy(snapshot);
    }
    Clear();
    Grow(src.count_);
    if (src.count_ == 0) {
      count_ = head_ = tail_ = 0;
      return 0;
    }
    for (std::ptrdiff_t i = 0; i < src.count_; ++i) buf_[i] = src.buf_[src.slot(i)];
    count_ = src.count_;
    head_ = 0;
    tail_ = count_ & mask();
    return count_;
  }

  // Traversals: callables run with a visitor that takes one element and
  // returns false to stop. They read the deque only when run.

  // Front to back. A change of the ends while it runs is a fault.
  auto Iter() const {
    return [this](auto&& visit) {
      const std::ptrdiff_t head = head_, tail = tail_;
      for (std::ptrdiff_t i = 0; i < Len(); ++i) {
        if (head_ != head || tail_ != tail) detail::fault("deque: modified during iteration");
        // A copy: the visitor may change the deque under a reference.
        if (!visit(T(buf_[(head + i) & mask()]))) return;
      }
    };
  }

  // Back to front, with the same check.
  auto RIter() const {
    return [this](auto&& visit) {
      const std::ptrdiff_t head = head_, tail = tail_;
      std::ptrdiff_t s = tail_;
      for (std::ptrdiff_t i = Len() - 1; i >= 0; --i) {
        if (head_ != head || tail_ != tail) detail::fault("deque: modified during iteration");
        s = prev(s);
        if (!visit(T(buf_[s]))) return;
      }
    };
  }

  // Consumes from the front; an element given to the visitor stays removed.
  auto IterPopFront() {
    return [this](auto&& visit) {
      if (count_ == 0) return;
      while (count_ > 0) {
        T item = std::exchange(buf_[head_], T{});
        head_ = next(head_);
        --count_;
        if (!visit(std::move(item))) break;
      }
      shrink_to_fit();
    };
  }

  // Consumes from the back.
  auto IterPopBack() {
    return [this](auto&& visit) {
      if (count_ == 0) return;
      while (count_ > 0) {
        tail_ = prev(tail_);
        T item = std::exchange(buf_[tail_], T{});
        --count_;
        if (!visit(std::move(item))) break;
      }
      shrink_to_fit();
    };
  }

 private:
  friend struct DequeTestPeer;

  static constexpr std::ptrdiff_t kDefaultMin = 8;

  std::ptrdiff_t min_cap() const { return min_cap_ == 0 ? kDefaultMin : min_cap_; }
  std::ptrdiff_t mask() const { return Cap() - 1; }
  std::ptrdiff_t next(std::ptrdiff_t i) const { return (i + 1) & mask(); }
  std::ptrdiff_t prev(std::ptrdiff_t i) const { return (i - 1) & mask(); }
  std::ptrdiff_t slot(std::ptrdiff_t pos) const { return (head_ + pos) & mask(); }

  void check_range(std::ptrdiff_t i) const {
    if (i < 0 || i >= count_) {
      detail::fault(fmt::format("deque: index out of range {} with length {}", i, count_));
    }
  }

  // Moves the elements, in order, to the start of a buffer of size slots.
  void resize(std::ptrdiff_t size) {
    std::vector<T> buf(static_cast<std::size_t>(size));
    for (std::ptrdiff_t i = 0; i < count_; ++i) buf[i] = std::move(buf_[slot(i)]);
    head_ = 0;
    tail_ = count_ & (size - 1);
    buf_ = std::move(buf);
  }

  void grow_if_full() {
    if (count_ != Cap()) return;
    if (Cap() == 0) {
      if (min_cap_ == 0) min_cap_ = kDefaultMin;
      buf_ = std::vector<T>(static_cast<std::size_t>(min_cap_));
      head_ = tail_ = 0;
      return;
    }
    resize(2 * count_);
  }

  void shrink_if_excess() {
    if (Cap() > min_cap() && Cap() == 4 * count_) resize(2 * count_);
  }

  void shrink_to_fit() {
    if (!(Cap() > min_cap() && 4 * count_ <= Cap())) return;
    if (count_ == 0) {
      head_ = tail_ = 0;
      buf_ = std::vector<T>(static_cast<std::size_t>(min_cap()));
      return;
    }
    std::ptrdiff_t c = min_cap();
    while (c < count_) c *= 2;
    resize(c);
  }

  std::vector<T> buf_;  // the ring; its length is the capacity
  std::ptrdiff_t head_ = 0;      // slot of the front element
  std::ptrdiff_t tail_ = 0;      // slot just past the back element
  std::ptrdiff_t count_ = 0;
  std::ptrdiff_t min_cap_ = 0;  // 0: unset, read as 8
};

}  // namespace drovane::deque
