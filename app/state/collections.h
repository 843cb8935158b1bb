#pragma once

#include <QList>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace kalvento::cells {

// An immutable collection that compares by identity: every value made is a
// new object, so writing a newly built one always tells the watchers and
// writing the same one again never does. A copy is the same object.
template <class T>
class Shared {
 public:
  Shared() : p_(std::make_shared<const T>()) {}
  Shared(T value) : p_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: a new object from a value

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  const T& get() const { return *p_; }
  // Identity.
  bool operator==(const Shared& other) const { return p_ == other.p_; }
  // Content, for the operations that store only a result that differs by value.
  bool sameContent(const Shared& other) const { return p_ == other.p_ || *p_ == *other.p_; }
  std::size_t identity() const { return std::hash<const void*>{}(p_.get()); }

 private:
  std::shared_ptr<const T> p_;
};

// A bounded list: at most capacity entries (0: no bound), oldest first, with
// identity equality. It is persistent: append gives a new list in O(1)
// amortised and leaves this one as it was. Lists made from one another share
// one buffer of up to twice the capacity; a list appended to that is not the
// buffer's newest, or a full buffer, starts a new buffer with the newest
// entries, so memory stays within a few capacities however long it runs.
template <class T>
class Ring {
 public:
  explicit Ring(int capacity = 0, const QList<T>& entries = {}) : capacity_(std::max(capacity, 0)) {
    const qsizetype from = capacity_ > 0 ? std::max<qsizetype>(0, entries.size() - capacity_) : 0;
    auto b = std::make_shared<Buffer>();
    b->items.reserve(room(entries.size() - from));
    for (qsizetype i = from; i < entries.size(); ++i) b->items.push_back(entries.at(i));
    buf_ = std::move(b);
    end_ = buf_->items.size();
  }

  int capacity() const { return capacity_; }
  qsizetype size() const { return static_cast<qsizetype>(end_ - begin_); }
  bool isEmpty() const { return end_ == begin_; }
  const T& operator[](qsizetype i) const { return buf_->items[begin_ + static_cast<std::size_t>(i)]; }
  const T& last() const { return buf_->items[end_ - 1]; }
  auto begin() const { return buf_->items.cbegin() + static_cast<std::ptrdiff_t>(begin_); }
  auto end() const { return buf_->items.cbegin() + static_cast<std::ptrdiff_t>(end_); }

  // A new list with the entry appended and the oldest beyond the capacity gone.
  Ring append(T entry) const {
    Ring next = *this;
    Buffer& b = *buf_;
    const bool tip = b.items.size() == end_;
    const bool full = capacity_ > 0 && b.items.size() >= static_cast<std::size_t>(2 * capacity_);
    if (!tip || full) {
      // Start a fresh buffer with the entries this list shows (minus the one
      // that falls out), so older lists keep theirs.
      auto fresh = std::make_shared<Buffer>();
      std::size_t keep = end_ - begin_;
      if (capacity_ > 0 && keep >= static_cast<std::size_t>(capacity_)) keep = capacity_ - 1;
      fresh->items.reserve(room(static_cast<qsizetype>(keep) + 1));
      for (std::size_t i = end_ - keep; i < end_; ++i) fresh->items.push_back(b.items[i]);
      next.buf_ = std::move(fresh);
      next.begin_ = 0;
      next.end_ = keep;
    }
    Buffer& nb = *next.buf_;
    nb.items.push_back(std::move(entry));
    next.end_ += 1;
    if (capacity_ > 0 && next.end_ - next.begin_ > static_cast<std::size_t>(capacity_)) next.begin_ += 1;
    next.id_ = newId();
    return next;
  }
  // A new empty list of the same capacity.
  Ring cleared() const { return Ring(capacity_); }
  QList<T> list() const {
    QList<T> out;
    out.reserve(size());
    for (const T& e : *this) out.append(e);
    return out;
  }

  bool operator==(const Ring& other) const { return id_ == other.id_; }
  bool sameContent(const Ring& other) const {
    return id_ == other.id_ || (capacity_ == other.capacity_ && std::equal(begin(), end(), other.begin(), other.end()));
  }

 private:
  struct Buffer {
    std::vector<T> items;
  };
  std::size_t room(qsizetype n) const {
    return capacity_ > 0 ? static_cast<std::size_t>(2 * capacity_) : static_cast<std::size_t>(std::max<qsizetype>(n, 16));
  }

  int capacity_;
  std::shared_ptr<Buffer> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  static quint64 newId() {
    static std::atomic<quint64> next{0};
    return ++next;
  }
  quint64 id_ = newId();
};

}  // namespace kalvento::cells
