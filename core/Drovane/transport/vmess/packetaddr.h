#pragma once

// The packet-address encoding: datagrams to many destinations over a packet
// stream opened to a marker name. Each datagram carries its far end in
// front: an address type (1: IPv4 and 4 bytes, 2: IPv6 and 16 bytes), the
// big-endian port, then the payload. Names cannot be carried.

#include <string_view>

#include "common/net/conn.h"
#include "common/net/packet/packet.h"

namespace drovane::transport::vmess {

// The marker destination the packet stream is opened to (port 443).
inline constexpr std::string_view kPacketAddrFqdn = "sp.packet-addr.v2fly.arpa";
inline constexpr std::uint16_t kPacketAddrPort = 443;

// "packetaddr: destination is not an IP address: <addr>"
Error PacketAddrNotIP(std::string_view addr);

// The codec over inner, whose datagrams carry the encoding.
net::packet::EnhancePacketConnPtr NewPacketAddrConn(net::PacketConnPtr inner);

}  // namespace drovane::transport::vmess
