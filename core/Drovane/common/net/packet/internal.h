#pragma once

// Pieces shared by the packet wrappers; not for use outside this package.

#include <cstddef>
#include <memory>

#include "common/net/packet/layer.h"

namespace drovane::net {
class UdpConn;
}

namespace drovane::net::packet::detail {

// The socket form of NewEnhancePacketConn.
EnhancePacketConnPtr NewEnhanceUDPConn(std::shared_ptr<UdpConn> conn);

// The sender's address as the system reports it in a sockaddr of len bytes:
// a UDP address for IPv4 and IPv6 (the scope id becomes the zone as the
// address helpers write it: the interface name, or the decimal index when no
// interface has it, empty for 0); null for any other family.
AddrPtr UDPAddrFromSockaddr(const void* sa, std::size_t len);

}  // namespace drovane::net::packet::detail
