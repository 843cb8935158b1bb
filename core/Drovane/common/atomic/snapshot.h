#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace drovane::atomic {

namespace detail {

// What a thread keeps for one cell: its own copy of the cell's current
// reference and the version it copied. Reads count themselves in state;
// whoever changes the copy first takes the slot (kSlotWriter over a zero
// count).
struct alignas(64) SlotBase {
  static constexpr std::uint32_t kSlotWriter = 1u << 31;
  std::atomic<std::uint32_t> state{0};
  std::uint64_t version = 0;  // 0: empty
};

// The calling thread's slot of the cell with this index and identity, or
// null (none yet, or the index's earlier cell). Identities are never reused.
SlotBase* FindSlot(std::uint32_t index, std::uint64_t uid) noexcept;
void KeepSlot(std::uint32_t index, std::uint64_t uid, std::shared_ptr<SlotBase> slot);

// Small indices, reused once a cell is gone, and unique identities.
std::pair<std::uint32_t, std::uint64_t> AcquireCellIndex();
void ReleaseCellIndex(std::uint32_t index) noexcept;

}  // namespace detail

// A cell holding a snapshot that is replaced whole and read far more often
// than written. A read writes only the reading thread's own slot: the
// thread keeps a copy of the current reference, checked against the cell's
// version, so readers on many threads share no written cache line and a
// Guard leaves the snapshot's reference count alone. Writers serialise on a
// mutex, publish, then drop every thread's copy of the old snapshot (a copy
// in use is dropped by its read as that ends), so a replaced snapshot is
// freed as soon as no Guard or returned reference holds it. Neither side
// ever waits for the other.
//
// Guard is for short synchronous reads and must not outlive the cell; a
// coroutine that suspends keeps a reference from load() instead.
template <typename T>
class Snapshot {
 public:
  using Ptr = std::shared_ptr<T>;

