// Hosts, TUN, TUIC server, users, sniffer, and the domain and address list
// readers that the sniffer and the DNS section share.

#include <set>

#include <fmt/ranges.h>

#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_trie.h"
#include "config/internal.h"
#include "log/log.h"
#include "rules/provider/rule_set.h"
#include "rules/rules.h"

namespace drovane::config::detail {

namespace {

// Changes ASCII letters only and so does not depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return out;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// The views point into the given text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// The text after "prefix:" up to a second colon.
std::string_view afterPrefix(std::string_view item) {
  // "geosite:cn,google" gives "cn,google", and "geosite:cn:x" gives "cn". Without a colon, npos +
  // 1 wraps to 0 and the search starts at the beginning of the text.
  std::string_view rest = item.substr(item.find(':') + 1);
  return rest.substr(0, rest.find(':'));
}

// The pointer refers into the map itself, so it holds only while that entry stays there; null
// means the name is unknown.
const constant::provider::RuleProviderPtr* findProvider(std::string_view name,
                                                        const tunnel::RuleProviderMap& ruleProviders) {
  auto it = ruleProviders.find(std::string(name));
  return it == ruleProviders.end() ? nullptr : &it->second;
}

// The kernel's geographic matchers, through the rule parser.
template <typename Matcher>
Result<std::shared_ptr<const Matcher>> geoMatcher(std::string_view kind, std::string_view code,
                                                  std::string_view owner) {
  // The owner fills the place of a rule's target. No sub-rules are passed, as a lone geographic
  // rule has none to refer to.
  auto rule = rules::ParseRule(kind, code, owner, {}, nullptr);
  if (!rule) return Fail(rule.error());
  // The cast shares ownership with the parsed rule, so the matcher keeps it alive. It yields null
  // when the rule does not offer the wanted matcher interface, which becomes an error here.
  auto m = std::dynamic_pointer_cast<const Matcher>(*rule);
  if (!m) return Fail(Errorf("{} rule cannot match here", kind));
  return m;
}

}  // namespace

// Builds the table in document order on top of a built-in localhost entry. A bad value ends the
// whole parse, whereas failing to add localhost or to list the interfaces is only logged.
Result<std::shared_ptr<HostsTrie>> parseHosts(const RawConfig& raw, const ParseContext& ctx) {
  auto tree = std::make_shared<HostsTrie>();
  if (auto st = tree->Insert("localhost", resolver::HostValue{.IsDomain = false,
                                                              .IPs = {netip::Addr::MustParse("127.0.0.1")},
                                                              .Domain = {}});
      !st) {
    log::Errorln("insert localhost to host error: {}", st.error());
  }
  for (const auto& [domain, value] : raw.Hosts.items) {
    // Both forms are brought to one list of texts, so a plain string is treated like a list with
    // one item.
    std::vector<std::string> items;
    if (value.IsString()) {
      items.push_back(value.AsString());
    } else if (value.IsList()) {
      for (const auto& e : value.AsList()) items.push_back(e.Text());
    } else {
      return Fail(Error::New("value format error, must be string or array"));
    }
    // Applies only when "lan" is the sole item. If the interfaces cannot be listed, the items stay
    // as they are and "lan" goes on to NewHostValue as ordinary text.
    if (items.size() == 1 && items[0] == "lan") {
      auto addrs = interfaceAddrs(ctx);
      if (!addrs) {
        log::Errorln("insert lan to host error: {}", addrs.error());
      } else {
        items.clear();
        for (const auto& p : *addrs) {
          const netip::Addr& a = p.Addr();
          // Loopback and link-local addresses are left out, so the name maps just to the other
          // addresses of this machine.
          if (!p.IsValid() || a.IsLoopback() || a.IsLinkLocalUnicast()) continue;
          items.push_back(a.String());
        }
      }
    }
    auto hv = resolver::NewHostValue(items);
    if (!hv) {
      // A list is shown with its items as they stand after any "lan" replacement, a string as it
      // was written.
      if (value.IsList()) return Fail(Errorf("[{}] is not a valid value", fmt::join(items, " ")));
      return Fail(Errorf("{} is not a valid value", value.Text()));
    }
    // Follows the mappings already stored, starting at the new target. With a mapped to b, adding
    // b to a looks up a, finds that it leads to b, the domain being added, and fails. The set of
    // seen names ends the walk when stored entries loop among themselves without reaching the new
    // domain. The walk also ends at a name that has no entry or that maps to addresses.
    if (hv->IsDomain) {
      std::set<std::string> seen;
      std::string next = hv->Domain;
      while (const resolver::HostValue* entry = tree->Lookup(next)) {
        if (!entry->IsDomain) break;
        if (entry->Domain == domain || !seen.insert(next).second)
          return Fail(Errorf("{}, there is a cycle in domain name mapping", domain));
        next = entry->Domain;
      }
    }
    (void)tree->Insert(domain, std::move(*hv));
  }
  // Comes after the last insertion, when the tree has its full content.
  tree->Optimize();
  return tree;
}

// Needs the DNS section parsed first, because the IPv4 address of the interface comes from its
// fake-IP range. The remaining settings are copied as read.
void parseTun(const RawTun& r, General& general, const DNS& dns) {
  netip::Addr v4 = dns.FakeIPRange.IsValid() ? dns.FakeIPRange.Addr() : netip::Addr::MustParse("198.18.0.1");
  Tun& t = general.Inbound.Tun;
  // Starts from a fresh record so that nothing from an earlier value of general survives in a
  // field not assigned below.
  t = Tun{};
  t.Enable = r.Enable;
  t.Device = r.Device;
  t.Stack = r.Stack;
  t.DNSHijack = r.DNSHijack;
  t.AutoRoute = r.AutoRoute;
  t.AutoDetectInterface = r.AutoDetectInterface;
  t.MTU = r.MTU;
  t.GSO = r.GSO;
  t.GSOMaxSize = r.GSOMaxSize;
  t.Inet4Address = {netip::Prefix(v4, 30)};
  t.Inet6Address = r.Inet6Address;
  t.IPRoute2TableIndex = r.IPRoute2TableIndex;
  t.IPRoute2RuleIndex = r.IPRoute2RuleIndex;
  t.AutoRedirect = r.AutoRedirect;
  t.AutoRedirectInputMark = r.AutoRedirectInputMark;
  t.AutoRedirectOutputMark = r.AutoRedirectOutputMark;
  t.AutoRedirectIPRoute2FallbackRuleIndex = r.AutoRedirectIPRoute2FallbackRuleIndex;
  t.LoopbackAddress = r.LoopbackAddress;
  t.StrictRoute = r.StrictRoute;
  t.RouteAddress = r.RouteAddress;
  t.RouteAddressSet = r.RouteAddressSet;
  t.RouteExcludeAddress = r.RouteExcludeAddress;
  t.RouteExcludeAddressSet = r.RouteExcludeAddressSet;
  t.IncludeInterface = r.IncludeInterface;
  t.ExcludeInterface = r.ExcludeInterface;
  t.IncludeUID = r.IncludeUID;
  t.IncludeUIDRange = r.IncludeUIDRange;
  t.ExcludeUID = r.ExcludeUID;
  t.ExcludeUIDRange = r.ExcludeUIDRange;
  t.ExcludeSrcPort = r.ExcludeSrcPort;
  t.ExcludeSrcPortRange = r.ExcludeSrcPortRange;
  t.ExcludeDstPort = r.ExcludeDstPort;
  t.ExcludeDstPortRange = r.ExcludeDstPortRange;
  t.IncludeAndroidUser = r.IncludeAndroidUser;
  t.IncludePackage = r.IncludePackage;
  t.ExcludePackage = r.ExcludePackage;
  t.IncludeMACAddress = r.IncludeMACAddress;
  t.ExcludeMACAddress = r.ExcludeMACAddress;
  t.EndpointIndependentNat = r.EndpointIndependentNat;
  t.UDPTimeout = r.UDPTimeout;
  t.DisableICMPForwarding = r.DisableICMPForwarding;
  t.FileDescriptor = r.FileDescriptor;
  t.Inet4RouteAddress = r.Inet4RouteAddress;
  t.Inet6RouteAddress = r.Inet6RouteAddress;
  t.Inet4RouteExcludeAddress = r.Inet4RouteExcludeAddress;
  t.Inet6RouteExcludeAddress = r.Inet6RouteExcludeAddress;
  t.Recvmsgx = r.Recvmsgx;
  t.Sendmsgx = r.Sendmsgx;
}

// A plain copy that cannot fail; the certificate, key and listen address are not examined at this
// point.
TuicServer parseTuicServer(const RawTuicServer& r) {
  TuicServer t;
  t.Enable = r.Enable;
  t.Listen = r.Listen;
  t.Token = r.Token;
  t.Users = r.Users;
  t.Certificate = r.Certificate;
  t.PrivateKey = r.PrivateKey;
  t.CongestionController = r.CongestionController;
  t.MaxIdleTime = r.MaxIdleTime;
  t.AuthenticationTimeout = r.AuthenticationTimeout;
  t.ALPN = r.ALPN;
  t.MaxUdpRelayPacketSize = r.MaxUdpRelayPacketSize;
  t.CWND = r.CWND;
  return t;
}

// Only the first colon separates, so a password may contain more of them: "bob:a:b" gives user
// "bob" and password "a:b". An empty list is valid and gives no users.
Result<std::vector<auth::AuthUser>> parseAuthentication(const std::vector<std::string>& entries) {
  std::vector<auth::AuthUser> users;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    std::size_t colon = e.find(':');
    if (colon == std::string::npos) {
      // The entry itself may be a password: name only its place.
      log::Warnln("[Config] authentication[{}] has no colon between user and password, skipped", i);
      continue;
    }
    users.push_back({e.substr(0, colon), e.substr(colon + 1)});
  }
  // Skipping every entry would switch authentication off: fail closed.
  if (!entries.empty() && users.empty())
    return Fail(Error::New("authentication has no valid entry, each must be user:password"));
  return users;
}

