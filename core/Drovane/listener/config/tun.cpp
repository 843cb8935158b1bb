/*
 * Describes the TUN settings record to the structure encoder and gives it an order and a
 * comparison. The field table ties members to their keys; Sort brings lists whose order has no
 * meaning into one fixed order, and Equal then compares two records position by position. Two
 * records written in different orders therefore compare equal only after Sort has run on both,
 * because Equal sorts nothing itself. A new field has to be added to the table and to Equal, and
 * to Sort as well when it is a list without a meaningful order.
 */
#include "listener/config/tun.h"

#include <algorithm>

#include "common/structure/fields.h"

namespace drovane::listener_config {

// Each entry gives a member its key under two tags, and both tags spell the key alike. In the json
// tag, enable, device, stack, dns-hijack, auto-route, auto-detect-interface and file-descriptor
// lack omitempty, so they are written even when zero or empty; the other keys vanish at their zero
// value. In the inbound tag every key has omitempty. A default record thus encodes to exactly
// those seven keys, in the order of this table, so moving an entry also changes the written JSON.
STRUCTURE_FIELDS(Tun,
  STRUCTURE_FIELD(Enable, R"(json:"enable" inbound:"enable,omitempty")"),
  STRUCTURE_FIELD(Device, R"(json:"device" inbound:"device,omitempty")"),
  STRUCTURE_FIELD(Stack, R"(json:"stack" inbound:"stack,omitempty")"),
  STRUCTURE_FIELD(DNSHijack, R"(json:"dns-hijack" inbound:"dns-hijack,omitempty")"),
  STRUCTURE_FIELD(AutoRoute, R"(json:"auto-route" inbound:"auto-route,omitempty")"),
  STRUCTURE_FIELD(AutoDetectInterface, R"(json:"auto-detect-interface" inbound:"auto-detect-interface,omitempty")"),
  STRUCTURE_FIELD(MTU, R"(json:"mtu,omitempty" inbound:"mtu,omitempty")"),
  STRUCTURE_FIELD(GSO, R"(json:"gso,omitempty" inbound:"gso,omitempty")"),
  STRUCTURE_FIELD(GSOMaxSize, R"(json:"gso-max-size,omitempty" inbound:"gso-max-size,omitempty")"),
  STRUCTURE_FIELD(Inet4Address, R"(json:"inet4-address,omitempty" inbound:"inet4-address,omitempty")"),
  STRUCTURE_FIELD(Inet6Address, R"(json:"inet6-address,omitempty" inbound:"inet6-address,omitempty")"),
  STRUCTURE_FIELD(IPRoute2TableIndex, R"(json:"iproute2-table-index,omitempty" inbound:"iproute2-table-index,omitempty")"),
  STRUCTURE_FIELD(IPRoute2RuleIndex, R"(json:"iproute2-rule-index,omitempty" inbound:"iproute2-rule-index,omitempty")"),
  STRUCTURE_FIELD(AutoRedirect, R"(json:"auto-redirect,omitempty" inbound:"auto-redirect,omitempty")"),
  STRUCTURE_FIELD(AutoRedirectInputMark, R"(json:"auto-redirect-input-mark,omitempty" inbound:"auto-redirect-input-mark,omitempty")"),
  STRUCTURE_FIELD(AutoRedirectOutputMark, R"(json:"auto-redirect-output-mark,omitempty" inbound:"auto-redirect-output-mark,omitempty")"),
  STRUCTURE_FIELD(AutoRedirectIPRoute2FallbackRuleIndex, R"(json:"auto-redirect-iproute2-fallback-rule-index,omitempty" inbound:"auto-redirect-iproute2-fallback-rule-index,omitempty")"),
  STRUCTURE_FIELD(LoopbackAddress, R"(json:"loopback-address,omitempty" inbound:"loopback-address,omitempty")"),
  STRUCTURE_FIELD(StrictRoute, R"(json:"strict-route,omitempty" inbound:"strict-route,omitempty")"),
  STRUCTURE_FIELD(RouteAddress, R"(json:"route-address,omitempty" inbound:"route-address,omitempty")"),
  STRUCTURE_FIELD(RouteAddressSet, R"(json:"route-address-set,omitempty" inbound:"route-address-set,omitempty")"),
  STRUCTURE_FIELD(RouteExcludeAddress, R"(json:"route-exclude-address,omitempty" inbound:"route-exclude-address,omitempty")"),
  STRUCTURE_FIELD(RouteExcludeAddressSet, R"(json:"route-exclude-address-set,omitempty" inbound:"route-exclude-address-set,omitempty")"),
  STRUCTURE_FIELD(IncludeInterface, R"(json:"include-interface,omitempty" inbound:"include-interface,omitempty")"),
  STRUCTURE_FIELD(ExcludeInterface, R"(json:"exclude-interface,omitempty" inbound:"exclude-interface,omitempty")"),
  STRUCTURE_FIELD(IncludeUID, R"(json:"include-uid,omitempty" inbound:"include-uid,omitempty")"),
  STRUCTURE_FIELD(IncludeUIDRange, R"(json:"include-uid-range,omitempty" inbound:"include-uid-range,omitempty")"),
  STRUCTURE_FIELD(ExcludeUID, R"(json:"exclude-uid,omitempty" inbound:"exclude-uid,omitempty")"),
  STRUCTURE_FIELD(ExcludeUIDRange, R"(json:"exclude-uid-range,omitempty" inbound:"exclude-uid-range,omitempty")"),
  STRUCTURE_FIELD(ExcludeSrcPort, R"(json:"exclude-src-port,omitempty" inbound:"exclude-src-port,omitempty")"),
  STRUCTURE_FIELD(ExcludeSrcPortRange, R"(json:"exclude-src-port-range,omitempty" inbound:"exclude-src-port-range,omitempty")"),
  STRUCTURE_FIELD(ExcludeDstPort, R"(json:"exclude-dst-port,omitempty" inbound:"exclude-dst-port,omitempty")"),
  STRUCTURE_FIELD(ExcludeDstPortRange, R"(json:"exclude-dst-port-range,omitempty" inbound:"exclude-dst-port-range,omitempty")"),
  STRUCTURE_FIELD(IncludeAndroidUser, R"(json:"include-android-user,omitempty" inbound:"include-android-user,omitempty")"),
  STRUCTURE_FIELD(IncludePackage, R"(json:"include-package,omitempty" inbound:"include-package,omitempty")"),
  STRUCTURE_FIELD(ExcludePackage, R"(json:"exclude-package,omitempty" inbound:"exclude-package,omitempty")"),
  STRUCTURE_FIELD(IncludeMACAddress, R"(json:"include-mac-address,omitempty" inbound:"include-mac-address,omitempty")"),
  STRUCTURE_FIELD(ExcludeMACAddress, R"(json:"exclude-mac-address,omitempty" inbound:"exclude-mac-address,omitempty")"),
  STRUCTURE_FIELD(EndpointIndependentNat, R"(json:"endpoint-independent-nat,omitempty" inbound:"endpoint-independent-nat,omitempty")"),
  STRUCTURE_FIELD(UDPTimeout, R"(json:"udp-timeout,omitempty" inbound:"udp-timeout,omitempty")"),
  STRUCTURE_FIELD(DisableICMPForwarding, R"(json:"disable-icmp-forwarding,omitempty" inbound:"disable-icmp-forwarding,omitempty")"),
  STRUCTURE_FIELD(FileDescriptor, R"(json:"file-descriptor" inbound:"file-descriptor,omitempty")"),
  STRUCTURE_FIELD(Inet4RouteAddress, R"(json:"inet4-route-address,omitempty" inbound:"inet4-route-address,omitempty")"),
  STRUCTURE_FIELD(Inet6RouteAddress, R"(json:"inet6-route-address,omitempty" inbound:"inet6-route-address,omitempty")"),
  STRUCTURE_FIELD(Inet4RouteExcludeAddress, R"(json:"inet4-route-exclude-address,omitempty" inbound:"inet4-route-exclude-address,omitempty")"),
  STRUCTURE_FIELD(Inet6RouteExcludeAddress, R"(json:"inet6-route-exclude-address,omitempty" inbound:"inet6-route-exclude-address,omitempty")"),
  STRUCTURE_FIELD(Recvmsgx, R"(json:"recvmsgx,omitempty" inbound:"recvmsgx,omitempty")"),
  STRUCTURE_FIELD(Sendmsgx, R"(json:"sendmsgx,omitempty" inbound:"sendmsgx,omitempty")"))

bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b) {
  // The family is tested first, so a list that mixes families ends up with its IPv4 prefixes in
  // one block ahead of the rest. When the families differ, a4 is itself the answer: true if a is
  // the IPv4 one.
  const bool a4 = a.Addr().Is4(), b4 = b.Addr().Is4();
  if (a4 != b4) return a4;
  if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
  // Reached only with the same family and length. Two equal prefixes give false both ways, as the
  // strict order of std::sort requires, so this must not become a less-or-equal test.
  return a.Addr() < b.Addr();
}

