#pragma once

// Byte storage of streams: a queue of bytes addressed by stream offset, and
// sets of offset ranges (what arrived, what was acknowledged or lost); a
// queue of the connection's own.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/quic/common.h"

namespace platform::quic {

// Half-open ranges [lo, hi), merged when they touch. A lone range (what
// most streams ever hold: bytes in order, acknowledged in order) is kept in
// place; the map takes over while a second range stands apart.
class IntervalSet {
 public:
  void Add(std::uint64_t lo, std::uint64_t hi) {
    if (lo >= hi) return;
    if (set_.empty()) {
      if (!one_) {
        one_ = true;
        lo_ = lo;
        hi_ = hi;
        return;
      }
      if (lo <= hi_ && hi >= lo_) {
        lo_ = std::min(lo_, lo);
        hi_ = std::max(hi_, hi);
        return;
      }
      Spill();
    }
    auto it = set_.upper_bound(lo);
    if (it != set_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= lo) {
        lo = prev->first;
        hi = std::max(hi, prev->second);
        it = set_.erase(prev);
      }
    }
    while (it != set_.end() && it->first <= hi) {
      hi = std::max(hi, it->second);
      it = set_.erase(it);
    }
    set_.emplace(lo, hi);
    Settle();
  }
  void Remove(std::uint64_t lo, std::uint64_t hi) {
    if (lo >= hi) return;
    if (set_.empty()) {
      if (!one_ || hi <= lo_ || lo >= hi_) return;
      if (lo <= lo_ && hi >= hi_) {
        one_ = false;
      } else if (lo <= lo_) {
        lo_ = hi;
      } else if (hi >= hi_) {
        hi_ = lo;
      } else {
        const std::uint64_t b = hi_;
        hi_ = lo;
        Spill();
        set_.emplace(hi, b);
      }
      return;
    }
    auto it = set_.upper_bound(lo);
    if (it != set_.begin()) --it;
    while (it != set_.end() && it->first < hi) {
      const std::uint64_t a = it->first, b = it->second;
      if (b <= lo) {
        ++it;
        continue;
      }
      it = set_.erase(it);
      if (a < lo) set_.emplace(a, lo);
      if (b > hi) {
        set_.emplace(hi, b);
        break;
      }
    }
    Settle();
  }
  bool Empty() const { return !one_ && set_.empty(); }
  std::pair<std::uint64_t, std::uint64_t> First() const {
    if (one_) return {lo_, hi_};
    return *set_.begin();
  }
  // The end of the range that starts at or covers `at`, or `at` when none does.
  std::uint64_t ContiguousFrom(std::uint64_t at) const {
    if (one_) return lo_ <= at && hi_ > at ? hi_ : at;
    auto it = set_.upper_bound(at);
    if (it == set_.begin()) return at;
    --it;
    return it->second > at ? it->second : at;
  }
  bool Covers(std::uint64_t lo, std::uint64_t hi) const {
    if (one_) return lo_ <= lo && hi_ >= hi;
    auto it = set_.upper_bound(lo);
    if (it == set_.begin()) return false;
    --it;
    return it->second >= hi;
  }
  void Clear() {
    one_ = false;
    set_.clear();
  }
  std::size_t Count() const { return one_ ? 1 : set_.size(); }
  bool Lone() const { return one_; }  // held in place, not in the map

 private:
  // The lone range moves into the map.
  void Spill() {
    set_.emplace(lo_, hi_);
    one_ = false;
  }
  // Back in place once the gaps have closed: a stream that saw one loss or
  // reordering would otherwise pay the map on every frame to its end.
  void Settle() {
    if (set_.size() != 1) return;
    lo_ = set_.begin()->first;
    hi_ = set_.begin()->second;
    set_.clear();
    one_ = true;
  }

  bool one_ = false;  // [lo_, hi_) is the only range; the map is empty then
  std::uint64_t lo_ = 0, hi_ = 0;
  std::map<std::uint64_t, std::uint64_t> set_;
};

