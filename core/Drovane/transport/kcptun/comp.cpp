/*
 * Wraps a stream connection in the Snappy framing format. Writes are cut into blocks by
 * SnappyEncode, each sent compressed or plain with a masked CRC-32C, after a stream identifier
 * that goes out once. Reads pass raw bytes to SnappyDecoder, which keeps incomplete chunks between
 * calls and appends decoded data to a buffer that ReadPayload hands out piece by piece.
 */
#include "transport/kcptun/comp.h"

#include <nmmintrin.h>
#include <snappy-c.h>

#include <array>
#include <cstring>

#include "common/net/layer.h"
#include "transport/internal/io.h"

namespace drovane::transport::kcptun {

namespace {

constexpr std::uint8_t kChunkCompressed = 0x00;
constexpr std::uint8_t kChunkUncompressed = 0x01;
constexpr std::uint8_t kChunkPadding = 0xFE;
constexpr std::uint8_t kChunkIdentifier = 0xFF;
constexpr std::size_t kChunkHeader = 4;
constexpr std::size_t kChecksum = 4;

// Built on the first call; function-local statics are initialized once even with several threads.
const std::array<std::uint32_t, 256>& crc_table() {
  static const auto t = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // One step of the reflected CRC-32C polynomial per bit. Entry 128 is shifted seven times to
      // 1, and the eighth step turns it into 0x82F63B78.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return t;
}

// The attribute lets this function alone use SSE4.2 instructions, so it may be called only after
// the processor check in Crc32c.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_hw(std::span<const std::uint8_t> p) {
  std::uint64_t c = 0xFFFFFFFFu;
  std::size_t i = 0;
  for (; i + 8 <= p.size(); i += 8) {
    std::uint64_t v;
    // memcpy because the data may not be aligned for a 64-bit load.
    std::memcpy(&v, p.data() + i, 8);
    c = _mm_crc32_u64(c, v);
  }
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  for (; i < p.size(); ++i) c32 = _mm_crc32_u8(c32, p[i]);
  return ~c32;
}

// Gives the same result as crc32c_hw, one byte at a time, for processors without SSE4.2.
std::uint32_t crc32c_sw(std::span<const std::uint8_t> p) {
  const auto& t = crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : p) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

// Writes the low 24 bits, least significant byte first: 0x010004 becomes 04 00 01.
void put24(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
}

const Error kCorrupt = Error::New("snappy: corrupt input");

class CompStream final : public net::CodecLayer {
 public:
  explicit CompStream(net::ConnPtr c) : CodecLayer(std::move(c)) {}

 protected:
  // Cancel-safe: what was read and decoded stays in the object.
  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    if (p.empty()) co_return net::IoResult{};
    std::array<std::uint8_t, 16384> buf{};
    // Loops because a read may bring just an identifier or part of a chunk and so decode to
    // nothing; returning 0 bytes without an error would tell the caller nothing.
    while (off_ == data_.size()) {
      if (err_) co_return net::IoResult{0, err_};
      data_.clear();
      off_ = 0;
      auto r = co_await inner_->Read(buf);
      if (r.n > 0) {
        if (auto st = dec_.Feed(std::span(buf).first(r.n), data_); !st) {
          err_ = st.error();
          co_return net::IoResult{0, err_};
        }
      }
      if (r.err && data_.empty()) co_return net::IoResult{0, r.err};
      // Data decoded along with the error is delivered first; the stored error follows once the
      // buffer is used up.
      if (r.err) err_ = r.err;
    }
    const std::size_t n = std::min(p.size(), data_.size() - off_);
    std::memcpy(p.data(), data_.data() + off_, n);
    off_ += n;
    co_return net::IoResult{n, {}};
  }

  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    std::vector<std::uint8_t> out;
    SnappyEncode(p, !started_, out);
    // Set before the write is awaited, so the identifier is not encoded a second time even if this
    // write fails.
    started_ = true;
    auto st = co_await WriteAll(*inner_, out);
    if (!st) co_return net::IoResult{0, st.error()};
    // Counts the caller's bytes, not the encoded ones.
    co_return net::IoResult{p.size(), {}};
  }

 private:
  SnappyDecoder dec_;
  std::vector<std::uint8_t> data_;
  // Bytes of data_ before off_ are already delivered; the two are equal when nothing is left.
  std::size_t off_ = 0;
  Error err_;
  bool started_ = false;
};

}  // namespace

std::uint32_t Crc32c(std::span<const std::uint8_t> data) {
  // The processor is asked once, on the first call.
  static const bool hw = __builtin_cpu_supports("sse4.2");
  return hw ? crc32c_hw(data) : crc32c_sw(data);
}

std::uint32_t MaskedCrc32c(std::span<const std::uint8_t> data) {
  const std::uint32_t c = Crc32c(data);
  // Rotates right by 15 bits and adds the constant modulo 2^32, as the framing format demands: a
  // CRC of 1 becomes 0x00020000 and then 0xA284EAD8.
  return ((c >> 15) | (c << 17)) + 0xA282EAD8u;
}

