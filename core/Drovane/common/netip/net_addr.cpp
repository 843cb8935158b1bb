/*
 * Writes an IP address and port as text, with an empty host where Addr::String would give "invalid
 * IP".
 */
#include "common/netip/net_addr.h"

#include "common/netip/hostport.h"

namespace drovane::netip {

std::string IPNetAddr::String() const {
  const auto& ip = ap_.Addr();
  return JoinHostPort(ip.IsValid() ? ip.String() : std::string(), ap_.Port());
}

}  // namespace drovane::netip