  class Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& o) noexcept
        : cell_(o.cell_), slot_(std::exchange(o.slot_, nullptr)), seen_(o.seen_), p_(o.p_), own_(std::move(o.own_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        cell_ = o.cell_;
        slot_ = std::exchange(o.slot_, nullptr);
        seen_ = o.seen_;
        p_ = o.p_;
        own_ = std::move(o.own_);
      }
      return *this;
    }
    ~Guard() { release(); }

    T* get() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // A reference of its own to the same snapshot.
    Ptr share() const {
      if (slot_) return static_cast<const Slot*>(slot_)->ptr;
      return own_;
    }

   private:
    friend class Snapshot;
    Guard(const Snapshot* cell, detail::SlotBase* slot, std::uint64_t seen, T* p) noexcept
        : cell_(cell), slot_(slot), seen_(seen), p_(p) {}
    explicit Guard(Ptr own) noexcept : p_(own.get()), own_(std::move(own)) {}
    void release() noexcept {
      if (slot_) cell_->leave(slot_, seen_);
      slot_ = nullptr;
    }

    const Snapshot* cell_ = nullptr;
    detail::SlotBase* slot_ = nullptr;
    std::uint64_t seen_ = 0;
    T* p_ = nullptr;
    Ptr own_;  // when the thread's slot could not be used
  };

  Snapshot() : Snapshot(Ptr()) {}
  Snapshot(Ptr p) : cur_(std::move(p)) {  // NOLINT: like std::atomic
    std::tie(index_, uid_) = detail::AcquireCellIndex();
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    std::vector<Ptr> dropped;
    {
      std::lock_guard lock(mu_);
      dropAll(dropped);
      slots_.clear();
    }
    detail::ReleaseCellIndex(index_);
  }

  // The current snapshot, valid while the guard lives.
  Guard read() const {
    const std::uint64_t v = version_.load(std::memory_order_acquire);
    if (auto* s = static_cast<Slot*>(detail::FindSlot(index_, uid_))) {
      if (!(s->state.fetch_add(1, std::memory_order_acquire) & kWriter)) {
        if (s->version == v) return Guard(this, s, v, s->ptr.get());
      }
      s->state.fetch_sub(1, std::memory_order_release);
    }
    return refill();
  }

  // A reference of its own to the current snapshot.
  Ptr load(std::memory_order = std::memory_order_seq_cst) const {
    const std::uint64_t v = version_.load(std::memory_order_acquire);
    if (auto* s = static_cast<Slot*>(detail::FindSlot(index_, uid_))) {
      if (!(s->state.fetch_add(1, std::memory_order_acquire) & kWriter) && s->version == v) {
        Ptr out = s->ptr;
        leave(s, v);
        return out;
      }
      s->state.fetch_sub(1, std::memory_order_release);
    }
    Guard g = refill();
    if (g.own_) return std::move(g.own_);
    return static_cast<Slot*>(g.slot_)->ptr;
  }

  void store(Ptr p, std::memory_order = std::memory_order_seq_cst) { (void)exchange(std::move(p)); }

  Ptr exchange(Ptr p, std::memory_order = std::memory_order_seq_cst) {
    std::vector<Ptr> dropped;
    std::lock_guard lock(mu_);
    return publish(std::move(p), dropped);
  }

  // On a mismatch expected gets the current reference.
  bool compare_exchange_strong(Ptr& expected, Ptr desired) {
    std::vector<Ptr> dropped;
    Ptr old;
    std::lock_guard lock(mu_);
    if (cur_ != expected) {
      expected = cur_;
      return false;
    }
    old = publish(std::move(desired), dropped);
    return true;
  }

  operator Ptr() const { return load(); }  // NOLINT: like std::atomic

 private:
  struct Slot final : detail::SlotBase {
    Ptr ptr;
  };

  static constexpr std::uint32_t kWriter = detail::SlotBase::kSlotWriter;

  // Under mu_. The old reference and the slots' copies go to the caller, so
  // a snapshot's own destructor (when one was the last reference) runs after
  // the lock and may use this cell.
  Ptr publish(Ptr p, std::vector<Ptr>& dropped) {
    Ptr old = std::exchange(cur_, std::move(p));
    version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    dropAll(dropped);
    // A slot only the cell still holds belongs to a thread that has ended.
    std::erase_if(slots_, [](const std::shared_ptr<Slot>& s) { return s.use_count() == 1; });
    return old;
  }

  // Takes a slot for writing its copy, when no read is using it.
  static bool own(detail::SlotBase* s) noexcept {
    std::uint32_t expected = 0;
    return s->state.compare_exchange_strong(expected, kWriter, std::memory_order_acquire);
  }
  // Empties an owned slot; its copy goes to the caller.
  static Ptr drop(Slot* s) noexcept {
    Ptr copy = std::move(s->ptr);
    s->version = 0;
    // A read may have counted itself in meanwhile; it backs out.
    s->state.fetch_sub(kWriter, std::memory_order_release);
    return copy;
  }

  // Under mu_: empties every slot no read is using. A slot in use is left
  // to the read, which empties it when it ends on a stale version.
  void dropAll(std::vector<Ptr>& dropped) {
    dropped.reserve(slots_.size());
    for (const auto& s : slots_)
      if (own(s.get())) dropped.push_back(drop(s.get()));
  }

  // The end of a read that saw version seen.
  void leave(detail::SlotBase* s, std::uint64_t seen) const noexcept {
    if (s->state.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (version_.load(std::memory_order_acquire) == seen) return;
    if (!own(s)) return;
    auto* slot = static_cast<Slot*>(s);
    if (slot->version != version_.load(std::memory_order_acquire)) {
      (void)drop(slot);
    } else {
      slot->state.fetch_sub(kWriter, std::memory_order_release);
    }
  }

  // The slow read: (re)fills the thread's slot under the writers' mutex.
  Guard refill() const {
    Ptr stale;  // released after the lock, like a writer's
    std::lock_guard lock(mu_);
    auto* s = static_cast<Slot*>(detail::FindSlot(index_, uid_));
    if (!s) {
      auto slot = std::make_shared<Slot>();
      s = slot.get();
      slots_.push_back(slot);
      detail::KeepSlot(index_, uid_, std::move(slot));
    }
    // An outer guard of this thread still using the slot's copy: this read
    // takes a reference of its own.
    if (!own(s)) return Guard(cur_);
    stale = std::exchange(s->ptr, cur_);
    const std::uint64_t v = version_.load(std::memory_order_relaxed);
    s->version = v;
    s->state.fetch_sub(kWriter - 1, std::memory_order_release);  // the writer's hold becomes this read
    return Guard(this, s, v, s->ptr.get());
  }

  std::uint32_t index_ = 0;
  std::uint64_t uid_ = 0;
  std::atomic<std::uint64_t> version_{1};
  mutable std::mutex mu_;
  Ptr cur_;  // guarded by mu_
  mutable std::vector<std::shared_ptr<Slot>> slots_;  // guarded by mu_
};

}  // namespace drovane::atomic
