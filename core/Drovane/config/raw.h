/*
 * Holds plain structs whose in-class initialisers are the default settings, grouped by section and
 * gathered in one root record. Reading fills such a record in place, and the section parsers then
 * turn it into the runtime configuration, so a value can be well-formed here and still be refused
 * later. Some fields are typed already, such as address prefixes and modes; others stay as text or
 * untyped values until their own parser checks them. Each struct is followed by a
 * STRUCTURE_DECLARE line.
 */
#pragma once

// The configuration document as read: every key with its default. Reading
// starts from DefaultRawConfig and lets the document overwrite what it
// gives; absent keys keep their defaults, lists given replace the default
// list, maps given add to the default map, unknown keys are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error/error.h"
#include "common/netip/netip.h"
#include "common/structure/structure.h"
#include "component/process/process.h"
#include "constant/enums.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace drovane::structure {
// An explicit specialization has to be visible before the reader is first instantiated for this
// type, so it stands ahead of the records, one of which has a field of this mode.
template <>
struct TextReader<process::FindProcessMode> {
  static Error Read(process::FindProcessMode& m, std::string_view text) { return process::Set(m, text); }
};
}  // namespace drovane::structure

namespace drovane::config {

// A fixed local forward: one text "networks,address,target[,proxy]" or a map.
struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;

  // Compares the four members in declaration order; the order of the entries in Network counts, so
  // the same networks listed differently compare unequal.
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};
STRUCTURE_DECLARE(Tunnel);
// The text form; "invalid tunnel config %s", "invalid tunnel network %s",
// "invalid tunnel target or address %s".
[[nodiscard]] Error UnmarshalText(Tunnel& t, std::string_view text);

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
};
STRUCTURE_DECLARE(RawFallbackFilter);

// Name servers, ranges and policies are held as text or untyped values, so a malformed address in
// them is not noticed through the field's type, unlike the prefixes in RawTun.
struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint32_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<std::string> NameServer;
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::RedirHost;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter;
  constant::FilterMode FakeIPFilterMode = constant::FilterMode::BlackList;
  int FakeIPTTL = 1;
  std::vector<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  structure::Ordered<structure::Value> NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  structure::Ordered<structure::Value> ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
};
STRUCTURE_DECLARE(RawDNS);

// parseTun copies these fields one by one into the runtime Tun. A field added here has no effect
// until it is copied there too. There is no key for the IPv4 address, because parseTun derives it
// from the fake-IP range.
struct RawTun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::GVisor;
  std::vector<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  std::uint32_t MTU = 0;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 0;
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
  bool Recvmsgx = true;
  bool Sendmsgx = false;
};
STRUCTURE_DECLARE(RawTun);

// Copied field by field by parseTuicServer without any check, so a new field needs a line there as
// well.
struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  structure::Ordered<std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int MaxIdleTime = 15000;            // milliseconds
  int AuthenticationTimeout = 1000;   // milliseconds
  std::vector<std::string> ALPN{"h3"};
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 0;
};
STRUCTURE_DECLARE(RawTuicServer);

struct RawNTP {
  bool Enable = false;
  std::string Server = "pool.ntp.org";
  int Port = 123;
  int Interval = 30;  // minutes
  std::string DialerProxy;
  bool WriteToSystem = false;
};
STRUCTURE_DECLARE(RawNTP);

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
};
STRUCTURE_DECLARE(RawIPTables);

struct RawExperimental {
  std::vector<std::string> Fingerprints;
  bool Ngtcp2DisableGSO = false;
  bool Ngtcp2DisableECN = true;
  bool IP4PEnable = false;
};
STRUCTURE_DECLARE(RawExperimental);

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
};
STRUCTURE_DECLARE(RawProfile);

struct RawGeoXUrl {
  std::string GeoIp = "https://github.com/kalvento/rule-data/releases/latest/download/geoip.dat";
  std::string Mmdb = "https://github.com/kalvento/rule-data/releases/latest/download/geoip.quorndb";
  std::string ASN = "https://github.com/kalvento/rule-data/releases/latest/download/GeoLite2-ASN.mmdb";
  std::string GeoSite = "https://github.com/kalvento/rule-data/releases/latest/download/geosite.dat";
};
STRUCTURE_DECLARE(RawGeoXUrl);

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};
STRUCTURE_DECLARE(RawTLS);

struct RawCors {
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
};
STRUCTURE_DECLARE(RawCors);

struct RawVantorForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
};
STRUCTURE_DECLARE(RawVantorForAndroid);

struct RawSniffingConfig {
  std::vector<std::string> Ports;
  // Unset differs from false: unset takes RawSniffer's OverrideDest, while an explicit false turns
  // overriding off for this protocol even when the general setting is true.
  std::optional<bool> OverrideDest;
};
STRUCTURE_DECLARE(RawSniffingConfig);

// Carries two forms of the same setting. When Sniff has entries, parseSniffer takes protocols and
// ports from it and ignores Sniffing and Ports; those two count only while Sniff is empty.
struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  // Keys are protocol names, matched without regard to case against TLS, HTTP and QUIC; another
  // key makes parseSniffer fail.
  structure::Ordered<RawSniffingConfig> Sniff;
};
STRUCTURE_DECLARE(RawSniffer);

struct RawConfig {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  // Each entry is split at its first colon into user and password. Entries without a colon are
  // skipped with a warning, but a list that leaves no user at all is an error.
  std::vector<std::string> Authentication;
  std::vector<netip::Prefix> SkipAuthPrefixes;
  std::vector<netip::Prefix> LanAllowedIPs;
  std::vector<netip::Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL = "https://github.com/kalvento/dashboard/archive/refs/heads/gh-pages.zip";
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int RoutingMark = 0;
  std::vector<Tunnel> Tunnels;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 24;  // hours
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode = process::FindProcessMode::Strict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  int KeepAliveIdle = 0;      // seconds
  int KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;

  structure::Ordered<structure::Value> ProxyProvider;
  // Rules refer to these by name, so the providers are built before the rule lists are parsed.
  structure::Ordered<structure::Value> RuleProvider;
  std::vector<structure::Value> Proxy;
  std::vector<structure::Value> ProxyGroup;
  // Order is kept when parsed. Each line must name a known proxy as its target or, for type
  // SUB-RULE, a key of SubRules.
  std::vector<std::string> Rule;
  // Lists may refer to one another in either direction, but an empty name or a circular chain of
  // references is rejected.
  structure::Ordered<std::vector<std::string>> SubRules;
  std::vector<structure::Value> Listeners;
  // A value must be a string or a list. The single item "lan" stands for this machine's interface
  // addresses, which parseHosts looks up while parsing.
  structure::Ordered<structure::Value> Hosts;
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawVantorForAndroid VantorForAndroid;
};
STRUCTURE_DECLARE(RawConfig);

// The process-wide geodata-mode flag: the default of geodata-mode. False at
// start; the executor sets it when it applies a configuration.
bool GeodataMode() noexcept;
// Changes process-wide state, not a record: a RawConfig built earlier keeps the value in its own
// GeodataMode field.
void SetGeodataMode(bool on) noexcept;

// A new record holding every default.
RawConfig DefaultRawConfig();

// The document as the getConfig reply writes it (rules under "rule").
nlohmann::ordered_json RawConfigJSON(const RawConfig& raw);

}  // namespace drovane::config
