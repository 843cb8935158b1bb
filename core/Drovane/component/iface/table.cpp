/*
 * Turns a listing of network interfaces into an immutable snapshot and answers name and address
 * lookups from it. Each lookup first goes through snapshot(), which runs the lister and BuildCache
 * inside single_, so that callers share one result until it expires or is flushed. An error from
 * the lister takes the same path and comes back in place of an answer.
 */
#include "component/iface/table.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

namespace drovane::iface {

namespace {

// The length alone picks the family. A mapped IPv4 address in 16 bytes stays IPv6 here; the caller
// decides whether to unmap it.
std::optional<netip::Addr> addrFromBytes(const std::vector<std::uint8_t>& b) {
  if (b.size() == 4) return netip::Addr::From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<std::uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return netip::Addr::From16(a);
  }
  return std::nullopt;
}

// The length of a contiguous mask; 0 for one with a one bit after a zero bit.
int maskOnes(const std::vector<std::uint8_t>& mask, bool& contiguous) {
  int ones = 0;
  bool seen_zero = false;
  contiguous = true;
  for (std::uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      if (byte & (1u << bit)) {
        if (seen_zero) {
          contiguous = false;
          return 0;
        }
        ++ones;
      } else {
        seen_zero = true;
      }
    }
  }
  return ones;
}

}  // namespace

std::optional<netip::Prefix> PrefixFromSystemAddr(const SystemAddr& a) {
  std::optional<netip::Addr> ip;
  int bits = 0;
  switch (a.kind) {
    case SystemAddr::Kind::kIPNet: {
      ip = addrFromBytes(a.ip);
      if (!ip) return std::nullopt;
      bool contiguous = false;
      bits = maskOnes(a.mask, contiguous);
      // An IPv4-mapped address is IPv4 only under an IPv4 mask.
      if (contiguous && a.mask.size() == 4) ip = ip->Unmap();
      break;
    }
    case SystemAddr::Kind::kIPAddr:
      ip = addrFromBytes(a.ip);
      if (!ip) return std::nullopt;
      ip = ip->Unmap();
      bits = ip->BitLen();
      break;
    case SystemAddr::Kind::kOther:
      return std::nullopt;
  }
  netip::Prefix p(*ip, bits);  // also drops a zone
  // Catches a mask too long for its address, such as 128 one bits over 4 address bytes.
  if (!p.IsValid()) return std::nullopt;
  return p;
}

std::shared_ptr<const ifaceCache> BuildCache(const std::vector<SystemInterface>& list) {
  auto c = std::make_shared<ifaceCache>();
  for (const auto& si : list) {
    if (!si.addrs) continue;  // unknown to every lookup
    auto itf = std::make_shared<Interface>();
    itf->Index = si.index;
    itf->MTU = si.mtu;
    itf->Name = si.name;
    itf->HardwareAddr = si.hardware_addr;
    itf->Flags = si.flags;
    for (const auto& a : *si.addrs) {
      if (auto p = PrefixFromSystemAddr(a)) itf->Addresses.push_back(*p);
    }
    InterfacePtr shared = itf;
    c->ifMapByName.insert_or_assign(shared->Name, shared);
    // A down interface is found by name only; it never answers for an address or a prefix.
    if (!(shared->Flags & kFlagUp)) continue;
    for (const auto& p : shared->Addresses) {
      c->ifMapByAddr.insert_or_assign(p.Addr(), shared);
      c->ifTable.Insert(p, shared);
    }
  }
  return c;
}

// ---- Table ----

Table::Table(Lister lister, std::chrono::nanoseconds wait) : lister_(std::move(lister)), single_(wait) {}

Result<Table::Snapshot> Table::snapshot() {
  auto out = single_.DoBlocking([this]() -> Result<Snapshot> {
    auto list = lister_();
    if (!list) return Fail(list.error());
    return BuildCache(*list);
  });
  if (const Error& err = std::get<1>(out)) return Fail(err);
  return std::get<0>(std::move(out));
}

Result<InterfacePtr> Table::ResolveInterface(std::string_view name) {
  auto snap = snapshot();
  if (!snap) return Fail(snap.error());
  auto it = (*snap)->ifMapByName.find(std::string(name));
  if (it == (*snap)->ifMapByName.end()) return Fail(kInterfaceNotFound);
  return it->second;
}

Result<InterfacePtr> Table::ResolveInterfaceByAddr(const netip::Addr& addr) {
  auto snap = snapshot();
  if (!snap) return Fail(snap.error());
  const auto& c = **snap;
  if (auto it = c.ifMapByAddr.find(addr); it != c.ifMapByAddr.end()) return it->second;
  if (const auto* itf = c.ifTable.Lookup(addr)) return *itf;
  return Fail(kInterfaceNotFound);
}

Result<bool> Table::IsLocalIp(const netip::Addr& addr) {
  auto snap = snapshot();
  if (!snap) return Fail(snap.error());
  return (*snap)->ifMapByAddr.contains(addr);
}

Result<std::shared_ptr<const InterfaceMap>> Table::Interfaces() {
  auto snap = snapshot();
  if (!snap) return Fail(snap.error());
  // Shares the snapshot rather than copying its map.
  return std::shared_ptr<const InterfaceMap>(*snap, &(*snap)->ifMapByName);
}

// Lists nothing itself; the next lookup does.
void Table::FlushCache() { single_.Reset(); }

}  // namespace drovane::iface
