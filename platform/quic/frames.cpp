/*
 * Turns the plaintext of a QUIC packet into frame records, and writes the same wire formats back
 * out. ParseFrame reads one type and fills the matching fields of a caller's Frame, leaving the
 * reader at the next frame, so a caller repeats it until the packet is used up. Malformed input
 * comes back as a frame encoding error. The FrameWriter methods go the other way, moving one
 * shared cursor, p_, through a fixed buffer. Apart from Ack they test no space, so lengths must be
 * worked out beforehand.
 */
#include "platform/quic/frames.h"

namespace platform::quic {
namespace {

std::unexpected<QuicError> Bad(const char* what) {
  return Fail(TransportError::kFrameEncodingError, std::string("malformed ") + what + " frame");
}

Status ParseAck(Reader& r, Frame& f) {
  std::uint64_t largest = 0, count = 0, first = 0;
  if (!r.Varint(largest) || !r.Varint(f.ack.delay) || !r.Varint(count) || !r.Varint(first)) return Bad("ACK");
  // Keeps the subtraction below from wrapping. Largest 10 with first 3 gives the range 7 to 10.
  if (first > largest) return Bad("ACK");
  f.ack.ranges.clear();
  f.ack.ranges.push_back({largest - first, largest});
  std::uint64_t smallest = largest - first;
  // The count comes from the peer but reserves nothing: each turn reads at least two bytes, so a
  // false count fails once the reader runs out.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t gap = 0, len = 0;
    if (!r.Varint(gap) || !r.Varint(len)) return Bad("ACK");
    // The next range ends gap + 2 below the previous one's smallest.
    if (smallest < gap + 2) return Bad("ACK");
    // Continuing from smallest 7, gap 1 and len 2 give hi 4 and a new smallest of 2, leaving 5 and
    // 6 unacknowledged.
    const std::uint64_t hi = smallest - gap - 2;
    if (len > hi) return Bad("ACK");
    smallest = hi - len;
    // Ranges past our own limit are read and dropped: the lowest matter least.
    if (f.ack.ranges.size() < kMaxAckRanges) f.ack.ranges.push_back({smallest, hi});
  }
  // The ECN counts follow the last range, which is why the loop has to read even the ranges it
  // drops.
  f.ack.ecn = f.type == FrameType::kAckEcn;
  if (f.ack.ecn && (!r.Varint(f.ack.ect0) || !r.Varint(f.ack.ect1) || !r.Varint(f.ack.ce))) return Bad("ACK");
  return {};
}

bool TakeLenBytes(Reader& r, ByteView& out) {
  std::uint64_t n = 0;
  // The length is compared as 64 bits before it is narrowed, so a huge value can't be cut down to
  // one that fits.
  return r.Varint(n) && n <= r.Left() && r.Take(static_cast<std::size_t>(n), out);
}

}  // namespace

