/*
 * Converts the frame headers of two multiplexing protocols between structs and bytes, shifting one
 * byte at a time so that the host's byte order does not matter. In both namespaces Put and Parse
 * mirror each other and accept any values; whether a parsed header is acceptable is decided by a
 * separate call to Check.
 */
#include "transport/mux/frame.h"

namespace drovane::transport::mux {

namespace smux {

void Put(std::span<std::uint8_t, kHeaderSize> out, const Header& h) {
  out[0] = h.version;
  out[1] = h.cmd;
  out[2] = static_cast<std::uint8_t>(h.length);
  out[3] = static_cast<std::uint8_t>(h.length >> 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(h.sid >> (8 * i));
}

Header Parse(std::span<const std::uint8_t, kHeaderSize> in) {
  Header h;
  h.version = in[0];
  h.cmd = in[1];
  // The bytes are promoted to int before the shift, so no high bits are lost: 0x34, 0x12 gives
  // 0x1234.
  h.length = static_cast<std::uint16_t>(in[2] | in[3] << 8);
  // Widened to unsigned before shifting, so that a top byte of 0x80 or more does not land in the
  // sign bit of an int.
  h.sid = static_cast<std::uint32_t>(in[4]) | static_cast<std::uint32_t>(in[5]) << 8 |
          static_cast<std::uint32_t>(in[6]) << 16 | static_cast<std::uint32_t>(in[7]) << 24;
  return h;
}

Error Check(const Header& h, std::uint8_t version) {
  if (h.version != version) return Errorf("smux: invalid protocol version {}", h.version);
  switch (h.cmd) {
    case kSYN:
    case kFIN:
    case kNOP:
      if (h.length != 0) return Errorf("smux: command {} with data", h.cmd);
      return {};
    case kPSH:
      return {};
    // Legal only in a version 2 session, and then with exactly kUpdSize bytes of data.
    case kUPD:
      if (version != 2) return Error::New("smux: window update in version 1");
      if (h.length != kUpdSize) return Error::New("smux: window update of wrong size");
      return {};
    default:
      return Errorf("smux: invalid command {}", h.cmd);
  }
}

}  // namespace smux

namespace yamux {

namespace {
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
}  // namespace

void Put(std::span<std::uint8_t, kHeaderSize> out, const Header& h) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  put32(out.data() + 4, h.sid);
  put32(out.data() + 8, h.length);
}

Header Parse(std::span<const std::uint8_t, kHeaderSize> in) {
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<std::uint16_t>(in[2] << 8 | in[3]);
  h.sid = get32(in.data() + 4);
  h.length = get32(in.data() + 8);
  return h;
}

// Flags, stream id and length are not judged here; a caller has to check them against its own
// state.
Error Check(const Header& h) {
  if (h.version != 0) return Errorf("yamux: invalid protocol version {}", h.version);
  if (h.type > kGoAway) return Errorf("yamux: invalid frame type {}", h.type);
  return {};
}

}  // namespace yamux

}  // namespace drovane::transport::mux
