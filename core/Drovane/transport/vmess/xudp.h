#pragma once

// XUDP: UDP datagrams to many destinations inside one stream (a VLESS
// request with the mux command, or a VMess one). Every datagram is one
// frame: a 2-byte big-endian metadata length; the metadata (session 0 in 2
// bytes, status 1 "new" on the first frame and 2 "keep" after, option 1
// "data follows", network 2 "UDP", the big-endian port, an address type 1
// IPv4 / 2 name / 3 IPv6 with the address, and on the first frame only,
// when not all zero, the 8-byte global ID); then a 2-byte big-endian payload
// length and the payload. Replies come in the same form, carrying their
// sender's address.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "common/net/waiter.h"

namespace drovane::transport::vmess {

using GlobalID = std::array<std::uint8_t, 8>;

inline constexpr std::uint8_t kXUDPStatusNew = 1;
inline constexpr std::uint8_t kXUDPStatusKeep = 2;
inline constexpr std::uint8_t kXUDPStatusEnd = 3;
inline constexpr std::uint8_t kXUDPStatusKeepAlive = 4;

// The global ID of a flow from source: all zero when the source has no IP
// or port 0; else a keyed 64-bit hash of its "ip:port" text (IPv6 in
// brackets) under a random non-zero seed drawn once per process, least
// significant byte first. The same source gives the same ID in a process.
GlobalID XUDPGlobalID(const netip::AddrPort& source);

// One frame for payload to destination; first makes it the "new" frame
// (with id when not all zero). A name over 255 bytes or a payload over
// 65,535 bytes fails.
Result<std::vector<std::uint8_t>> EncodeXUDPFrame(bool first, const net::Socksaddr& destination, const GlobalID& id,
                                                  std::span<const std::uint8_t> payload);

// The XUDP packet connection over stream. Each datagram goes out in one
// write. A reply frame without an address is reported as from destination;
// an end frame ends reading with kEOF; frames without data are read past.
// Reads keep their progress in the object: a cancelled read loses nothing.
net::packet::EnhancePacketConnPtr NewXUDPConn(net::ConnPtr stream, const GlobalID& id, net::Socksaddr destination);

}  // namespace drovane::transport::vmess
