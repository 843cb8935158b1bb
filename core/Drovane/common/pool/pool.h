#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace drovane::pool {

// Eleven power-of-two size classes, 64 B to 64 KiB.
inline constexpr int kNumClasses = 11;
inline constexpr int kMinClassShift = 6;
inline constexpr std::ptrdiff_t kMinClassSize = std::ptrdiff_t{1} << kMinClassShift;
inline constexpr std::ptrdiff_t kMaxClassSize = kMinClassSize << (kNumClasses - 1);
// Requests above the largest class get a fresh, unpooled array up to this
// cap; larger requests fail, so a size read off the wire cannot make us
// allocate without bound.
inline constexpr std::ptrdiff_t kMaxSize = std::ptrdiff_t{1} << 20;

extern const Error kIncorrectSize;     // "allocator Put() incorrect buffer size"
extern const Error kInvalidPoolIndex;  // "invalid pool index"
extern const Error kTooLarge;          // "alloc.Get: len above limit"

// The class for a request of 1..kMaxClassSize bytes; -1 outside that range.
constexpr int ClassOf(std::ptrdiff_t size) noexcept {
  if (size < 1 || size > kMaxClassSize) return -1;
  if (size <= kMinClassSize) return 0;
  const int b = std::bit_width(static_cast<std::uint64_t>(size));
  const bool exact = size == (std::ptrdiff_t{1} << (b - 1));
  return exact ? b - 1 - kMinClassShift : b - kMinClassShift;
}

constexpr std::ptrdiff_t ClassSize(int index) noexcept { return kMinClassSize << index; }

// A byte sequence handed out by an allocator: the first len of cap bytes at
// ptr. Plain value; ownership is by convention (see Allocator).
struct Bytes {
  std::uint8_t* ptr = nullptr;
  std::ptrdiff_t len = 0;
  std::ptrdiff_t cap = 0;

  bool empty() const noexcept { return len == 0; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(len); }
  std::span<std::uint8_t> span() const noexcept { return {ptr, static_cast<std::size_t>(len)}; }
};

// Size-class allocator. A sequence from Get belongs to the caller until it
// hands it to Put; after that the caller must not touch it. Storage is not
// cleared on either side: callers overwrite what they use.
class Allocator {
 public:
  virtual ~Allocator() = default;

  // Size 0 gives the empty sequence. Sizes up to kMaxClassSize come from a
  // class pool (capacity = class size); up to kMaxSize a fresh zero-filled
  // array of exactly that size; above that kTooLarge. A negative size is a
  // programming fault and stops the process.
  virtual Result<Bytes> Get(std::ptrdiff_t size) = 0;

  // Looks at the capacity only. A class-sized sequence goes back to its
  // pool; a larger one from Get is freed; capacity 0 and powers of two below
  // 64 are ignored (left to their owner); any other capacity is
  // kIncorrectSize and the storage stays with its owner.
  virtual Status Put(Bytes b) = 0;
};

// Counters of one size class. made/released count arrays taken from and
// given back to the system; idle ones sit in the shared pool or in live
// threads' caches. The sum is exact whenever no other thread is using the
// allocator.
struct ClassStats {
  std::int64_t made = 0;
  std::int64_t released = 0;
  std::int64_t idle_shared = 0;
  std::int64_t idle_cached = 0;

  std::int64_t idle() const noexcept { return idle_shared + idle_cached; }
  // Arrays handed out and not yet put back.
  std::int64_t outstanding() const noexcept { return made - released - idle(); }
};

struct Stats {
  std::array<ClassStats, kNumClasses> classes{};
  // Unpooled arrays (above the largest class) made and freed.
  std::int64_t unpooled_made = 0;
  std::int64_t unpooled_released = 0;

  std::int64_t unpooled_outstanding() const noexcept { return unpooled_made - unpooled_released; }
  std::int64_t outstanding() const noexcept {
    std::int64_t n = unpooled_outstanding();
    for (const auto& c : classes) n += c.outstanding();
    return n;
  }
};

// A new allocator with its own eleven pools. Its pools are shared by all
// threads; only the process allocator keeps per-thread caches as well.
// Every sequence taken from it must be put back (or dropped) before it is
// destroyed.
std::unique_ptr<Allocator> NewAllocator();

// Counters of an allocator made by NewAllocator, or of the process allocator.
Stats StatsOf(const Allocator& a);

// The process allocator, never replaced or torn down.
Allocator& Default();

// Fronts of the process allocator. Blocks are cached per thread; a block
// may be put back on any thread. A thread's cache goes to the shared pool
// when the thread exits.
Result<Bytes> Get(std::ptrdiff_t size);
// Put of the sequence at ptr with capacity cap, for owners that keep the two
// apart.
Status Put(std::uint8_t* ptr, std::ptrdiff_t cap);
inline Status Put(Bytes b) { return Put(b.ptr, b.cap); }

// Objects from the size-class pool (allocate_shared's control block and
// object together): for what is made on one thread and freed on another per
// datagram, which the pool's per-thread caches take without the general
// heap's contention. Sizes beyond the classes come from the heap.
template <typename T>
struct ObjectAllocator {
  using value_type = T;
  ObjectAllocator() = default;
  template <typename U>
  ObjectAllocator(const ObjectAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const auto size = static_cast<std::ptrdiff_t>(n * sizeof(T));
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (ClassOf(size) < 0) return std::allocator<T>().allocate(n);
    auto b = Get(size);
    if (!b) throw std::bad_alloc();
    return reinterpret_cast<T*>(b->ptr);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const auto size = static_cast<std::ptrdiff_t>(n * sizeof(T));
    const int idx = ClassOf(size);
    if (idx < 0) return std::allocator<T>().deallocate(p, n);
    (void)Put(reinterpret_cast<std::uint8_t*>(p), ClassSize(idx));
  }
  template <typename U>
  bool operator==(const ObjectAllocator<U>&) const noexcept {
    return true;
  }
};
Stats Statistics();

// A growable byte buffer for assembling headers: appended at the back,
// consumed from the front.
class ByteBuffer {
 public:
  std::size_t Len() const noexcept { return data_.size() - off_; }
  std::size_t Cap() const noexcept { return data_.capacity(); }
  bool IsEmpty() const noexcept { return Len() == 0; }
  // The unread bytes; valid until the next change.
  std::span<const std::uint8_t> Bytes() const noexcept { return {data_.data() + off_, Len()}; }
  std::string_view String() const noexcept {
    return {reinterpret_cast<const char*>(data_.data() + off_), Len()};
  }

  void Write(std::span<const std::uint8_t> p);
  void WriteString(std::string_view s) { Write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
  void WriteByte(std::uint8_t c) { data_.push_back(c); }
  // Makes room for n more bytes without another allocation.
  void Grow(std::size_t n) { data_.reserve(data_.size() + n); }

  // Copies up to p.size() unread bytes into p and consumes them.
  std::size_t Read(std::span<std::uint8_t> p) noexcept;
  // Consumes n unread bytes (at most Len()).
  void Next(std::size_t n) noexcept;

  // Empty, capacity kept.
  void Reset() noexcept {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t off_ = 0;
};

// A byte buffer from the shared pool, always empty; it may keep capacity
// from an earlier use.
std::unique_ptr<ByteBuffer> GetBuffer();
// Empties the buffer and returns it to the pool (which may drop it).
void PutBuffer(std::unique_ptr<ByteBuffer> b);

}  // namespace drovane::pool
