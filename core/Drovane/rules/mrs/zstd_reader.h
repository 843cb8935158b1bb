#pragma once

// zstd streams over byte buffers: a decompressing input stream with a cap
// on the decompressed size, and one-shot compression for writers.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <streambuf>
#include <vector>

#include "common/error/error.h"

namespace drovane::mrs {

// The most a rule-set file may decompress to: 64 MiB.
inline constexpr std::size_t kMaxDecompressedSize = std::size_t{64} << 20;

// The decompressed stream went past its cap.
extern const Error kErrTooLarge;  // "decompressed size exceeds limit"

// Reads the decompressed bytes of one zstd stream (one or more frames) held
// in memory. When decompression fails, or the input ends inside a frame, or
// the output passes the cap, the stream ends (eof/fail) and Error() tells
// why; readers of this stream report Error() in preference to their own
// short-read error.
class ZstdReader : public std::istream {
 public:
  // The content must outlive the reader.
  static Result<std::unique_ptr<ZstdReader>> Open(std::span<const std::uint8_t> content,
                                                  std::size_t max_size = kMaxDecompressedSize);
  ~ZstdReader() override;

  // Null while nothing went wrong; a clean end of the stream is no error.
  Error error() const;
  // Decompressed bytes handed out so far.
  std::size_t produced() const;

 private:
  class Buf;
  explicit ZstdReader(std::unique_ptr<Buf> buf);
  std::unique_ptr<Buf> buf_;
};

// One zstd frame of the data at the default level.
Result<std::vector<std::uint8_t>> ZstdCompress(std::span<const std::uint8_t> data);

}  // namespace drovane::mrs
