/*
 * Turns textual settings into the raw configuration record and back out as JSON. It holds a parser
 * for one-line tunnel entries, a builder for the record a configuration starts from, an encoder,
 * and the tables that tie each record member to its key. The tables carry the names: the encoder
 * passes the whole record to the structure library, which finds the keys through them. The geodata
 * switch is not kept here but in the geodata layer, and the starting record copies its state at
 * the moment it is built, so a switch set later does not reach records already made.
 */
#include "config/raw.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "common/netip/hostport.h"
#include "common/structure/fields.h"
#include "component/geodata/init.h"
#include "constant/version.h"

namespace drovane::config {

namespace {

// Narrows the view from both ends past spaces and tabs; other whitespace, such as a line break,
// stays. The emptiness test comes first in each loop because front() and back() need at least one
// character, so a blank input ends as an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // The result still points into the caller's characters, so it must not outlive them.
  return s;
}

// Tells whether the text splits into a host and a port with the port present. The host is not
// looked at here, nor is the port checked to be a number, so this is a test of shape and not of
// reachability.
bool host_port(std::string_view s) {
  auto hp = netip::SplitHostPort(s);
  // The has_value() test has to stand first: its short circuit keeps hp from being dereferenced
  // when the split failed.
  return hp.has_value() && !hp->port.empty();
}

}  // namespace

