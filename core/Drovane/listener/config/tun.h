#pragma once

// The settings of one TUN listener: the `tun` section for the global one, a
// named tun inbound's options for the others. The record holds no state and
// checks nothing; the listener applies the defaults of zero values.

#include <cstdint>
#include <string>
#include <vector>

#include "common/netip/netip.h"
#include "common/structure/structure.h"
#include "constant/enums.h"

namespace drovane::listener_config {

struct Tun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::GVisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  std::uint32_t MTU = 0;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 0;
  std::vector<netip::Prefix> Inet4Address;
  std::vector<netip::Prefix> Inet6Address;
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  std::uint32_t AutoRedirectInputMark = 0;
  std::uint32_t AutoRedirectOutputMark = 0;
  int AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<netip::Addr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<netip::Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<netip::Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<std::uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<std::uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<std::uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<std::uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  std::int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int FileDescriptor = 0;
  std::vector<netip::Prefix> Inet4RouteAddress;
  std::vector<netip::Prefix> Inet6RouteAddress;
  std::vector<netip::Prefix> Inet4RouteExcludeAddress;
  std::vector<netip::Prefix> Inet6RouteExcludeAddress;
  bool Recvmsgx = false;
  bool Sendmsgx = false;

  // Orders the unordered lists in place (texts by bytes, numbers by value,
  // prefixes IPv4 first, then shorter first, then by address); the loopback
  // addresses and the port exclusions keep the order written.
  void Sort();
  // Every field, lists element by element in order. The port exclusions
  // take part too: a change to them must re-create the listener, since a
  // running device never changes its settings.
  bool Equal(const Tun& other) const;
};
// Tags json (the record's JSON form) and inbound (a named tun's options).
STRUCTURE_DECLARE(Tun);

// The prefix order of Sort.
bool PrefixLess(const netip::Prefix& a, const netip::Prefix& b);

}  // namespace drovane::listener_config
