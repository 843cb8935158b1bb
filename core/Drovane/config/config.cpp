/*
 * Turns configuration bytes into a Config in two stages. UnmarshalRawConfig decrypts the text and
 * decodes its YAML onto the default RawConfig; ParseRawConfig then hands that raw form to one
 * section parser after another, collecting results in a single Building value. The order matters,
 * because later sections take what earlier ones made: DNS and the sniffer receive the rule
 * providers, and TUN receives the finished DNS settings. Two process-wide lists, proxy names and
 * age identities, live beside the parse behind their own locks, and the identities are read just
 * before decryption.
 */
#include "config/config.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "common/async/parallel.h"
#include "common/structure/fields.h"
#include "common/structure/yaml_pieces.h"
#include "component/age/age.h"
#include "component/iface/iface.h"
#include "component/trie/domain_trie.h"
#include "config/internal.h"
#include "constant/path/path.h"
#include "log/log.h"

namespace drovane::config {

// These tables pair struct members with the keys GeneralJSON writes, since it encodes with the
// "json" tag. Changing a tag here renames a key for whoever reads that output; it has no effect on
// the YAML keys, which are decoded under the "yaml" tag into RawConfig.
STRUCTURE_FIELDS(TuicServer,
  STRUCTURE_FIELD(Enable, R"(json:"enable")"),
  STRUCTURE_FIELD(Listen, R"(json:"listen")"),
  STRUCTURE_FIELD(Token, R"(json:"token,omitempty")"),
  STRUCTURE_FIELD(Users, R"(json:"users,omitempty")"),
  STRUCTURE_FIELD(Certificate, R"(json:"certificate,omitempty")"),
  STRUCTURE_FIELD(PrivateKey, R"(json:"private-key,omitempty")"),
  STRUCTURE_FIELD(ClientAuthType, R"(json:"client-auth-type,omitempty")"),
  STRUCTURE_FIELD(ClientAuthCert, R"(json:"client-auth-cert,omitempty")"),
  STRUCTURE_FIELD(EchKey, R"(json:"ech-key,omitempty")"),
  STRUCTURE_FIELD(CongestionController, R"(json:"congestion-controller,omitempty")"),
  STRUCTURE_FIELD(MaxIdleTime, R"(json:"max-idle-time,omitempty")"),
  STRUCTURE_FIELD(AuthenticationTimeout, R"(json:"authentication-timeout,omitempty")"),
  STRUCTURE_FIELD(ALPN, R"(json:"alpn,omitempty")"),
  STRUCTURE_FIELD(MaxUdpRelayPacketSize, R"(json:"max-udp-relay-packet-size,omitempty")"),
  STRUCTURE_FIELD(MaxDatagramFrameSize, R"(json:"max-datagram-frame-size,omitempty")"),
  STRUCTURE_FIELD(CWND, R"(json:"cwnd,omitempty")"),
  STRUCTURE_FIELD(BBRProfile, R"(json:"bbr-profile,omitempty")"),
  STRUCTURE_FIELD(MuxOption, R"(json:"mux-option,omitempty")"))

STRUCTURE_FIELDS(Inbound,
  STRUCTURE_FIELD(Port, R"(json:"port")"),
  STRUCTURE_FIELD(SocksPort, R"(json:"socks-port")"),
  STRUCTURE_FIELD(RedirPort, R"(json:"redir-port")"),
  STRUCTURE_FIELD(TProxyPort, R"(json:"tproxy-port")"),
  STRUCTURE_FIELD(MixedPort, R"(json:"mixed-port")"),
  STRUCTURE_FIELD(Tun, R"(json:"tun")"),
  STRUCTURE_FIELD(TuicServer, R"(json:"tuic-server")"),
  STRUCTURE_FIELD(ShadowSocksConfig, R"(json:"ss-config")"),
  STRUCTURE_FIELD(VmessConfig, R"(json:"vmess-config")"),
  STRUCTURE_FIELD(Authentication, R"(json:"authentication")"),
  STRUCTURE_FIELD(SkipAuthPrefixes, R"(json:"skip-auth-prefixes")"),
  STRUCTURE_FIELD(LanAllowedIPs, R"(json:"lan-allowed-ips")"),
  STRUCTURE_FIELD(LanDisAllowedIPs, R"(json:"lan-disallowed-ips")"),
  STRUCTURE_FIELD(AllowLan, R"(json:"allow-lan")"),
  STRUCTURE_FIELD(BindAddress, R"(json:"bind-address")"),
  STRUCTURE_FIELD(InboundTfo, R"(json:"inbound-tfo")"),
  STRUCTURE_FIELD(InboundMPTCP, R"(json:"inbound-mptcp")"))

STRUCTURE_FIELDS(GeoXUrl,
  STRUCTURE_FIELD(GeoIp, R"(json:"geo-ip")"),
  STRUCTURE_FIELD(Mmdb, R"(json:"mmdb")"),
  STRUCTURE_FIELD(ASN, R"(json:"asn")"),
  STRUCTURE_FIELD(GeoSite, R"(json:"geo-site")"))

STRUCTURE_FIELDS(General,
  STRUCTURE_EMBED(Inbound),
  STRUCTURE_FIELD(Mode, R"(json:"mode")"),
  STRUCTURE_FIELD(UnifiedDelay, R"(json:"unified-delay")"),
  STRUCTURE_FIELD(LogLevel, R"(json:"log-level")"),
  STRUCTURE_FIELD(IPv6, R"(json:"ipv6")"),
  STRUCTURE_FIELD(Interface, R"(json:"interface-name")"),
  STRUCTURE_FIELD(RoutingMark, R"(json:"routing-mark")"),
  STRUCTURE_FIELD(GeoXUrl, R"(json:"geox-url")"),
  STRUCTURE_FIELD(GeoAutoUpdate, R"(json:"geo-auto-update")"),
  STRUCTURE_FIELD(GeoUpdateInterval, R"(json:"geo-update-interval")"),
  STRUCTURE_FIELD(GeodataMode, R"(json:"geodata-mode")"),
  STRUCTURE_FIELD(GeodataLoader, R"(json:"geodata-loader")"),
  STRUCTURE_FIELD(GeositeMatcher, R"(json:"geosite-matcher")"),
  STRUCTURE_FIELD(TCPConcurrent, R"(json:"tcp-concurrent")"),
  STRUCTURE_FIELD(FindProcessMode, R"(json:"find-process-mode")"),
  STRUCTURE_FIELD(Sniffing, R"(json:"sniffing")"),
  STRUCTURE_FIELD(GlobalUA, R"(json:"global-ua")"),
  STRUCTURE_FIELD(ETagSupport, R"(json:"etag-support")"),
  STRUCTURE_FIELD(KeepAliveIdle, R"(json:"keep-alive-idle")"),
  STRUCTURE_FIELD(KeepAliveInterval, R"(json:"keep-alive-interval")"),
  STRUCTURE_FIELD(DisableKeepAlive, R"(json:"disable-keep-alive")"))

namespace {

// Guards g_names. Readers share the lock and only SetProxyNameList takes it exclusively.
std::shared_mutex g_names_mu;
std::vector<std::string> g_names;

// Guards g_identities, which SetAgeIdentities replaces whole and age_identities copies.
std::mutex g_identities_mu;
std::vector<std::string> g_identities;

// Joins both identity sources, the context's own first and then the process-wide list. The result
// is a copy, so the lock is released before decryption starts.
std::vector<std::string> age_identities(const ParseContext& ctx) {
  std::vector<std::string> out = ctx.identities;
  std::lock_guard lock(g_identities_mu);
  out.insert(out.end(), g_identities.begin(), g_identities.end());
  return out;
}

// Accepts just these six spellings. An unset variable, "yes" or "tRUE" all count as false.
bool true_text(const char* v) {
  if (v == nullptr) return false;
  std::string_view s = v;
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

bool global_unicast6(const netip::Addr& a) {
  return a.Is6() && !a.Is4In6() && !a.IsUnspecified() && !a.IsLoopback() && !a.IsLinkLocalUnicast() &&
         !a.IsMulticast();
}

// Whether this machine can use IPv6: forced by SKIP_SYSTEM_IPV6_CHECK, or
// when the addresses cannot be read, or when one is global unicast IPv6.
bool systemIPv6(const ParseContext& ctx) {
  if (true_text(std::getenv("SKIP_SYSTEM_IPV6_CHECK"))) return true;
  auto addrs = detail::interfaceAddrs(ctx);
  // A failed address lookup counts as IPv6 being present, so an unreadable interface table does
  // not strip the IPv6 ranges from the configuration.
  if (!addrs) return true;
  for (const auto& p : *addrs)
    if (global_unicast6(p.Addr())) return true;
  return false;
}

// A non-empty relative path that stays inside its directory.
bool is_local_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // Depth counts how far below the starting directory the path is after each part. "a/../b" goes
  // 1, 0, 1 and passes; "a/../../b" goes 1, 0, -1 and is refused at the second "..", even though a
  // later part would climb down again.
  int depth = 0;
  // The bound is inclusive because a trailing slash leaves start equal to the size: "a/" gives one
  // last empty part, which leaves the depth alone, and the loop then breaks.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

// ProxyAdapter is compared as a pointer, so two entries are equal only when they share the same
// adapter object, not merely adapters with equal settings.
bool NameServer::Equal(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter && ProxyName == o.ProxyName &&
         Params == o.Params && PreferH3 == o.PreferH3;
}

// Keeps the trie type out of the header. The constructor and destructor are defined below this
// struct because unique_ptr needs the complete type to delete it.
struct HostsTrie::Impl {
  trie::DomainTrie<resolver::HostValue> trie;
};
HostsTrie::HostsTrie() : impl_(std::make_unique<Impl>()) {}
HostsTrie::~HostsTrie() = default;
const resolver::HostValue* HostsTrie::Lookup(std::string_view domain) const {
  const auto* n = impl_->trie.Search(domain);
  // Hands out the address of the node's data instead of a copy, so the caller must not keep it
  // longer than the table. Null means no entry matched.
  return n ? &n->Data() : nullptr;
}
Status HostsTrie::Insert(std::string_view domain, resolver::HostValue value) {
  return impl_->trie.Insert(domain, std::move(value));
}
void HostsTrie::Optimize() { impl_->trie.Optimize(); }
std::map<std::string, resolver::HostValue> HostsTrie::Entries() const {
  std::map<std::string, resolver::HostValue> out;
  impl_->trie.Foreach([&](const std::string& pattern, const resolver::HostValue& v) {
    // emplace keeps the first value if a pattern were visited twice, and the map sorts the entries
    // by pattern.
    out.emplace(pattern, v);
    return true;
  });
  return out;
}

// Replaces the whole list under the exclusive lock, so a reader sees either the old list or the
// new one, never a mix.
void SetProxyNameList(std::vector<std::string> names) {
  std::unique_lock lock(g_names_mu);
  g_names = std::move(names);
}

std::vector<std::string> GetProxyNameList() {
  std::shared_lock lock(g_names_mu);
  return g_names;
}

void SetAgeIdentities(std::vector<std::string> identities) {
  std::lock_guard lock(g_identities_mu);
  g_identities = std::move(identities);
}

namespace detail {

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

Result<std::vector<netip::Prefix>> interfaceAddrs(const ParseContext& ctx) {
  // A supplied callback replaces the machine's table completely, and its error is passed on as it
  // is. Both the IPv6 check and its tests of addresses depend on this one source.
  if (ctx.builders.InterfaceAddrs) return ctx.builders.InterfaceAddrs();
  auto table = iface::Interfaces();
  if (!table) return Fail(table.error());
  std::vector<netip::Prefix> out;
  for (const auto& [name, ifc] : **table)
    for (const auto& p : ifc->Addresses) out.push_back(p);
  return out;
}

General parseGeneral(const RawConfig& raw) {
  // The removed key is only reported; the parse carries on and the value is not used.
  if (!raw.GlobalClientFingerprint.empty()) {
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set `client-fingerprint` directly on the "
        "proxy instead");
  }
  General g;
  // Tun and TuicServer stay at their defaults here and are filled near the end of ParseRawConfig.
  // A builder that reads the context's general settings before then sees those defaults.
  Inbound& in = g.Inbound;
  in.Port = raw.Port;
  in.SocksPort = raw.SocksPort;
  in.RedirPort = raw.RedirPort;
  in.TProxyPort = raw.TProxyPort;
  in.MixedPort = raw.MixedPort;
  in.ShadowSocksConfig = raw.ShadowSocksConfig;
  in.VmessConfig = raw.VmessConfig;
  in.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  in.LanAllowedIPs = raw.LanAllowedIPs;
  in.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  in.AllowLan = raw.AllowLan;
  in.BindAddress = raw.BindAddress;
  in.InboundTfo = raw.InboundTfo;
  in.InboundMPTCP = raw.InboundMPTCP;
  g.Mode = raw.Mode;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  // Filled by position, so the order must follow the members of GeoXUrl. All four are strings, and
  // a swap would compile without complaint.
  g.GeoXUrl = {raw.GeoXUrl.GeoIp, raw.GeoXUrl.Mmdb, raw.GeoXUrl.ASN, raw.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

Error parseController(const RawConfig& raw, Controller& out) {
  // Both checks come before the first assignment, so a refused path leaves out untouched. Empty
  // values skip the checks.
  if (!raw.ExternalUI.empty() && !constant::Path().IsSafePath(raw.ExternalUI))
    return constant::Path().ErrNotSafePath(raw.ExternalUI);
  if (!raw.ExternalUIName.empty() && !is_local_name(raw.ExternalUIName))
    return Errorf("external UI name is not local: {}", raw.ExternalUIName);
  out.ExternalController = raw.ExternalController;
  out.ExternalControllerTLS = raw.ExternalControllerTLS;
  out.ExternalControllerUnix = raw.ExternalControllerUnix;
  out.ExternalControllerPipe = raw.ExternalControllerPipe;
  out.ExternalUI = raw.ExternalUI;
  out.ExternalUIURL = raw.ExternalUIURL;
  out.ExternalUIName = raw.ExternalUIName;
  out.ExternalDohServer = raw.ExternalDohServer;
  out.Secret = raw.Secret;
  out.Cors = {raw.ExternalControllerCors.AllowOrigins, raw.ExternalControllerCors.AllowPrivateNetwork};
  return {};
}

}  // namespace detail

Result<RawConfig> UnmarshalRawConfig(std::string_view buf, const ParseContext& ctx) {
  // Decoding writes over the defaults, so a key absent from the document keeps its default value.
  RawConfig raw = DefaultRawConfig();
  auto text = age::DecryptBytes(buf, age_identities(ctx));
  if (!text) return Fail(Errorf("decrypt config error: {}", text.error()));
  // The app's configuration holds a line's proxies: megabytes of one list,
  // read in pieces on several threads.
  const structure::PieceRunner pieces = [](std::size_t n, const std::function<void(std::size_t)>& fn) {
    ParallelFor(n, 3, fn);
  };
  auto doc = structure::ParseYAML(*text, pieces);
  if (!doc) return Fail(doc.error());
  structure::Decoder reader({.TagKey = "yaml", .WeakTyping = false, .KeyRewriter = {}, .ExactKeys = true});
  if (Error err = reader.Decode(*doc, &raw)) return Fail(err);
  return raw;
}

Result<ConfigPtr> ParseRawConfig(RawConfig raw, const ParseContext& parent) {
  using Clock = std::chrono::steady_clock;
  log::Infoln("Start initial configuration in progress");
  const auto start = Clock::now();

  detail::Building b;
  Config& cfg = b.cfg;
  // General comes first because the context points at it and PutInForce receives it before any
  // builder can run.
  cfg.General = detail::parseGeneral(raw);
  // The document's general settings are for this parse only: builders read
  // them from the context, and what the context's PutInForce picks is in
  // force until the parse returns.
  ParseContext ctx = parent;
  // The pointer refers to a local of this call, so a builder must copy what it needs and not store
  // the pointer.
  ctx.general = &cfg.General;
  // The destructor runs the undo operation on every way out, including the early error returns.
  // Since restore is declared after b, it is destroyed while b still exists.
  struct Restore {
    std::function<void()> fn;
    ~Restore() {
      if (fn) fn();
    }
  } restore{parent.PutInForce ? parent.PutInForce(cfg.General) : nullptr};

  if (Error err = detail::parseController(raw, cfg.Controller)) return Fail(err);
  // These section structs are filled by position as well, so reordering members in the header
  // calls for the same change here.
  cfg.Experimental = {raw.Experimental.Ngtcp2DisableGSO, raw.Experimental.Ngtcp2DisableECN,
                      raw.Experimental.IP4PEnable};
  cfg.IPTables = {raw.IPTables.Enable, raw.IPTables.InboundInterface, raw.IPTables.Bypass, raw.IPTables.DnsRedirect};
  cfg.NTP = {raw.NTP.Enable,   raw.NTP.Server,      raw.NTP.Port,
             raw.NTP.Interval, raw.NTP.DialerProxy, raw.NTP.WriteToSystem};
  cfg.Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  cfg.TLS = {raw.TLS.Certificate,    raw.TLS.PrivateKey, raw.TLS.ClientAuthType,
             raw.TLS.ClientAuthCert, raw.TLS.EchKey,     raw.TLS.CustomTrustCert};

  // Proxies are parsed before the other object sections. Each of these calls shares b, which is
  // how names and objects found in one section reach the next.
  if (Error err = detail::parseProxies(raw, ctx, b)) return Fail(err);
  if (Error err = detail::parseListeners(raw, ctx, b)) return Fail(err);
  log::Infoln("Geodata Loader mode: {}", cfg.General.GeodataLoader);
  log::Infoln("Geosite Matcher implementation: {}", cfg.General.GeositeMatcher);
  if (Error err = detail::parseRuleProviders(raw, ctx, b)) return Fail(err);
  if (Error err = detail::parseSubRules(raw, b)) return Fail(err);
  auto rules = detail::parseRules(raw.Rule, b, "rules");
  if (!rules) return Fail(rules.error());
  cfg.Rules = std::move(*rules);
  auto hosts = detail::parseHosts(raw, ctx);
  if (!hosts) return Fail(hosts.error());
  cfg.Hosts = std::move(*hosts);

  // Must run before DNS and TUN are parsed, as both read these raw fields. With IPv6 off in the
  // document the machine's addresses are not looked up. General.IPv6 was copied earlier and keeps
  // the document's value even if the machine check fails.
  if (!raw.IPv6 || !systemIPv6(ctx)) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }
  auto dns = detail::parseDNS(raw, cfg.RuleProviders);
  if (!dns) return Fail(dns.error());
  cfg.DNS = std::move(*dns);
  // Needs cfg.DNS to be complete, because the TUN address is derived from the fake-IP range.
  detail::parseTun(raw.Tun, cfg.General, cfg.DNS);
  cfg.General.Inbound.TuicServer = detail::parseTuicServer(raw.TuicServer);
  auto users = detail::parseAuthentication(raw.Authentication);
  if (!users) return Fail(users.error());
  cfg.Users = std::move(*users);

  cfg.Tunnels = raw.Tunnels;
  for (const auto& t : cfg.Tunnels) {
    // An empty proxy name is allowed; any other must be among the names gathered in b by the
    // sections above.
    if (!t.Proxy.empty() && !b.proxyNames.contains(t.Proxy)) return Fail(Errorf("tunnel proxy {} not found", t.Proxy));
  }
  auto sniffer = detail::parseSniffer(raw.Sniffer, cfg.RuleProviders);
  if (!sniffer) return Fail(sniffer.error());
  cfg.Sniffer = std::move(*sniffer);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log::Infoln("Initial configuration complete, total time: {}ms", ms);
  // Moves the result out, so cfg and ctx.general refer to a moved-from value from here on. The
  // undo operation runs after this move and must not rely on the General that PutInForce was
  // given.
  return std::make_shared<const Config>(std::move(b.cfg));
}

Result<ConfigPtr> Parse(std::string_view buf, const ParseContext& ctx) {
  auto raw = UnmarshalRawConfig(buf, ctx);
  if (!raw) return Fail(raw.error());
  return ParseRawConfig(std::move(*raw), ctx);
}

nlohmann::ordered_json GeneralJSON(const General& general) { return structure::Encode(general, "json"); }

}  // namespace drovane::config