// Parses "networks, address, target[, proxy]" in two passes: commas cut the text into trimmed
// parts, then slashes cut the first part into networks. For example "tcp/udp, a:1, b:2, p" gives
// Network {tcp, udp}, Address "a:1", Target "b:2" and Proxy "p". There is no quoting, so a comma
// always separates. On an error t keeps its earlier value.
Error UnmarshalText(Tunnel& t, std::string_view text) {
  // The parts are views into text, which has to stay alive until the wanted ones are copied into
  // the Tunnel.
  std::vector<std::string_view> parts;
  // The loop has no condition of its own and leaves only after storing the piece that follows the
  // last comma. It therefore runs at least once: an empty text yields one empty part, which the
  // count check then turns down.
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    // When no comma is left, comma is npos and comma - start is still a huge count, which substr
    // cuts down to the end of the text. In "tcp, a:1, b:2" the commas are at 3 and 8, so the last
    // round starts at 9 and takes " b:2", trimmed to "b:2".
    parts.push_back(trim(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals text.size(), which substr accepts and answers with an
    // empty view. So "tcp,a:1,b:2," counts as four parts, the last one empty.
    start = comma + 1;
  }
  // This check must come before the indexing below, which takes parts 0 to 2 for granted and reads
  // part 3 only when there are four.
  if (parts.size() != 3 && parts.size() != 4) return Errorf("invalid tunnel config {}", text);
  // Everything is gathered in a local Tunnel so that the early returns below cannot leave the
  // caller's one half filled.
  Tunnel out;
  // The same walk as above, now over the first part and with a slash as the separator.
  for (std::size_t start = 0;;) {
    std::size_t slash = parts[0].find('/', start);
    // Unlike the comma parts, these pieces are not trimmed: "tcp / udp" gives "tcp " with its
    // space and is rejected.
    std::string_view network = parts[0].substr(start, slash - start);
    // The match is exact and case-sensitive, so "TCP" fails. An empty piece fails too, which
    // covers an empty first part as well as a stray slash, as in "tcp/".
    if (network != "tcp" && network != "udp") return Errorf("invalid tunnel network {}", network);
    // Networks are kept in the order written and repeats are not merged: "tcp/tcp" gives two
    // entries.
    out.Network.emplace_back(network);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The address is checked before the target, so when both are malformed the error names the
  // address. The optional fourth part goes through no check here.
  for (std::string_view part : {parts[1], parts[2]})
    if (!host_port(part)) return Errorf("invalid tunnel target or address {}", part);
  // Copied into strings of their own, since the views are tied to the caller's text.
  out.Address = std::string(parts[1]);
  out.Target = std::string(parts[2]);
  // With three parts Proxy stays as a fresh Tunnel has it; an empty fourth part is stored as an
  // empty string.
  if (parts.size() == 4) out.Proxy = std::string(parts[3]);
  // The only write to t, reached once all the checks have passed.
  t = std::move(out);
  // An empty Error means success; callers test the returned value as a condition to see a failure.
  return {};
}

// The geodata layer holds the switch; the configuration reads and sets it here.
bool GeodataMode() noexcept { return geodata::GeodataMode(); }
// The geodata:: qualifier is needed: without it the name would resolve to this very function and
// the call would recurse. Setting the switch does not touch the GeodataMode field of a RawConfig
// that already exists.
void SetGeodataMode(bool on) noexcept { geodata::SetGeodataMode(on); }

// Builds the record that holds before any user setting is applied. Only the fields assigned here
// are given values; the others keep what constructing a RawConfig gives them. Each list is
// assigned whole, so it replaces anything the member held from construction.
RawConfig DefaultRawConfig() {
  RawConfig raw;
  // A prefix of length zero contains every address of its family, so together these two cover all
  // of IPv4 and IPv6. Both are needed, as neither family's prefix covers the other. value() relies
  // on the literals being well formed, so an edited one must still parse.
  raw.LanAllowedIPs = {netip::Prefix::Parse("0.0.0.0/0").value(), netip::Prefix::Parse("::/0").value()};
  // A copy of the switch as it stands now: call SetGeodataMode before this function if the default
  // is to show it.
  raw.GeodataMode = GeodataMode();
  // The explicit std::string gives operator+ a string operand to join the literal with.
  raw.GlobalUA = "drovane/" + std::string(constant::Version);
  // One DNS-over-HTTPS and one DNS-over-TLS server. The first is given by host name, which must
  // itself be resolved before the server can be reached.
  raw.DNS.NameServer = {"https://dns.quad9.net/dns-query", "tls://149.112.112.112:853"};
  // These are all bare IP addresses, so contacting them takes no earlier name lookup. Keep that in
  // mind when changing the list.
  raw.DNS.DefaultNameserver = {"9.9.9.9", "149.112.112.112", "1.1.1.1", "8.8.8.8"};
  // Full host names without wildcards, of the kind Linux desktops query to find out whether they
  // are online.
  raw.DNS.FakeIPFilter = {"nmcheck.gnome.org", "connectivity-check.ubuntu.com", "network-test.debian.org"};
  // A /126 leaves 128 - 126 = 2 free bits, thus four addresses, ending in ::0 to ::3; the one
  // written here is ::1. The range is a unique local one, not routed on the public internet.
  raw.Tun.Inet6Address = {netip::Prefix::Parse("fdfe:dcba:9876::1/126").value()};
  return raw;
}

// Asks for both tag keys because the tables below use both: many fields have only a yaml tag,
// while others add a json one that may differ, such as Rule with "rules" in yaml and "rule" in
// json. ordered_json keeps keys in the order they are inserted instead of sorting them.
nlohmann::ordered_json RawConfigJSON(const RawConfig& raw) { return structure::Encode(raw, "json|yaml"); }

// From here on, each table binds the members of one record to their tags. The tag, not the C++
// name, is the outward key, and the two need not agree: RawSniffer's Ports is "port-whitelist" and
// RawConfig's Interface is "interface-name". Renaming a member thus leaves the key as it was,
// while editing a tag changes the key for existing configurations. A newly added member needs its
// own line here to get a key. Where a json tag stands beside the yaml one, keep both in step
// unless they are meant to differ.
STRUCTURE_FIELDS(RawFallbackFilter,
  STRUCTURE_FIELD(GeoIP, R"(yaml:"geoip")"),
  STRUCTURE_FIELD(GeoIPCode, R"(yaml:"geoip-code")"),
  STRUCTURE_FIELD(IPCIDR, R"(yaml:"ipcidr")"),
  STRUCTURE_FIELD(Domain, R"(yaml:"domain")"),
  STRUCTURE_FIELD(GeoSite, R"(yaml:"geosite")"))

STRUCTURE_FIELDS(RawDNS,
  STRUCTURE_FIELD(Enable, R"(yaml:"enable")"),
  STRUCTURE_FIELD(PreferH3, R"(yaml:"prefer-h3")"),
  STRUCTURE_FIELD(IPv6, R"(yaml:"ipv6")"),
  STRUCTURE_FIELD(IPv6Timeout, R"(yaml:"ipv6-timeout")"),
  STRUCTURE_FIELD(UseHosts, R"(yaml:"use-hosts")"),
  STRUCTURE_FIELD(UseSystemHosts, R"(yaml:"use-system-hosts")"),
  STRUCTURE_FIELD(RespectRules, R"(yaml:"respect-rules")"),
  STRUCTURE_FIELD(NameServer, R"(yaml:"nameserver")"),
  STRUCTURE_FIELD(Fallback, R"(yaml:"fallback")"),
  STRUCTURE_FIELD(FallbackFilter, R"(yaml:"fallback-filter")"),
  STRUCTURE_FIELD(Listen, R"(yaml:"listen")"),
  STRUCTURE_FIELD(EnhancedMode, R"(yaml:"enhanced-mode")"),
  STRUCTURE_FIELD(FakeIPRange, R"(yaml:"fake-ip-range")"),
  STRUCTURE_FIELD(FakeIPRange6, R"(yaml:"fake-ip-range6")"),
  STRUCTURE_FIELD(FakeIPFilter, R"(yaml:"fake-ip-filter")"),
  STRUCTURE_FIELD(FakeIPFilterMode, R"(yaml:"fake-ip-filter-mode")"),
  STRUCTURE_FIELD(FakeIPTTL, R"(yaml:"fake-ip-ttl")"),
  STRUCTURE_FIELD(DefaultNameserver, R"(yaml:"default-nameserver")"),
  STRUCTURE_FIELD(CacheAlgorithm, R"(yaml:"cache-algorithm")"),
  STRUCTURE_FIELD(CacheMaxSize, R"(yaml:"cache-max-size")"),
  STRUCTURE_FIELD(NameServerPolicy, R"(yaml:"nameserver-policy")"),
  STRUCTURE_FIELD(ProxyServerNameserver, R"(yaml:"proxy-server-nameserver")"),
  STRUCTURE_FIELD(ProxyServerNameserverPolicy, R"(yaml:"proxy-server-nameserver-policy")"),
  STRUCTURE_FIELD(DirectNameServer, R"(yaml:"direct-nameserver")"),
  STRUCTURE_FIELD(DirectNameServerFollowPolicy, R"(yaml:"direct-nameserver-follow-policy")"))

STRUCTURE_FIELDS(RawTun,
  STRUCTURE_FIELD(Enable, R"(yaml:"enable")"),
  STRUCTURE_FIELD(Device, R"(yaml:"device")"),
  STRUCTURE_FIELD(Stack, R"(yaml:"stack")"),
  STRUCTURE_FIELD(DNSHijack, R"(yaml:"dns-hijack")"),
  STRUCTURE_FIELD(AutoRoute, R"(yaml:"auto-route")"),
  STRUCTURE_FIELD(AutoDetectInterface, R"(yaml:"auto-detect-interface" json:"")"),
  STRUCTURE_FIELD(MTU, R"(yaml:"mtu" json:"mtu,omitempty")"),
  STRUCTURE_FIELD(GSO, R"(yaml:"gso" json:"gso,omitempty")"),
  STRUCTURE_FIELD(GSOMaxSize, R"(yaml:"gso-max-size" json:"gso-max-size,omitempty")"),
  STRUCTURE_FIELD(Inet6Address, R"(yaml:"inet6-address" json:"inet6-address,omitempty")"),
  STRUCTURE_FIELD(IPRoute2TableIndex, R"(yaml:"iproute2-table-index" json:"iproute2-table-index,omitempty")"),
  STRUCTURE_FIELD(IPRoute2RuleIndex, R"(yaml:"iproute2-rule-index" json:"iproute2-rule-index,omitempty")"),
  STRUCTURE_FIELD(AutoRedirect, R"(yaml:"auto-redirect" json:"auto-redirect,omitempty")"),
  STRUCTURE_FIELD(AutoRedirectInputMark, R"(yaml:"auto-redirect-input-mark" json:"auto-redirect-input-mark,omitempty")"),
  STRUCTURE_FIELD(AutoRedirectOutputMark, R"(yaml:"auto-redirect-output-mark" json:"auto-redirect-output-mark,omitempty")"),
  STRUCTURE_FIELD(AutoRedirectIPRoute2FallbackRuleIndex, R"(yaml:"auto-redirect-iproute2-fallback-rule-index" json:"auto-redirect-iproute2-fallback-rule-index,omitempty")"),
  STRUCTURE_FIELD(LoopbackAddress, R"(yaml:"loopback-address" json:"loopback-address,omitempty")"),
  STRUCTURE_FIELD(StrictRoute, R"(yaml:"strict-route" json:"strict-route,omitempty")"),
  STRUCTURE_FIELD(RouteAddress, R"(yaml:"route-address" json:"route-address,omitempty")"),
  STRUCTURE_FIELD(RouteAddressSet, R"(yaml:"route-address-set" json:"route-address-set,omitempty")"),
  STRUCTURE_FIELD(RouteExcludeAddress, R"(yaml:"route-exclude-address" json:"route-exclude-address,omitempty")"),
  STRUCTURE_FIELD(RouteExcludeAddressSet, R"(yaml:"route-exclude-address-set" json:"route-exclude-address-set,omitempty")"),
  STRUCTURE_FIELD(IncludeInterface, R"(yaml:"include-interface" json:"include-interface,omitempty")"),
  STRUCTURE_FIELD(ExcludeInterface, R"(yaml:"exclude-interface" json:"exclude-interface,omitempty")"),
  STRUCTURE_FIELD(IncludeUID, R"(yaml:"include-uid" json:"include-uid,omitempty")"),
  STRUCTURE_FIELD(IncludeUIDRange, R"(yaml:"include-uid-range" json:"include-uid-range,omitempty")"),
  STRUCTURE_FIELD(ExcludeUID, R"(yaml:"exclude-uid" json:"exclude-uid,omitempty")"),
  STRUCTURE_FIELD(ExcludeUIDRange, R"(yaml:"exclude-uid-range" json:"exclude-uid-range,omitempty")"),
  STRUCTURE_FIELD(ExcludeSrcPort, R"(yaml:"exclude-src-port" json:"exclude-src-port,omitempty")"),
  STRUCTURE_FIELD(ExcludeSrcPortRange, R"(yaml:"exclude-src-port-range" json:"exclude-src-port-range,omitempty")"),
  STRUCTURE_FIELD(ExcludeDstPort, R"(yaml:"exclude-dst-port" json:"exclude-dst-port,omitempty")"),
  STRUCTURE_FIELD(ExcludeDstPortRange, R"(yaml:"exclude-dst-port-range" json:"exclude-dst-port-range,omitempty")"),
  STRUCTURE_FIELD(IncludeAndroidUser, R"(yaml:"include-android-user" json:"include-android-user,omitempty")"),
  STRUCTURE_FIELD(IncludePackage, R"(yaml:"include-package" json:"include-package,omitempty")"),
  STRUCTURE_FIELD(ExcludePackage, R"(yaml:"exclude-package" json:"exclude-package,omitempty")"),
  STRUCTURE_FIELD(IncludeMACAddress, R"(yaml:"include-mac-address" json:"include-mac-address,omitempty")"),
  STRUCTURE_FIELD(ExcludeMACAddress, R"(yaml:"exclude-mac-address" json:"exclude-mac-address,omitempty")"),
  STRUCTURE_FIELD(EndpointIndependentNat, R"(yaml:"endpoint-independent-nat" json:"endpoint-independent-nat,omitempty")"),
  STRUCTURE_FIELD(UDPTimeout, R"(yaml:"udp-timeout" json:"udp-timeout,omitempty")"),
  STRUCTURE_FIELD(DisableICMPForwarding, R"(yaml:"disable-icmp-forwarding" json:"disable-icmp-forwarding,omitempty")"),
  STRUCTURE_FIELD(FileDescriptor, R"(yaml:"file-descriptor")"),
  STRUCTURE_FIELD(Inet4RouteAddress, R"(yaml:"inet4-route-address" json:"inet4-route-address,omitempty")"),
  STRUCTURE_FIELD(Inet6RouteAddress, R"(yaml:"inet6-route-address" json:"inet6-route-address,omitempty")"),
  STRUCTURE_FIELD(Inet4RouteExcludeAddress, R"(yaml:"inet4-route-exclude-address" json:"inet4-route-exclude-address,omitempty")"),
  STRUCTURE_FIELD(Inet6RouteExcludeAddress, R"(yaml:"inet6-route-exclude-address" json:"inet6-route-exclude-address,omitempty")"),
  STRUCTURE_FIELD(Recvmsgx, R"(yaml:"recvmsgx" json:"recvmsgx,omitempty")"),
  STRUCTURE_FIELD(Sendmsgx, R"(yaml:"sendmsgx" json:"sendmsgx,omitempty")"))

STRUCTURE_FIELDS(RawTuicServer,
  STRUCTURE_FIELD(Enable, R"(yaml:"enable")"),
  STRUCTURE_FIELD(Listen, R"(yaml:"listen")"),
  STRUCTURE_FIELD(Token, R"(yaml:"token")"),
  STRUCTURE_FIELD(Users, R"(yaml:"users" json:"users,omitempty")"),
  STRUCTURE_FIELD(Certificate, R"(yaml:"certificate")"),
  STRUCTURE_FIELD(PrivateKey, R"(yaml:"private-key")"),
  STRUCTURE_FIELD(CongestionController, R"(yaml:"congestion-controller" json:"congestion-controller,omitempty")"),
  STRUCTURE_FIELD(MaxIdleTime, R"(yaml:"max-idle-time" json:"max-idle-time,omitempty")"),
  STRUCTURE_FIELD(AuthenticationTimeout, R"(yaml:"authentication-timeout" json:"authentication-timeout,omitempty")"),
  STRUCTURE_FIELD(ALPN, R"(yaml:"alpn" json:"alpn,omitempty")"),
  STRUCTURE_FIELD(MaxUdpRelayPacketSize, R"(yaml:"max-udp-relay-packet-size" json:"max-udp-relay-packet-size,omitempty")"),
  STRUCTURE_FIELD(CWND, R"(yaml:"cwnd" json:"cwnd,omitempty")"))

STRUCTURE_FIELDS(RawNTP,
  STRUCTURE_FIELD(Enable, R"(yaml:"enable")"),
  STRUCTURE_FIELD(Server, R"(yaml:"server")"),
  STRUCTURE_FIELD(Port, R"(yaml:"port")"),
  STRUCTURE_FIELD(Interval, R"(yaml:"interval")"),
  STRUCTURE_FIELD(DialerProxy, R"(yaml:"dialer-proxy")"),
  STRUCTURE_FIELD(WriteToSystem, R"(yaml:"write-to-system")"))

STRUCTURE_FIELDS(RawIPTables,
  STRUCTURE_FIELD(Enable, R"(yaml:"enable")"),
  STRUCTURE_FIELD(InboundInterface, R"(yaml:"inbound-interface")"),
  STRUCTURE_FIELD(Bypass, R"(yaml:"bypass")"),
  STRUCTURE_FIELD(DnsRedirect, R"(yaml:"dns-redirect")"))

STRUCTURE_FIELDS(RawExperimental,
  STRUCTURE_FIELD(Fingerprints, R"(yaml:"fingerprints" json:"")"),
  STRUCTURE_FIELD(Ngtcp2DisableGSO, R"(yaml:"ngtcp2-disable-gso" json:"")"),
  STRUCTURE_FIELD(Ngtcp2DisableECN, R"(yaml:"ngtcp2-disable-ecn" json:"")"),
  STRUCTURE_FIELD(IP4PEnable, R"(yaml:"dialer-ip4p-convert" json:"")"))

STRUCTURE_FIELDS(RawProfile,
  STRUCTURE_FIELD(StoreSelected, R"(yaml:"store-selected")"),
  STRUCTURE_FIELD(StoreFakeIP, R"(yaml:"store-fake-ip")"))

STRUCTURE_FIELDS(RawGeoXUrl,
  STRUCTURE_FIELD(GeoIp, R"(yaml:"geoip")"),
  STRUCTURE_FIELD(Mmdb, R"(yaml:"mmdb")"),
  STRUCTURE_FIELD(ASN, R"(yaml:"asn")"),
  STRUCTURE_FIELD(GeoSite, R"(yaml:"geosite")"))

STRUCTURE_FIELDS(RawTLS,
  STRUCTURE_FIELD(Certificate, R"(yaml:"certificate")"),
  STRUCTURE_FIELD(PrivateKey, R"(yaml:"private-key")"),
  STRUCTURE_FIELD(ClientAuthType, R"(yaml:"client-auth-type")"),
  STRUCTURE_FIELD(ClientAuthCert, R"(yaml:"client-auth-cert")"),
  STRUCTURE_FIELD(EchKey, R"(yaml:"ech-key")"),
  STRUCTURE_FIELD(CustomTrustCert, R"(yaml:"custom-certifactes")"))

STRUCTURE_FIELDS(RawCors,
  STRUCTURE_FIELD(AllowOrigins, R"(yaml:"allow-origins")"),
  STRUCTURE_FIELD(AllowPrivateNetwork, R"(yaml:"allow-private-network")"))

STRUCTURE_FIELDS(RawVantorForAndroid,
  STRUCTURE_FIELD(AppendSystemDNS, R"(yaml:"append-system-dns")"),
  STRUCTURE_FIELD(UiSubtitlePattern, R"(yaml:"ui-subtitle-pattern")"))

STRUCTURE_FIELDS(RawSniffingConfig,
  STRUCTURE_FIELD(Ports, R"(yaml:"ports")"),
  STRUCTURE_FIELD(OverrideDest, R"(yaml:"override-destination")"))

STRUCTURE_FIELDS(RawSniffer,
  STRUCTURE_FIELD(Enable, R"(yaml:"enable")"),
  STRUCTURE_FIELD(OverrideDest, R"(yaml:"override-destination")"),
  STRUCTURE_FIELD(Sniffing, R"(yaml:"sniffing")"),
  STRUCTURE_FIELD(ForceDomain, R"(yaml:"force-domain")"),
  STRUCTURE_FIELD(SkipSrcAddress, R"(yaml:"skip-src-address")"),
  STRUCTURE_FIELD(SkipDstAddress, R"(yaml:"skip-dst-address")"),
  STRUCTURE_FIELD(SkipDomain, R"(yaml:"skip-domain")"),
  STRUCTURE_FIELD(Ports, R"(yaml:"port-whitelist")"),
  STRUCTURE_FIELD(ForceDnsMapping, R"(yaml:"force-dns-mapping")"),
  STRUCTURE_FIELD(ParsePureIp, R"(yaml:"parse-pure-ip")"),
  STRUCTURE_FIELD(Sniff, R"(yaml:"sniff")"))

STRUCTURE_FIELDS(Tunnel,
  STRUCTURE_FIELD(Network, R"(yaml:"network" json:"")"),
  STRUCTURE_FIELD(Address, R"(yaml:"address" json:"")"),
  STRUCTURE_FIELD(Target, R"(yaml:"target" json:"")"),
  STRUCTURE_FIELD(Proxy, R"(yaml:"proxy" json:"")"))

STRUCTURE_FIELDS(RawConfig,
  STRUCTURE_FIELD(Port, R"(yaml:"port")"),
  STRUCTURE_FIELD(SocksPort, R"(yaml:"socks-port")"),
  STRUCTURE_FIELD(RedirPort, R"(yaml:"redir-port")"),
  STRUCTURE_FIELD(TProxyPort, R"(yaml:"tproxy-port")"),
  STRUCTURE_FIELD(MixedPort, R"(yaml:"mixed-port")"),
  STRUCTURE_FIELD(ShadowSocksConfig, R"(yaml:"ss-config")"),
  STRUCTURE_FIELD(VmessConfig, R"(yaml:"vmess-config")"),
  STRUCTURE_FIELD(InboundTfo, R"(yaml:"inbound-tfo")"),
  STRUCTURE_FIELD(InboundMPTCP, R"(yaml:"inbound-mptcp")"),
  STRUCTURE_FIELD(Authentication, R"(yaml:"authentication")"),
  STRUCTURE_FIELD(SkipAuthPrefixes, R"(yaml:"skip-auth-prefixes")"),
  STRUCTURE_FIELD(LanAllowedIPs, R"(yaml:"lan-allowed-ips")"),
  STRUCTURE_FIELD(LanDisAllowedIPs, R"(yaml:"lan-disallowed-ips")"),
  STRUCTURE_FIELD(AllowLan, R"(yaml:"allow-lan")"),
  STRUCTURE_FIELD(BindAddress, R"(yaml:"bind-address")"),
  STRUCTURE_FIELD(Mode, R"(yaml:"mode")"),
  STRUCTURE_FIELD(UnifiedDelay, R"(yaml:"unified-delay")"),
  STRUCTURE_FIELD(LogLevel, R"(yaml:"log-level")"),
  STRUCTURE_FIELD(IPv6, R"(yaml:"ipv6")"),
  STRUCTURE_FIELD(ExternalController, R"(yaml:"external-controller")"),
  STRUCTURE_FIELD(ExternalControllerPipe, R"(yaml:"external-controller-pipe")"),
  STRUCTURE_FIELD(ExternalControllerUnix, R"(yaml:"external-controller-unix")"),
  STRUCTURE_FIELD(ExternalControllerTLS, R"(yaml:"external-controller-tls")"),
  STRUCTURE_FIELD(ExternalControllerCors, R"(yaml:"external-controller-cors")"),
  STRUCTURE_FIELD(ExternalUI, R"(yaml:"external-ui")"),
  STRUCTURE_FIELD(ExternalUIURL, R"(yaml:"external-ui-url")"),
  STRUCTURE_FIELD(ExternalUIName, R"(yaml:"external-ui-name")"),
  STRUCTURE_FIELD(ExternalDohServer, R"(yaml:"external-doh-server")"),
  STRUCTURE_FIELD(Secret, R"(yaml:"secret")"),
  STRUCTURE_FIELD(Interface, R"(yaml:"interface-name")"),
  STRUCTURE_FIELD(RoutingMark, R"(yaml:"routing-mark")"),
  STRUCTURE_FIELD(Tunnels, R"(yaml:"tunnels")"),
  STRUCTURE_FIELD(GeoAutoUpdate, R"(yaml:"geo-auto-update")"),
  STRUCTURE_FIELD(GeoUpdateInterval, R"(yaml:"geo-update-interval")"),
  STRUCTURE_FIELD(GeodataMode, R"(yaml:"geodata-mode")"),
  STRUCTURE_FIELD(GeodataLoader, R"(yaml:"geodata-loader")"),
  STRUCTURE_FIELD(GeositeMatcher, R"(yaml:"geosite-matcher")"),
  STRUCTURE_FIELD(TCPConcurrent, R"(yaml:"tcp-concurrent")"),
  STRUCTURE_FIELD(FindProcessMode, R"(yaml:"find-process-mode")"),
  STRUCTURE_FIELD(GlobalClientFingerprint, R"(yaml:"global-client-fingerprint")"),
  STRUCTURE_FIELD(GlobalUA, R"(yaml:"global-ua")"),
  STRUCTURE_FIELD(ETagSupport, R"(yaml:"etag-support")"),
  STRUCTURE_FIELD(KeepAliveIdle, R"(yaml:"keep-alive-idle")"),
  STRUCTURE_FIELD(KeepAliveInterval, R"(yaml:"keep-alive-interval")"),
  STRUCTURE_FIELD(DisableKeepAlive, R"(yaml:"disable-keep-alive")"),
  STRUCTURE_FIELD(ProxyProvider, R"(yaml:"proxy-providers")"),
  STRUCTURE_FIELD(RuleProvider, R"(yaml:"rule-providers")"),
  STRUCTURE_FIELD(Proxy, R"(yaml:"proxies")"),
  STRUCTURE_FIELD(ProxyGroup, R"(yaml:"proxy-groups")"),
  STRUCTURE_FIELD(Rule, R"(yaml:"rules" json:"rule")"),
  STRUCTURE_FIELD(SubRules, R"(yaml:"sub-rules")"),
  STRUCTURE_FIELD(Listeners, R"(yaml:"listeners")"),
  STRUCTURE_FIELD(Hosts, R"(yaml:"hosts")"),
  STRUCTURE_FIELD(DNS, R"(yaml:"dns")"),
  STRUCTURE_FIELD(NTP, R"(yaml:"ntp")"),
  STRUCTURE_FIELD(Tun, R"(yaml:"tun")"),
  STRUCTURE_FIELD(TuicServer, R"(yaml:"tuic-server")"),
  STRUCTURE_FIELD(IPTables, R"(yaml:"iptables")"),
  STRUCTURE_FIELD(Experimental, R"(yaml:"experimental")"),
  STRUCTURE_FIELD(Profile, R"(yaml:"profile")"),
  STRUCTURE_FIELD(GeoXUrl, R"(yaml:"geox-url")"),
  STRUCTURE_FIELD(Sniffer, R"(yaml:"sniffer")"),
  STRUCTURE_FIELD(TLS, R"(yaml:"tls")"),
  STRUCTURE_FIELD(VantorForAndroid, R"(yaml:"vantor-for-android")"))

}  // namespace drovane::config
