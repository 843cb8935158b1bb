/*
 * Creates pooled buffers and moves the offsets that mark their data, checking each length before a
 * pointer or offset is used. A bad capacity in New or a bad range in the layout calls stops the
 * process, while Make, Write and WriteByte return an error. The offsets keep start_ <= end_ <=
 * Cap() - rear_, which the unsigned subtractions in Len and FreeLen rely on.
 */
#include "common/buf/buf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace drovane::buf {

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

// Bounds faults are programming errors: report and stop, in every build, so
// a bad length never turns into an out-of-bounds access.
inline void Check(bool ok, const char* what) {
  if (!ok) [[unlikely]]
    Fault(what);
}

}  // namespace

Buffer Buffer::New(std::size_t capacity) {
  Check(capacity <= static_cast<std::size_t>(pool::kMaxClassSize), "buf.New: capacity out of range");
  const auto size = static_cast<std::ptrdiff_t>(capacity);
  // Within the class range the allocator cannot fail. The block's size is
  // known from the class; only the pointer is taken from the result.
  std::uint8_t* p = pool::Get(size)->ptr;
  const int index = pool::ClassOf(size);
  // Release hands this size to pool::Put, so it has to be the block's size and not the capacity
  // asked for.
  const auto block_cap = index < 0 ? 0 : static_cast<std::uint32_t>(pool::ClassSize(index));
  return Buffer(p, static_cast<std::uint32_t>(capacity), block_cap);
}

Result<Buffer> Buffer::Make(std::size_t capacity) {
  // Compared while still unsigned: SIZE_MAX would turn into -1 in the cast below.
  if (capacity > static_cast<std::size_t>(pool::kMaxSize)) return Fail(pool::kTooLarge);
  auto b = pool::Get(static_cast<std::ptrdiff_t>(capacity));
  if (!b) return Fail(b.error());
  return Buffer(b->ptr, static_cast<std::uint32_t>(capacity), static_cast<std::uint32_t>(b->cap));
}

Status Buffer::Write(std::span<const std::uint8_t> p) noexcept {
  if (p.size() > FreeLen()) return Fail(kShortBuffer);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!p.empty()) std::memcpy(ptr_ + end_, p.data(), p.size());
  end_ += static_cast<std::uint32_t>(p.size());
  return {};
}

Status Buffer::WriteByte(std::uint8_t c) noexcept {
  if (IsFull()) return Fail(kShortBuffer);
  ptr_[end_++] = c;
  return {};
}

std::size_t Buffer::Read(std::span<std::uint8_t> p) noexcept {
  const std::size_t n = std::min(p.size(), Len());
  if (n) std::memcpy(p.data(), data(), n);
  // Bytes read become front headroom, so FreeLen() does not grow.
  start_ += static_cast<std::uint32_t>(n);
  return n;
}

std::span<std::uint8_t> Buffer::Extend(std::size_t n) {
  Check(n <= FreeLen(), "buf.Extend: out of range");
  std::uint8_t* p = ptr_ + end_;
  end_ += static_cast<std::uint32_t>(n);
  return {p, n};
}

std::span<std::uint8_t> Buffer::ExtendHeader(std::size_t n) {
  Check(n <= start_, "buf.ExtendHeader: out of range");
  start_ -= static_cast<std::uint32_t>(n);
  return {ptr_ + start_, n};
}

void Buffer::Advance(std::size_t n) {
  Check(n <= Len(), "buf.Advance: out of range");
  start_ += static_cast<std::uint32_t>(n);
}

void Buffer::Truncate(std::size_t n) {
  Check(n <= Len(), "buf.Truncate: out of range");
  end_ = start_ + static_cast<std::uint32_t>(n);
}

void Buffer::Resize(std::size_t start, std::size_t len) {
  // Subtracting avoids wrap-around: start SIZE_MAX with len 2 would add up to 1 and pass.
  Check(start <= Limit() && len <= Limit() - start, "buf.Resize: out of range");
  start_ = static_cast<std::uint32_t>(start);
  end_ = static_cast<std::uint32_t>(start + len);
}

void Buffer::ReserveRear(std::size_t n) {
  // FreeLen() already leaves out the rear headroom, so repeated calls cannot reach back into the
  // data.
  Check(n <= FreeLen(), "buf.ReserveRear: out of range");
  rear_ += static_cast<std::uint32_t>(n);
}

void Buffer::ReleaseRear(std::size_t n) {
  Check(n <= rear_, "buf.ReleaseRear: out of range");
  rear_ -= static_cast<std::uint32_t>(n);
}

}  // namespace drovane::buf
