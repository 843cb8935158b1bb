#pragma once

// Conversions between our address values and Asio's. Asio keeps an IPv6
// scope as a numeric interface index; we keep it as the zone text (the
// interface name, or the number when no interface has that index).

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/netip/netip.h"

namespace drovane::netip {

Addr FromAsio(const boost::asio::ip::address_v4& a);
Addr FromAsio(const boost::asio::ip::address_v6& a);
Addr FromAsio(const boost::asio::ip::address& a);
AddrPort FromAsio(const boost::asio::ip::tcp::endpoint& ep);
AddrPort FromAsio(const boost::asio::ip::udp::endpoint& ep);

// An unset address becomes Asio's default, the unspecified IPv4 address. An
// IPv4-mapped address stays IPv6.
boost::asio::ip::address ToAsio(const Addr& a);
boost::asio::ip::tcp::endpoint ToTcpEndpoint(const AddrPort& ap);
boost::asio::ip::udp::endpoint ToUdpEndpoint(const AddrPort& ap);

// Interface name for a scope id (empty for 0, the decimal number when no
// interface has it).
std::string ZoneFromScopeId(unsigned long scope_id);
// Scope id for a zone text: the interface's index, else the zone read as a
// decimal number, else 0.
unsigned long ScopeIdFromZone(std::string_view zone);

}  // namespace drovane::netip