// Appends to out. Empty data gives no chunk, just the identifier when first is set.
void SnappyEncode(std::span<const std::uint8_t> data, bool first, std::vector<std::uint8_t>& out) {
  if (first) out.insert(out.end(), std::begin(kSnappyStreamIdentifier), std::end(kSnappyStreamIdentifier));
  while (!data.empty()) {
    const auto block = data.first(std::min(data.size(), kSnappyMaxBlock));
    data = data.subspan(block.size());
    const std::size_t at = out.size();
    const std::size_t max = snappy_max_compressed_length(block.size());
    // Makes room for the worst case, so Snappy can write straight into out; the surplus is cut off
    // at the end of the round.
    out.resize(at + kChunkHeader + kChecksum + max);
    std::size_t n = max;
    // Compression must save more than an eighth: a 800-byte block is sent compressed below 700
    // bytes, otherwise plain. The size test has to come second, as snappy_compress sets n.
    const bool packed = snappy_compress(reinterpret_cast<const char*>(block.data()), block.size(),
                                        reinterpret_cast<char*>(out.data() + at + kChunkHeader + kChecksum),
                                        &n) == SNAPPY_OK &&
                        n < block.size() - block.size() / 8;
    if (!packed) {
      n = block.size();
      std::memcpy(out.data() + at + kChunkHeader + kChecksum, block.data(), n);
    }
    out[at] = packed ? kChunkCompressed : kChunkUncompressed;
    // The length field covers the checksum and the body but not the 4-byte header.
    put24(out.data() + at + 1, n + kChecksum);
    // Taken over the uncompressed block in both cases, so the receiver checks its decoded result.
    const std::uint32_t crc = MaskedCrc32c(block);
    for (int i = 0; i < 4; ++i) out[at + kChunkHeader + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    out.resize(at + kChunkHeader + kChecksum + n);
  }
}

// Takes input cut at any point. Whole chunks are decoded into out, the rest waits in pending_, and
// after a failure every later call returns the same error.
Status SnappyDecoder::Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  if (err_) return Fail(err_);
  auto fail = [&]() -> Status {
    err_ = kCorrupt;
    pending_.clear();
    return Fail(err_);
  };
  // A skippable chunk's body is passed over as it arrives.
  if (skip_ > 0) {
    const std::size_t k = std::min(skip_, in.size());
    skip_ -= k;
    in = in.subspan(k);
  }
  pending_.insert(pending_.end(), in.begin(), in.end());
  std::size_t at = 0;
  while (pending_.size() - at >= kChunkHeader) {
    const std::uint8_t* h = pending_.data() + at;
    const std::uint8_t type = h[0];
    const std::size_t len = static_cast<std::size_t>(h[1]) | static_cast<std::size_t>(h[2]) << 8 |
                            static_cast<std::size_t>(h[3]) << 16;
    if (!seen_identifier_ && type != kChunkIdentifier) return fail();
    if (type == kChunkPadding || (type >= 0x80 && type <= 0xFD)) {
      // Drops what is there and leaves the rest to skip_: with a length of 1000 and 300 bytes at
      // hand, at moves by 304 and skip_ becomes 700. The body is thus never collected.
      const std::size_t have = std::min(len, pending_.size() - at - kChunkHeader);
      at += kChunkHeader + have;
      skip_ = len - have;
      continue;
    }
    // Types in this range are reserved and may not be skipped, so an unknown one ends the stream.
    if (type >= 0x02 && type <= 0x7F) return fail();
    // Bounded before the body is waited for.
    if (type == kChunkIdentifier ? len != 6 : (len < kChecksum || len > kChecksum + snappy_max_compressed_length(kSnappyMaxBlock)))
      return fail();
    // The header stays in pending_ too and is parsed again when more input arrives.
    if (pending_.size() - at < kChunkHeader + len) break;
    const std::uint8_t* body = h + kChunkHeader;
    if (type == kChunkIdentifier) {
      // An identifier may come again later in the stream; its body is checked the same way each
      // time.
      if (std::memcmp(body, kSnappyStreamIdentifier + 4, 6) != 0) return fail();
      seen_identifier_ = true;
    } else {
      const std::uint32_t want = static_cast<std::uint32_t>(body[0]) | static_cast<std::uint32_t>(body[1]) << 8 |
                                 static_cast<std::uint32_t>(body[2]) << 16 | static_cast<std::uint32_t>(body[3]) << 24;
      const char* src = reinterpret_cast<const char*>(body + kChecksum);
      const std::size_t n = len - kChecksum;
      const std::size_t start = out.size();
      if (type == kChunkCompressed) {
        std::size_t size = 0;
        // The size claimed by the data is checked before out grows, so a small chunk cannot force
        // a large allocation.
        if (snappy_uncompressed_length(src, n, &size) != SNAPPY_OK || size > kSnappyMaxBlock) return fail();
        out.resize(start + size);
        if (snappy_uncompress(src, n, reinterpret_cast<char*>(out.data() + start), &size) != SNAPPY_OK) return fail();
        out.resize(start + size);
      } else {
        if (n > kSnappyMaxBlock) return fail();
        out.insert(out.end(), body + kChecksum, body + kChecksum + n);
      }
      // Covers just the bytes this chunk added, from start on.
      if (MaskedCrc32c(std::span(out).subspan(start)) != want) return fail();
    }
    at += kChunkHeader + len;
  }
  // Removes all handled chunks in one go, after the loop, since h and body point into pending_
  // during it.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return {};
}

net::ConnPtr NewCompStream(net::ConnPtr conn) { return std::make_shared<CompStream>(std::move(conn)); }

}  // namespace drovane::transport::kcptun
