#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error/error.h"
#include "common/pool/pool.h"

namespace drovane::buf {

// Room for one datagram.
inline constexpr std::size_t kPacketSize = 16384;

// A pooled byte buffer. Move-only; owns one block from the process
// allocator and gives it back exactly once, in Release() or the destructor.
//
// Layout of the block (positions from its first byte):
//
//   0 ........ Start() ........ End() ........ Cap()-rear ........ Cap()
//   | front headroom | data (Len) | free (FreeLen) | rear headroom |
//
// Cap() is the capacity asked for; the block may be larger (its class size).
class Buffer {
 public:
  Buffer() noexcept = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept
      : ptr_(o.ptr_), cap_(o.cap_), block_cap_(o.block_cap_), start_(o.start_), end_(o.end_), rear_(o.rear_) {
    o.Forget();
  }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Release();
      ptr_ = o.ptr_;
      cap_ = o.cap_;
      block_cap_ = o.block_cap_;
      start_ = o.start_;
      end_ = o.end_;
      rear_ = o.rear_;
      o.Forget();
    }
    return *this;
  }
  ~Buffer() { Release(); }

  // An empty buffer of the given capacity (at most the largest pool class);
  // a larger capacity is a programming fault.
  static Buffer New(std::size_t capacity);
  // Like New, for capacities that come from outside: up to the allocator's
  // hard cap, failing above it.
  static Result<Buffer> Make(std::size_t capacity);
  // An empty 16 KiB buffer for one datagram.
  static Buffer NewPacket() { return New(kPacketSize); }

  // Gives the block back; the buffer is then empty with capacity 0.
  // Calling it again does nothing.
  void Release() noexcept {
    if (ptr_) {
      (void)pool::Put(ptr_, block_cap_);
      Forget();
    }
  }

  // The data.
  std::uint8_t* data() noexcept { return ptr_ + start_; }
  const std::uint8_t* data() const noexcept { return ptr_ + start_; }
  std::span<std::uint8_t> Bytes() noexcept { return {data(), Len()}; }
  std::span<const std::uint8_t> Bytes() const noexcept { return {data(), Len()}; }
  std::string_view String() const noexcept { return {reinterpret_cast<const char*>(data()), Len()}; }

  std::size_t Len() const noexcept { return end_ - start_; }
  std::size_t Cap() const noexcept { return cap_; }
  std::size_t Start() const noexcept { return start_; }
  std::size_t End() const noexcept { return end_; }
  std::size_t FrontHeadroom() const noexcept { return start_; }
  std::size_t RearHeadroom() const noexcept { return rear_; }
  // Room for writing after the data, up to the rear headroom.
  std::size_t FreeLen() const noexcept { return Limit() - end_; }
  std::span<std::uint8_t> FreeBytes() noexcept { return {ptr_ + end_, FreeLen()}; }
  bool IsEmpty() const noexcept { return start_ == end_; }
  bool IsFull() const noexcept { return end_ == Limit(); }

  // Appends all of p, or nothing and kShortBuffer when it does not fit.
  Status Write(std::span<const std::uint8_t> p) noexcept;
  Status WriteString(std::string_view s) noexcept {
    return Write({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  Status WriteByte(std::uint8_t c) noexcept;

  // Copies up to p.size() bytes of data into p and consumes them.
  std::size_t Read(std::span<std::uint8_t> p) noexcept;

  // Grows the data by n bytes at the end and returns them (uninitialised);
  // n at most FreeLen(). Reading into FreeBytes() then Extend(n) commits n.
  std::span<std::uint8_t> Extend(std::size_t n);
  // Grows the data by n bytes at the front, into the front headroom, and
  // returns them; n at most Start().
  std::span<std::uint8_t> ExtendHeader(std::size_t n);
  // Consumes n bytes from the front; n at most Len().
  void Advance(std::size_t n);
  // Keeps the first n bytes of data; n at most Len().
  void Truncate(std::size_t n);
  // Places the data at [start, start+len) of the block; the bytes there are
  // kept as they are. start+len at most Cap() minus the rear headroom.
  void Resize(std::size_t start, std::size_t len);
  // Empties the buffer: no data, no front headroom. The rear headroom stays.
  void Reset() noexcept { start_ = end_ = 0; }
  // Holds back n more bytes at the end; n at most FreeLen().
  void ReserveRear(std::size_t n);
  // Gives n bytes of rear headroom back to the free room; n at most
  // RearHeadroom().
  void ReleaseRear(std::size_t n);

 private:
  Buffer(std::uint8_t* ptr, std::uint32_t cap, std::uint32_t block_cap) noexcept
      : ptr_(ptr), cap_(cap), block_cap_(block_cap) {}
  std::size_t Limit() const noexcept { return Cap() - rear_; }
  void Forget() noexcept {
    ptr_ = nullptr;
    cap_ = block_cap_ = start_ = end_ = rear_ = 0;
  }

  std::uint8_t* ptr_ = nullptr;
  std::uint32_t cap_ = 0;        // asked for
  std::uint32_t block_cap_ = 0;  // of the pooled block, for its return
  std::uint32_t start_ = 0;
  std::uint32_t end_ = 0;
  std::uint32_t rear_ = 0;
};

}  // namespace drovane::buf
