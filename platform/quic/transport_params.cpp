/*
 * Converts a QUIC connection's transport parameters to and from their wire form, a run of entries
 * that each hold an id, a length and a value, the first two as varints. The encoder leaves out
 * values equal to the protocol's defaults. The decoder walks the entries once, skips unknown ids,
 * and refuses the whole block when a known one is repeated, malformed, out of range or not allowed
 * from that sender.
 */
#include "platform/quic/transport_params.h"

#include <bitset>

namespace platform::quic {
namespace {

// The ids from 0x00 to 0x10 have no gaps, so the decoder uses them as bit numbers; the last two
// lie outside that range and are handled apart.
enum : std::uint64_t {
  kOriginalDcid = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialScid = 0x0f,
  kRetryScid = 0x10,
  kMaxDatagramFrameSize = 0x20,
  kMinAckDelay = 0xff04de1b,
};

// The value's own varint length comes before it: id 0x03 with 1200 becomes 03 02 44 b0, where 02
// counts the two bytes of 1200.
void PutInt(Bytes& out, std::uint64_t id, std::uint64_t v) {
  AppendVarint(out, id);
  AppendVarint(out, VarintLen(v));
  AppendVarint(out, v);
}
// An empty connection ID is still written, with length 0, which the peer can tell from a missing
// one.
void PutCid(Bytes& out, std::uint64_t id, const ConnectionId& c) {
  AppendVarint(out, id);
  AppendVarint(out, c.size());
  out.insert(out.end(), c.data(), c.data() + c.size());
}

std::unexpected<QuicError> BadParam(std::string what) {
  return Fail(TransportError::kTransportParameterError, "transport parameter: " + what);
}

}  // namespace

// The numbers compared against (65527, 3, 25 and 2) are what a receiver assumes when the parameter
// is absent, so leaving them out loses nothing. The flow-control and stream limits are written
// even when zero. The sender's role is not checked here: the original and retry IDs and the reset
// token may be set by a server only.
Bytes EncodeTransportParams(const TransportParams& p) {
  Bytes out;
  if (p.original_dcid) PutCid(out, kOriginalDcid, *p.original_dcid);
  if (p.max_idle_timeout_ms) PutInt(out, kMaxIdleTimeout, p.max_idle_timeout_ms);
  if (p.max_udp_payload_size != 65527) PutInt(out, kMaxUdpPayloadSize, p.max_udp_payload_size);
  PutInt(out, kInitialMaxData, p.initial_max_data);
  PutInt(out, kInitialMaxStreamDataBidiLocal, p.initial_max_stream_data_bidi_local);
  PutInt(out, kInitialMaxStreamDataBidiRemote, p.initial_max_stream_data_bidi_remote);
  PutInt(out, kInitialMaxStreamDataUni, p.initial_max_stream_data_uni);
  PutInt(out, kInitialMaxStreamsBidi, p.initial_max_streams_bidi);
  PutInt(out, kInitialMaxStreamsUni, p.initial_max_streams_uni);
  if (p.ack_delay_exponent != 3) PutInt(out, kAckDelayExponent, p.ack_delay_exponent);
  if (p.max_ack_delay_ms != 25) PutInt(out, kMaxAckDelay, p.max_ack_delay_ms);
  if (p.disable_active_migration) {
    // This parameter has no value: its presence is the message, so the length is 0.
    AppendVarint(out, kDisableActiveMigration);
    AppendVarint(out, 0);
  }
  if (p.active_connection_id_limit != 2) PutInt(out, kActiveConnectionIdLimit, p.active_connection_id_limit);
  if (p.initial_scid) PutCid(out, kInitialScid, *p.initial_scid);
  if (p.retry_scid) PutCid(out, kRetryScid, *p.retry_scid);
  if (p.has_stateless_reset_token) {
    AppendVarint(out, kStatelessResetToken);
    AppendVarint(out, 16);
    out.insert(out.end(), p.stateless_reset_token, p.stateless_reset_token + 16);
  }
  if (p.max_datagram_frame_size) PutInt(out, kMaxDatagramFrameSize, *p.max_datagram_frame_size);
  if (p.min_ack_delay_us) PutInt(out, kMinAckDelay, *p.min_ack_delay_us);
  return out;
}

// from_server tells who sent the block, since a client may not send some of the parameters.
Result<TransportParams> DecodeTransportParams(ByteView in, bool from_server) {
  TransportParams p;
  // 0x11 bits, one for each id from 0x00 to 0x10.
  std::bitset<0x11> seen;
  Reader r(in);
  while (!r.Empty()) {
    std::uint64_t id = 0, len = 0;
    ByteView body;
    // The length is compared with what is left before the cast, so a huge 62-bit value cannot be
    // cut down to a small size_t and pass.
    if (!r.Varint(id) || !r.Varint(len) || len > r.Left() || !r.Take(static_cast<std::size_t>(len), body))
      return BadParam("malformed");
    // Must come before the test for unknown ids, which would skip these two as too large. The
    // optional itself shows whether one was already read.
    if (id == kMaxDatagramFrameSize || id == kMinAckDelay) {
      auto& field = id == kMaxDatagramFrameSize ? p.max_datagram_frame_size : p.min_ack_delay_us;
      if (field) return BadParam("repeated");
      Reader b(body);
      std::uint64_t v = 0;
      if (!b.Varint(v) || !b.Empty()) return BadParam("malformed integer");
      field = v;
      continue;
    }
    // Also keeps the index into seen in range: 0x10 goes on, 0x11 is skipped.
    if (id > kRetryScid) continue;  // unknown (greased) parameters are ignored
    if (seen[id]) return BadParam("repeated");
    seen[id] = true;
    Reader b(body);
    // The varint must fill the body exactly: 44 b0 reads as 1200, while 44 b0 00 is refused.
    auto integer = [&](std::uint64_t& v) -> Status {
      if (!b.Varint(v) || !b.Empty()) return BadParam("malformed integer");
      return {};
    };
    auto cid = [&](std::optional<ConnectionId>& c) -> Status {
      if (body.size() > kMaxCidLen) return BadParam("connection ID too long");
      c = ConnectionId(body);
      return {};
    };
    Status s;
    switch (id) {
      case kOriginalDcid:
        if (!from_server) return BadParam("original_destination_connection_id from a client");
        s = cid(p.original_dcid);
        break;
      case kMaxIdleTimeout: s = integer(p.max_idle_timeout_ms); break;
      case kStatelessResetToken:
        if (!from_server || body.size() != 16) return BadParam("stateless_reset_token");
        p.has_stateless_reset_token = true;
        std::memcpy(p.stateless_reset_token, body.data(), 16);
        break;
      case kMaxUdpPayloadSize:
        s = integer(p.max_udp_payload_size);
        // s is tested first, so an unreadable integer is reported as such at the end of the loop
        // and not as a range error.
        if (s && p.max_udp_payload_size < 1200) return BadParam("max_udp_payload_size below 1200");
        break;
      case kInitialMaxData: s = integer(p.initial_max_data); break;
      case kInitialMaxStreamDataBidiLocal: s = integer(p.initial_max_stream_data_bidi_local); break;
      case kInitialMaxStreamDataBidiRemote: s = integer(p.initial_max_stream_data_bidi_remote); break;
      case kInitialMaxStreamDataUni: s = integer(p.initial_max_stream_data_uni); break;
      case kInitialMaxStreamsBidi:
        s = integer(p.initial_max_streams_bidi);
        // Stream IDs have 62 bits, two of which give the type, so no more than 2^60 streams of one
        // type can exist.
        if (s && p.initial_max_streams_bidi > (std::uint64_t{1} << 60)) return BadParam("initial_max_streams_bidi");
        break;
      case kInitialMaxStreamsUni:
        s = integer(p.initial_max_streams_uni);
        if (s && p.initial_max_streams_uni > (std::uint64_t{1} << 60)) return BadParam("initial_max_streams_uni");
        break;
      case kAckDelayExponent:
        s = integer(p.ack_delay_exponent);
        if (s && p.ack_delay_exponent > 20) return BadParam("ack_delay_exponent");
        break;
      case kMaxAckDelay:
        s = integer(p.max_ack_delay_ms);
        // The highest value accepted is 16383 ms. The field stays in milliseconds while
        // min_ack_delay is in microseconds, so 25 here allows a min_ack_delay of up to 25 * 1000 =
        // 25000 in the check after the loop.
        if (s && p.max_ack_delay_ms >= (1u << 14)) return BadParam("max_ack_delay");
        break;
      case kDisableActiveMigration:
        if (!body.empty()) return BadParam("disable_active_migration");
        p.disable_active_migration = true;
        break;
      case kPreferredAddress:
        if (!from_server) return BadParam("preferred_address from a client");
        p.has_preferred_address = true;  // migration is not offered: read and ignored
        break;
      case kActiveConnectionIdLimit:
        s = integer(p.active_connection_id_limit);
        if (s && p.active_connection_id_limit < 2) return BadParam("active_connection_id_limit");
        break;
      case kInitialScid: s = cid(p.initial_scid); break;
      case kRetryScid:
        if (!from_server) return BadParam("retry_source_connection_id from a client");
        s = cid(p.retry_scid);
        break;
    }
    // Errors from the integer and cid helpers leave here; cases that do not assign s keep it at
    // success.
    if (!s) return std::unexpected(s.error());
  }
  // Checked once both are known, in whichever order they came.
  if (p.min_ack_delay_us && *p.min_ack_delay_us > p.max_ack_delay_ms * 1000) return BadParam("min_ack_delay above max_ack_delay");
  return p;
}

}  // namespace platform::quic