// Bytes [base, base + size) of a stream, with the front dropped as it is
// done with; the storage is compacted now and then, so appends and drops
// are amortised constant time. The storage is kept when it empties and
// never cleared: a resize zero-filled every byte received in order before
// its copy, as much work again as the copy. Bytes past end() are never
// read before they are written.
class ByteQueue {
 public:
  std::uint64_t base() const { return base_; }
  std::uint64_t end() const { return base_ + (len_ - head_); }
  std::size_t size() const { return len_ - head_; }
  void Append(ByteView b) { Put(end(), b); }
  // Writes b at stream offset `at` (at >= base), growing as needed.
  void Put(std::uint64_t at, ByteView b) {
    const std::size_t off = head_ + static_cast<std::size_t>(at - base_);
    const std::size_t to = off + b.size();
    if (to > buf_.size()) buf_.resize(std::max(to, std::min(2 * buf_.size(), to + kGrowthCap)));
    if (to > len_) len_ = to;
    if (!b.empty()) std::memcpy(buf_.data() + off, b.data(), b.size());
  }
  const std::uint8_t* At(std::uint64_t offset) const { return buf_.data() + head_ + (offset - base_); }
  void DropTo(std::uint64_t offset) {
    if (offset <= base_) return;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(offset - base_), size());
    head_ += n;
    base_ += n;
    if (head_ == len_) {
      head_ = len_ = 0;
    } else if (head_ >= 65536 && head_ * 2 >= len_) {
      std::memmove(buf_.data(), buf_.data() + head_, len_ - head_);
      len_ -= head_;
      head_ = 0;
    }
  }
  // Gives the memory back once nothing is held (what rarely fills again).
  void Trim() {
    if (size() > 0) return;
    Bytes().swap(buf_);
    head_ = len_ = 0;
  }
  // Moves the base forward over bytes never stored (a stream whose front is skipped).
  void Rebase(std::uint64_t offset) {
    head_ = len_ = 0;
    base_ = offset;
  }
  std::size_t capacity() const { return buf_.capacity(); }

 private:
  // Growth doubles, but by at most this much past what is needed.
  static constexpr std::size_t kGrowthCap = 1 << 20;
  Bytes buf_;  // [0, len_) in use; beyond, room kept from before
  std::size_t head_ = 0, len_ = 0;
  std::uint64_t base_ = 0;
};

// A stream's unacknowledged send bytes [base, end) in a ring that grows by
// doubling and never moves what it holds to drop the front: a queue that
// compacts copies about every byte once more when its sender keeps it full.
// A run may wrap, so readers take it in up to two contiguous pieces.
class SendRing {
 public:
  std::uint64_t base() const { return base_; }
  std::uint64_t end() const { return base_ + size_; }
  std::size_t size() const { return size_; }
  void Append(ByteView b) {
    if (b.empty()) return;
    const auto [first, second] = Reserve(b.size());
    std::memcpy(first.data(), b.data(), first.size());
    if (!second.empty()) std::memcpy(second.data(), b.data() + first.size(), second.size());
    Commit(b.size());
  }
  // Room for n more bytes after end, to be filled in place: at most two
  // pieces, the second (empty unless the room wraps) after the first.
  // Commit then appends the first bytes filled; nothing else may touch the
  // ring in between.
  std::pair<std::span<std::uint8_t>, std::span<std::uint8_t>> Reserve(std::size_t n) {
    if (n == 0) return {};
    if (size_ + n > cap_) Grow(size_ + n);
    const std::size_t at = (head_ + size_) & (cap_ - 1);
    const std::size_t first = std::min(n, cap_ - at);
    return {std::span(buf_.get() + at, first), std::span(buf_.get(), n - first)};
  }
  void Commit(std::size_t n) { size_ += n; }
  // The contiguous bytes from offset (base <= offset <= end), at most n.
  ByteView Run(std::uint64_t offset, std::size_t n) const {
    const std::size_t rel = static_cast<std::size_t>(offset - base_);
    n = std::min(n, size_ - rel);
    if (n == 0) return {};
    const std::size_t at = (head_ + rel) & (cap_ - 1);
    return ByteView(buf_.get() + at, std::min(n, cap_ - at));
  }
  void DropTo(std::uint64_t offset) {
    if (offset <= base_) return;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(offset - base_), size_);
    base_ += n;
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) & (cap_ - 1);
  }
  // Moves the base forward over bytes never stored (a reset stream).
  void Rebase(std::uint64_t offset) {
    head_ = 0;
    size_ = 0;
    base_ = offset;
  }
  std::size_t capacity() const { return cap_; }

 private:
  void Grow(std::size_t need) {
    // Small to start: most streams carry a few bytes (control streams),
    // and 64 takes a request's or response's header without a second
    // block. Not zeroed: only what is appended is read.
    std::size_t cap = cap_ ? cap_ : 64;
    while (cap < need) cap *= 2;
    auto next = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (size_) {
      const std::size_t first = std::min(size_, cap_ - head_);
      std::memcpy(next.get(), buf_.get() + head_, first);
      std::memcpy(next.get() + first, buf_.get(), size_ - first);
    }
    buf_ = std::move(next);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;  // a power of two, or 0
  std::size_t head_ = 0, size_ = 0;
  std::uint64_t base_ = 0;
};

