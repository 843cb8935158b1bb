#pragma once

// HTTP/3's wire pieces (RFC 9114, 9220, 9297): frame and stream types,
// error codes, SETTINGS, HTTP datagrams and capsules.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/quic/common.h"

namespace platform::http3 {

using quic::AppendVarint;
using quic::Bytes;
using quic::ByteView;

// Frame types.
inline constexpr std::uint64_t kFrameData = 0x00, kFrameHeaders = 0x01, kFrameCancelPush = 0x03,
                               kFrameSettings = 0x04, kFramePushPromise = 0x05, kFrameGoaway = 0x07,
                               kFrameMaxPushId = 0x0d;
// HTTP/2's frames that HTTP/3 reserves: receiving one is a connection error.
bool IsReservedHttp2Frame(std::uint64_t type);
// Unidirectional stream types.
inline constexpr std::uint64_t kStreamControl = 0x00, kStreamPush = 0x01, kStreamQpackEncoder = 0x02,
                               kStreamQpackDecoder = 0x03;
// Settings.
inline constexpr std::uint64_t kSettingQpackMaxTableCapacity = 0x01, kSettingMaxFieldSectionSize = 0x06,
                               kSettingQpackBlockedStreams = 0x07, kSettingEnableConnectProtocol = 0x08,
                               kSettingH3Datagram = 0x33;
// Capsule types.
inline constexpr std::uint64_t kCapsuleDatagram = 0x00;

// Error codes (RFC 9114 section 8.1, RFC 9204 section 6, RFC 9297 section 5).
enum : std::uint64_t {
  H3_NO_ERROR = 0x100,
  H3_GENERAL_PROTOCOL_ERROR = 0x101,
  H3_INTERNAL_ERROR = 0x102,
  H3_STREAM_CREATION_ERROR = 0x103,
  H3_CLOSED_CRITICAL_STREAM = 0x104,
  H3_FRAME_UNEXPECTED = 0x105,
  H3_FRAME_ERROR = 0x106,
  H3_EXCESSIVE_LOAD = 0x107,
  H3_ID_ERROR = 0x108,
  H3_SETTINGS_ERROR = 0x109,
  H3_MISSING_SETTINGS = 0x10a,
  H3_REQUEST_REJECTED = 0x10b,
  H3_REQUEST_CANCELLED = 0x10c,
  H3_REQUEST_INCOMPLETE = 0x10d,
  H3_MESSAGE_ERROR = 0x10e,
  H3_CONNECT_ERROR = 0x10f,
  H3_VERSION_FALLBACK = 0x110,
  QPACK_DECOMPRESSION_FAILED = 0x200,
  QPACK_ENCODER_STREAM_ERROR = 0x201,
  QPACK_DECODER_STREAM_ERROR = 0x202,
  H3_DATAGRAM_ERROR = 0x33,
};

// A reserved ("grease") type or setting: 0x1f * N + 0x21.
bool IsGrease(std::uint64_t v);
std::uint64_t RandomGrease();

void AppendFrame(Bytes& out, std::uint64_t type, ByteView payload);
void AppendFrameHeader(Bytes& out, std::uint64_t type, std::uint64_t len);

struct Settings {
  std::uint64_t max_field_section_size = 0;  // 0: not sent (unlimited)
  bool h3_datagram = false;
  bool enable_connect_protocol = false;
  std::uint64_t qpack_max_table_capacity = 0, qpack_blocked_streams = 0;
  // Everything else, in the order received (or to send).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extra;
  std::optional<std::uint64_t> Get(std::uint64_t id) const;
};
Bytes EncodeSettings(const Settings& s, bool grease);
// An error code (H3_SETTINGS_ERROR, H3_FRAME_ERROR) when malformed.
std::expected<Settings, std::uint64_t> DecodeSettings(ByteView payload);

// RFC 9297: an HTTP datagram is the request stream's quarter ID, then the payload.
Bytes EncodeHttpDatagram(std::uint64_t stream_id, ByteView payload);
struct HttpDatagram {
  std::uint64_t stream_id = 0;
  ByteView payload;
};
std::optional<HttpDatagram> DecodeHttpDatagram(ByteView in);

// A capsule: type, length, value.
void AppendCapsule(Bytes& out, std::uint64_t type, ByteView value);

}  // namespace platform::http3
