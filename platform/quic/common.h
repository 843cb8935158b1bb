#pragma once

// Shared vocabulary of the QUIC transport: bytes, variable-length integers,
// the transport's error codes and the error every step returns.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace platform::quic {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kVersion1 = 0x00000001;
inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;
// Every path carries the minimum datagram size; path MTU probing finds
// whether a path takes more, up to the largest we ever send (an Ethernet
// frame's room for UDP over IPv6). Buffers for Send hold kMaxPacketSize.
inline constexpr std::size_t kMaxDatagram = 1200;
inline constexpr std::size_t kMaxPacketSize = 1452;
inline constexpr std::size_t kMaxCidLen = 20;

// Transport error codes (RFC 9000 section 20.1).
enum class TransportError : std::uint64_t {
  kNoError = 0x0,
  kInternalError = 0x1,
  kConnectionRefused = 0x2,
  kFlowControlError = 0x3,
  kStreamLimitError = 0x4,
  kStreamStateError = 0x5,
  kFinalSizeError = 0x6,
  kFrameEncodingError = 0x7,
  kTransportParameterError = 0x8,
  kConnectionIdLimitError = 0x9,
  kProtocolViolation = 0xa,
  kInvalidToken = 0xb,
  kApplicationError = 0xc,
  kCryptoBufferExceeded = 0xd,
  kKeyUpdateError = 0xe,
  kAeadLimitReached = 0xf,
  kNoViablePath = 0x10,
  kCryptoErrorBase = 0x100,  // + TLS alert
};

// Why a connection step failed: a transport (or application) code and a text.
struct QuicError {
  std::uint64_t code = 0;
  std::string text;
  bool application = false;  // an application close code
  bool remote = false;       // the peer closed with it
  // A datagram too large: the largest payload that fits now.
  std::uint64_t max_datagram = 0;
};

template <class T>
using Result = std::expected<T, QuicError>;
using Status = std::expected<void, QuicError>;

inline std::unexpected<QuicError> Fail(TransportError code, std::string text) {
  return std::unexpected(QuicError{static_cast<std::uint64_t>(code), std::move(text), false, false});
}

inline std::size_t VarintLen(std::uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
}

// Writes v at p (VarintLen(v) bytes) and returns the end.
inline std::uint8_t* PutVarint(std::uint8_t* p, std::uint64_t v) {
  const std::size_t n = VarintLen(v);
  const std::uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (std::size_t i = n; i-- > 0; v >>= 8) p[i] = static_cast<std::uint8_t>(v);
  p[0] |= prefix;
  return p + n;
}

inline void AppendVarint(Bytes& out, std::uint64_t v) {
  std::uint8_t tmp[8];
  out.insert(out.end(), tmp, PutVarint(tmp, v));
}

// Bounds-checked reading of packets and frames.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  bool Empty() const { return pos_ == in_.size(); }
  std::size_t Left() const { return in_.size() - pos_; }
  std::size_t Pos() const { return pos_; }
  bool U8(std::uint8_t& v) {
    if (Left() < 1) return false;
    v = in_[pos_++];
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (Left() < 4) return false;
    v = (std::uint32_t{in_[pos_]} << 24) | (std::uint32_t{in_[pos_ + 1]} << 16) | (std::uint32_t{in_[pos_ + 2]} << 8) |
        in_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool Varint(std::uint64_t& v) {
    if (Left() < 1) return false;
    const std::size_t n = std::size_t{1} << (in_[pos_] >> 6);
    if (Left() < n) return false;
    v = in_[pos_] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += n;
    return true;
  }
  bool Take(std::size_t n, ByteView& out) {
    if (Left() < n) return false;
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  ByteView Rest() const { return in_.subspan(pos_); }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

}  // namespace platform::quic
