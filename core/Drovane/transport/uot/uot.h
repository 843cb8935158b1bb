#pragma once

// UDP-over-TCP, versions 1 and 2: datagrams carried in one stream, each
// framed as the far end's address, a big-endian length and the payload.
// The address form is its own: family byte 0 (IPv4, 4 bytes), 1 (IPv6, 16
// bytes) or 2 (a name with its length byte), then the big-endian port.
// The stream is opened to a marker name that tells the server what
// follows; version 2 starts with a request (a connect flag and a
// destination) before the first datagram.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"

namespace drovane::transport::uot {

inline constexpr int kLegacyVersion = 1;
inline constexpr int kVersion = 2;

inline constexpr std::string_view kLegacyMagicAddress = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicAddress = "sp.v2.udp-over-tcp.arpa";

// The marker name of a version (kLegacyMagicAddress for 1, kMagicAddress for 2).
std::string_view MagicAddress(int version);

// Appends one address in this protocol's form; a name over 255 bytes fails.
Status AppendAddr(std::vector<std::uint8_t>& out, const net::AddrPtr& addr);
Status AppendAddrPort(std::vector<std::uint8_t>& out, const netip::AddrPort& ap);

// The version 2 request: the connect flag, then the destination.
Result<std::vector<std::uint8_t>> EncodeRequest(bool is_connect, const netip::AddrPort& destination);

// The version 2 request as a server reads it from the stream: the connect
// flag and the destination. "read UoT request" over the cause when the
// stream ends first or the address is of no known family.
struct Request {
  bool IsConnect = false;
  netip::AddrPort Destination;
  std::string Host;  // a named destination, with Destination's port
};
Task<Result<Request>> ReadRequest(net::Conn& stream);

// A packet connection over stream. Version 2 sends its request (not a
// connect request, carrying destination) in front of the first datagram.
// Every datagram written is one frame; WriteTo returns the payload length.
// A frame read whose payload does not fit the caller's buffer is cut, the
// rest of it skipped by the next read. Reads are cancel-safe: a read ended
// in a frame's head leaves it for the next read, one ended in the payload
// loses that datagram only. Reads come from one task, writes from one task
// at a time (wrap it for several writers).
net::PacketConnPtr NewPacketConn(net::ConnPtr stream, int version, netip::AddrPort destination);

// The server's side of a stream whose version 2 request was a connect
// request: bare datagrams (a big-endian length and the payload) to and from
// destination, which every read reports; WriteTo ignores its address.
net::PacketConnPtr NewConnectPacketConn(net::ConnPtr stream, net::AddrPtr destination);

}  // namespace drovane::transport::uot