// Sent packets by number, for numbers that only rise: a ring of slots
// from the oldest held, so sending and acknowledging allocate nothing once
// the ring has grown to the packets in flight (a map took a node a packet).
// Iterators name packet numbers and survive erasing others.
template <class T>
class PacketQueue {
 public:
  using value_type = std::pair<const std::uint64_t, T>;

  class iterator {
   public:
    value_type& operator*() const { return *q_->Slot(pn_); }
    value_type* operator->() const { return &*q_->Slot(pn_); }
    iterator& operator++() {
      pn_ = q_->NextFrom(pn_ + 1);
      return *this;
    }
    bool operator==(const iterator& o) const { return pn_ == o.pn_; }

   private:
    friend class PacketQueue;
    iterator(PacketQueue* q, std::uint64_t pn) : q_(q), pn_(pn) {}
    PacketQueue* q_;
    std::uint64_t pn_;
  };

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  iterator begin() { return {this, first_}; }  // the front slot is never empty
  iterator end() { return {this, first_ + span_}; }
  iterator lower_bound(std::uint64_t pn) { return {this, NextFrom(std::max(pn, first_))}; }

  // pn is above every number held before.
  void emplace(std::uint64_t pn, T v) {
    if (span_ == 0) first_ = pn;
    const std::size_t need = static_cast<std::size_t>(pn - first_) + 1;
    if (need > slots_.size()) Grow(need);
    span_ = need;
    Slot(pn).emplace(pn, std::move(v));
    ++count_;
  }
  iterator erase(iterator it) {
    Slot(it.pn_).reset();
    --count_;
    while (span_ && !Slot(first_)) {
      ++first_;
      --span_;
      head_ = (head_ + 1) & (slots_.size() - 1);
    }
    const std::uint64_t next = NextFrom(it.pn_ + 1);
    if (count_ == 0) Release();
    return {this, next};
  }
  void clear() {
    for (std::uint64_t pn = first_; pn < first_ + span_; ++pn) Slot(pn).reset();
    first_ += span_;
    span_ = 0;  // the next emplace sets where the ring starts
    count_ = 0;
    Release();
  }

