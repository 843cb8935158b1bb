/*
 * Chooses a local prefix of an interface for a destination, and forwards the free lookup functions
 * to one shared table. The two family pickers differ only in the filter they hand to the common
 * walk, which reads just the addresses held in the Interface and never touches the table.
 */
#include "component/iface/iface.h"

#include <utility>

#include "component/iface/table.h"

namespace drovane::iface {

using namespace std::chrono_literals;

const Error kInterfaceNotFound = Error::Sentinel("interface not found");
const Error kAddrNotFound = Error::Sentinel("addr not found");

namespace {

// The walk shared by both families: a prefix containing the destination wins
// at once (link-local ones too); otherwise the first non-link-local one.
template <typename Accept>
Result<netip::Prefix> pickIPAddr(const std::vector<netip::Prefix>& addrs, const netip::Addr& destination,
                                 Accept accept) {
  const netip::Prefix* fallback = nullptr;
  for (const auto& p : addrs) {
    if (!accept(p.Addr())) continue;
    if (!fallback && !p.Addr().IsLinkLocalUnicast()) {
      fallback = &p;
      if (!destination.IsValid()) break;
    }
    if (destination.IsValid() && p.Contains(destination)) return p;
  }
  if (!fallback) return Fail(kAddrNotFound);
  return *fallback;
}

}  // namespace

Result<netip::Prefix> Interface::PickIPv4Addr(const netip::Addr& destination) const {
  return pickIPAddr(Addresses, destination, [](const netip::Addr& a) { return a.Is4(); });
}

Result<netip::Prefix> Interface::PickIPv6Addr(const netip::Addr& destination) const {
  return pickIPAddr(Addresses, destination, [](const netip::Addr& a) { return a.Is6(); });
}

// ---- the process-wide table ----

namespace {
Table& systemTable() {
  // Built by the first call, which C++ keeps to one thread; a flush therefore acts on the same
  // table the lookups use.
  static Table table(ListSystemInterfaces, 20s);
  return table;
}
}  // namespace

Result<InterfacePtr> ResolveInterface(std::string_view name) { return systemTable().ResolveInterface(name); }
Result<InterfacePtr> ResolveInterfaceByAddr(const netip::Addr& addr) {
  return systemTable().ResolveInterfaceByAddr(addr);
}
Result<bool> IsLocalIp(const netip::Addr& addr) { return systemTable().IsLocalIp(addr); }
Result<std::shared_ptr<const InterfaceMap>> Interfaces() { return systemTable().Interfaces(); }
void FlushCache() { systemTable().FlushCache(); }

}  // namespace drovane::iface
