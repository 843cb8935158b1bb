#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/buf/buf.h"
#include "common/net/conn.h"

namespace drovane::net {

inline constexpr std::size_t kBufferedReaderSize = 4096;

extern const Error kBufferFull;         // "bufio: buffer full"
extern const Error kInvalidUnreadByte;  // "bufio: invalid use of UnreadByte"
extern const Error kNoProgress;         // "multiple Read calls return no data or error"

// Bytes looked at without consuming them. data points into the reader's
// storage and stays valid until the next operation on the reader.
struct PeekResult {
  std::span<const std::uint8_t> data;
  Error err;
};

// A reader with look-ahead over a connection, through a fixed 4,096-byte
// buffer. One task reads at a time. Every position lives in the object and
// changes only after a read of the source has returned, so a read cancelled
// at any suspension point loses no bytes.
//
// An error of the source that came together with bytes is kept and reported
// by the next operation, once; later operations try the source again.
class BufferedReader {
 public:
  explicit BufferedReader(ConnPtr source);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  std::size_t Size() const noexcept { return kBufferedReaderSize; }
  // Bytes held and not yet consumed.
  std::size_t Buffered() const noexcept { return w_ - r_; }
  const ConnPtr& Source() const noexcept { return src_; }

  // Copies held bytes into p; with none held, reads the source once (straight
  // into p when p is at least as large as the buffer).
  Task<IoResult> Read(std::span<std::uint8_t> p);
  // The next n bytes without consuming them. Fewer come with the source's
  // error, or kBufferFull when n exceeds the buffer.
  Task<PeekResult> Peek(std::size_t n);
  // Skips n bytes; the count skipped and the error that stopped it.
  Task<IoResult> Discard(std::size_t n);
  Task<Result<std::uint8_t>> ReadByte();
  // Steps back over the byte the last read returned; kInvalidUnreadByte when
  // no read directly precedes it.
  Status UnreadByte();

  // Consumes every held byte and hands them over in the pooled buffer that
  // holds them, without copying; nothing when none are held. The reader takes
  // fresh storage when it next needs some.
  std::optional<buf::Buffer> TakeBuffered();
  // Places bytes behind the held ones, so they are read before anything new
  // from the source; false, changing nothing, when they do not fit.
  bool AppendData(std::span<const std::uint8_t> p);

 private:
  std::uint8_t* storage();
  // One successful read of the source (or its error) into the free tail.
  Task<void> fill();
  Error take_error() noexcept;

  ConnPtr src_;
  // Positions are offsets from the block's first byte; the buffer's own
  // start and end stay 0 until its bytes are handed over.
  buf::Buffer buf_;
  std::size_t r_ = 0, w_ = 0;
  int last_byte_ = -1;
  Error err_;
};

}  // namespace drovane::net
