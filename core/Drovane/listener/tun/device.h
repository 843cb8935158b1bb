#pragma once

// The Linux TUN device layer: a /dev/net/tun interface (IFF_TUN, no packet
// information), its addresses and MTU, and with auto-route a routing table
// and policy rules of its own, all over rtnetlink. The interface goes away
// with its descriptor; the rules would outlive a crash, so every start first
// removes what an earlier run left under the same rule numbers.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error/error.h"
#include "common/netip/netip.h"

namespace drovane::tun {

struct DeviceOptions {
  std::string Name;
  std::vector<netip::Prefix> Inet4Address;
  std::vector<netip::Prefix> Inet6Address;
  std::uint32_t MTU = 9000;
  // Segmentation offload: the kernel hands over TCP segments of up to
  // 64 KiB. Without it packets still carry a virtio-net header, for the
  // checksum offload: the kernel leaves the TCP and UDP checksums it would
  // compute for the device partial, and trusts those written back partial.
  bool GSO = false;
  // No virtio-net header and no offloads at all (plain IP packets).
  bool Plain = false;
  bool AutoRoute = false;
  int TableIndex = 2022;
  // Rules at RuleIndex (excluded destinations, the main table without
  // its default routes, and marked sockets) and RuleIndex+1 (the device's
  // table).
  int RuleIndex = 9000;
  // A table or rule number that another open device of this process holds
  // is moved to the next free one when its flag is set (the user left the
  // default); otherwise the device is refused.
  bool MoveTable = false;
  bool MoveRule = false;
  // Sockets carrying this routing mark (SO_MARK) use the main table whole,
  // default route included, so the core's own connections do not come back
  // into the device; 0: no such rule.
  std::uint32_t OutputMark = 0;
  // Strict routing: traffic that the device's rules select but its table
  // does not take is refused (unreachable) instead of leaving by the main
  // table, and a family the device has no address of is refused whole; only
  // marked sockets, excluded traffic and the main table's own networks pass.
  // A socket bound to an interface is not refused: when no route serves it
  // the kernel sends it on that interface as if the destination were on
  // link.
  bool StrictRoute = false;
  // User ids, inclusive ranges. Included: only these users' traffic takes
  // the device's table (with included interfaces: theirs too); excluded:
  // their traffic keeps the main table.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> IncludeUID;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ExcludeUID;
  // Interfaces. Included: traffic arriving on them takes the device's table;
  // excluded: traffic arriving on them, and sockets bound to them, keep the
  // main table.
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  // Ports, inclusive ranges, whose traffic keeps the main table.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ExcludeSrcPort;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ExcludeDstPort;
  // Empty: the whole family of each address list.
  std::vector<netip::Prefix> Inet4RouteAddress;
  std::vector<netip::Prefix> Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress;
  std::vector<netip::Prefix> Inet6RouteExcludeAddress;
};

class Device {
 public:
  // Creates and configures the interface; on failure nothing is left.
  static Result<std::unique_ptr<Device>> Open(const DeviceOptions& options);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Non-blocking; one IP packet per read and write.
  int Fd() const noexcept { return fd_; }
  const std::string& Name() const noexcept { return name_; }
  int Index() const noexcept { return index_; }
  std::uint32_t MTU() const noexcept { return options_.MTU; }
  bool GSO() const noexcept { return options_.GSO; }
  // Every packet read and written starts with a virtio-net header.
  bool VnetHdr() const noexcept { return !options_.Plain; }

  // Moves the marked sockets' rule to another mark (0: none), the new rule
  // in place before the old one goes; nothing without auto-route.
  Status SetOutputMark(std::uint32_t mark);
  // The mark the rule for marked sockets names; 0: none.
  std::uint32_t OutputMark() const noexcept { return routed_ ? options_.OutputMark : 0; }
  // The table and first rule number in use (after any move).
  int TableIndex() const noexcept { return options_.TableIndex; }
  int RuleIndex() const noexcept { return options_.RuleIndex; }

  // Removes the rules and routes, then the interface.
  Status Close();

 private:
  Device() = default;
  DeviceOptions options_;
  int fd_ = -1;
  int index_ = 0;
  std::string name_;
  bool routed_ = false;
  // Holds its table and rule numbers in the process-wide claims.
  bool claimed_ = false;
};

// Removes every policy rule at priority rule_index or rule_index+1 and every
// route of table table_index, in both families: what a run that did not
// close its device left behind. Refused while an open device of this process
// holds either number.
Status RemoveAutoRoute(int table_index, int rule_index);

// The interface of the main table's default route with the lowest metric
// (IPv4 first, then IPv6), skipping the interface skip_index; empty when
// there is none.
Result<std::string> DefaultRouteInterface(int skip_index);

// Policy rules of the given priority, in the kernel's order, as
// "family/table" texts ("family/unreachable" for a refusing rule), with
// "/mark" for a rule that matches a routing mark and "/uid:a-b", "/iif:name",
// "/oif:name", "/sport:a-b", "/dport:a-b" for the selectors it has; for tests.
Result<std::vector<std::string>> ListRules(int priority);
// Routes of a table in both families, as prefix texts; for tests.
Result<std::vector<std::string>> ListRoutes(int table_index);

}  // namespace drovane::tun