// Ports, protocol names and skip lists are checked even when the sniffer is disabled, so a mistake
// in them still fails the parse. Rule providers must already be built, since the domain and
// address lists may name them.
Result<Sniffer> parseSniffer(const RawSniffer& raw, const tunnel::RuleProviderMap& ruleProviders) {
  Sniffer s;
  s.Enable = raw.Enable;
  s.ForceDnsMapping = raw.ForceDnsMapping;
  s.ParsePureIp = raw.ParsePureIp;
  // Upper-cases the name before comparing, so "tls" and "TLS" both find the TLS type; an unknown
  // name gives no value and the callers turn that into an error.
  auto kindOf = [](std::string_view name) -> std::optional<constant::sniffer::Type> {
    const std::string u = upper(name);
    for (auto t : {constant::sniffer::Type::TLS, constant::sniffer::Type::HTTP, constant::sniffer::Type::QUIC})
      if (u == constant::sniffer::String(t)) return t;
    return std::nullopt;
  };
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff.items) {
      auto ports = utils::NewUnsignedRangesFromList<std::uint16_t>(entry.Ports);
      if (!ports) return Fail(ports.error());
      auto kind = kindOf(name);
      if (!kind) return Fail(Errorf("not find the sniffer[{}]", name));
      // The protocol's own override wins over the general one. Two spellings of one protocol, such
      // as "tls" and "TLS", share a key, so the later entry replaces the earlier.
      s.Sniffers[*kind] = SnifferConfig{entry.OverrideDest.value_or(raw.OverrideDest), std::move(*ports)};
    }
  } else {
    if (raw.Enable && !raw.Sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    // Parsed once for all protocols in this form, which has no ports of their own.
    auto ports = utils::NewUnsignedRangesFromList<std::uint16_t>(raw.Ports);
    if (!ports) return Fail(ports.error());
    for (const auto& name : raw.Sniffing) {
      auto kind = kindOf(name);
      if (!kind) return Fail(Errorf("not find the sniffer[{}]", name));
      // The ranges are copied, not moved, because the next protocol in the list needs them too.
      s.Sniffers[*kind] = SnifferConfig{raw.OverrideDest, *ports};
    }
  }
  auto force = parseDomain(raw.ForceDomain, nullptr, "sniffer.force-domain", ruleProviders);
  if (!force) return Fail(Errorf("error in force-domain, error:{}", force.error()));
  s.ForceDomain = std::move(*force);
  auto src = parseIPCIDR(raw.SkipSrcAddress, "sniffer.skip-src-address", ruleProviders);
  if (!src) return Fail(Errorf("error in skip-src-address, error:{}", src.error()));
  s.SkipSrcAddress = std::move(*src);
  auto dst = parseIPCIDR(raw.SkipDstAddress, "sniffer.skip-dst-address", ruleProviders);
  if (!dst) return Fail(Errorf("error in skip-dst-address, error:{}", dst.error()));
  s.SkipDstAddress = std::move(*dst);
  auto skip = parseDomain(raw.SkipDomain, nullptr, "sniffer.skip-domain", ruleProviders);
  if (!skip) return Fail(Errorf("error in skip-domain, error:{}", skip.error()));
  s.SkipDomain = std::move(*skip);
  return s;
}

