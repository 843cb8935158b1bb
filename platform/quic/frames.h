#pragma once

// Frames (RFC 9000 section 19): one flat record read from a packet's
// plaintext, and writers that append a frame to a packet being built.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/quic/ack_ranges.h"
#include "platform/quic/common.h"
#include "platform/quic/crypto.h"

namespace platform::quic {

enum class FrameType : std::uint64_t {
  kPadding = 0x00,
  kPing = 0x01,
  kAck = 0x02,
  kAckEcn = 0x03,
  kResetStream = 0x04,
  kStopSending = 0x05,
  kCrypto = 0x06,
  kNewToken = 0x07,
  kStream = 0x08,  // 0x08..0x0f: OFF 0x04, LEN 0x02, FIN 0x01
  kMaxData = 0x10,
  kMaxStreamData = 0x11,
  kMaxStreamsBidi = 0x12,
  kMaxStreamsUni = 0x13,
  kDataBlocked = 0x14,
  kStreamDataBlocked = 0x15,
  kStreamsBlockedBidi = 0x16,
  kStreamsBlockedUni = 0x17,
  kNewConnectionId = 0x18,
  kRetireConnectionId = 0x19,
  kPathChallenge = 0x1a,
  kPathResponse = 0x1b,
  kConnectionClose = 0x1c,
  kApplicationClose = 0x1d,
  kHandshakeDone = 0x1e,
  // Acknowledgement frequency, between ends that offered min_ack_delay.
  kImmediateAck = 0x1f,
  kAckFrequency = 0xaf,
  kDatagram = 0x30,  // 0x30 to the packet's end, 0x31 with a length (RFC 9221)
};

struct AckFrame {
  std::vector<PacketRange> ranges;  // descending
  std::uint64_t delay = 0;          // in units of 2^ack_delay_exponent microseconds
  bool ecn = false;
  std::uint64_t ect0 = 0, ect1 = 0, ce = 0;
};

// An ACK frame's delay field scaled by the peer's exponent (at most 20), in
// nanoseconds: bounded before it is scaled (the field is any varint), at
// most 2^40 microseconds, so it never wraps.
inline std::int64_t AckDelayOf(std::uint64_t field, std::uint64_t exponent) {
  constexpr std::uint64_t kMaxUs = std::uint64_t{1} << 40;
  const std::uint64_t e = std::min<std::uint64_t>(exponent, 20);
  const std::uint64_t us = std::min(field, kMaxUs >> e) << e;
  return static_cast<std::int64_t>(us) * 1000;
}

// ACK_FREQUENCY: how often the sender of the frame asks to be
// acknowledged. Values as read; the receiver bounds them before use.
struct AckFrequencyFrame {
  std::uint64_t sequence = 0;
  std::uint64_t threshold = 0;     // ack-eliciting packets that may go unacknowledged
  std::uint64_t max_delay_us = 0;  // the longest an acknowledgement may wait
  std::uint64_t reordering = 0;    // packets out of order before one goes at once; 0: never
};

// One parsed frame; which fields are set depends on the type. Views point
// into the packet's plaintext.
struct Frame {
  FrameType type = FrameType::kPadding;
  std::uint64_t stream_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t value = 0;       // MAX_*, *_BLOCKED limit; sequence number; error code
  std::uint64_t final_size = 0;  // RESET_STREAM
  std::uint64_t retire_prior_to = 0;
  std::uint64_t frame_type = 0;  // CONNECTION_CLOSE (transport)
  bool fin = false;
  ByteView data;  // STREAM, CRYPTO, NEW_TOKEN, connection ID, close reason
  std::uint8_t token[16] = {};    // stateless reset token
  std::uint8_t path_data[8] = {};
  AckFrame ack;
  AckFrequencyFrame ack_frequency;
};

// Reads one frame. Runs of padding are one frame. An unknown type or a
// malformed body is a FRAME_ENCODING_ERROR.
Status ParseFrame(Reader& r, Frame& f);

// Whether a frame of this type asks for an acknowledgement.
inline bool AckEliciting(FrameType t) {
  return t != FrameType::kPadding && t != FrameType::kAck && t != FrameType::kAckEcn &&
         t != FrameType::kConnectionClose && t != FrameType::kApplicationClose;
}

// Appends frames to a packet's plaintext. Callers size what they write with
// the *Len helpers first: a writer never checks room.
class FrameWriter {
 public:
  FrameWriter(std::uint8_t* p, std::size_t cap) : begin_(p), p_(p), end_(p + cap) {}
  std::size_t size() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t room() const { return static_cast<std::size_t>(end_ - p_); }
  std::uint8_t* cursor() { return p_; }

