/*
 * Translates addresses and endpoints between Asio's types and this namespace's own. Endpoint
 * conversions delegate to the address ones and carry the port across; only IPv6 addresses go
 * through the two scope helpers, which ask the operating system for interface names and indexes.
 * The result for a scoped address therefore depends on the interfaces present at the time of the
 * call.
 */
#include "common/netip/asio_conv.h"

#include <net/if.h>

#include <charconv>
#include <limits>

namespace drovane::netip {

std::string ZoneFromScopeId(unsigned long scope_id) {
  if (scope_id == 0) return {};
  // if_indextoname takes an unsigned int. Where unsigned long is wider, 4294967297 would be cut to
  // 1 and name an unrelated interface, so such values go straight to decimal text.
  if (scope_id <= std::numeric_limits<unsigned int>::max()) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned int>(scope_id), name) != nullptr) return name;
  }
  return std::to_string(scope_id);
}

unsigned long ScopeIdFromZone(std::string_view zone) {
  if (zone.empty()) return 0;
  // IF_NAMESIZE counts the terminating null, so a longer text can't be an interface name. The copy
  // supplies the null that a string_view lacks.
  if (zone.size() < IF_NAMESIZE) {
    const std::string name(zone);
    if (unsigned int idx = ::if_nametoindex(name.c_str()); idx != 0) return idx;
  }
  unsigned long id = 0;
  const auto [ptr, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), id, 10);
  // The whole text must be digits: "42x" stops at the x and gives 0, as does a number too large
  // for unsigned long.
  if (ec != std::errc() || ptr != zone.data() + zone.size()) return 0;
  return id;
}

Addr FromAsio(const boost::asio::ip::address_v4& a) { return Addr::From4(a.to_bytes()); }

Addr FromAsio(const boost::asio::ip::address_v6& a) {
  return Addr::From16(a.to_bytes()).WithZone(ZoneFromScopeId(a.scope_id()));
}

Addr FromAsio(const boost::asio::ip::address& a) {
  return a.is_v4() ? FromAsio(a.to_v4()) : FromAsio(a.to_v6());
}

AddrPort FromAsio(const boost::asio::ip::tcp::endpoint& ep) { return AddrPort(FromAsio(ep.address()), ep.port()); }
AddrPort FromAsio(const boost::asio::ip::udp::endpoint& ep) { return AddrPort(FromAsio(ep.address()), ep.port()); }

boost::asio::ip::address ToAsio(const Addr& a) {
  if (a.Is4()) return boost::asio::ip::address_v4(a.As4());
  if (a.Is6()) return boost::asio::ip::address_v6(a.As16(), ScopeIdFromZone(a.Zone()));
  return {};
}

boost::asio::ip::tcp::endpoint ToTcpEndpoint(const AddrPort& ap) { return {ToAsio(ap.Addr()), ap.Port()}; }
boost::asio::ip::udp::endpoint ToUdpEndpoint(const AddrPort& ap) { return {ToAsio(ap.Addr()), ap.Port()}; }

}  // namespace drovane::netip