namespace {

void sortPrefixes(std::vector<netip::Prefix>& v) { std::sort(v.begin(), v.end(), PrefixLess); }

// Uses the element's own operator<, so T may be a text or a number; prefixes go through PrefixLess
// instead.
template <typename T>
void sortPlain(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
}

}  // namespace

// Changes the record itself, so a caller that still needs the written order must sort a copy.
// Duplicates stay: a list naming one interface twice still differs from a list naming it once.
// Sorting a second time changes nothing.
void Tun::Sort() {
  sortPlain(DNSHijack);
  sortPrefixes(Inet4Address);
  sortPrefixes(Inet6Address);
  sortPrefixes(RouteAddress);
  // Set names are texts and are ordered apart from the prefixes of RouteAddress; the two lists are
  // never merged.
  sortPlain(RouteAddressSet);
  sortPrefixes(RouteExcludeAddress);
  sortPlain(RouteExcludeAddressSet);
  sortPlain(IncludeInterface);
  sortPlain(ExcludeInterface);
  sortPlain(IncludeUID);
  // Ranges are sorted as texts, not by their numbers: "1000:2000" goes before "7:9" because '1' is
  // below '7'. That is enough here, since the order only has to come out the same for both
  // records.
  sortPlain(IncludeUIDRange);
  sortPlain(ExcludeUID);
  sortPlain(ExcludeUIDRange);
  sortPlain(IncludeAndroidUser);
  sortPlain(IncludePackage);
  sortPlain(ExcludePackage);
  sortPlain(IncludeMACAddress);
  sortPlain(ExcludeMACAddress);
  // The per-family route lists use the same comparator; where a list holds a single family, length
  // and then address decide.
  sortPrefixes(Inet4RouteAddress);
  sortPrefixes(Inet6RouteAddress);
  sortPrefixes(Inet4RouteExcludeAddress);
  sortPrefixes(Inet6RouteExcludeAddress);
}

