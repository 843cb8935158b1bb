#pragma once

// The parsed configuration and the parser that makes it. A parse reads the
// document, runs the section parsers in a fixed order and gives an
// immutable Config; it changes nothing in the running kernel. The general
// settings of the document travel in the parse context, where the builders
// of proxies, providers and listeners read them; only the executor puts
// them in force.
//
//   config::ParseContext ctx;            // builders unset: option records only
//   auto cfg = config::Parse(bytes, ctx);
//   if (!cfg) return cfg.error();        // the first error, with its position

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error/error.h"
#include "common/netip/netip.h"
#include "common/structure/structure.h"
#include "common/utils/ranges.h"
#include "component/auth/auth.h"
#include "component/resolver/hosts.h"
#include "config/raw.h"
#include "constant/adapters.h"
#include "constant/rules.h"
#include "constant/sniffer/sniffer.h"
#include "listener/config/tun.h"
#include "rules/common/base.h"
#include "tunnel/tunnel.h"

namespace drovane::dns {
struct Config;
}

namespace drovane::config {

// The TUN settings handed to the TUN layer: every key of the tun section,
// plus the IPv4 address derived from the fake-IP range.
using Tun = listener_config::Tun;

// The built-in TUIC server's settings.
struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  structure::Ordered<std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int MaxIdleTime = 0;            // milliseconds
  int AuthenticationTimeout = 0;  // milliseconds
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int MaxDatagramFrameSize = 0;
  int CWND = 0;
  std::string BBRProfile;
  structure::Value MuxOption;
};
STRUCTURE_DECLARE(TuicServer);

struct Inbound {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  config::Tun Tun;
  config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;  // not set by parsing
  std::vector<netip::Prefix> SkipAuthPrefixes;
  std::vector<netip::Prefix> LanAllowedIPs;
  std::vector<netip::Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};
STRUCTURE_DECLARE(Inbound);

struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};
STRUCTURE_DECLARE(GeoXUrl);

// The general settings; the executor puts them in force.
struct General {
  config::Inbound Inbound;  // embedded
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = false;
  std::string Interface;
  int RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode = process::FindProcessMode::Strict;
  bool Sniffing = false;  // not set by parsing
  std::string GlobalUA;
  bool ETagSupport = false;
  int KeepAliveIdle = 0;
  int KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
};
STRUCTURE_DECLARE(General);

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  bool Ngtcp2DisableGSO = false;
  bool Ngtcp2DisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  int Port = 0;
  int Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};

// One nameserver entry for the resolver.
struct NameServer {
  std::string Net;  // "" (udp), "tcp", "tls", "quic", "https", "dhcp", "system", "rcode", "tailscale"
  std::string Addr;
  std::shared_ptr<constant::ProxyAdapter> ProxyAdapter;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  bool Equal(const NameServer& other) const;
};

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

