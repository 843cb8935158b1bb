#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/maphash/maphash.h"
#include "common/xsync/epoch.h"
#include "common/xsync/lock.h"

namespace drovane::xsync {

// What a compute function asks the map to do with its key.
enum ComputeOp : int {
  ComputeCancel = 0,  // leave the map unchanged
  ComputeUpdate = 1,  // store the returned value, creating the entry if absent
  ComputeDelete = 2,  // remove the entry
};

struct MapStats {
  std::int64_t RootBuckets = 0;
  std::int64_t TotalBuckets = 0;
  std::int64_t EmptyBuckets = 0;
  std::int64_t Capacity = 0;
  std::int64_t Size = 0;
  std::int64_t Counter = 0;
  std::int64_t CounterLen = 0;
  std::int64_t MinEntries = 0;
  std::int64_t MaxEntries = 0;
  std::int64_t TotalGrowths = 0;
  std::int64_t TotalShrinks = 0;

  std::string ToString() const;
};

namespace detail {

inline constexpr int kEntriesPerBucket = 5;
inline constexpr std::size_t kDefaultMinTableLen = 32;
inline constexpr double kLoadFactor = 0.75;
inline constexpr std::int64_t kShrinkFraction = 128;
inline constexpr std::size_t kMinCounterLen = 8;
inline constexpr std::size_t kMaxCounterLen = 32;
inline constexpr std::int64_t kMinTransferChunk = 64;
inline constexpr std::uint64_t kSlotMask = 0x0000008080808080ULL;
inline constexpr std::uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kResizeHelpersMask = 31;
inline constexpr int kResizeSeqShift = 5;

// Parallelism of the process: the smaller of the processors it may run on and
// the logical processors.
std::uint32_t Parallelism();
// parallelism - 1, kept within 1..31.
int ResizeHelpersFor(std::uint32_t parallelism);
// The most threads that may join a running resize besides its leader;
// computed once.
int MaxResizeHelpers();
[[noreturn]] void FatalResizeHint(int hint);

inline std::uint64_t Broadcast(std::uint8_t b) { return kByteOnes * b; }
// Marks the lowest zero byte among the five slot bytes (and possibly bytes
// above it; candidates are always confirmed by key).
inline std::uint64_t MarkZeroBytes(std::uint64_t w) { return (w - kByteOnes) & ~w & kSlotMask; }
inline int FirstMarkedByteIndex(std::uint64_t w) { return std::countr_zero(w) >> 3; }
inline std::uint64_t SetByte(std::uint64_t w, std::uint8_t b, int i) {
  const int shift = i * 8;
  return (w & ~(std::uint64_t{0xff} << shift)) | (std::uint64_t{b} << shift);
}
inline std::uint64_t H1(std::uint64_t h) { return h >> 7; }
inline std::uint8_t H2(std::uint64_t h) { return static_cast<std::uint8_t>((h & 0x7f) | 0x80); }

inline std::size_t CounterLenFor(std::size_t table_len) {
  return std::clamp(table_len / 1024, kMinCounterLen, kMaxCounterLen);
}

struct alignas(64) CounterStripe {
  std::atomic<std::int64_t> c{0};
};
static_assert(sizeof(CounterStripe) == 64);

}  // namespace detail

// A concurrent hash map. Lookups take no lock; each write locks one root
// bucket; the table grows and shrinks online, with the writers that meet a
// resize helping to move buckets. An empty value is ready to use; every
// operation is safe from any number of threads at once.
//
// The value and compute functions of LoadOrStoreFn, LoadOrCompute and Compute,
// and the decide function of DeleteMatching, run under a bucket lock: they must
// not write to the same map. Visit functions of Range and RangeRelaxed run
// with no lock held and may write to it.
//
// Removed and replaced entries are released once no lookup that may still read
// them is running, so the map's copy of a value may outlive its removal
// briefly; callers that need a value gone at once keep it behind a pointer.
template <typename K, typename V>
class Map {
 public:
  Map() = default;
  ~Map() {
    if (Table* t = table_.load(std::memory_order_relaxed)) FreeTable(t, true);
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The key's value and true, or the zero value and false.
  std::pair<V, bool> Load(const K& key) const {
    detail::EpochGuard guard;
    Table* t = WrittenTable();
    if (t == nullptr) return {V{}, false};
    const std::uint64_t h = HashKey(t->seed, key);
    if (const Entry* e = Find(&t->buckets[detail::H1(h) & (t->len - 1)], detail::H2(h), key)) {
      return {e->value, true};
    }
    return {V{}, false};
  }

  // Inserts the key or replaces its value.
  void Store(const K& key, V value) {
    DoCompute<false>(
        key, [&](const V&, bool) { return std::pair<V, ComputeOp>(std::move(value), ComputeUpdate); }, Mode::kNone,
        false);
  }

  // The existing value and true; or stores value and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return DoCompute<true>(
        key,
        [&](const V&, bool loaded) {
          return loaded ? std::pair<V, ComputeOp>(V{}, ComputeCancel)
                        : std::pair<V, ComputeOp>(std::move(value), ComputeUpdate);
        },
        Mode::kLoadOrCompute, false);
  }