// Compares the stored values as they are, without putting defaults in place of zeros: an MTU of 0
// differs from 9000, whatever MTU a listener would pick for 0. The chain stops at the first
// difference. Nothing forces a new member into it, and one left out would let two differing
// records pass as equal, so that a change to that setting alone would go unnoticed.
bool Tun::Equal(const Tun& o) const {
  // In the order of the fields; vectors compare length and then each
  // position, prefixes and addresses by address, zone and length.
  return Enable == o.Enable && Device == o.Device && Stack == o.Stack && DNSHijack == o.DNSHijack &&
         AutoRoute == o.AutoRoute && AutoDetectInterface == o.AutoDetectInterface && MTU == o.MTU && GSO == o.GSO &&
         GSOMaxSize == o.GSOMaxSize && Inet4Address == o.Inet4Address && Inet6Address == o.Inet6Address &&
         IPRoute2TableIndex == o.IPRoute2TableIndex && IPRoute2RuleIndex == o.IPRoute2RuleIndex &&
         AutoRedirect == o.AutoRedirect && AutoRedirectInputMark == o.AutoRedirectInputMark &&
         AutoRedirectOutputMark == o.AutoRedirectOutputMark &&
         AutoRedirectIPRoute2FallbackRuleIndex == o.AutoRedirectIPRoute2FallbackRuleIndex &&
         LoopbackAddress == o.LoopbackAddress && StrictRoute == o.StrictRoute && RouteAddress == o.RouteAddress &&
         RouteAddressSet == o.RouteAddressSet && RouteExcludeAddress == o.RouteExcludeAddress &&
         RouteExcludeAddressSet == o.RouteExcludeAddressSet && IncludeInterface == o.IncludeInterface &&
         ExcludeInterface == o.ExcludeInterface && IncludeUID == o.IncludeUID && IncludeUIDRange == o.IncludeUIDRange &&
         ExcludeUID == o.ExcludeUID && ExcludeUIDRange == o.ExcludeUIDRange && ExcludeSrcPort == o.ExcludeSrcPort &&
         ExcludeSrcPortRange == o.ExcludeSrcPortRange && ExcludeDstPort == o.ExcludeDstPort &&
         ExcludeDstPortRange == o.ExcludeDstPortRange && IncludeAndroidUser == o.IncludeAndroidUser &&
         IncludePackage == o.IncludePackage && ExcludePackage == o.ExcludePackage &&
         IncludeMACAddress == o.IncludeMACAddress && ExcludeMACAddress == o.ExcludeMACAddress &&
         EndpointIndependentNat == o.EndpointIndependentNat && UDPTimeout == o.UDPTimeout &&
         DisableICMPForwarding == o.DisableICMPForwarding && FileDescriptor == o.FileDescriptor &&
         Inet4RouteAddress == o.Inet4RouteAddress && Inet6RouteAddress == o.Inet6RouteAddress &&
         Inet4RouteExcludeAddress == o.Inet4RouteExcludeAddress &&
         Inet6RouteExcludeAddress == o.Inet6RouteExcludeAddress && Recvmsgx == o.Recvmsgx && Sendmsgx == o.Sendmsgx;
}

}  // namespace drovane::listener_config
