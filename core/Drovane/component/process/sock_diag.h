#pragma once

// The socket table as the kernel's sock_diag interface reports it, and the
// choice of the socket that a source address and port belong to.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error/error.h"
#include "common/netip/netip.h"

namespace drovane::process::detail {

inline constexpr std::uint8_t kFlagIPv4 = 1;  // reachable by IPv4 flows
inline constexpr std::uint8_t kFlagIPv6 = 2;  // reachable by IPv6 flows

// One socket. The local address is kept in 16 bytes with an IPv4 address in
// the last four, so that a dual-stack socket bound to :: reads as 0.0.0.0
// for IPv4 and an IPv4-mapped bind as its IPv4 address.
struct SocketItem {
  std::uint16_t port = 0;
  std::uint8_t flags = 0;
  std::array<std::uint8_t, 16> local{};
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
};

// Appends the sockets of one datagram of a sock_diag dump with sequence
// number seq. True once the end of the dump was read; a netlink error
// message gives its errno.
Result<bool> ParseDiagReply(std::span<const std::uint8_t> data, std::uint32_t seq, std::vector<SocketItem>& out);

// Dumps the sockets of one family (AF_INET, AF_INET6) and protocol
// (IPPROTO_TCP, IPPROTO_UDP) whose local port is port. Sockets without an
// owner (time-wait, embryonic) are left out.
Result<std::vector<SocketItem>> QuerySockets(int family, int protocol, std::uint16_t port);

// The socket a flow from src:port belongs to: the first exact match, else
// for UDP the last one of the flow's family bound to the wildcard address.
struct Pick {
  const SocketItem* exact = nullptr;
  const SocketItem* fallback = nullptr;
};
Pick PickSocket(std::span<const SocketItem> items, bool udp, const netip::Addr& src, std::uint16_t port);

// The process holding a descriptor of the socket with this inode, found by
// scanning /proc/<pid>/fd; kErrNotFound when none is visible.
Result<std::uint32_t> PidOfSocketInode(std::uint32_t inode);

}  // namespace drovane::process::detail