  // The existing value and true without calling fn; or stores fn() and
  // returns it with false.
  template <typename F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& fn) {
    return DoCompute<true>(
        key,
        [&](const V&, bool loaded) {
          return loaded ? std::pair<V, ComputeOp>(V{}, ComputeCancel) : std::pair<V, ComputeOp>(fn(), ComputeUpdate);
        },
        Mode::kLoadOrCompute, false);
  }

  // Stores value in every case; returns the previous value and true, or value
  // and false.
  std::pair<V, bool> LoadAndStore(const K& key, V value) {
    return DoCompute<true>(
        key, [&](const V&, bool) { return std::pair<V, ComputeOp>(std::move(value), ComputeUpdate); }, Mode::kNone,
        false);
  }

  // The existing value and true without calling fn. Otherwise fn() gives a
  // value and a cancel flag: stored and returned with false, or, cancelled,
  // nothing stored and the zero value with false.
  template <typename F>
  std::pair<V, bool> LoadOrCompute(const K& key, F&& fn) {
    return DoCompute<true>(
        key,
        [&](const V&, bool loaded) {
          if (loaded) return std::pair<V, ComputeOp>(V{}, ComputeCancel);
          auto [v, cancel] = fn();
          if (cancel) return std::pair<V, ComputeOp>(V{}, ComputeCancel);
          return std::pair<V, ComputeOp>(std::move(v), ComputeUpdate);
        },
        Mode::kLoadOrCompute, false);
  }

  // Calls fn(current value or zero, loaded) exactly once; fn returns the new
  // value and a ComputeOp. Returns the value now held and true, or, when the
  // key ends up absent, the removed value (or zero) and false.
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    return DoCompute<true>(
        key, [&](const V& v, bool loaded) { return std::pair<V, ComputeOp>(fn(v, loaded)); }, Mode::kNone, true);
  }

  // Removes the key; its value and true, or the zero value and false.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    return DoCompute<true>(
        key, [](const V&, bool) { return std::pair<V, ComputeOp>(V{}, ComputeDelete); }, Mode::kLoadAndDelete, false);
  }

  void Delete(const K& key) {
    DoCompute<false>(
        key, [](const V&, bool) { return std::pair<V, ComputeOp>(V{}, ComputeDelete); }, Mode::kLoadAndDelete, false);
  }

  // Calls f(key, value) for the entries, one root bucket at a time (each
  // bucket's entries as they were when it was read), until f returns false.
  // Walks the table it started with to the end, also across a resize. f runs
  // with no lock held.
  template <typename F>
  void Range(F&& f) const {
    detail::EpochGuard guard;
    Table* t = WrittenTable();
    if (t == nullptr) return;
    std::vector<Entry*> list;
    list.reserve(16 * detail::kEntriesPerBucket);
    for (std::size_t i = 0; i < t->len; i++) {
      Bucket* root = &t->buckets[i];
      {
        detail::LockHold hold(root->mu);
        for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
          for (auto& slot : b->entries) {
            if (Entry* e = slot.load(std::memory_order_relaxed)) list.push_back(e);
          }
        }
      }
      for (Entry*& e : list) {
        const bool go_on = f(std::as_const(e->key), std::as_const(e->value));
        e = nullptr;
        if (!go_on) return;
      }
      list.clear();
    }
  }

  // As Range, without any lock: no snapshot of a bucket, so an entry deleted
  // and inserted again during the walk may be visited twice or not at all.
  template <typename F>
  void RangeRelaxed(F&& f) const {
    detail::EpochGuard guard;
    Table* t = WrittenTable();
    if (t == nullptr) return;
    for (std::size_t i = 0; i < t->len; i++) {
      for (Bucket* b = &t->buckets[i]; b != nullptr; b = b->next.load(std::memory_order_seq_cst)) {
        for (std::uint64_t m = b->meta.load(std::memory_order_seq_cst) & detail::kSlotMask; m != 0; m &= m - 1) {
          const Entry* e = b->entries[detail::FirstMarkedByteIndex(m)].load(std::memory_order_seq_cst);
          if (e != nullptr && !f(e->key, e->value)) return;
        }
      }
    }
  }

  // Lazy sequences: calling the result with a consumer (key, value) -> bool
  // runs Range (All) or RangeRelaxed (AllRelaxed) with it.
  auto All() const {
    return [this](auto&& yield) { this->Range(yield); };
  }
  auto AllRelaxed() const {
    return [this](auto&& yield) { this->RangeRelaxed(yield); };
  }

  // Removes every entry for which f(key, value) returns a true delete flag,
  // f returning std::pair<bool, bool>{delete, stop}; stop ends the walk after
  // acting on that entry. f runs under the bucket's lock. Meeting a resize
  // restarts the walk, so f may see kept entries again. Returns the number
  // removed.
  template <typename F>
  std::ptrdiff_t DeleteMatching(F&& f) {
    detail::EpochGuard guard;
    std::ptrdiff_t removed = 0;
    bool emptied = false;
    std::vector<Entry*> gone;
  restart:
    Table* t = CurrentTable();
    for (std::size_t i = 0; i < t->len; i++) {
      Bucket* root = &t->buckets[i];
      detail::LockHold hold(root->mu);
      const std::uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
      if (ResizeInProgress(ctl)) {
        hold.Release();
        HelpResize(ResizeSeq(ctl));
        goto restart;
      }
      if (table_.load(std::memory_order_seq_cst) != t) {
        hold.Release();
        goto restart;
      }
      bool stop = false;
      for (Bucket* b = root; b != nullptr && !stop; b = b->next.load(std::memory_order_relaxed)) {
        std::uint64_t meta = b->meta.load(std::memory_order_relaxed);
        for (int j = 0; j < detail::kEntriesPerBucket; j++) {
          Entry* e = b->entries[j].load(std::memory_order_relaxed);
          if (e == nullptr) continue;
          const auto [del, halt] = f(std::as_const(e->key), std::as_const(e->value));
          if (del) {
            meta = detail::SetByte(meta, 0, j);
            b->meta.store(meta, std::memory_order_release);
            b->entries[j].store(nullptr, std::memory_order_seq_cst);
            gone.push_back(e);
            if (meta == 0) emptied = true;
          }
          if (halt) {
            stop = true;
            break;
          }
        }
      }
      hold.Release();
      const auto chain = static_cast<std::ptrdiff_t>(gone.size());
      AddSize(t, i, -chain);
      removed += chain;
      for (Entry* e : gone) detail::Retire(e);
      gone.clear();
      if (stop) break;
    }
    if (emptied) Resize(t, kShrinkHint);
    return removed;
  }

  // Replaces the table by an empty one with a fresh seed. A resize already
  // running is finished first.
  void Clear() {
    detail::EpochGuard guard;
    while (!Resize(CurrentTable(), kClearHint)) {
    }
  }

  // The number of entries; exact when no write is in progress.
  std::ptrdiff_t Size() const {
    detail::EpochGuard guard;
    Table* t = WrittenTable();
    return t == nullptr ? 0 : static_cast<std::ptrdiff_t>(std::max<std::int64_t>(SumSize(t), 0));
  }

  // A walk of the current table, without locks.
  MapStats Stats() const {
    detail::EpochGuard guard;
    MapStats st;
    st.TotalGrowths = total_growths_.load(std::memory_order_seq_cst);
    st.TotalShrinks = total_shrinks_.load(std::memory_order_seq_cst);
    st.MinEntries = std::numeric_limits<std::int64_t>::max();
    Table* t = CurrentTable();
    st.RootBuckets = static_cast<std::int64_t>(t->len);
    st.Counter = SumSize(t);
    st.CounterLen = static_cast<std::int64_t>(t->stripes);
    for (std::size_t i = 0; i < t->len; i++) {
      std::int64_t chain = 0;
      for (Bucket* b = &t->buckets[i]; b != nullptr; b = b->next.load(std::memory_order_seq_cst)) {
        st.TotalBuckets++;
        st.Capacity += detail::kEntriesPerBucket;
        std::int64_t in_bucket = 0;
        for (auto& slot : b->entries) {
          if (slot.load(std::memory_order_seq_cst) != nullptr) in_bucket++;
        }
        if (in_bucket == 0) st.EmptyBuckets++;
        st.Size += in_bucket;
        chain += in_bucket;
      }
      st.MinEntries = std::min(st.MinEntries, chain);
      st.MaxEntries = std::max(st.MaxEntries, chain);
    }
    return st;
  }

 private:
  struct Entry : detail::Retired {
    template <typename KK, typename VV>
    Entry(KK&& k, VV&& v) : key(std::forward<KK>(k)), value(std::forward<VV>(v)) {
      reclaim = &Entry::Reclaim;
    }
    static void Reclaim(detail::Retired* r) { delete static_cast<Entry*>(r); }
    const K key;
    const V value;
  };

  // One cache line: the control word, five slots, the overflow link and, used
  // on root buckets only, the lock that guards the whole chain.
  struct alignas(64) Bucket {
    std::atomic<std::uint64_t> meta{0};
    std::atomic<Entry*> entries[detail::kEntriesPerBucket]{};
    std::atomic<Bucket*> next{nullptr};
    detail::BucketLock mu;
  };
  static_assert(sizeof(Bucket) == 64);

  struct Table : detail::Retired {
    Bucket* buckets = nullptr;
    std::size_t len = 0;
    detail::CounterStripe* size = nullptr;
    std::size_t stripes = 0;
    std::uint64_t seed = 0;
    // Set when the table is dropped by a clear: its entries go with it. A
    // table replaced by a grow or shrink shares its entries with the new one.
    bool drop_entries = false;
  };

  enum class Mode { kNone, kLoadOrCompute, kLoadAndDelete };
  enum ResizeHint : int { kGrowHint = 0, kShrinkHint = 1, kClearHint = 2 };

  static constexpr bool kIntKey = (std::is_integral_v<K> && !std::is_same_v<K, bool>) || std::is_enum_v<K>;

  static std::uint64_t HashKey(std::uint64_t seed, const K& key) {
    if constexpr (kIntKey) {
      return maphash::HashUint64(seed, static_cast<std::uint64_t>(key));
    } else {
      return maphash::Comparable(maphash::Seed{seed}, key);
    }
  }

  static bool ResizeInProgress(std::uint64_t ctl) { return (ResizeSeq(ctl) & 1) != 0; }
  static std::uint64_t ResizeSeq(std::uint64_t ctl) { return ctl >> detail::kResizeSeqShift; }
  static std::uint64_t ResizeHelpers(std::uint64_t ctl) { return ctl & detail::kResizeHelpersMask; }
  static std::uint64_t CtlFor(std::uint64_t seq) { return seq << detail::kResizeSeqShift; }

  static std::int64_t GrowThreshold(std::size_t len) {
    return static_cast<std::int64_t>(static_cast<double>(len) * detail::kEntriesPerBucket * detail::kLoadFactor);
  }
  static std::int64_t ShrinkThreshold(std::size_t len) {
    return static_cast<std::int64_t>(len * detail::kEntriesPerBucket) / detail::kShrinkFraction;
  }

  static Table* NewTable(std::size_t len, std::uint64_t seed) {
    auto* t = new Table;
    t->reclaim = &ReclaimTable;
    t->buckets = new Bucket[len];
    t->len = len;
    t->stripes = detail::CounterLenFor(len);
    t->size = new detail::CounterStripe[t->stripes];
    t->seed = seed;
    return t;
  }

  static void FreeTable(Table* t, bool drop_entries) {
    for (std::size_t i = 0; i < t->len; i++) {
      Bucket* root = &t->buckets[i];
      for (Bucket* b = root; b != nullptr;) {
        if (drop_entries) {
          for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
        }
        Bucket* next = b->next.load(std::memory_order_relaxed);
        if (b != root) delete b;
        b = next;
      }
    }
    delete[] t->buckets;
    delete[] t->size;
    delete t;
  }

  static void ReclaimTable(detail::Retired* r) {
    auto* t = static_cast<Table*>(r);
    FreeTable(t, t->drop_entries);
  }

  // The table, or null while nothing was ever written: a map that is only
  // read (a proxy's per-URL states before any test, tens of thousands of
  // them in a line) allocates no table of its own for it. Once published, a
  // table is only ever replaced, so null means empty.
  Table* WrittenTable() const { return table_.load(std::memory_order_seq_cst); }

  Table* CurrentTable() const {
    Table* t = table_.load(std::memory_order_seq_cst);
    if (t == nullptr) [[unlikely]]
      t = Init();
    return t;
  }

  // First use: publish a table of the minimal length. Concurrent first callers
  // race to publish; the losers drop theirs, which nobody has seen.
  Table* Init() const {
    Table* fresh = NewTable(detail::kDefaultMinTableLen, maphash::MakeSeed().value);
    Table* expected = nullptr;
    if (table_.compare_exchange_strong(expected, fresh, std::memory_order_seq_cst)) return fresh;
    FreeTable(fresh, false);
    return expected;
  }

  static Entry* Find(Bucket* root, std::uint8_t h2, const K& key) {
    const std::uint64_t h2w = detail::Broadcast(h2);
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_seq_cst)) {
      const std::uint64_t meta = b->meta.load(std::memory_order_seq_cst);
      for (std::uint64_t m = detail::MarkZeroBytes(meta ^ h2w); m != 0; m &= m - 1) {
        Entry* e = b->entries[detail::FirstMarkedByteIndex(m)].load(std::memory_order_seq_cst);
        if (e != nullptr && e->key == key) return e;
      }
    }
    return nullptr;
  }

  static std::int64_t SumSize(const Table* t) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < t->stripes; i++) sum += t->size[i].c.load(std::memory_order_seq_cst);
    return sum;
  }

  static void AddSize(Table* t, std::size_t bucket_idx, std::int64_t delta) {
    if (delta != 0) t->size[bucket_idx & (t->stripes - 1)].c.fetch_add(delta, std::memory_order_seq_cst);
  }

  // Every keyed write. fn(current or zero, loaded) -> (value, op) runs once,
  // under the root lock, after the last retry. With kResult false the
  // returned pair is left empty.
  template <bool kResult, typename F>
  std::pair<V, bool> DoCompute(const K& key, F&& fn, Mode mode, bool compute_only) {
    detail::EpochGuard guard;
    for (;;) {
      Table* t = CurrentTable();
      const std::uint64_t h = HashKey(t->seed, key);
      const std::size_t idx = detail::H1(h) & (t->len - 1);
      const std::uint8_t h2 = detail::H2(h);
      Bucket* root = &t->buckets[idx];

      if (mode != Mode::kNone) {
        const Entry* e = Find(root, h2, key);
        if (mode == Mode::kLoadOrCompute && e != nullptr) return {e->value, true};
        if (mode == Mode::kLoadAndDelete && e == nullptr) return {V{}, false};
      }

      detail::LockHold hold(root->mu);
      const std::uint64_t ctl = resize_ctl_.load(std::memory_order_seq_cst);
      if (ResizeInProgress(ctl)) {
        hold.Release();
        HelpResize(ResizeSeq(ctl));
        continue;
      }
      if (table_.load(std::memory_order_seq_cst) != t) {
        hold.Release();
        continue;
      }

      Bucket* empty_bucket = nullptr;
      int empty_slot = 0;
      Bucket* last = root;
      const std::uint64_t h2w = detail::Broadcast(h2);
      for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
        last = b;
        const std::uint64_t meta = b->meta.load(std::memory_order_relaxed);
        if (empty_bucket == nullptr) {
          if (const std::uint64_t empty = ~meta & detail::kSlotMask) {
            empty_bucket = b;
            empty_slot = detail::FirstMarkedByteIndex(empty);
          }
        }
        for (std::uint64_t m = detail::MarkZeroBytes(meta ^ h2w); m != 0; m &= m - 1) {
          const int i = detail::FirstMarkedByteIndex(m);
          Entry* e = b->entries[i].load(std::memory_order_relaxed);
          if (e == nullptr || !(e->key == key)) continue;
          auto [value, op] = fn(e->value, true);
          if (op == ComputeUpdate) {
            auto* fresh = new Entry(e->key, std::move(value));
            b->entries[i].store(fresh, std::memory_order_seq_cst);
            hold.Release();
            std::pair<V, bool> res;
            if constexpr (kResult) res = {compute_only ? fresh->value : e->value, true};
            detail::Retire(e);
            return res;
          }
          if (op == ComputeDelete) {
            const std::uint64_t cleared = detail::SetByte(meta, 0, i);
            b->meta.store(cleared, std::memory_order_release);
            b->entries[i].store(nullptr, std::memory_order_seq_cst);
            hold.Release();
            AddSize(t, idx, -1);
            std::pair<V, bool> res;
            if constexpr (kResult) res = {e->value, !compute_only};
            detail::Retire(e);
            if (cleared == 0) Resize(t, kShrinkHint);
            return res;
          }
          hold.Release();
          if constexpr (kResult) return {e->value, true};
          return {};
        }
      }

      if (empty_bucket == nullptr && SumSize(t) > GrowThreshold(t->len)) {
        hold.Release();
        Resize(t, kGrowHint);
        continue;
      }
      auto [value, op] = fn(V{}, false);
      if (op != ComputeUpdate) {
        hold.Release();
        return {V{}, false};
      }
      auto* fresh = new Entry(key, std::move(value));
      if (empty_bucket != nullptr) {
        const std::uint64_t meta = empty_bucket->meta.load(std::memory_order_relaxed);
        empty_bucket->meta.store(detail::SetByte(meta, h2, empty_slot), std::memory_order_release);
        empty_bucket->entries[empty_slot].store(fresh, std::memory_order_release);
      } else {
        auto* b = new Bucket;
        b->meta.store(h2, std::memory_order_relaxed);
        b->entries[0].store(fresh, std::memory_order_relaxed);
        last->next.store(b, std::memory_order_release);
      }
      hold.Release();
      AddSize(t, idx, 1);
      if constexpr (kResult) return {fresh->value, compute_only};
      return {};
    }
  }

  // Starts (or joins) a resize from the known table. Returns true when this
  // call led a resize of the kind asked for.
  bool Resize(Table* known, ResizeHint hint) {
    if (hint == kShrinkHint) {
      if (known->len == detail::kDefaultMinTableLen || SumSize(known) > ShrinkThreshold(known->len)) return false;
    }
    const std::uint64_t c = resize_ctl_.load(std::memory_order_seq_cst);
    const std::uint64_t s = ResizeSeq(c);
    if ((s & 1) != 0) {
      HelpResize(s);
      return false;
    }
    std::uint64_t expected = c & ~detail::kResizeHelpersMask;
    if (!resize_ctl_.compare_exchange_strong(expected, CtlFor(s + 1), std::memory_order_seq_cst)) {
      return false;  // another resize just started
    }

    Table* t = table_.load(std::memory_order_seq_cst);
    const std::size_t len = t->len;
    Table* next = nullptr;
    switch (hint) {
      case kGrowHint:
        total_growths_.fetch_add(1, std::memory_order_seq_cst);
        next = NewTable(2 * len, t->seed);
        break;
      case kShrinkHint:
        if (len <= detail::kDefaultMinTableLen || SumSize(t) > ShrinkThreshold(len)) {
          resize_ctl_.store(CtlFor(s + 2), std::memory_order_seq_cst);
          WakeResizeWaiters();
          return false;
        }
        total_shrinks_.fetch_add(1, std::memory_order_seq_cst);
        next = NewTable(len / 2, t->seed);
        break;
      case kClearHint:
        next = NewTable(detail::kDefaultMinTableLen, maphash::MakeSeed().value);
        break;
      default:
        detail::FatalResizeHint(static_cast<int>(hint));
    }

    if (hint != kClearHint) {
      resize_idx_.store(0, std::memory_order_seq_cst);
      next_table_.store(next, std::memory_order_seq_cst);
      Transfer(t, next);
    }
    while (ResizeHelpers(resize_ctl_.load(std::memory_order_seq_cst)) != 0) detail::YieldProcessor();
    table_.store(next, std::memory_order_seq_cst);
    next_table_.store(nullptr, std::memory_order_seq_cst);
    for (;;) {
      std::uint64_t from = CtlFor(s + 1);
      if (resize_ctl_.compare_exchange_strong(from, CtlFor(s + 2), std::memory_order_seq_cst)) break;
      detail::YieldProcessor();  // a late helper is still registered
    }
    WakeResizeWaiters();
    t->drop_entries = hint == kClearHint;
    detail::Retire(t);
    return true;
  }

  void HelpResize(std::uint64_t seq) {
    Table* t = nullptr;
    Table* next = nullptr;
    for (;;) {
      t = table_.load(std::memory_order_seq_cst);
      next = next_table_.load(std::memory_order_seq_cst);
      if (ResizeSeq(resize_ctl_.load(std::memory_order_seq_cst)) != seq) return;
      if (next != nullptr && next != t) break;
      detail::YieldProcessor();  // not published yet, or a clear
    }
    for (;;) {
      std::uint64_t c = resize_ctl_.load(std::memory_order_seq_cst);
      if (ResizeSeq(c) != seq || ResizeHelpers(c) >= static_cast<std::uint64_t>(detail::MaxResizeHelpers())) break;
      if (resize_ctl_.compare_exchange_strong(c, c + 1, std::memory_order_seq_cst)) {
        Transfer(t, next);
        resize_ctl_.fetch_sub(1, std::memory_order_seq_cst);
        break;
      }
    }
    WaitForResize();
  }

  void WaitForResize() {
    for (;;) {
      const std::uint32_t gen = resize_wake_.load(std::memory_order_seq_cst);
      if (!ResizeInProgress(resize_ctl_.load(std::memory_order_seq_cst))) return;
      detail::FutexWait(&resize_wake_, gen);
    }
  }

  void WakeResizeWaiters() {
    resize_wake_.fetch_add(1, std::memory_order_seq_cst);
    detail::FutexWakeAll(&resize_wake_);
  }

  // Moves source chains in claimed runs of indices; no destination root is
  // written by two workers, so destination stores need no lock.
  void Transfer(Table* src, Table* dst) {
    const auto src_len = static_cast<std::int64_t>(src->len);
    const auto n = std::min(src_len, static_cast<std::int64_t>(dst->len));
    const std::int64_t chunk = std::max<std::int64_t>((src_len / 8) / detail::MaxResizeHelpers(), detail::kMinTransferChunk);
    for (;;) {
      const std::int64_t end = resize_idx_.fetch_add(chunk, std::memory_order_seq_cst) + chunk;
      const std::int64_t start = std::max<std::int64_t>(end - chunk, 0);
      if (start >= n) return;
      std::int64_t copied = 0;
      for (std::int64_t i = start; i < std::min(end, n); i++) {
        for (std::int64_t j = i; j < src_len; j += n) copied += TransferBucketUnsafe(&src->buckets[j], dst);
      }
      dst->size[static_cast<std::size_t>(start) & (dst->stripes - 1)].c.fetch_add(copied, std::memory_order_seq_cst);
    }
  }

  static std::int64_t TransferBucketUnsafe(Bucket* root, Table* dst) {
    detail::LockHold hold(root->mu);
    std::int64_t copied = 0;
    for (Bucket* b = root; b != nullptr; b = b->next.load(std::memory_order_relaxed)) {
      for (auto& slot : b->entries) {
        Entry* e = slot.load(std::memory_order_relaxed);
        if (e == nullptr) continue;
        const std::uint64_t h = HashKey(dst->seed, e->key);
        AppendToBucket(detail::H2(h), e, &dst->buckets[detail::H1(h) & (dst->len - 1)]);
        copied++;
      }
    }
    return copied;
  }

  // Plain stores: the destination is invisible to lookups until published.
  static void AppendToBucket(std::uint8_t h2, Entry* e, Bucket* b) {
    for (;;) {
      const std::uint64_t meta = b->meta.load(std::memory_order_relaxed);
      if (const std::uint64_t empty = ~meta & detail::kSlotMask) {
        const int i = detail::FirstMarkedByteIndex(empty);
        b->meta.store(detail::SetByte(meta, h2, i), std::memory_order_relaxed);
        b->entries[i].store(e, std::memory_order_relaxed);
        return;
      }
      Bucket* next = b->next.load(std::memory_order_relaxed);
      if (next == nullptr) {
        auto* fresh = new Bucket;
        fresh->meta.store(h2, std::memory_order_relaxed);
        fresh->entries[0].store(e, std::memory_order_relaxed);
        b->next.store(fresh, std::memory_order_relaxed);
        return;
      }
      b = next;
    }
  }

  std::atomic<std::int64_t> total_growths_{0};
  std::atomic<std::int64_t> total_shrinks_{0};
  mutable std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> next_table_{nullptr};
  // Bits 0-4: helpers besides the leader; bits 5-63: sequence, odd while a
  // resize runs.
  std::atomic<std::uint64_t> resize_ctl_{0};
  // Bumped at the end of every resize; waiters sleep on it.
  std::atomic<std::uint32_t> resize_wake_{0};
  std::atomic<std::int64_t> resize_idx_{0};
};

}  // namespace drovane::xsync
