/*
 * Keeps a connection's unread bytes in the window from r_ up to w_ of one pooled block, and serves
 * reads, peeks and skips from it. When the window is empty or too short, an operation turns to the
 * source, and an error found there is parked in err_ until take_error() hands it out and clears
 * it. last_byte_ holds the latest byte consumed, or -1 when stepping back is not allowed.
 */
#include "common/net/wrap/bufio.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace drovane::net {

const Error kBufferFull = Error::Sentinel("bufio: buffer full");
const Error kInvalidUnreadByte = Error::Sentinel("bufio: invalid use of UnreadByte");
const Error kNoProgress = Error::Sentinel("multiple Read calls return no data or error");

namespace {
// A source that keeps answering with neither bytes nor an error is broken;
// give up after this many tries instead of spinning.
constexpr int kMaxConsecutiveEmptyReads = 100;
}  // namespace

BufferedReader::BufferedReader(ConnPtr source) : src_(std::move(source)) {}

// Allocates on first need, and again once TakeBuffered() has moved the block away.
std::uint8_t* BufferedReader::storage() {
  if (buf_.Cap() == 0) buf_ = buf::Buffer::New(kBufferedReaderSize);
  return buf_.FreeBytes().data();
}

Error BufferedReader::take_error() noexcept { return std::exchange(err_, Error{}); }

Task<void> BufferedReader::fill() {
  std::uint8_t* base = storage();
  // Sliding the held bytes to the front makes the rest of the block one free tail. With r_ 100 and
  // w_ 4096, 3,996 bytes move and 100 become free; the ranges overlap, hence memmove.
  if (r_ > 0) {
    std::memmove(base, base + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  for (int i = 0; i < kMaxConsecutiveEmptyReads; ++i) {
    auto res = co_await src_->Read(std::span<std::uint8_t>(base + w_, kBufferedReaderSize - w_));
    w_ += res.n;
    if (res.err) {
      err_ = std::move(res.err);
      co_return;
    }
    if (res.n > 0) co_return;
  }
  err_ = kNoProgress;
}

Task<IoResult> BufferedReader::Read(std::span<std::uint8_t> p) {
  if (p.empty()) {
    if (Buffered() > 0) co_return IoResult{};
    co_return IoResult{0, take_error()};
  }
  if (r_ == w_) {
    if (err_) co_return IoResult{0, take_error()};
    if (p.size() >= kBufferedReaderSize) {
      // Large read, nothing held: straight into p, no copy.
      auto res = co_await src_->Read(p);
      if (res.n > 0) last_byte_ = p[res.n - 1];
      co_return res;
    }
    r_ = w_ = 0;
    auto res = co_await src_->Read(std::span<std::uint8_t>(storage(), kBufferedReaderSize));
    if (res.err) err_ = std::move(res.err);
    // Unlike fill(), this does not retry: a source answer of no bytes and no error reaches the
    // caller as it is.
    if (res.n == 0) co_return IoResult{0, take_error()};
    w_ = res.n;
  }
  const std::size_t n = std::min(p.size(), w_ - r_);
  const std::uint8_t* base = storage();
  std::memcpy(p.data(), base + r_, n);
  r_ += n;
  last_byte_ = base[r_ - 1];
  co_return IoResult{n, {}};
}

Task<PeekResult> BufferedReader::Peek(std::size_t n) {
  last_byte_ = -1;
  while (Buffered() < n && Buffered() < kBufferedReaderSize && !err_) co_await fill();
  const std::uint8_t* base = Buffered() > 0 ? storage() : nullptr;
  if (n > kBufferedReaderSize) co_return PeekResult{{base + r_, Buffered()}, kBufferFull};
  Error err;
  if (Buffered() < n) {
    n = Buffered();
    err = take_error();
    if (!err) err = kBufferFull;
  }
  co_return PeekResult{{base ? base + r_ : nullptr, n}, std::move(err)};
}

Task<IoResult> BufferedReader::Discard(std::size_t n) {
  if (n == 0) co_return IoResult{};
  last_byte_ = -1;
  std::size_t remain = n;
  for (;;) {
    std::size_t skip = Buffered();
    if (skip == 0) {
      co_await fill();
      skip = Buffered();
    }
    skip = std::min(skip, remain);
    r_ += skip;
    remain -= skip;
    // Checked before err_, so a skip that is fully met succeeds and leaves a parked error for the
    // next operation.
    if (remain == 0) co_return IoResult{n, {}};
    if (err_) co_return IoResult{n - remain, take_error()};
  }
}

Task<Result<std::uint8_t>> BufferedReader::ReadByte() {
  while (r_ == w_) {
    if (err_) co_return Fail(take_error());
    co_await fill();
  }
  const std::uint8_t c = storage()[r_++];
  last_byte_ = c;
  co_return c;
}

Status BufferedReader::UnreadByte() {
  // The byte needs a free slot in front of r_. With r_ at 0 and bytes held, as after AppendData()
  // slid them, there is none.
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return Fail(kInvalidUnreadByte);
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;  // nothing held: the byte becomes the only one
  }
  storage()[r_] = static_cast<std::uint8_t>(last_byte_);
  last_byte_ = -1;
  return {};
}

std::optional<buf::Buffer> BufferedReader::TakeBuffered() {
  if (Buffered() == 0) return std::nullopt;
  // err_ is left alone, so an error that arrived with these bytes is still reported by the next
  // read.
  buf::Buffer out = std::move(buf_);
  out.Resize(r_, w_ - r_);
  r_ = w_ = 0;
  last_byte_ = -1;
  return out;
}

bool BufferedReader::AppendData(std::span<const std::uint8_t> p) {
  // Signed on purpose: free goes below zero when the held bytes must slide.
  const auto size = static_cast<std::ptrdiff_t>(kBufferedReaderSize);
  const auto n = static_cast<std::ptrdiff_t>(p.size());
  const auto r = static_cast<std::ptrdiff_t>(r_);
  const auto w = static_cast<std::ptrdiff_t>(w_);
  // Room behind w_ once p is placed; sliding can add r more. With r 50 and w 4050, 90 bytes give
  // -44, which a slide covers, while 97 give -51 and are refused.
  const std::ptrdiff_t free = size - w - n;
  if (free < -r) return false;
  std::uint8_t* base = storage();
  if (free < 0) {
    std::memmove(base, base + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (!p.empty()) std::memcpy(base + w_, p.data(), p.size());
  w_ += p.size();
  return true;
}

}  // namespace drovane::net