// Prefixed items each become matchers of their own, one per comma-separated name, while plain
// domains are gathered in one tree. A caller may pass its own tree to have the domains added to
// it; otherwise a local one is used. The first bad item ends the parse.
Result<std::vector<DomainMatcherPtr>> parseDomain(const std::vector<std::string>& items, trie::DomainTrie<>* given,
                                                  std::string_view owner,
                                                  const tunnel::RuleProviderMap& ruleProviders) {
  std::vector<DomainMatcherPtr> out;
  trie::DomainTrie<> own;
  trie::DomainTrie<>* tree = given ? given : &own;
  for (const auto& item : items) {
    if (hasPrefixFold(item, "geosite:")) {
      for (auto code : split(afterPrefix(item), ',')) {
        auto m = geoMatcher<constant::DomainMatcher>("GEOSITE", code, owner);
        if (!m) return Fail(m.error());
        out.push_back(std::move(*m));
      }
    } else if (hasPrefixFold(item, "rule-set:")) {
      for (auto name : split(afterPrefix(item), ',')) {
        auto m = parseDomainRuleSet(name, owner, ruleProviders);
        if (!m) return Fail(m.error());
        out.push_back(std::move(*m));
      }
    } else if (auto st = tree->Insert(item, {}); !st) {
      return Fail(st.error());
    }
  }
  // The plain domains become a single matcher after all the others, whatever their place in the
  // list. With a caller's tree, this includes the entries it held before the call.
  if (!tree->IsEmpty()) out.push_back(tree->NewDomainSet());
  return out;
}