struct Policy {
  std::string Domain;  // empty for a rule-set policy
  DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

// Names that never get a fake IP.
struct FakeIPSkipper {
  std::vector<constant::RulePtr> Rules;
  std::vector<DomainMatcherPtr> Host;
  constant::FilterMode Mode = constant::FilterMode::BlackList;
};

// What the DNS layer builds a fake-IP pool from.
struct FakeIPPoolOptions {
  netip::Prefix IPNet;
  int Size = 1000;
  bool Persist = false;  // mappings kept in the cache file
};

struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint32_t IPv6Timeout = 0;
  bool UseHosts = false;
  bool UseSystemHosts = false;
  std::vector<config::NameServer> NameServer;
  std::vector<config::NameServer> Fallback;
  std::vector<IpMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  std::vector<config::NameServer> DefaultNameserver;
  netip::Prefix FakeIPRange;   // invalid when not given
  netip::Prefix FakeIPRange6;  // invalid when not given
  std::optional<FakeIPPoolOptions> FakeIPPool;
  std::optional<FakeIPPoolOptions> FakeIPPool6;
  config::FakeIPSkipper FakeIPSkipper;
  int FakeIPTTL = 0;
  std::vector<Policy> NameServerPolicy;
  std::vector<config::NameServer> ProxyServerNameserver;
  std::vector<Policy> ProxyServerPolicy;
  std::vector<config::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

// Per sniffer kind.
struct SnifferConfig {
  bool OverrideDest = false;
  utils::IntRanges<std::uint16_t> Ports;
};

struct Sniffer {
  bool Enable = false;
  std::map<constant::sniffer::Type, SnifferConfig> Sniffers;
  std::vector<DomainMatcherPtr> ForceDomain;
  std::vector<IpMatcherPtr> SkipSrcAddress;
  std::vector<IpMatcherPtr> SkipDstAddress;
  std::vector<DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

// One entry of proxies, proxy-groups or listeners as given, for the
// builders that turn it into an object.
struct OptionEntry {
  std::string Name;
  std::string Type;
  structure::Value Mapping;
};

// The static hosts table: a domain trie of host values.
class HostsTrie;

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  config::DNS DNS;
  std::shared_ptr<const HostsTrie> Hosts;
  config::Profile Profile;
  std::vector<constant::RulePtr> Rules;  // each a RuleWrapper
  rules::common::SubRulesPtr SubRules;
  std::vector<auth::AuthUser> Users;
  tunnel::ProxyMap Proxies;
  tunnel::ProviderMap Providers;
  std::map<std::string, std::shared_ptr<constant::InboundListener>> Listeners;
  tunnel::RuleProviderMap RuleProviders;
  std::vector<Tunnel> Tunnels;
  config::Sniffer Sniffer;
  config::TLS TLS;
  // The entries of proxies, proxy-groups and listeners in document order
  // (groups in build order), whether or not a builder made objects of them.
  std::vector<OptionEntry> ProxyOptions;
  std::vector<OptionEntry> GroupOptions;
  std::vector<OptionEntry> ProviderOptions;
  std::vector<OptionEntry> ListenerOptions;
  // "DIRECT", "REJECT", then proxies and groups in document order.
  std::vector<std::string> ProxyNames;
};

using ConfigPtr = std::shared_ptr<const Config>;

struct ParseContext;

// Where later layers plug in the objects the configuration names. Each is
// optional: without it the section is checked and kept as option entries.
// The names a group builder may draw on, each sorted ascending.
struct GroupNames {
  std::vector<std::string> proxies;
  std::vector<std::string> providers;
};

// What Builders::Defaults makes.
struct DefaultGroups {
  constant::provider::ProxyProviderPtr provider;
  tunnel::ProxyPtr global;
};

struct Builders {
  // One entry of proxies.
  std::function<Result<tunnel::ProxyPtr>(const structure::Value& mapping, const ParseContext& ctx)> Proxy;
  // One entry of proxy-providers.
  std::function<Result<constant::provider::ProxyProviderPtr>(const std::string& name, const structure::Value& mapping,
                                                             const ParseContext& ctx)>
      ProxyProvider;
  // One group, with the proxies and providers built so far; it may add the
  // provider of its own listed proxies. The user's proxy names and the
  // provider names come sorted (for include-all).
  std::function<Result<tunnel::ProxyPtr>(const structure::Value& mapping, const tunnel::ProxyMap& proxies,
                                         tunnel::ProviderMap& providers, const GroupNames& names,
                                         const ParseContext& ctx)>
      Group;
  // After the groups: the provider "default" over members (the proxy name
  // list's proxies) and, unless the user defined GLOBAL, the built-in
  // GLOBAL group (null otherwise).
  std::function<Result<DefaultGroups>(const std::vector<tunnel::ProxyPtr>& members, bool userGlobal,
                                      const tunnel::ProxyMap& proxies, const ParseContext& ctx)>
      Defaults;
  // One entry of listeners.
  std::function<Result<std::shared_ptr<constant::InboundListener>>(const structure::Value& mapping,
                                                                   const ParseContext& ctx)>
      Listener;
  // One entry of rule-providers; unset: the kernel's rule-provider parser.
  std::function<Result<constant::provider::RuleProviderPtr>(const std::string& name, const structure::Value& mapping,
                                                            const ParseContext& ctx)>
      RuleProvider;
  // Interface addresses for the IPv6 check and "lan" hosts; unset: the
  // machine's.
  std::function<Result<std::vector<netip::Prefix>>()> InterfaceAddrs;
};

// What a parse carries besides the document: the builders and, once the
// general section is read, the document's general settings, which builders
// use in place of the settings in force.
struct ParseContext {
  Builders builders;
  // Age identities beside the process-wide list (none by default).
  std::vector<std::string> identities;
  // Set by the parse after the general section.
  const config::General* general = nullptr;
  // Puts settings of the document's general section in force for the rest
  // of its parse; the parse runs the returned operation when it ends, on
  // success and on every error. Unset: nothing in the kernel changes.
  std::function<std::function<void()>(const General&)> PutInForce;
};

// The process-wide list of proxy and group names in document order, which
// the control protocol orders its proxy listing by. A parse only computes
// it (Config::ProxyNames); whoever applies the configuration publishes it.
void SetProxyNameList(std::vector<std::string> names);
std::vector<std::string> GetProxyNameList();

// The process-wide age identity list; nothing in the system fills it.
void SetAgeIdentities(std::vector<std::string> identities);

// Decrypts an armoured document ("decrypt config error: %w") and reads the
// YAML into the defaults.
Result<RawConfig> UnmarshalRawConfig(std::string_view buf, const ParseContext& ctx = {});
// The sections in their fixed order; the first error ends the parse.
Result<ConfigPtr> ParseRawConfig(RawConfig raw, const ParseContext& ctx = {});
Result<ConfigPtr> Parse(std::string_view buf, const ParseContext& ctx = {});

// A readable form of a parsed configuration: every setting, the rule lines
// and the names of the objects built (fixtures and diagnostics).
nlohmann::ordered_json ConfigJSON(const Config& cfg);
// General as the controller writes it.
nlohmann::ordered_json GeneralJSON(const General& general);

// The nameserver-list reader (also the outbound adapters' DNS list hook).
Result<std::vector<NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                bool preferH3);

// A parsed configuration's shared objects as the kernel's setters take them.
template <typename T>
std::vector<std::shared_ptr<T>> Unconst(const std::vector<std::shared_ptr<const T>>& in) {
  std::vector<std::shared_ptr<T>> out;
  out.reserve(in.size());
  for (const auto& m : in) out.push_back(std::const_pointer_cast<T>(m));
  return out;
}

// The resolvers' settings of an enabled DNS section.
dns::Config ResolverConfig(const DNS& dns);

// Hosts lookups over the trie.
class HostsTrie final : public resolver::HostTable {
 public:
  HostsTrie();
  ~HostsTrie() override;
  const resolver::HostValue* Lookup(std::string_view domain) const override;
  Status Insert(std::string_view domain, resolver::HostValue value);
  void Optimize();
  // Every entry as pattern -> value, in pattern order.
  std::map<std::string, resolver::HostValue> Entries() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovane::config