 private:
  std::optional<value_type>& Slot(std::uint64_t pn) { return slots_[(head_ + (pn - first_)) & (slots_.size() - 1)]; }
  // The first held number at or above pn (the end when none).
  std::uint64_t NextFrom(std::uint64_t pn) {
    const std::uint64_t last = first_ + span_;
    if (pn < first_) pn = first_;
    while (pn < last && !Slot(pn)) ++pn;
    return std::min(pn, last);
  }
  // An empty ring grown for a burst goes back: an idle connection keeps
  // no slots for the packets it once had in flight.
  void Release() {
    if (slots_.size() <= 64) return;
    std::vector<std::optional<value_type>>().swap(slots_);
    head_ = 0;
  }
  void Grow(std::size_t need) {
    std::size_t cap = slots_.empty() ? 2 : slots_.size();  // an idle connection holds one or two
    while (cap < need) cap *= 2;
    std::vector<std::optional<value_type>> next(cap);
    for (std::uint64_t pn = first_; pn < first_ + span_; ++pn)
      if (auto& s = Slot(pn)) next[pn - first_].emplace(pn, std::move(s->second));
    slots_.swap(next);
    head_ = 0;
  }

  std::vector<std::optional<value_type>> slots_;  // a power of two in size, or empty
  std::size_t head_ = 0;   // the slot of first_
  std::uint64_t first_ = 0;
  std::size_t span_ = 0;   // numbers first_ .. first_ + span_ - 1 have slots
  std::size_t count_ = 0;
};