// The address counterpart of parseDomain: "geoip:" and "rule-set:" items give separate matchers,
// and the remaining items are added to one shared set.
Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& items, std::string_view owner,
                                              const tunnel::RuleProviderMap& ruleProviders) {
  std::vector<IpMatcherPtr> out;
  std::shared_ptr<cidr::IpCidrSet> set;
  for (const auto& item : items) {
    if (hasPrefixFold(item, "geoip:")) {
      for (auto code : split(afterPrefix(item), ',')) {
        auto m = geoMatcher<constant::IpMatcher>("GEOIP", code, owner);
        if (!m) return Fail(m.error());
        out.push_back(std::move(*m));
      }
    } else if (hasPrefixFold(item, "rule-set:")) {
      for (auto name : split(afterPrefix(item), ',')) {
        auto m = parseIPRuleSet(name, owner, ruleProviders);
        if (!m) return Fail(m.error());
        out.push_back(std::move(*m));
      }
    } else {
      // Made on the first plain address, so a list without any yields no empty set among the
      // matchers.
      if (!set) set = std::make_shared<cidr::IpCidrSet>();
      if (auto st = set->AddIpCidrForString(item); !st) return Fail(st.error());
    }
  }
  if (set) {
    // Merging waits until the last address has been added, and the set is handed out only if that
    // succeeds.
    if (auto st = set->Merge(); !st) return Fail(st.error());
    out.push_back(set);
  }
  return out;
}

// A provider of addresses alone is refused, since it could not match a domain. A classical one may
// mix rule kinds, so it is accepted with a warning that only its domain rules count.
Result<DomainMatcherPtr> parseDomainRuleSet(std::string_view name, std::string_view owner,
                                            const tunnel::RuleProviderMap& ruleProviders) {
  const auto* p = findProvider(name, ruleProviders);
  if (!p) return Fail(Errorf("not found rule-set: {}", name));
  switch ((*p)->Behavior()) {
    case constant::provider::RuleBehavior::IPCIDR:
      return Fail(Errorf("rule provider type error, except domain,actual {}", (*p)->Behavior()));
    case constant::provider::RuleBehavior::Classical:
      log::Warnln("{} provider is {}, only matching it contain domain rule", (*p)->Name(), (*p)->Behavior());
      break;
    default: break;
  }
  // The lookup above serves only to check the provider; the matcher is made from the name and the
  // tunnel, not from the pointer found.
  return rules::provider::NewRuleSetMatcher(name, owner, tunnel::Tunnel());
}

// Mirrors parseDomainRuleSet with the roles swapped: here a domain provider is refused, and a
// classical one is accepted with a warning.
Result<IpMatcherPtr> parseIPRuleSet(std::string_view name, std::string_view owner,
                                    const tunnel::RuleProviderMap& ruleProviders) {
  const auto* p = findProvider(name, ruleProviders);
  if (!p) return Fail(Errorf("not found rule-set: {}", name));
  switch ((*p)->Behavior()) {
    case constant::provider::RuleBehavior::Domain:
      return Fail(Errorf("rule provider type error, except ipcidr,actual {}", (*p)->Behavior()));
    case constant::provider::RuleBehavior::Classical:
      log::Warnln("{} provider is {}, only matching it contain ip rule", (*p)->Name(), (*p)->Behavior());
      break;
    default: break;
  }
  return rules::provider::NewRuleSetMatcher(name, owner, tunnel::Tunnel());
}

}  // namespace drovane::config::detail
