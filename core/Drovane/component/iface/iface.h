#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error/error.h"
#include "common/netip/netip.h"

namespace drovane::iface {

extern const Error kInterfaceNotFound;  // "interface not found"
extern const Error kAddrNotFound;       // "addr not found"

// Bit 0 of Interface::Flags: the interface is up.
inline constexpr std::uint64_t kFlagUp = 1;

// One network interface as the kernel sees it.
struct Interface {
  std::int64_t Index = 0;
  std::int64_t MTU = 0;
  std::string Name;
  std::vector<std::uint8_t> HardwareAddr;  // may be empty
  std::uint64_t Flags = 0;                 // the system's interface flags
  // In the system's order; host bits kept, IPv4 in IPv4 form, no zones.
  std::vector<netip::Prefix> Addresses;

  // A local IPv4 (IPv6) prefix of this interface for the destination, which
  // may be unset: the first prefix of the family that contains the
  // destination, else the first one that is not link-local, else
  // kAddrNotFound.
  Result<netip::Prefix> PickIPv4Addr(const netip::Addr& destination = {}) const;
  Result<netip::Prefix> PickIPv6Addr(const netip::Addr& destination = {}) const;
};

using InterfacePtr = std::shared_ptr<const Interface>;
using InterfaceMap = std::unordered_map<std::string, InterfacePtr>;

// Lookups in the process-wide interface table. The table is listed from the
// system on first use, shared by every caller for 20 seconds (a failed
// listing too: its error is returned until then), and listed again on the
// next use after that or after FlushCache. Callers that meet a listing in
// progress wait for it. Any thread may call these; the listing is a short
// netlink exchange that runs on the calling thread, in that thread's network
// namespace.

// The interface with this name, up or down; else kInterfaceNotFound.
Result<InterfacePtr> ResolveInterface(std::string_view name);
// The up interface that has exactly this address, else the one whose prefix
// is the longest containing it; else kInterfaceNotFound.
Result<InterfacePtr> ResolveInterfaceByAddr(const netip::Addr& addr);
// Whether the address is exactly one of the up interfaces' addresses.
Result<bool> IsLocalIp(const netip::Addr& addr);
// The interfaces of the table by name.
Result<std::shared_ptr<const InterfaceMap>> Interfaces();
// Drops the table and any listing in flight (whose callers still get its
// result), so that the next lookup lists the interfaces again.
void FlushCache();

}  // namespace drovane::iface