// A first-in first-out queue that holds no memory while it has never been
// used (a std::deque takes some 600 bytes when made, and most of a
// connection's queues stay empty for its life); amortised O(1).
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == v_.size(); }
  std::size_t size() const { return v_.size() - head_; }
  T& front() { return v_[head_]; }
  const T& front() const { return v_[head_]; }
  T& back() { return v_.back(); }
  T& operator[](std::size_t i) { return v_[head_ + i]; }
  const T& operator[](std::size_t i) const { return v_[head_ + i]; }
  void push_back(T x) { v_.push_back(std::move(x)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    return v_.emplace_back(std::forward<A>(a)...);
  }
  void pop_front() {
    v_[head_] = T();  // what it holds goes now
    if (++head_ == v_.size()) {
      v_.clear();
      head_ = 0;
    } else if (head_ >= 32 && head_ * 2 >= v_.size()) {
      v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    v_.clear();
    head_ = 0;
  }

 private:
  std::vector<T> v_;
  std::size_t head_ = 0;
};

// Bytes handed to a stream whole instead of copied into its buffer (a
// relay's read chunk): held until every byte of it is acknowledged or the
// stream is reset, then given back through release, on the thread that
// drives the connection. size is the block's, n what it carries.
class HeldChunk {
 public:
  using Release = std::function<void(std::unique_ptr<std::uint8_t[]>)>;
  HeldChunk() = default;
  HeldChunk(std::unique_ptr<std::uint8_t[]> data, std::size_t n, std::size_t size, Release release)
      : data_(std::move(data)), n_(n), size_(size), release_(std::move(release)) {}
  HeldChunk(HeldChunk&& o) noexcept { *this = std::move(o); }
  HeldChunk& operator=(HeldChunk&& o) noexcept {
    if (this != &o) {
      Free();
      data_ = std::move(o.data_);
      n_ = std::exchange(o.n_, 0);
      size_ = std::exchange(o.size_, 0);
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  ~HeldChunk() { Free(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t n() const { return n_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void Free() {
    if (data_ && release_) release_(std::move(data_));
    data_.reset();
    release_ = nullptr;
  }
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t n_ = 0, size_ = 0;
  Release release_;
};

// A stream's unacknowledged send bytes [base, end): bytes written are
// copied into a ring, chunks handed over are kept as they are, both in the
// order given. A run read back never crosses from one piece to another.
// held() counts what the bytes keep in memory: a chunk's whole block, so
// a stream bounded by it stays bounded whatever the chunks carry.
class SendBuffer {
 public:
  std::uint64_t base() const { return base_; }
  std::uint64_t end() const { return end_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - base_); }
  std::size_t held() const { return size() + slack_; }
  void Append(ByteView b) {
    if (b.empty()) return;
    const std::uint64_t at = ring_.end();
    ring_.Append(b);
    NoteRing(at, b.size());
  }
  // Room in the ring after end, as SendRing::Reserve; Commit appends the
  // first n bytes filled.
  std::pair<std::span<std::uint8_t>, std::span<std::uint8_t>> Reserve(std::size_t n) { return ring_.Reserve(n); }
  void Commit(std::size_t n) {
    if (n == 0) return;
    const std::uint64_t at = ring_.end();
    ring_.Commit(n);
    NoteRing(at, n);
  }
  void AppendChunk(HeldChunk c) {
    if (c.n() == 0) return;
    if (pieces_.empty() && ring_.size() > 0) pieces_.push_back(Piece{base_, ring_.size(), ring_.base(), {}});
    const std::size_t n = c.n();
    slack_ += c.size() - n;
    pieces_.push_back(Piece{end_, n, 0, std::move(c)});
    end_ += n;
  }
  // The contiguous bytes from offset (base <= offset <= end), at most n.
  ByteView Run(std::uint64_t offset, std::size_t n) const {
    if (pieces_.empty()) return ring_.Run(offset - shift_, n);
    if (offset >= end_ || n == 0) return {};
    std::size_t lo = 0, hi = pieces_.size();  // the last piece that starts at or before offset
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (pieces_[mid].off <= offset) lo = mid;
      else hi = mid;
    }
    const Piece& p = pieces_[lo];
    const std::uint64_t rel = offset - p.off;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, p.n - rel));
    if (!p.chunk) return ring_.Run(p.at + rel, n);
    return ByteView(p.chunk.data() + p.at + rel, n);
  }
  void DropTo(std::uint64_t offset) {
    offset = std::min(offset, end_);
    if (offset <= base_) return;
    base_ = offset;
    if (pieces_.empty()) {
      ring_.DropTo(offset - shift_);
      return;
    }
    while (!pieces_.empty() && pieces_.front().off + pieces_.front().n <= offset) {
      Piece& p = pieces_.front();
      if (p.chunk) slack_ -= p.chunk.size() - p.chunk.n();
      else ring_.DropTo(p.at + p.n);
      pieces_.pop_front();
    }
    if (!pieces_.empty() && pieces_.front().off < offset) {
      Piece& p = pieces_.front();
      const std::uint64_t d = offset - p.off;
      p.off += d;
      p.at += d;
      p.n -= static_cast<std::size_t>(d);
      if (!p.chunk) ring_.DropTo(p.at);
    }
    // No chunk left: the ring's offsets map to the stream's by one shift again.
    if (pieces_.empty() || (pieces_.size() == 1 && !pieces_.front().chunk)) {
      shift_ = end_ - ring_.end();
      pieces_.clear();
    }
  }
  // Moves the base forward over bytes never stored (a reset stream); the chunks go back.
  void Rebase(std::uint64_t offset) {
    base_ = end_ = offset;
    slack_ = 0;
    shift_ = 0;
    ring_.Rebase(offset);
    pieces_.clear();
  }
  std::size_t capacity() const { return ring_.capacity(); }
  std::size_t chunks() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) n += pieces_[i].chunk ? 1 : 0;
    return n;
  }

 private:
  // Stream bytes [off, off + n): the ring's from ring offset `at`, or the
  // chunk's from index `at`.
  struct Piece {
    std::uint64_t off;
    std::size_t n;
    std::uint64_t at;
    HeldChunk chunk;
  };
  void NoteRing(std::uint64_t at, std::size_t n) {
    if (!pieces_.empty()) {
      Piece& last = pieces_.back();
      if (!last.chunk && last.at + last.n == at) last.n += n;
      else pieces_.push_back(Piece{end_, n, at, {}});
    }
    end_ += n;
  }

  SendRing ring_;
  // Every piece in order while a chunk is held; empty otherwise, and then
  // a stream offset is the ring's plus shift_.
  Fifo<Piece> pieces_;
  std::uint64_t base_ = 0, end_ = 0, shift_ = 0;
  std::size_t slack_ = 0;  // of the chunks held: their blocks' room beyond their bytes
};

}  // namespace platform::quic
