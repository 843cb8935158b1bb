// The interface listing on Linux: getifaddrs (one netlink dump of links and
// one of addresses) plus SIOCGIFMTU for the MTU.

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "component/iface/table.h"

namespace drovane::iface {

namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::int64_t mtuOf(int sock, const char* name) {
  if (sock < 0) return 0;
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(sock, SIOCGIFMTU, &req) != 0) return 0;
  return req.ifr_mtu;
}

// IPv4 entries carry the address label ("eth0:1"); the interface is the part
// before the colon, which Linux never allows in an interface name.
std::string_view linkName(const char* label) {
  std::string_view s(label);
  return s.substr(0, s.find(':'));
}

std::vector<std::uint8_t> bytesOf(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return {b, b + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

}  // namespace

Result<std::vector<SystemInterface>> ListSystemInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return Fail(Errorf("list interfaces: {}", Error::FromErrno(errno)));
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

  // Any socket of the calling thread's namespace answers SIOCGIFMTU; without
  // one the MTU is left at 0.
  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) sock.fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  std::vector<SystemInterface> out;
  std::unordered_map<std::string, std::size_t> byName;
  // Every link comes as one AF_PACKET entry, in the system's order.
  for (const ifaddrs* e = list.get(); e; e = e->ifa_next) {
    if (!e->ifa_addr || e->ifa_addr->sa_family != AF_PACKET || !e->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
    SystemInterface si;
    si.index = ll->sll_ifindex;
    si.name = e->ifa_name;
    si.flags = e->ifa_flags;
    si.mtu = mtuOf(sock.fd, e->ifa_name);
    const std::size_t hlen = std::min<std::size_t>(ll->sll_halen, sizeof(ll->sll_addr));
    // Links without a link-layer address (loopback, tunnels) report zeros.
    if (std::any_of(ll->sll_addr, ll->sll_addr + hlen, [](unsigned char b) { return b != 0; }))
      si.hardware_addr.assign(ll->sll_addr, ll->sll_addr + hlen);
    si.addrs = std::vector<SystemAddr>{};
    byName.emplace(si.name, out.size());
    out.push_back(std::move(si));
  }

  for (const ifaddrs* e = list.get(); e; e = e->ifa_next) {
    if (!e->ifa_addr || !e->ifa_name) continue;
    const int family = e->ifa_addr->sa_family;
    if (family == AF_PACKET) continue;
    auto it = byName.find(std::string(linkName(e->ifa_name)));
    if (it == byName.end()) continue;
    SystemAddr a;
    if (family == AF_INET || family == AF_INET6) {
      a.ip = bytesOf(e->ifa_addr);
      if (e->ifa_netmask && e->ifa_netmask->sa_family == family) {
        a.kind = SystemAddr::Kind::kIPNet;
        a.mask = bytesOf(e->ifa_netmask);
      } else {
        a.kind = SystemAddr::Kind::kIPAddr;
      }
    }
    out[it->second].addrs->push_back(std::move(a));
  }
  return out;
}

}  // namespace drovane::iface
