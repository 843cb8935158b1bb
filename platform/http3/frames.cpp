/*
 * Builds and parses the byte forms HTTP/3 puts on the wire, with varints as the common unit. The
 * Append functions extend a caller's buffer, while the Encode functions return a payload that
 * still needs its frame or packet around it. The decoders expect a complete payload, so a
 * truncated varint is an error and not a request for more bytes.
 */
#include "platform/http3/frames.h"

#include <openssl/rand.h>

namespace platform::http3 {

bool IsReservedHttp2Frame(std::uint64_t type) {
  return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09;
}

// The lower bound comes first because the unsigned subtraction would wrap below 0x21. For example,
// 0x40 passes, as 0x40 - 0x21 is 0x1f.
bool IsGrease(std::uint64_t v) { return v >= 0x21 && (v - 0x21) % 0x1f == 0; }

std::uint64_t RandomGrease() {
  std::uint32_t n = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n);
  // N stays below 2^20, so the result is at most 32505858 and fits a four-byte varint.
  return 0x1f * (n % (1u << 20)) + 0x21;
}

void AppendFrameHeader(Bytes& out, std::uint64_t type, std::uint64_t len) {
  AppendVarint(out, type);
  AppendVarint(out, len);
}

void AppendFrame(Bytes& out, std::uint64_t type, ByteView payload) {
  AppendFrameHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// Searches only extra: a setting with its own field, such as h3_datagram, gives nullopt here even
// when the peer sent it.
std::optional<std::uint64_t> Settings::Get(std::uint64_t id) const {
  for (const auto& [k, v] : extra)
    if (k == id) return v;
  return std::nullopt;
}

Bytes EncodeSettings(const Settings& s, bool grease) {
  Bytes p;
  auto put = [&](std::uint64_t k, std::uint64_t v) {
    AppendVarint(p, k);
    AppendVarint(p, v);
  };
  // A zero or false field is left out, which tells the peer to assume the default.
  if (s.max_field_section_size) put(kSettingMaxFieldSectionSize, s.max_field_section_size);
  if (s.qpack_max_table_capacity) put(kSettingQpackMaxTableCapacity, s.qpack_max_table_capacity);
  if (s.qpack_blocked_streams) put(kSettingQpackBlockedStreams, s.qpack_blocked_streams);
  if (s.enable_connect_protocol) put(kSettingEnableConnectProtocol, 1);
  if (s.h3_datagram) put(kSettingH3Datagram, 1);
  for (const auto& [k, v] : s.extra) put(k, v);
  if (grease) {
    std::uint32_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    put(RandomGrease(), v & 0x3fffffff);
  }
  return p;
}

std::expected<Settings, std::uint64_t> DecodeSettings(ByteView payload) {
  Settings s;
  quic::Reader r(payload);
  std::vector<std::uint64_t> seen;
  while (!r.Empty()) {
    std::uint64_t k = 0, v = 0;
    if (!r.Varint(k) || !r.Varint(v)) return std::unexpected(H3_FRAME_ERROR);
    if (k >= 0x02 && k <= 0x05) return std::unexpected(H3_SETTINGS_ERROR);  // HTTP/2's, reserved
    for (std::uint64_t x : seen)
      if (x == k) return std::unexpected(H3_SETTINGS_ERROR);
    // Bounds the linear duplicate search above; skipped grease IDs count towards the 256 too.
    if (seen.size() >= 256) return std::unexpected(H3_EXCESSIVE_LOAD);
    seen.push_back(k);
    switch (k) {
      case kSettingMaxFieldSectionSize: s.max_field_section_size = v; break;
      case kSettingQpackMaxTableCapacity: s.qpack_max_table_capacity = v; break;
      case kSettingQpackBlockedStreams: s.qpack_blocked_streams = v; break;
      case kSettingEnableConnectProtocol:
        if (v > 1) return std::unexpected(H3_SETTINGS_ERROR);
        s.enable_connect_protocol = v == 1;
        break;
      case kSettingH3Datagram:
        if (v > 1) return std::unexpected(H3_SETTINGS_ERROR);
        s.h3_datagram = v == 1;
        break;
      default:
        if (!IsGrease(k)) s.extra.emplace_back(k, v);
    }
  }
  return s;
}

Bytes EncodeHttpDatagram(std::uint64_t stream_id, ByteView payload) {
  Bytes out;
  out.reserve(8 + payload.size());
  // Request stream IDs are multiples of 4, so nothing is lost: stream 12 travels as 3.
  AppendVarint(out, stream_id / 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<HttpDatagram> DecodeHttpDatagram(ByteView in) {
  quic::Reader r(in);
  std::uint64_t q = 0;
  // A larger quarter ID would give a stream ID above kMaxVarint.
  if (!r.Varint(q) || q > quic::kMaxVarint / 4) return std::nullopt;
  // The payload is a view, so the input must outlive it.
  return HttpDatagram{q * 4, r.Rest()};
}

void AppendCapsule(Bytes& out, std::uint64_t type, ByteView value) {
  AppendVarint(out, type);
  AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace platform::http3
