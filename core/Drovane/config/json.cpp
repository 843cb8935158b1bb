// A readable form of a parsed configuration. Secrets (the controller's
// secret, user passwords, TUIC tokens and passwords) are never written.

#include <nlohmann/json.hpp>

#include "common/structure/fields.h"
#include "config/config.h"

namespace drovane::config {

namespace {

using J = nlohmann::ordered_json;

// Writes a parsed configuration as one ordered JSON object, for reading rather than for loading
// back. ConfigJSON fills the sections one after another, and the small helpers above it turn
// servers, policies, rules, option entries and fake-IP pools into JSON. Matchers are shown as a
// flag or a count instead of their content. Selected secrets pass through this function, which
// tells an unset value from a set one without showing it. The configuration is only read, and its
// providers, proxies and rules are asked for their type or text.
std::string redacted(const std::string& secret) { return secret.empty() ? "" : "<redacted>"; }

// Starts from an explicit array so that an empty list prints as [] and not as null. ProxyAdapter
// is left out; ProxyName is the part of the proxy choice that is shown.
J nameServers(const std::vector<NameServer>& list) {
  J out = J::array();
  for (const auto& ns : list) {
    J e = J::object();
    e["net"] = ns.Net;
    e["addr"] = ns.Addr;
    e["proxy-name"] = ns.ProxyName;
    e["params"] = J(ns.Params);
    e["prefer-h3"] = ns.PreferH3;
    out.push_back(std::move(e));
  }
  return out;
}

J policies(const std::vector<Policy>& list) {
  J out = J::array();
  for (const auto& p : list) {
    J e = J::object();
    e["domain"] = p.Domain;
    // A matcher is reported as present or absent. A policy made from a rule-set or geosite has an
    // empty "domain", so this flag is what tells it apart from a plain domain policy.
    e["matcher"] = p.Matcher != nullptr;
    e["nameservers"] = nameServers(p.NameServers);
    out.push_back(std::move(e));
  }
  return out;
}

// The pointer is used without a test, so callers must pass lists that hold no null rules. Serves
// the main rules, the sub-rules and the fake-IP filter alike.
J rule(const constant::RulePtr& r) {
  J e = J::object();
  e["type"] = std::string(constant::String(r->RuleType()));
  e["payload"] = r->Payload();
  e["adapter"] = r->Adapter();
  return e;
}

// Gives just name and type, so the other settings of a proxy, group, provider or listener do not
// reach the output. The library reads a braced list of pairs that start with a string as an
// object, which is why each element becomes {"name": ..., "type": ...}.
J entries(const std::vector<OptionEntry>& list) {
  J out = J::array();
  for (const auto& o : list) out.push_back(J{{"name", o.Name}, {"type", o.Type}});
  return out;
}

// A pool that was not configured becomes JSON null, which keeps the key in the output and sets it
// apart from a pool with values.
J pool(const std::optional<FakeIPPoolOptions>& p) {
  if (!p) return nullptr;
  return J{{"ipnet", p->IPNet.String()}, {"size", p->Size}, {"persist", p->Persist}};
}

// An unset range prints as an empty string, so String() is not called on an invalid prefix.
J prefixText(const netip::Prefix& p) { return p.IsValid() ? J(p.String()) : J(""); }

}  // namespace

// Keys appear in the order they are assigned here, because ordered_json keeps insertion order.
// Moving a block therefore changes the output text.
nlohmann::ordered_json ConfigJSON(const Config& cfg) {
  J out = J::object();
  J general = GeneralJSON(cfg.General);
  // A reference into general, so the edits below change the object that is moved into the output
  // afterwards. If the key is missing, the access adds it as null; contains() is then false and
  // both edits are skipped.
  auto& tuic = general["tuic-server"];
  // The whole list is replaced by one marker, so the number of tokens is hidden too.
  if (tuic.contains("token")) tuic["token"] = J::array({"<redacted>"});
  // The keys of the users object stay visible and the values are overwritten in place through the
  // reference that items() gives.
  if (tuic.contains("users"))
    for (auto& [k, v] : tuic["users"].items()) v = "<redacted>";
  // Must come after the redaction above, since the object is handed over here.
  out["general"] = std::move(general);

  const Controller& c = cfg.Controller;
  out["controller"] = J{{"external-controller", c.ExternalController},
                        {"external-controller-tls", c.ExternalControllerTLS},
                        {"external-controller-unix", c.ExternalControllerUnix},
                        {"external-controller-pipe", c.ExternalControllerPipe},
                        {"external-ui", c.ExternalUI},
                        {"external-ui-url", c.ExternalUIURL},
                        {"external-ui-name", c.ExternalUIName},
                        {"external-doh-server", c.ExternalDohServer},
                        {"secret", redacted(c.Secret)},
                        {"cors", J{{"allow-origins", c.Cors.AllowOrigins},
                                   {"allow-private-network", c.Cors.AllowPrivateNetwork}}}};
  out["experimental"] = J{{"ngtcp2-disable-gso", cfg.Experimental.Ngtcp2DisableGSO},
                          {"ngtcp2-disable-ecn", cfg.Experimental.Ngtcp2DisableECN},
                          {"dialer-ip4p-convert", cfg.Experimental.IP4PEnable}};
  out["iptables"] = J{{"enable", cfg.IPTables.Enable},
                      {"inbound-interface", cfg.IPTables.InboundInterface},
                      {"bypass", cfg.IPTables.Bypass},
                      {"dns-redirect", cfg.IPTables.DnsRedirect}};
  out["ntp"] = J{{"enable", cfg.NTP.Enable},         {"server", cfg.NTP.Server},
                 {"port", cfg.NTP.Port},             {"interval", cfg.NTP.Interval},
                 {"dialer-proxy", cfg.NTP.DialerProxy}, {"write-to-system", cfg.NTP.WriteToSystem}};
  out["profile"] = J{{"store-selected", cfg.Profile.StoreSelected}, {"store-fake-ip", cfg.Profile.StoreFakeIP}};
  // Of these fields the private key and the ECH key are redacted; the certificates are written as
  // configured.
  out["tls"] = J{{"certificate", cfg.TLS.Certificate},
                 {"private-key", redacted(cfg.TLS.PrivateKey)},
                 {"client-auth-type", cfg.TLS.ClientAuthType},
                 {"client-auth-cert", cfg.TLS.ClientAuthCert},
                 {"ech-key", redacted(cfg.TLS.EchKey)},
                 {"custom-certifactes", cfg.TLS.CustomTrustCert}};

  const DNS& d = cfg.DNS;
  // The fallback filters are given as numbers of matchers, not of configured lines: a whole list
  // of fallback domains counts as 1. The "rules" array inside "fake-ip-skipper" starts empty and
  // is filled right after.
  out["dns"] = J{{"enable", d.Enable},
                 {"prefer-h3", d.PreferH3},
                 {"ipv6", d.IPv6},
                 {"ipv6-timeout", d.IPv6Timeout},
                 {"use-hosts", d.UseHosts},
                 {"use-system-hosts", d.UseSystemHosts},
                 {"nameserver", nameServers(d.NameServer)},
                 {"fallback", nameServers(d.Fallback)},
                 {"fallback-ip-filter", d.FallbackIPFilter.size()},
                 {"fallback-domain-filter", d.FallbackDomainFilter.size()},
                 {"listen", d.Listen},
                 {"enhanced-mode", std::string(constant::String(d.EnhancedMode))},
                 {"cache-algorithm", d.CacheAlgorithm},
                 {"cache-max-size", d.CacheMaxSize},
                 {"default-nameserver", nameServers(d.DefaultNameserver)},
                 {"fake-ip-range", prefixText(d.FakeIPRange)},
                 {"fake-ip-range6", prefixText(d.FakeIPRange6)},
                 {"fake-ip-pool", pool(d.FakeIPPool)},
                 {"fake-ip-pool6", pool(d.FakeIPPool6)},
                 {"fake-ip-skipper", J{{"mode", std::string(constant::String(d.FakeIPSkipper.Mode))},
                                       {"rules", J::array()},
                                       {"host-matchers", d.FakeIPSkipper.Host.size()}}},
                 {"fake-ip-ttl", d.FakeIPTTL},
                 {"nameserver-policy", policies(d.NameServerPolicy)},
                 {"proxy-server-nameserver", nameServers(d.ProxyServerNameserver)},
                 {"proxy-server-nameserver-policy", policies(d.ProxyServerPolicy)},
                 {"direct-nameserver", nameServers(d.DirectNameServer)},
                 {"direct-nameserver-follow-policy", d.DirectFollowPolicy}};
  // Follows the same path of keys as the object just built. Outside rule mode parseDNS leaves this
  // list empty and the array stays [].
  for (const auto& r : d.FakeIPSkipper.Rules) out["dns"]["fake-ip-skipper"]["rules"].push_back(rule(r));

  // Without a hosts trie the result is an empty object, so the key is present either way.
  J hosts = J::object();
  if (cfg.Hosts) {
    for (const auto& [pattern, v] : cfg.Hosts->Entries()) {
      // A pattern maps either to another domain, written as a string, or to addresses, written as
      // an array. The array form is kept even for a single address.
      if (v.IsDomain) {
        hosts[pattern] = v.Domain;
      } else {
        J ips = J::array();
        for (const auto& ip : v.IPs) ips.push_back(ip.String());
        hosts[pattern] = std::move(ips);
      }
    }
  }
  out["hosts"] = std::move(hosts);

  J rules = J::array();
  for (const auto& r : cfg.Rules) rules.push_back(rule(r));
  out["rules"] = std::move(rules);
  // A missing table of sub-rules gives {}, while a sub-rule without lines gives an empty array
  // under its name.
  J sub = J::object();
  if (cfg.SubRules) {
    for (const auto& [name, list] : *cfg.SubRules) {
      J l = J::array();
      for (const auto& r : list) l.push_back(rule(r));
      sub[name] = std::move(l);
    }
  }
  out["sub-rules"] = std::move(sub);

  // Only the user name is copied.
  J users = J::array();
  for (const auto& u : cfg.Users) users.push_back(u.User);
  out["users"] = std::move(users);

  // An array of name and type pairs, unlike the rule providers below, which form an object keyed
  // by name.
  J proxies = J::array();
  for (const auto& [name, p] : cfg.Proxies) proxies.push_back(J{{"name", name}, {"type", std::string(constant::String(p->Type()))}});
  out["proxies"] = std::move(proxies);
  out["proxy-names"] = cfg.ProxyNames;
  out["proxy-options"] = entries(cfg.ProxyOptions);
  out["group-options"] = entries(cfg.GroupOptions);
  out["provider-options"] = entries(cfg.ProviderOptions);
  out["listener-options"] = entries(cfg.ListenerOptions);
  // Shows how a provider behaves and where it comes from, but not the rules it holds.
  J rps = J::object();
  for (const auto& [name, p] : cfg.RuleProviders)
    rps[name] = J{{"behavior", std::string(constant::provider::String(p->Behavior()))},
                  {"vehicle", std::string(constant::provider::String(p->VehicleType()))}};
  out["rule-providers"] = std::move(rps);

  J tunnels = J::array();
  for (const auto& t : cfg.Tunnels)
    tunnels.push_back(J{{"network", t.Network}, {"address", t.Address}, {"target", t.Target}, {"proxy", t.Proxy}});
  out["tunnels"] = std::move(tunnels);

  const Sniffer& s = cfg.Sniffer;
  // Keyed by the text of the sniffer kind, with the port ranges joined into one string by
  // String().
  J sniffers = J::object();
  for (const auto& [kind, sc] : s.Sniffers)
    sniffers[std::string(constant::sniffer::String(kind))] =
        J{{"override-destination", sc.OverrideDest}, {"ports", sc.Ports.String()}};
  // The domain and address lists are again counts of matchers. The sniffers object is moved in
  // here, so it must be complete by this point.
  out["sniffer"] = J{{"enable", s.Enable},
                     {"sniff", std::move(sniffers)},
                     {"force-domain", s.ForceDomain.size()},
                     {"skip-src-address", s.SkipSrcAddress.size()},
                     {"skip-dst-address", s.SkipDstAddress.size()},
                     {"skip-domain", s.SkipDomain.size()},
                     {"force-dns-mapping", s.ForceDnsMapping},
                     {"parse-pure-ip", s.ParsePureIp}};
  return out;
}

}  // namespace drovane::config