Status ParseFrame(Reader& r, Frame& f) {
  std::uint64_t t = 0;
  if (!r.Varint(t)) return Bad("frame type of a");
  f.type = static_cast<FrameType>(t);
  // Only these fields are reset for every type. Others may keep values from an earlier parse into
  // the same Frame, so read only those that belong to f.type.
  f.data = {};
  f.fin = false;
  f.offset = 0;
  // The low three bits are flags, so all eight types fold into kStream. For example, 0x0b has FIN
  // and LEN but no OFF, and its offset stays 0.
  if (t >= 0x08 && t <= 0x0f) {
    f.type = FrameType::kStream;
    f.fin = (t & 0x01) != 0;
    if (!r.Varint(f.stream_id)) return Bad("STREAM");
    if ((t & 0x04) && !r.Varint(f.offset)) return Bad("STREAM");
    if (t & 0x02) {
      if (!TakeLenBytes(r, f.data)) return Bad("STREAM");
    } else {
      // Without a length the data runs to the packet's end. Rest only looks; Take moves the reader
      // past it.
      f.data = r.Rest();
      r.Take(f.data.size(), f.data);
    }
    // Both terms are far below 2^63, so the sum can't wrap before it is compared.
    if (f.offset + f.data.size() > kMaxVarint) return Bad("STREAM");
    return {};
  }
  if (t == 0x30 || t == 0x31) {
    f.type = FrameType::kDatagram;
    if (t == 0x31) {
      if (!TakeLenBytes(r, f.data)) return Bad("DATAGRAM");
    } else {
      f.data = r.Rest();
      r.Take(f.data.size(), f.data);
    }
    return {};
  }
  switch (f.type) {
    case FrameType::kPadding: {
      // A run of padding is read at once.
      ByteView rest = r.Rest();
      // The type read has already consumed the first padding byte, so n counts those after it and
      // may be 0.
      std::size_t n = 0;
      while (n < rest.size() && rest[n] == 0) ++n;
      r.Take(n, rest);
      return {};
    }
    case FrameType::kPing:
    case FrameType::kHandshakeDone:
    case FrameType::kImmediateAck: return {};
    case FrameType::kAckFrequency: {
      AckFrequencyFrame& a = f.ack_frequency;
      if (!r.Varint(a.sequence) || !r.Varint(a.threshold) || !r.Varint(a.max_delay_us) || !r.Varint(a.reordering))
        return Bad("ACK_FREQUENCY");
      return {};
    }
    case FrameType::kAck:
    case FrameType::kAckEcn: return ParseAck(r, f);
    case FrameType::kResetStream:
      if (!r.Varint(f.stream_id) || !r.Varint(f.value) || !r.Varint(f.final_size)) return Bad("RESET_STREAM");
      return {};
    case FrameType::kStopSending:
      if (!r.Varint(f.stream_id) || !r.Varint(f.value)) return Bad("STOP_SENDING");
      return {};
    case FrameType::kCrypto:
      if (!r.Varint(f.offset) || !TakeLenBytes(r, f.data) || f.offset + f.data.size() > kMaxVarint) return Bad("CRYPTO");
      return {};
    case FrameType::kNewToken:
      if (!TakeLenBytes(r, f.data) || f.data.empty()) return Bad("NEW_TOKEN");
      return {};
    case FrameType::kMaxData:
    case FrameType::kMaxStreamsBidi:
    case FrameType::kMaxStreamsUni:
    case FrameType::kDataBlocked:
    case FrameType::kStreamsBlockedBidi:
    case FrameType::kStreamsBlockedUni:
    case FrameType::kRetireConnectionId:
      if (!r.Varint(f.value)) return Bad("flow control");
      // Stream IDs are 62-bit and spend two bits on the stream's kind, leaving 2^60 streams of
      // each. Exactly 2^60 is accepted.
      if ((f.type == FrameType::kMaxStreamsBidi || f.type == FrameType::kMaxStreamsUni ||
           f.type == FrameType::kStreamsBlockedBidi || f.type == FrameType::kStreamsBlockedUni) &&
          f.value > (std::uint64_t{1} << 60))
        return Fail(TransportError::kFrameEncodingError, "stream limit beyond 2^60");
      return {};
    case FrameType::kMaxStreamData:
    case FrameType::kStreamDataBlocked:
      if (!r.Varint(f.stream_id) || !r.Varint(f.value)) return Bad("stream flow control");
      return {};
    case FrameType::kNewConnectionId: {
      std::uint8_t len = 0;
      ByteView tok;
      if (!r.Varint(f.value) || !r.Varint(f.retire_prior_to) || !r.U8(len) || len < 1 || len > kMaxCidLen ||
          !r.Take(len, f.data) || !r.Take(16, tok) || f.retire_prior_to > f.value)
        return Bad("NEW_CONNECTION_ID");
      // The token is copied into the Frame, while the connection ID in f.data remains a view of
      // the packet.
      std::memcpy(f.token, tok.data(), 16);
      return {};
    }
    case FrameType::kPathChallenge:
    case FrameType::kPathResponse: {
      ByteView d;
      if (!r.Take(8, d)) return Bad("PATH");
      std::memcpy(f.path_data, d.data(), 8);
      return {};
    }
    case FrameType::kConnectionClose:
    case FrameType::kApplicationClose:
      if (!r.Varint(f.value)) return Bad("CONNECTION_CLOSE");
      // Only the transport form carries the type of the offending frame; the application form goes
      // straight to the reason.
      if (f.type == FrameType::kConnectionClose && !r.Varint(f.frame_type)) return Bad("CONNECTION_CLOSE");
      if (!TakeLenBytes(r, f.data)) return Bad("CONNECTION_CLOSE");
      return {};
    default: return Fail(TransportError::kFrameEncodingError, "unknown frame type");
  }
}

