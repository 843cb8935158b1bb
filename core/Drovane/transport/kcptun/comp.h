#pragma once

// The Snappy framing format over a stream: the identifier chunk first, then
// chunks of at most 65,536 bytes of input, each compressed (type 0x00) or
// stored (0x01) with the masked CRC-32C of its input in front. Every write
// is flushed at once.

#include <cstdint>
#include <span>
#include <vector>

#include "common/net/conn.h"

namespace drovane::transport::kcptun {

inline constexpr std::uint8_t kSnappyStreamIdentifier[10] = {0xFF, 0x06, 0x00, 0x00, 0x73,
                                                             0x4E, 0x61, 0x50, 0x70, 0x59};
inline constexpr std::size_t kSnappyMaxBlock = 65536;

std::uint32_t Crc32c(std::span<const std::uint8_t> data);
std::uint32_t MaskedCrc32c(std::span<const std::uint8_t> data);

// The chunks for data (the identifier first when first is set), appended to out.
void SnappyEncode(std::span<const std::uint8_t> data, bool first, std::vector<std::uint8_t>& out);

// Turns the stream of chunks back into the data; state kept between reads.
class SnappyDecoder {
 public:
  // Takes in; appends the data of every whole chunk to out. An error for a
  // malformed stream (it stays failed).
  Status Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

 private:
  std::vector<std::uint8_t> pending_;
  std::size_t skip_ = 0;  // what remains of a skippable chunk
  bool seen_identifier_ = false;
  Error err_;
};

// The compressing stream over a KCP session.
net::ConnPtr NewCompStream(net::ConnPtr conn);

}  // namespace drovane::transport::kcptun