  void Padding(std::size_t n) {
    std::memset(p_, 0, n);
    p_ += n;
  }
  void Ping() { *p_++ = 0x01; }
  void HandshakeDone() { *p_++ = 0x1e; }
  void ImmediateAck() { *p_++ = 0x1f; }
  static std::size_t AckFrequencyLen(const AckFrequencyFrame& f) {
    return 2 + VarintLen(f.sequence) + VarintLen(f.threshold) + VarintLen(f.max_delay_us) + VarintLen(f.reordering);
  }
  void AckFrequency(const AckFrequencyFrame& f) {
    p_ = PutVarint(p_, static_cast<std::uint64_t>(FrameType::kAckFrequency));
    p_ = PutVarint(p_, f.sequence);
    p_ = PutVarint(p_, f.threshold);
    p_ = PutVarint(p_, f.max_delay_us);
    p_ = PutVarint(p_, f.reordering);
  }
  // Writes as many of the ranges as fit in max_len bytes (the largest
  // first); false when not even the first fits.
  bool Ack(const std::vector<PacketRange>& ranges, std::uint64_t delay, std::size_t max_len);
  void ResetStream(std::uint64_t id, std::uint64_t code, std::uint64_t final_size);
  void StopSending(std::uint64_t id, std::uint64_t code);
  // CRYPTO and STREAM frames: the header, then the caller copies len bytes
  // to cursor() and calls Advance(len).
  static std::size_t CryptoHeaderLen(std::uint64_t offset, std::size_t len) {
    return 1 + VarintLen(offset) + VarintLen(len);
  }
  void CryptoHeader(std::uint64_t offset, std::size_t len);
  static std::size_t StreamHeaderLen(std::uint64_t id, std::uint64_t offset, std::size_t len) {
    return 1 + VarintLen(id) + (offset ? VarintLen(offset) : 0) + VarintLen(len);
  }
  void StreamHeader(std::uint64_t id, std::uint64_t offset, std::size_t len, bool fin);
  void Raw(ByteView b) {
    if (!b.empty()) std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }
  // Bytes the packet's sealing reads from where they are (they must stay
  // there until then): one copy of stream data less. Copied once the
  // runs are full.
  void Deferred(ByteView b) {
    if (b.empty()) return;
    if (deferred_n_ == kMaxDeferred) return Raw(b);
    deferred_[deferred_n_++] = SealSpan{size(), b.data(), b.size()};
    p_ += b.size();
  }
  std::span<const SealSpan> deferred() const { return {deferred_, deferred_n_}; }
  void Advance(std::size_t n) { p_ += n; }
  // MAX_DATA, MAX_STREAMS, DATA_BLOCKED, STREAMS_BLOCKED, RETIRE_CONNECTION_ID.
  void TypeValue(FrameType t, std::uint64_t v);
  // MAX_STREAM_DATA, STREAM_DATA_BLOCKED.
  void TypeIdValue(FrameType t, std::uint64_t id, std::uint64_t v);
  void PathFrame(FrameType t, const std::uint8_t data[8]);
  void NewConnectionId(std::uint64_t seq, std::uint64_t retire_prior_to, ByteView cid, const std::uint8_t token[16]) {
    *p_++ = 0x18;
    p_ = PutVarint(p_, seq);
    p_ = PutVarint(p_, retire_prior_to);
    *p_++ = static_cast<std::uint8_t>(cid.size());
    Raw(cid);
    std::memcpy(p_, token, 16);
    p_ += 16;
  }
  // A DATAGRAM frame; without a length it runs to the packet's end.
  static std::size_t DatagramLen(std::size_t len, bool with_len) {
    return 1 + (with_len ? VarintLen(len) : 0) + len;
  }
  void Datagram(ByteView data, bool with_len) {
    *p_++ = with_len ? 0x31 : 0x30;
    if (with_len) p_ = PutVarint(p_, data.size());
    Raw(data);
  }
  static std::size_t CloseLen(bool application, std::size_t reason_len) {
    return 1 + 8 + (application ? 0 : 8) + VarintLen(reason_len) + reason_len;
  }
  void Close(bool application, std::uint64_t code, std::uint64_t frame_type, ByteView reason);
  void Varint(std::uint64_t v) { p_ = PutVarint(p_, v); }

 private:
  std::uint8_t* begin_;
  std::uint8_t* p_;
  std::uint8_t* end_;
  static constexpr std::size_t kMaxDeferred = 8;
  SealSpan deferred_[kMaxDeferred];
  std::size_t deferred_n_ = 0;
};

}  // namespace platform::quic