// Ranges must be non-empty in use, descending, and separated by at least one missing packet
// number, or the gap arithmetic wraps. Both false returns come before the first write, leaving the
// packet untouched.
bool FrameWriter::Ack(const std::vector<PacketRange>& ranges, std::uint64_t delay, std::size_t max_len) {
  if (ranges.empty()) return false;
  const std::uint64_t largest = ranges[0].hi;
  const std::uint64_t first = ranges[0].hi - ranges[0].lo;
  // Count how many further ranges fit; the count's own length is sized for
  // the most there could be.
  std::size_t fixed = 1 + VarintLen(largest) + VarintLen(delay) + VarintLen(ranges.size()) + VarintLen(first);
  if (fixed > max_len || fixed > room()) return false;
  std::size_t n = 1, len = fixed;
  for (; n < ranges.size(); ++n) {
    // Inverse of the parser's step: a range starting at 10 followed by one ending at 7 gives gap
    // 1, and 10 - 1 - 2 is 7 again.
    const std::uint64_t gap = ranges[n - 1].lo - ranges[n].hi - 2;
    const std::uint64_t rl = ranges[n].hi - ranges[n].lo;
    const std::size_t add = VarintLen(gap) + VarintLen(rl);
    // Stops at the first range that doesn't fit, since each gap is relative to the range before it
    // and none can be skipped.
    if (len + add > max_len || len + add > room()) break;
    len += add;
  }
  *p_++ = 0x02;
  p_ = PutVarint(p_, largest);
  p_ = PutVarint(p_, delay);
  // n includes the first range, which the count on the wire leaves out.
  p_ = PutVarint(p_, n - 1);
  p_ = PutVarint(p_, first);
  for (std::size_t i = 1; i < n; ++i) {
    p_ = PutVarint(p_, ranges[i - 1].lo - ranges[i].hi - 2);
    p_ = PutVarint(p_, ranges[i].hi - ranges[i].lo);
  }
  return true;
}

void FrameWriter::ResetStream(std::uint64_t id, std::uint64_t code, std::uint64_t final_size) {
  *p_++ = 0x04;
  p_ = PutVarint(p_, id);
  p_ = PutVarint(p_, code);
  p_ = PutVarint(p_, final_size);
}

void FrameWriter::StopSending(std::uint64_t id, std::uint64_t code) {
  *p_++ = 0x05;
  p_ = PutVarint(p_, id);
  p_ = PutVarint(p_, code);
}

void FrameWriter::CryptoHeader(std::uint64_t offset, std::size_t len) {
  *p_++ = 0x06;
  p_ = PutVarint(p_, offset);
  p_ = PutVarint(p_, len);
}

// Always sets LEN, so other frames can follow. A zero offset is omitted along with its flag, as
// StreamHeaderLen assumes: offset 0 with fin gives type 0x0b.
void FrameWriter::StreamHeader(std::uint64_t id, std::uint64_t offset, std::size_t len, bool fin) {
  *p_++ = static_cast<std::uint8_t>(0x08 | (offset ? 0x04 : 0) | 0x02 | (fin ? 0x01 : 0));
  p_ = PutVarint(p_, id);
  if (offset) p_ = PutVarint(p_, offset);
  p_ = PutVarint(p_, len);
}

void FrameWriter::TypeValue(FrameType t, std::uint64_t v) {
  p_ = PutVarint(p_, static_cast<std::uint64_t>(t));
  p_ = PutVarint(p_, v);
}

void FrameWriter::TypeIdValue(FrameType t, std::uint64_t id, std::uint64_t v) {
  p_ = PutVarint(p_, static_cast<std::uint64_t>(t));
  p_ = PutVarint(p_, id);
  p_ = PutVarint(p_, v);
}

void FrameWriter::PathFrame(FrameType t, const std::uint8_t data[8]) {
  *p_++ = static_cast<std::uint8_t>(t);
  std::memcpy(p_, data, 8);
  p_ += 8;
}

// CloseLen allows the full 8 bytes for the code and for the frame type, so this may write less
// than was reserved, not more.
void FrameWriter::Close(bool application, std::uint64_t code, std::uint64_t frame_type, ByteView reason) {
  *p_++ = application ? 0x1d : 0x1c;
  p_ = PutVarint(p_, code);
  if (!application) p_ = PutVarint(p_, frame_type);
  p_ = PutVarint(p_, reason.size());
  Raw(reason);
}

}  // namespace platform::quic
