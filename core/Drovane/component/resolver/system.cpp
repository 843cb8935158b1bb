/*
 * Turns one blocking getaddrinfo call into a list of plain addresses. Result codes are sorted into
 * not-found, errno and resolver-text errors; on success the entries are copied out, filtered by
 * family and stripped of repeats before the system's list is freed.
 */
#include "component/resolver/system.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace drovane::resolver {

Result<Addrs> SystemLookupBlocking(const std::string& host, SystemFamily family) {
  addrinfo hints{};
  hints.ai_family = family == SystemFamily::V4 ? AF_INET : family == SystemFamily::V6 ? AF_INET6 : AF_UNSPEC;
  // One entry per address. No AI_ADDRCONFIG: a host with only loopback
  // configured must still resolve "localhost".
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME:
#ifdef EAI_NODATA
      case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
      case EAI_ADDRFAMILY:
#endif
        return Fail(Error::Wrap("no such host", {kIPNotFound}));
      case EAI_SYSTEM:
        // errno holds the cause only for EAI_SYSTEM, and has to be read before another call
        // changes it.
        return Fail(Error::FromErrno(errno));
      default:
        return Fail(Error::New(::gai_strerror(rc)));
    }
  }
  Addrs out;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    netip::Addr ip;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip = netip::Addr::From4(b);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      ip = netip::Addr::From16(b).Unmap();
    } else {
      continue;
    }
    const bool fits = family == SystemFamily::Any || (family == SystemFamily::V4) == ip.Is4();
    if (fits && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  ::freeaddrinfo(res);
  // The filter can drop every entry of a successful answer.
  if (out.empty()) return Fail(Error::Wrap("no such host", {kIPNotFound}));
  return out;
}

}  // namespace drovane::resolver
