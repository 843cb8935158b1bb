#include "common/pool/pool.h"
#include "common/pool/trim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(KALVENTO_POISON_BUFFERS) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace drovane::pool {

const Error kIncorrectSize = Error::Sentinel("allocator Put() incorrect buffer size");
const Error kInvalidPoolIndex = Error::Sentinel("invalid pool index");
const Error kTooLarge = Error::Sentinel("alloc.Get: len above limit");

namespace {

// Retention: a thread keeps up to 1 MiB per class (16 to 32 arrays), the
// shared pool up to 2 MiB per class (32 to 1,024 arrays). Beyond that,
// arrays go back to the system. The relay's buffered copies hold a 32 or
// 64 KiB array per direction while they wait; a thread's cache rides out the
// ups and downs of a few dozen of them without taking the shared pool's lock.
constexpr int kCacheSlots = 32;
constexpr int CacheLimit(int idx) {
  return static_cast<int>(std::clamp<std::ptrdiff_t>((std::ptrdiff_t{1} << 20) / ClassSize(idx), 4, kCacheSlots));
}
constexpr auto kCacheLimit = [] {
  std::array<int, kNumClasses> t{};
  for (int i = 0; i < kNumClasses; ++i) t[static_cast<std::size_t>(i)] = CacheLimit(i);
  return t;
}();
constexpr int SharedLimit(int idx) {
  return static_cast<int>(std::clamp<std::ptrdiff_t>((std::ptrdiff_t{2} << 20) / ClassSize(idx), 32, 1024));
}

// Released storage is marked in debug and sanitizer builds, so a use after
// release shows up as a pattern or as an address-sanitizer report.
inline void Poison([[maybe_unused]] std::uint8_t* p, [[maybe_unused]] std::size_t n) {
#ifdef KALVENTO_POISON_BUFFERS
  std::memset(p, 0xDB, n);
#ifdef __SANITIZE_ADDRESS__
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
#endif
}

inline void Unpoison([[maybe_unused]] std::uint8_t* p, [[maybe_unused]] std::size_t n) {
#if defined(KALVENTO_POISON_BUFFERS) && defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}

[[noreturn]] void Fault(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

struct ClassCache {
  // Written by the owning thread only; read by statistics.
  std::atomic<int> n{0};
  // The fewest arrays the cache held since the last trim: that many sat
  // unused all the while. Owning thread only.
  int low = 0;
  std::uint8_t* slots[kCacheSlots] = {};
};

struct ThreadCache {
  ClassCache cls[kNumClasses];
  ThreadCache* prev = nullptr;
  ThreadCache* next = nullptr;
};

struct alignas(64) SharedClass {
  std::mutex mu;
  std::vector<std::uint8_t*> items;  // the oldest first
  std::size_t low = 0;               // as ClassCache::low
};

class DefaultAllocator final : public Allocator {
 public:
  constexpr explicit DefaultAllocator(bool cached) noexcept : cached_(cached) {}
  ~DefaultAllocator() override;

  Result<Bytes> Get(std::ptrdiff_t size) override;
  Status Put(Bytes b) override;
  Stats GetStats() const;

  // Up to max arrays of the class from the shared pool.
  int TakeBatch(int idx, std::uint8_t** out, int max);
  // Arrays of the class into the shared pool; what does not fit is freed.
  void GiveBatch(int idx, std::uint8_t* const* in, int n);
  // Frees the arrays of the class that no one took since the last trim.
  std::size_t TrimShared(int idx);
  void Free(int idx, std::uint8_t* const* in, int n);

 private:
  std::uint8_t* Make(int idx);
  std::uint8_t* Refill(ThreadCache* tc, int idx);
  void Spill(ThreadCache* tc, int idx);
  Result<Bytes> GetUnpooled(std::ptrdiff_t size);

  bool cached_;
  mutable SharedClass shared_[kNumClasses];
  std::atomic<std::int64_t> made_[kNumClasses] = {};
  std::atomic<std::int64_t> released_[kNumClasses] = {};
  std::atomic<std::int64_t> unpooled_made_{0};
  std::atomic<std::int64_t> unpooled_released_{0};
};

// The process allocator lives for the whole process, also while other
// threads and static destructors still return storage at exit.
union ProcessAllocator {
  constexpr ProcessAllocator() noexcept : a(true) {}
  ~ProcessAllocator() {}
  DefaultAllocator a;
};
constinit ProcessAllocator g_process;

struct Registry {
  std::mutex mu;
  ThreadCache* head = nullptr;
};
constinit Registry g_registry;

constinit thread_local ThreadCache* t_cache __attribute__((tls_model("initial-exec"))) = nullptr;
constinit thread_local bool t_cache_gone __attribute__((tls_model("initial-exec"))) = false;

// Owns the calling thread's cache; on thread exit its arrays go to the
// shared pool (or back to the system when that is full).
struct CacheOwner {
  ThreadCache cache;

  CacheOwner() {
    std::lock_guard lock(g_registry.mu);
    cache.next = g_registry.head;
    if (g_registry.head) g_registry.head->prev = &cache;
    g_registry.head = &cache;
  }

  ~CacheOwner() {
    t_cache = nullptr;
    t_cache_gone = true;
    for (int i = 0; i < kNumClasses; ++i) {
      auto& c = cache.cls[i];
      g_process.a.GiveBatch(i, c.slots, c.n.load(std::memory_order_relaxed));
      c.n.store(0, std::memory_order_relaxed);
    }
    std::lock_guard lock(g_registry.mu);
    if (cache.prev) cache.prev->next = cache.next;
    else g_registry.head = cache.next;
    if (cache.next) cache.next->prev = cache.prev;
  }
};

// Null once the thread's cache has been torn down (thread-exit destructors).
ThreadCache* AttachCache() {
  if (t_cache_gone) return nullptr;
  static thread_local CacheOwner owner;
  t_cache = &owner.cache;
  return t_cache;
}

DefaultAllocator::~DefaultAllocator() {
  for (int i = 0; i < kNumClasses; ++i) {
    for (std::uint8_t* p : shared_[i].items) {
      Unpoison(p, static_cast<std::size_t>(ClassSize(i)));
      delete[] p;
    }
  }
}

std::uint8_t* DefaultAllocator::Make(int idx) {
  made_[idx].fetch_add(1, std::memory_order_relaxed);
  return new std::uint8_t[static_cast<std::size_t>(ClassSize(idx))]();
}

int DefaultAllocator::TakeBatch(int idx, std::uint8_t** out, int max) {
  auto& s = shared_[idx];
  std::lock_guard lock(s.mu);
  const int k = std::min(max, static_cast<int>(s.items.size()));
  std::copy(s.items.end() - k, s.items.end(), out);
  s.items.resize(s.items.size() - static_cast<std::size_t>(k));
  s.low = std::min(s.low, s.items.size());
  return k;
}

void DefaultAllocator::Free(int idx, std::uint8_t* const* in, int n) {
  for (int i = 0; i < n; ++i) {
    Unpoison(in[i], static_cast<std::size_t>(ClassSize(idx)));
    delete[] in[i];
  }
  released_[idx].fetch_add(n, std::memory_order_relaxed);
}

std::size_t DefaultAllocator::TrimShared(int idx) {
  auto& s = shared_[idx];
  std::vector<std::uint8_t*> idle;
  {
    std::lock_guard lock(s.mu);
    const auto k = static_cast<std::ptrdiff_t>(std::min(s.low, s.items.size()));
    idle.assign(s.items.begin(), s.items.begin() + k);
    s.items.erase(s.items.begin(), s.items.begin() + k);
    s.low = s.items.size();
  }
  Free(idx, idle.data(), static_cast<int>(idle.size()));
  return idle.size() * static_cast<std::size_t>(ClassSize(idx));
}

void DefaultAllocator::GiveBatch(int idx, std::uint8_t* const* in, int n) {
  if (n <= 0) return;
  auto& s = shared_[idx];
  int kept = 0;
  {
    std::lock_guard lock(s.mu);
    const int limit = SharedLimit(idx);
    if (s.items.capacity() == 0) s.items.reserve(static_cast<std::size_t>(limit));
    kept = std::clamp(limit - static_cast<int>(s.items.size()), 0, n);
    s.items.insert(s.items.end(), in, in + kept);
  }
  if (kept < n) Free(idx, in + kept, n - kept);
}

// The cache is empty: take half a cache from the shared pool, keep all but
// one; a fresh array when the shared pool is empty too.
std::uint8_t* DefaultAllocator::Refill(ThreadCache* tc, int idx) {
  auto& c = tc->cls[idx];
  const int k = TakeBatch(idx, c.slots, CacheLimit(idx) / 2);
  c.low = 0;
  if (k == 0) return Make(idx);
  c.n.store(k - 1, std::memory_order_relaxed);
  return c.slots[k - 1];
}

// The cache is full: the older half goes to the shared pool.
void DefaultAllocator::Spill(ThreadCache* tc, int idx) {
  auto& c = tc->cls[idx];
  const int n = c.n.load(std::memory_order_relaxed);
  const int half = n / 2;
  GiveBatch(idx, c.slots, half);
  std::copy(c.slots + half, c.slots + n, c.slots);
  c.n.store(n - half, std::memory_order_relaxed);
  c.low = std::min(c.low, n - half);
}

Result<Bytes> DefaultAllocator::GetUnpooled(std::ptrdiff_t size) {
  if (size > kMaxSize) return Fail(kTooLarge);
  unpooled_made_.fetch_add(1, std::memory_order_relaxed);
  return Bytes{new std::uint8_t[static_cast<std::size_t>(size)](), size, size};
}

Result<Bytes> DefaultAllocator::Get(std::ptrdiff_t size) {
  if (size <= 0) [[unlikely]] {
    if (size < 0) Fault("alloc.Get: len out of range");
    return Bytes{};
  }
  if (size > kMaxClassSize) [[unlikely]]
    return GetUnpooled(size);
  const int idx = ClassOf(size);
  const std::ptrdiff_t cap = ClassSize(idx);
  std::uint8_t* p;
  ThreadCache* tc = cached_ ? t_cache : nullptr;
  if (tc) [[likely]] {
    auto& c = tc->cls[idx];
    const int n = c.n.load(std::memory_order_relaxed);
    if (n > 0) [[likely]] {
      p = c.slots[n - 1];
      c.n.store(n - 1, std::memory_order_relaxed);
      c.low = std::min(c.low, n - 1);
    } else {
      p = Refill(tc, idx);
    }
  } else if (cached_ && (tc = AttachCache())) {
    p = Refill(tc, idx);
  } else {
    std::uint8_t* one = nullptr;
    p = TakeBatch(idx, &one, 1) ? one : Make(idx);
  }
  Unpoison(p, static_cast<std::size_t>(cap));
  return Bytes{p, size, cap};
}

Status DefaultAllocator::Put(Bytes b) {
  const std::ptrdiff_t cap = b.cap;
  if (cap == 0) return {};
  if (cap > kMaxClassSize) {
    // Only Get makes arrays this large; anything above the cap is not ours.
    if (cap <= kMaxSize && b.ptr) {
      delete[] b.ptr;
      unpooled_released_.fetch_add(1, std::memory_order_relaxed);
    }
    return {};
  }
  if (cap < 0 || (cap & (cap - 1)) != 0) return Fail(kIncorrectSize);
  if (cap < kMinClassSize) return {};
  const int idx = std::countr_zero(static_cast<std::uint64_t>(cap)) - kMinClassShift;
  if (idx < 0 || idx >= kNumClasses) [[unlikely]]
    return Fail(kInvalidPoolIndex);
  assert(b.ptr != nullptr);
  Poison(b.ptr, static_cast<std::size_t>(cap));
  ThreadCache* tc = cached_ ? t_cache : nullptr;
  if (!tc && cached_) tc = AttachCache();
  if (!tc) {
    GiveBatch(idx, &b.ptr, 1);
    return {};
  }
  auto& c = tc->cls[idx];
  if (c.n.load(std::memory_order_relaxed) >= kCacheLimit[static_cast<std::size_t>(idx)]) [[unlikely]]
    Spill(tc, idx);
  const int n = c.n.load(std::memory_order_relaxed);
  c.slots[n] = b.ptr;
  c.n.store(n + 1, std::memory_order_relaxed);
  return {};
}

Stats DefaultAllocator::GetStats() const {
  Stats st;
  for (int i = 0; i < kNumClasses; ++i) {
    auto& c = st.classes[static_cast<std::size_t>(i)];
    c.made = made_[i].load(std::memory_order_relaxed);
    c.released = released_[i].load(std::memory_order_relaxed);
    std::lock_guard lock(shared_[i].mu);
    c.idle_shared = static_cast<std::int64_t>(shared_[i].items.size());
  }
  if (cached_) {
    std::lock_guard lock(g_registry.mu);
    for (ThreadCache* tc = g_registry.head; tc; tc = tc->next)
      for (int i = 0; i < kNumClasses; ++i)
        st.classes[static_cast<std::size_t>(i)].idle_cached += tc->cls[i].n.load(std::memory_order_relaxed);
  }
  st.unpooled_made = unpooled_made_.load(std::memory_order_relaxed);
  st.unpooled_released = unpooled_released_.load(std::memory_order_relaxed);
  return st;
}

// Idle byte buffers: a few, and none that grew large.
constexpr int kIdleBuffers = 64;
constexpr std::size_t kMaxIdleBufferCap = std::size_t{64} << 10;

struct BufferPool {
  std::mutex mu;
  int n = 0;
  ByteBuffer* items[kIdleBuffers] = {};
};
constinit BufferPool g_buffers;

}  // namespace

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<DefaultAllocator>(false); }

Stats StatsOf(const Allocator& a) {
  if (const auto* d = dynamic_cast<const DefaultAllocator*>(&a)) return d->GetStats();
  return {};
}

Allocator& Default() { return g_process.a; }

// The fronts take the common case, a warm cache on this thread, inline.
Result<Bytes> Get(std::ptrdiff_t size) {
  if (size > 0 && size <= kMaxClassSize) [[likely]] {
    if (ThreadCache* tc = t_cache) [[likely]] {
      const int idx = size <= kMinClassSize ? 0 : std::bit_width(static_cast<std::uint64_t>(size - 1)) - kMinClassShift;
      auto& c = tc->cls[idx];
      const int n = c.n.load(std::memory_order_relaxed);
      if (n > 0) [[likely]] {
        std::uint8_t* p = c.slots[n - 1];
        c.n.store(n - 1, std::memory_order_relaxed);
        if (n - 1 < c.low) c.low = n - 1;
        const std::ptrdiff_t cap = ClassSize(idx);
        Unpoison(p, static_cast<std::size_t>(cap));
        return Bytes{p, size, cap};
      }
    }
  }
  return g_process.a.Get(size);
}

Status Put(std::uint8_t* ptr, std::ptrdiff_t size) {
  const auto cap = static_cast<std::uint64_t>(size);
  constexpr auto kMin = static_cast<std::uint64_t>(kMinClassSize);
  constexpr auto kMax = static_cast<std::uint64_t>(kMaxClassSize);
  if (cap - kMin <= kMax - kMin && (cap & (cap - 1)) == 0 && ptr) [[likely]] {
    if (ThreadCache* tc = t_cache) [[likely]] {
      const int idx = std::countr_zero(cap) - kMinClassShift;
      auto& c = tc->cls[idx];
      const int n = c.n.load(std::memory_order_relaxed);
      if (n < kCacheLimit[static_cast<std::size_t>(idx)]) [[likely]] {
        Poison(ptr, static_cast<std::size_t>(cap));
        c.slots[n] = ptr;
        c.n.store(n + 1, std::memory_order_relaxed);
        return {};
      }
    }
  }
  return g_process.a.Put(Bytes{ptr, 0, size});
}
Stats Statistics() { return g_process.a.GetStats(); }

std::size_t TrimThreadCache() {
  ThreadCache* tc = t_cache;
  if (!tc) return 0;
  std::size_t freed = 0;
  for (int i = 0; i < kNumClasses; ++i) {
    auto& c = tc->cls[i];
    const int n = c.n.load(std::memory_order_relaxed);
    const int k = std::min(c.low, n);
    // The bottom of the stack holds the arrays put back longest ago.
    g_process.a.Free(i, c.slots, k);
    std::copy(c.slots + k, c.slots + n, c.slots);
    c.n.store(n - k, std::memory_order_relaxed);
    c.low = n - k;
    freed += static_cast<std::size_t>(k) * static_cast<std::size_t>(ClassSize(i));
  }
  return freed;
}

std::size_t TrimShared() {
  std::size_t freed = 0;
  for (int i = 0; i < kNumClasses; ++i) freed += g_process.a.TrimShared(i);
  return freed;
}

void ByteBuffer::Write(std::span<const std::uint8_t> p) {
  if (p.empty()) return;
  const std::size_t n = data_.size();
  data_.resize(n + p.size());
  std::memcpy(data_.data() + n, p.data(), p.size());
}

std::size_t ByteBuffer::Read(std::span<std::uint8_t> p) noexcept {
  const std::size_t n = std::min(p.size(), Len());
  if (n) std::memcpy(p.data(), data_.data() + off_, n);
  Next(n);
  return n;
}

void ByteBuffer::Next(std::size_t n) noexcept {
  off_ += std::min(n, Len());
  if (off_ == data_.size()) Reset();
}

std::unique_ptr<ByteBuffer> GetBuffer() {
  {
    std::lock_guard lock(g_buffers.mu);
    if (g_buffers.n > 0) return std::unique_ptr<ByteBuffer>(g_buffers.items[--g_buffers.n]);
  }
  return std::make_unique<ByteBuffer>();
}

void PutBuffer(std::unique_ptr<ByteBuffer> b) {
  if (!b) return;
  b->Reset();
  if (b->Cap() > kMaxIdleBufferCap) return;
  std::lock_guard lock(g_buffers.mu);
  if (g_buffers.n < kIdleBuffers) g_buffers.items[g_buffers.n++] = b.release();
}

}  // namespace drovane::pool
