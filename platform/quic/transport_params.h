#pragma once

// Transport parameters (RFC 9000 section 18), carried in the TLS
// quic_transport_parameters extension (0x39).

#include <optional>

#include "platform/quic/common.h"
#include "platform/quic/packet.h"

namespace platform::quic {

struct TransportParams {
  std::optional<ConnectionId> original_dcid;     // server only
  std::uint64_t max_idle_timeout_ms = 0;         // 0: none
  std::uint64_t max_udp_payload_size = 65527;
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_streams_bidi = 0;
  std::uint64_t initial_max_streams_uni = 0;
  std::uint64_t ack_delay_exponent = 3;
  std::uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  std::uint64_t active_connection_id_limit = 2;
  std::optional<ConnectionId> initial_scid;
  std::optional<ConnectionId> retry_scid;        // server only
  bool has_stateless_reset_token = false;
  std::uint8_t stateless_reset_token[16] = {};  // server only
  // RFC 9221: the largest DATAGRAM frame accepted; absent: none.
  std::optional<std::uint64_t> max_datagram_frame_size;
  bool has_preferred_address = false;
  // The shortest acknowledgement delay this end can keep to, in
  // microseconds: offered, the peer may set how often we acknowledge
  // (ACK_FREQUENCY, IMMEDIATE_ACK). Absent: neither frame may be sent.
  std::optional<std::uint64_t> min_ack_delay_us;
};

Bytes EncodeTransportParams(const TransportParams& p);
// Reads the peer's parameters; `from_server` allows the server-only ones.
// Malformed, repeated or out-of-range values are a TRANSPORT_PARAMETER_ERROR.
Result<TransportParams> DecodeTransportParams(ByteView in, bool from_server);

}  // namespace platform::quic
