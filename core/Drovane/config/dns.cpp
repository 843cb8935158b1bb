// The DNS section: nameserver URLs, policies, fake-IP ranges and filter,
// and the fallback filter.

#include <functional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/netip/hostport.h"
#include "common/utils/kind_table.h"
#include "component/cidr/ipcidr_set.h"
#include "component/fakeip/pool.h"
#include "component/trie/domain_trie.h"
#include "config/internal.h"
#include "adapter/outbound/wireguard.h"
#include "dns/resolver.h"
#include "log/log.h"
#include "rules/rules.h"

namespace drovane::config {

namespace urls = boost::urls;

namespace {

// Turns the DNS part of a raw configuration into checked values, and those into the resolver's own
// config. parseDNS drives the work: server lists go through parseNameServer, which completes an
// entry to a URL, reads the options in its fragment and lets the scheme table fill Net and Addr;
// policies reuse that parser through parseNameServerPolicy. The fake-IP filter comes after the
// server lists because it needs the parsed fallback hosts. The first error met ends the parse, so
// no half-built section is returned. ResolverConfig converts the result, and parseDNS also calls
// it for a trial build at its end. Tunnel outbounds reach the same parser through a function
// registered at static initialisation.
bool isIP(std::string_view s) { return netip::Addr::Parse(s).has_value(); }

std::string parsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = netip::Addr::Parse(server)) {
    if (ip->Is4()) return "udp://" + std::string(server);
    return "udp://[" + std::string(server) + "]";
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return "udp://" + std::string(server);
}

// Boost keeps the brackets of an IPv6 host in host(), so "[::1]" is taken from the parsed address
// instead and comes back as "::1". Callers rely on the bare form: JoinHostPort puts the brackets
// back, and isIP parses the address without them.
std::string hostOf(const urls::url_view& u) {
  if (u.host_type() == urls::host_type::ipv6) return u.host_ipv6_address().to_string();
  return u.host();
}

// host:port, the default port when the URL gives none.
Result<std::string> hostWithDefaultPort(const urls::url_view& u, std::string_view defPort) {
  std::string host = hostOf(u);
  if (host.empty()) return Fail(Errorf("address {}: missing host", u.buffer()));
  std::string port = u.has_port() ? std::string(u.port()) : std::string(defPort);
  return netip::JoinHostPort(host, port);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and empty input gives one empty string. The
// result therefore has at least one element, and a caller that does not want empty pieces has to
// skip them itself.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Changes ASCII letters only and ignores the locale, so scheme names and actions compare the same
// on any machine.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Lets a policy value be one server or a list of them. A single string becomes a one-element list
// and is not split at commas; a value of another kind is an error.
Result<std::vector<std::string>> toStringSlice(const structure::Value& v) {
  if (v.IsString()) return std::vector<std::string>{v.AsString()};
  if (v.IsList()) {
    std::vector<std::string> out;
    for (const auto& e : v.AsList()) out.push_back(e.Text());
    return out;
  }
  return Fail(Error::New("value format error, must be string or array"));
}

// Expands each configured pattern into one Policy per name, in the order of the items. A Policy
// carries its rule either in Matcher (rule-set and geosite) or as text in Domain.
Result<std::vector<Policy>> parseNameServerPolicy(const structure::Ordered<structure::Value>& policies,
                                                  const tunnel::RuleProviderMap& ruleProviders, bool respectRules,
                                                  bool preferH3) {
  std::vector<Policy> out;
  for (const auto& [pattern, value] : policies.items) {
    auto list = toStringSlice(value);
    if (!list) return Fail(list.error());
    // The server list is parsed once per entry, before its pattern is split, and then copied into
    // each Policy made from it. A bad server thus fails the parse whatever the pattern says.
    auto servers = parseNameServer(*list, respectRules, preferH3);
    if (!servers) return Fail(servers.error());
    std::vector<std::string> patterns;
    const bool geosite = detail::hasPrefixFold(pattern, "geosite:");
    const bool ruleSet = detail::hasPrefixFold(pattern, "rule-set:");
    if (pattern.find(',') != std::string::npos) {
      if (geosite || ruleSet) {
        // The prefix is written once in front of the whole list but needed on each name:
        // "geosite:a,b" becomes "geosite:a" and "geosite:b". Using the lower-case literal also
        // makes the case-sensitive tests below match.
        const std::string prefix = geosite ? "geosite:" : "rule-set:";
        for (const auto& code : split(pattern.substr(pattern.find(':') + 1), ',')) patterns.push_back(prefix + code);
      } else {
        // Without a leading prefix the pieces are judged one by one below, so "h.test,geosite:a"
        // yields a domain policy and a geosite policy.
        patterns = split(pattern, ',');
      }
    } else if (geosite || ruleSet) {
      std::size_t colon = pattern.find(':');
      // Lower-cases just the part before the colon, since starts_with below is case-sensitive
      // while the name may depend on its case: "GeoSite:Ab" becomes "geosite:Ab".
      patterns.push_back(lower(pattern.substr(0, colon)) + pattern.substr(colon));
    } else {
      patterns.push_back(pattern);
    }
    for (const auto& p : patterns) {
      Policy policy;
      policy.NameServers = *servers;
      if (p.starts_with("rule-set:")) {
        // 9 is the length of "rule-set:", which leaves the bare provider name.
        auto m = detail::parseDomainRuleSet(p.substr(9), "dns.nameserver-policy", ruleProviders);
        if (!m) return Fail(m.error());
        policy.Matcher = std::move(*m);
      } else if (p.starts_with("geosite:")) {
        auto m = detail::parseDomain({p}, nullptr, "dns.nameserver-policy", ruleProviders);
        if (!m) return Fail(m.error());
        policy.Matcher = m->empty() ? nullptr : m->front();
      } else {
        // This trie only checks the syntax of the pattern and is then dropped; the Policy keeps
        // the text.
        trie::DomainTrie<> check;
        if (!check.Insert(p, {})) return Fail(Errorf("DNS ResoverRule invalid domain: {}", p));
        policy.Domain = p;
      }
      out.push_back(std::move(policy));
    }
  }
  return out;
}

// Builds the filter for rule mode, keeping the order of the lines. One bad line rejects the whole
// list, and the message gives its zero-based index and text.
Result<std::vector<constant::RulePtr>> parseFakeIPRules(const std::vector<std::string>& lines,
                                                        const tunnel::RuleProviderMap& ruleProviders) {
  std::vector<constant::RulePtr> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto p = rules::ParseRulePayload(line, true);
    const std::string action = lower(p.target);
    if (action != "fake-ip" && action != "real-ip")
      return Fail(Errorf("dns.fake-ip-filter[{}] [{}] error: invalid action '{}', must be 'fake-ip' or 'real-ip'", i,
                         line, action));
    // The provider's behavior has to be checked here: the type switch below sees just RuleSet and
    // could not tell a set of IP ranges from a set of domains.
    if (p.type == "RULE-SET") {
      auto it = ruleProviders.find(p.payload);
      if (it == ruleProviders.end())
        return Fail(Errorf("dns.fake-ip-filter[{}] [{}] error: rule-set '{}' not found", i, line, p.payload));
      auto behavior = it->second->Behavior();
      if (behavior == constant::provider::RuleBehavior::IPCIDR)
        return Fail(Errorf("dns.fake-ip-filter[{}] [{}] error: rule-set behavior is {}, must be domain or classical",
                           i, line, behavior));
      if (behavior == constant::provider::RuleBehavior::Classical)
        log::Warnln("{} provider is {}, only matching domain rules in fake-ip-filter", it->first, behavior);
    }
    // The rule gets the lower-cased action as its target, so "Real-IP" in a line is stored as
    // "real-ip".
    auto rule = rules::ParseRule(p.type, p.payload, action, p.params, nullptr);
    if (!rule) return Fail(Errorf("dns.fake-ip-filter[{}] [{}] error: {}", i, line, rule.error()));
    // Checks the type of the built rule against a list of permitted kinds. A rule kind added
    // elsewhere is refused here until it gets a case of its own. Match is let through as the
    // catch-all.
    switch ((*rule)->RuleType()) {
      case constant::RuleType::Domain:
      case constant::RuleType::DomainSuffix:
      case constant::RuleType::DomainKeyword:
      case constant::RuleType::DomainRegex:
      case constant::RuleType::DomainWildcard:
      case constant::RuleType::GeoSite:
      case constant::RuleType::RuleSet:
      case constant::RuleType::Match: break;
      default:
        return Fail(Errorf(
            "dns.fake-ip-filter[{}] [{}] error: rule type '{}' not supported, only domain-based rules allowed", i,
            line, (*rule)->RuleType()));
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

// The host a nameserver entry names: its host:port's host, or the URL's.
std::string serverHost(const NameServer& ns) {
  // Addr has several shapes. Plain servers store "h:53", which splits; the http kinds store a
  // whole URL, which is parsed; a dhcp or rcode entry is a bare word and is returned as it is.
  if (auto hp = netip::SplitHostPort(ns.Addr)) return hp->host;
  if (auto u = urls::parse_uri(ns.Addr)) return hostOf(*u);
  return ns.Addr;
}

// Fills a nameserver entry from its URL (scheme lower-cased; text the whole
// entry); an error is the entry's format error.
using NameServerScheme =
    std::function<Error(NameServer& ns, const urls::url_view& u, const std::string& text, const std::string& scheme)>;

// A plain or TLS-framed server: Net the scheme (none for udp), host:port
// with the kind's port by default.
NameServerScheme plainServer(std::string_view defPort) {
  // The lambda keeps a view of defPort, not a copy, so the argument must outlive the table. The
  // string literals passed by NameServerSchemes do.
  return [defPort](NameServer& ns, const urls::url_view& u, const std::string&, const std::string& scheme) -> Error {
    ns.Net = scheme == "udp" ? "" : scheme;
    auto hp = hostWithDefaultPort(u, defPort);
    if (!hp) return hp.error();
    ns.Addr = *hp;
    return {};
  };
}

Error httpsServer(NameServer& ns, const urls::url_view& u, const std::string&, const std::string& scheme) {
  ns.Net = "https";
  auto hp = hostWithDefaultPort(u, scheme == "https" ? "443" : "80");
  if (!hp) return hp.error();
  std::string user = u.has_userinfo() ? std::string(u.encoded_userinfo()) + "@" : std::string();
  ns.Addr = scheme + "://" + user + *hp + std::string(u.encoded_path());
  return {};
}

Error dhcpServer(NameServer& ns, const urls::url_view&, const std::string& text, const std::string&) {
  std::string rest = text.substr(text.find("://") + 3);
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (rest == "system") {
    ns.Net = "system";
  } else {
    ns.Net = "dhcp";
    ns.Addr = rest;
  }
  return {};
}

Error systemServer(NameServer& ns, const urls::url_view&, const std::string&, const std::string&) {
  ns.Net = "system";
  return {};
}

Error rcodeServer(NameServer& ns, const urls::url_view& u, const std::string&, const std::string&) {
  std::string code = hostOf(u);
  static const char* const kCodes[] = {"refused",      "success",        "name_error",
                                       "format_error", "server_failure", "not_implemented"};
  if (std::find(std::begin(kCodes), std::end(kCodes), code) == std::end(kCodes))
    return Errorf("unsupported RCode type: {}", code);
  ns.Net = "rcode";
  ns.Addr = code;
  return {};
}

Error tailscaleServer(NameServer& ns, const urls::url_view& u, const std::string&, const std::string&) {
  std::string name = hostOf(u);
  if (name.empty()) return Error::New("missing Tailscale proxy name");
  ns.Net = "tailscale";
  ns.Addr = name;
  return {};
}

// The nameserver URL schemes, lower-cased.
const utils::KindTable<NameServerScheme>& NameServerSchemes() {
  // Built on the first call, so it does not depend on the order in which static objects are
  // initialised. "ts" shares its handler with "tailscale", hence both end with the same Net.
  static const utils::KindTable<NameServerScheme> table = {
      {"udp", plainServer("53")},      {"tcp", plainServer("53")},     {"tls", plainServer("853")},
      {"quic", plainServer("853")},    {"https", &httpsServer},        {"http", &httpsServer},
      {"dhcp", &dhcpServer},           {"system", &systemServer},      {"rcode", &rcodeServer},
      {"tailscale", &tailscaleServer}, {"ts", &tailscaleServer},
  };
  return table;
}

}  // namespace

// Parses a list of server entries in order and drops repeats. An empty list gives an empty result
// without an error, which parseDNS relies on for its optional lists; an error names the zero-based
// position in the input.
Result<std::vector<NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                bool preferH3) {
  std::vector<NameServer> out;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // The parsed URL is a view into this string, so text must stay alive and unchanged while u is
    // in use.
    const std::string text = parsePureDNSServer(servers[i]);
    auto parsed = urls::parse_uri(text);
    if (!parsed) return Fail(Errorf("DNS NameServer[{}] format error: {}", i, parsed.error().message()));
    const urls::url_view& u = *parsed;
    NameServer ns;
    ns.PreferH3 = preferH3;
    if (u.has_fragment()) {
      // Fragment items with "=" become Params and a bare item names the proxy: "#p1&k=v" sets
      // ProxyName to "p1" and Params["k"] to "v". The cut is at the first "=", so "k=a=b" has the
      // value "a=b". With several bare items the last one wins.
      for (const auto& item : split(u.fragment(), '&')) {
        if (item.empty()) continue;
        if (auto eq = item.find('='); eq != std::string::npos) ns.Params[item.substr(0, eq)] = item.substr(eq + 1);
        else ns.ProxyName = item;
      }
    }
    const std::string scheme = lower(u.scheme());
    const NameServerScheme* fill = NameServerSchemes().Find(scheme);
    if (!fill) return Fail(Errorf("DNS NameServer[{}] unsupport scheme: {}", i, u.scheme()));
    if (Error e = (*fill)(ns, u, text, scheme)) return Fail(Errorf("DNS NameServer[{}] format error: {}", i, e.text()));
    // Runs after the fragment was read, so a proxy named in the entry takes precedence over the
    // rules.
    if (respectRules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    bool dup = false;
    for (const auto& have : out) dup = dup || have.Equal(ns);
    if (!dup) out.push_back(std::move(ns));
  }
  return out;
}

namespace {

// The fields are given by position, so their order here must follow the declaration of
// dns::NameServer.
std::vector<dns::NameServer> toNameServers(const std::vector<NameServer>& in) {
  std::vector<dns::NameServer> out;
  out.reserve(in.size());
  for (const auto& ns : in) out.push_back({ns.Net, ns.Addr, ns.ProxyAdapter, ns.ProxyName, ns.Params, ns.PreferH3});
  return out;
}

// The cast removes const because the resolver's policy takes a non-const pointer. The matcher
// itself is shared with the parsed configuration, not copied.
std::vector<dns::Policy> toPolicies(const std::vector<Policy>& in) {
  std::vector<dns::Policy> out;
  out.reserve(in.size());
  for (const auto& p : in)
    out.push_back({p.Domain, std::const_pointer_cast<constant::DomainMatcher>(p.Matcher), toNameServers(p.NameServers)});
  return out;
}

}  // namespace

// The tunnel outbounds read their `dns` lists with the same syntax.
[[maybe_unused]] const bool kTunnelParser = outbound::SetTunnelNameServerParser(
    [](const std::vector<std::string>& l) -> Result<std::vector<dns::NameServer>> {
      // Both flags are off: a tunnel's servers get no "RULES" proxy by default and no HTTP/3
      // preference.
      auto r = parseNameServer(l, false, false);
      if (!r) return Fail(r.error());
      return toNameServers(*r);
    });

// Carries over the server lists, policies, fallback filters, cache settings and timeout. The
// listen address, hosts switches, enhanced mode and fake-IP settings are not handed over here.
dns::Config ResolverConfig(const DNS& c) {
  dns::Config cfg;
  cfg.NameServer = toNameServers(c.NameServer);
  cfg.Fallback = toNameServers(c.Fallback);
  cfg.FallbackIPFilter = Unconst(c.FallbackIPFilter);
  cfg.FallbackDomainFilter = Unconst(c.FallbackDomainFilter);
  cfg.DefaultNameserver = toNameServers(c.DefaultNameserver);
  cfg.NameServerPolicy = toPolicies(c.NameServerPolicy);
  cfg.ProxyServerNameserver = toNameServers(c.ProxyServerNameserver);
  cfg.ProxyServerPolicy = toPolicies(c.ProxyServerPolicy);
  cfg.DirectNameServer = toNameServers(c.DirectNameServer);
  cfg.DirectFollowPolicy = c.DirectFollowPolicy;
  cfg.CacheAlgorithm = c.CacheAlgorithm;
  cfg.CacheMaxSize = c.CacheMaxSize;
  cfg.IPv6Timeout = c.IPv6Timeout;
  return cfg;
}

namespace detail {

// Checks and builds the whole section. Apart from the first test and the trial build at the end,
// the checks also run when DNS is disabled.
Result<DNS> parseDNS(const RawConfig& raw, const tunnel::RuleProviderMap& ruleProviders) {
  const RawDNS& cfg = raw.DNS;
  if (cfg.Enable && cfg.NameServer.empty())
    return Fail(Error::New("if DNS configuration is turned on, NameServer cannot be empty"));
  if (cfg.RespectRules && cfg.ProxyServerNameserver.empty())
    return Fail(Error::New("if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"));
  DNS dns;
  dns.Enable = cfg.Enable;
  dns.Listen = cfg.Listen;
  dns.PreferH3 = cfg.PreferH3;
  dns.IPv6Timeout = cfg.IPv6Timeout;
  dns.IPv6 = cfg.IPv6;
  dns.UseHosts = cfg.UseHosts;
  dns.UseSystemHosts = cfg.UseSystemHosts;
  dns.EnhancedMode = cfg.EnhancedMode;
  dns.CacheAlgorithm = cfg.CacheAlgorithm;
  dns.CacheMaxSize = cfg.CacheMaxSize;

  // Parses one list with the section's HTTP/3 preference and writes the target only on success.
  // The respect argument decides whether entries without a proxy get "RULES"; just the main and
  // fallback lists pass the configured value.
  auto read = [&](const std::vector<std::string>& list, bool respect, std::vector<NameServer>& to) -> Error {
    auto r = parseNameServer(list, respect, cfg.PreferH3);
    if (!r) return r.error();
    to = std::move(*r);
    return {};
  };
  if (Error e = read(cfg.NameServer, cfg.RespectRules, dns.NameServer)) return Fail(e);
  if (Error e = read(cfg.Fallback, cfg.RespectRules, dns.Fallback)) return Fail(e);
  auto policy = parseNameServerPolicy(cfg.NameServerPolicy, ruleProviders, cfg.RespectRules, cfg.PreferH3);
  if (!policy) return Fail(policy.error());
  dns.NameServerPolicy = std::move(*policy);
  if (Error e = read(cfg.ProxyServerNameserver, false, dns.ProxyServerNameserver)) return Fail(e);
  auto proxyPolicy = parseNameServerPolicy(cfg.ProxyServerNameserverPolicy, ruleProviders, false, cfg.PreferH3);
  if (!proxyPolicy) return Fail(proxyPolicy.error());
  dns.ProxyServerPolicy = std::move(*proxyPolicy);
  // Has to follow both parses above, as it compares their results.
  if (!dns.ProxyServerPolicy.empty() && dns.ProxyServerNameserver.empty())
    return Fail(Error::New("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"));
  if (Error e = read(cfg.DirectNameServer, false, dns.DirectNameServer)) return Fail(e);
  dns.DirectFollowPolicy = cfg.DirectNameServerFollowPolicy;

  if (cfg.DefaultNameserver.empty())
    return Fail(Error::New("default nameserver should have at least one nameserver"));
  if (Error e = read(cfg.DefaultNameserver, false, dns.DefaultNameserver)) return Fail(e);
  for (const auto& ns : dns.DefaultNameserver) {
    if (ns.Net == "system") continue;
    if (!isIP(serverHost(ns))) return Fail(Error::New("default nameserver should be pure IP"));
  }

  // An empty range is allowed and leaves the field as it was; the pool loop below skips a range
  // that is not valid.
  if (!cfg.FakeIPRange.empty()) {
    auto p = netip::Prefix::Parse(cfg.FakeIPRange);
    if (!p) return Fail(p.error());
    if (!p->Addr().Is4()) return Fail(Error::New("dns.fake-ip-range must be a IPv4 prefix"));
    dns.FakeIPRange = *p;
  }
  if (!cfg.FakeIPRange6.empty()) {
    auto p = netip::Prefix::Parse(cfg.FakeIPRange6);
    if (!p) return Fail(p.error());
    if (!p->Addr().Is6()) return Fail(Error::New("dns.fake-ip-range6 must be a IPv6 prefix"));
    dns.FakeIPRange6 = *p;
  }

  if (cfg.EnhancedMode == constant::DNSMode::FakeIP) {
    // Collects the fallback servers given by host name. The Insert result is discarded, so a host
    // the trie refuses does not fail the configuration. Rule mode makes no use of this trie.
    trie::DomainTrie<> fallbackHosts;
    for (const auto& ns : dns.Fallback) {
      std::string host = serverHost(ns);
      if (isIP(host)) continue;
      (void)fallbackHosts.Insert(host, {});
    }
    dns.FakeIPSkipper.Mode = cfg.FakeIPFilterMode;
    if (cfg.FakeIPFilterMode == constant::FilterMode::Rule) {
      auto r = parseFakeIPRules(cfg.FakeIPFilter, ruleProviders);
      if (!r) return Fail(r.error());
      dns.FakeIPSkipper.Rules = std::move(*r);
    } else {
      auto h = parseDomain(cfg.FakeIPFilter, dns.Fallback.empty() ? nullptr : &fallbackHosts, "dns.fake-ip-filter",
                           ruleProviders);
      if (!h) return Fail(h.error());
      dns.FakeIPSkipper.Host = std::move(*h);
    }
    dns.FakeIPTTL = cfg.FakeIPTTL;
    // A range the pool cannot use fails here, not later at the apply; the
    // pool itself is made by the apply, which may take over a running one.
    for (auto [range, pool] : {std::pair{&dns.FakeIPRange, &dns.FakeIPPool}, std::pair{&dns.FakeIPRange6, &dns.FakeIPPool6}}) {
      if (!range->IsValid()) continue;
      *pool = FakeIPPoolOptions{*range, 1000, raw.Profile.StoreFakeIP};
      // The trial pool is dropped at once; just its error matters. It is given false where the
      // stored options carry StoreFakeIP.
      if (auto p = fakeip::Pool::New(*range, (*pool)->Size, false); !p) return Fail(p.error());
    }
    // One usable range is enough: IPv4 alone or IPv6 alone passes.
    if (!dns.FakeIPPool && !dns.FakeIPPool6)
      return Fail(Error::New("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"));
  }

  // The filters are built only when fallback servers are configured; otherwise their settings are
  // not even checked.
  if (!cfg.Fallback.empty()) {
    const RawFallbackFilter& ff = cfg.FallbackFilter;
    if (ff.GeoIP) {
      auto m = parseIPCIDR({"geoip:" + ff.GeoIPCode}, "dns.fallback-filter.geoip", ruleProviders);
      if (!m) return Fail(Errorf("load GeoIP dns fallback filter error, {}", m.error()));
      for (auto& x : *m) dns.FallbackIPFilter.push_back(std::move(x));
    }
    if (!ff.IPCIDR.empty()) {
      auto set = std::make_shared<cidr::IpCidrSet>();
      for (std::size_t i = 0; i < ff.IPCIDR.size(); ++i) {
        if (auto st = set->AddIpCidrForString(ff.IPCIDR[i]); !st)
          return Fail(Errorf("DNS FallbackIP[{}] format error: {}", i, st.error()));
      }
      // Merge runs once, after the last range was added and before the set is shared as a matcher.
      if (auto st = set->Merge(); !st) return Fail(st.error());
      dns.FallbackIPFilter.push_back(set);
    }
    if (!ff.Domain.empty()) {
      trie::DomainTrie<> tree;
      for (std::size_t i = 0; i < ff.Domain.size(); ++i) {
        if (auto st = tree.Insert(ff.Domain[i], {}); !st)
          return Fail(Errorf("DNS FallbackDomain[{}] format error: {}", i, st.error()));
      }
      // The whole domain list becomes one matcher, so five domains add one element to
      // FallbackDomainFilter.
      dns.FallbackDomainFilter.push_back(tree.NewDomainSet());
    }
    if (!ff.GeoSite.empty()) {
      log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      for (std::size_t i = 0; i < ff.GeoSite.size(); ++i) {
        auto m = parseDomain({"geosite:" + ff.GeoSite[i]}, nullptr, "dns.fallback-filter.geosite", ruleProviders);
        if (!m) return Fail(Errorf("DNS FallbackGeosite[{}] format error: {}", i, m.error()));
        for (auto& x : *m) dns.FallbackDomainFilter.push_back(std::move(x));
      }
    }
  }
  // Every nameserver must be one the resolver serves (no QUIC transport
  // yet): built once here so the apply meets no error of its own.
  if (dns.Enable) {
    // Must stay last, since ResolverConfig reads the lists, policies and filters filled above. The
    // resolver built here is discarded.
    if (auto built = dns::NewResolver(ResolverConfig(dns)); !built) return Fail(built.error());
  }
  return dns;
}

}  // namespace detail
}  // namespace drovane::config
