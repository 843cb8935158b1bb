/*
 * Turns one group entry of the configuration into a working group. ParseProxyGroup decodes the
 * shared options, widens the member lists for the include-all settings, resolves names to proxies
 * and providers, settles the test URL and interval, and hands the result to the maker found in the
 * kind table. Directly listed proxies are wrapped in a provider that is stored in the caller's map
 * under the group's name, so the map changes as groups are parsed. A name can only be resolved if
 * it is already in the maps, so a group must be parsed after those it contains. The default
 * provider and GLOBAL are built separately at the end.
 */
#include "adapter/outboundgroup/parser.h"

#include <functional>

#include <fmt/format.h>

#include "common/structure/structure.h"
#include "common/utils/kind_table.h"
#include "log/log.h"
#include "rules/common/regex.h"

namespace drovane::outboundgroup {

namespace {

const structure::Decoder& groupOptionDecoder() {
  static const structure::Decoder d({.TagKey = "group", .WeakTyping = true, .KeyRewriter = {}, .ExactKeys = false});
  return d;
}

Error FormatError() { return Error::New("format error"); }

// Keeps the order and any repeats of names. One unknown name fails the whole list.
Result<ProxyList> getProxies(const ProxyMap& mapping, const std::vector<std::string>& names) {
  ProxyList out;
  for (const auto& name : names) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Fail(Errorf("'{}' not found", name));
    out.push_back(it->second);
  }
  return out;
}

Result<ProviderList> getProviders(const ProviderMap& mapping, const std::vector<std::string>& names) {
  ProviderList out;
  for (const auto& name : names) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Fail(Errorf("'{}' not found", name));
    // ParseProxyGroup stores each group's own provider in this same map, so a group's name can be
    // found here; this check refuses it in `use`.
    if (it->second->VehicleType() == constant::provider::VehicleType::Compatible)
      return Fail(Errorf("proxy group {} can't contains in `use`", name));
    out.push_back(it->second);
  }
  return out;
}

void addTestUrlToProviders(const ProviderList& providers, const std::string& url, const StatusRanges& expected,
                           const std::string& filter, std::uint32_t interval) {
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expected, filter, interval);
}

// Splits at each backtick and keeps empty pieces: "a`b" gives "a" and "b", "a`" gives "a" and an
// empty piece, and empty text gives one empty piece.
std::vector<std::string> CutTicks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find('`', start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::string TrimSpace(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

using GroupPtr = std::shared_ptr<constant::ProxyAdapter>;

// A group kind: whether its own proxies are health-checked on a timer by
// default, and its constructor over the decoded option, the entry, the empty
// fallback and the group's providers.
struct GroupKind {
  bool tested = true;
  std::function<Result<GroupPtr>(const GroupCommonOption& o, const structure::Value& mapping, ProxyPtr emptyFallback,
                                 ProviderList providers)>
      make;
};

// Gives the makers one return type by turning a pointer to the concrete group into one to its
// base, with errors passed on.
template <typename T>
Result<GroupPtr> Up(Result<std::shared_ptr<T>> g) {
  if (!g) return Fail(g.error());
  return GroupPtr(std::move(*g));
}

// The "type" texts of proxy-groups, compared exactly.
const utils::KindTable<GroupKind>& GroupKinds() {
  static const utils::KindTable<GroupKind> table = {
      {"select",
       {false,
        [](const GroupCommonOption& o, const structure::Value&, ProxyPtr fallback, ProviderList providers) {
          return Up(NewSelector(o, std::move(fallback), std::move(providers)));
        }}},
      {"url-test",
       {true,
        [](const GroupCommonOption& o, const structure::Value& mapping, ProxyPtr fallback, ProviderList providers) {
          std::uint16_t tolerance = 0;
          // Read from the raw entry because the shared options have no such field. Only a number
          // of integer kind counts; a quoted one leaves the tolerance at 0.
          if (const auto* t = mapping.Find("tolerance")) {
            if (t->kind() == structure::Value::Kind::Int) tolerance = static_cast<std::uint16_t>(t->AsInt());
            else if (t->kind() == structure::Value::Kind::Uint) tolerance = static_cast<std::uint16_t>(t->AsUint());
          }
          return Up(NewURLTest(o, std::move(fallback), std::move(providers), tolerance));
        }}},
      {"fallback",
       {true,
        [](const GroupCommonOption& o, const structure::Value&, ProxyPtr fallback, ProviderList providers) {
          return Up(NewFallback(o, std::move(fallback), std::move(providers)));
        }}},
      {"load-balance",
       {true,
        [](const GroupCommonOption& o, const structure::Value& mapping, ProxyPtr fallback, ProviderList providers) {
          // Used when the entry has no strategy or one that isn't text. Other text goes to
          // NewStrategy, whose error comes back from NewLoadBalance.
          std::string strategy = "consistent-hashing";
          if (const auto* s = mapping.Find("strategy"); s && s->IsString()) strategy = s->AsString();
          return Up(NewLoadBalance(o, std::move(fallback), std::move(providers), strategy));
        }}},
      // Known so that its users learn what replaced it.
      {"relay",
       {false,
        [](const GroupCommonOption& o, const structure::Value&, ProxyPtr, ProviderList) -> Result<GroupPtr> {
          return Fail(Errorf("{}: The group [{}] with relay type was removed, please using dialer-proxy instead",
                             Error::New("unsupported type"), o.Name));
        }}},
  };
  return table;
}

}  // namespace

Result<std::shared_ptr<constant::ProxyAdapter>> ParseProxyGroup(const structure::Value& mapping,
                                                                const ProxyMap& proxies, ProviderMap& providers,
                                                                const std::vector<std::string>& allProxies,
                                                                const std::vector<std::string>& allProviders) {
  GroupCommonOption o;
  // Set before decoding so that an entry without the key stays lazy, while an explicit false still
  // overrides it.
  o.Lazy = true;
  if (groupOptionDecoder().Decode(mapping, &o)) return Fail(FormatError());
  if (o.Name.empty() || o.Type.empty()) return Fail(FormatError());
  const std::string& name = o.Name;
  // An unknown kind is reported after the members are checked.
  const GroupKind* kind = GroupKinds().Find(o.Type);

  // This and the next two checks only log. The group is still built, without the setting.
  if (mapping.Find("routing-mark"))
    log::Errorln("The group [{}] with routing-mark configuration was removed, please set it directly on the proxy "
                 "instead",
                 name);
  if (mapping.Find("interface-name"))
    log::Errorln("The group [{}] with interface-name configuration was removed, please set it directly on the proxy "
                 "instead",
                 name);
  if (mapping.Find("dialer-proxy"))
    log::Errorln("The group [{}] with dialer-proxy configuration is not allowed, please set it directly on the proxy "
                 "instead",
                 name);

  // The struct's default covers a missing key; this covers a key written with empty text.
  if (o.EmptyFallback.empty()) o.EmptyFallback = "COMPATIBLE";
  auto fallbackIt = proxies.find(o.EmptyFallback);
  if (fallbackIt == proxies.end())
    return Fail(Errorf("{}: empty fallback proxy '{}' not found", name, o.EmptyFallback));
  const ProxyPtr emptyFallback = fallbackIt->second;

  if (o.IncludeAll) o.IncludeAllProxies = o.IncludeAllProviders = true;
  // Replaces the entry's own `use` list, whereas the proxies below are added after those the entry
  // lists.
  if (o.IncludeAllProviders) o.Use = allProviders;
  if (o.IncludeAllProxies) {
    if (!o.Filter.empty()) {
      std::vector<RegexPtr> regs;
      for (const auto& piece : CutTicks(o.Filter)) {
        auto re = rules::common::Regex::CompileCaseSensitive(piece, "filter");
        if (!re) return Fail(Errorf("{}: invalid filter regex {}: {}", name, piece, re.error()));
        regs.push_back(*re);
      }
      for (const auto& p : allProxies)
        for (const auto& re : regs)
          if (re->MatchString(p)) o.Proxies.push_back(p);
    } else {
      o.Proxies.insert(o.Proxies.end(), allProxies.begin(), allProxies.end());
    }
    // With include-all, a filter that matches nothing leaves a group holding just the empty
    // fallback instead of failing the check below.
    if (o.Proxies.empty() && o.Use.empty()) o.Proxies = {o.EmptyFallback};
  }
  if (o.Proxies.empty() && o.Use.empty()) return Fail(Errorf("{}: {}", name, Error::New("`use` or `proxies` missing")));

  // Parsed for every kind, so a malformed status fails the group here. The ranges go to the health
  // checks, while the text is kept for the group, with "*" standing for no restriction.
  auto expected = utils::NewUnsignedRanges<std::uint16_t>(o.ExpectedStatus);
  if (!expected) return Fail(Errorf("{}: {}", name, expected.error()));
  o.ExpectedStatus = TrimSpace(o.ExpectedStatus);
  if (o.ExpectedStatus.empty()) o.ExpectedStatus = "*";

  ProviderList groupProviders;
  if (!o.Use.empty()) {
    auto use = getProviders(providers, o.Use);
    if (!use) return Fail(Errorf("{}: {}", name, use.error()));
    groupProviders = std::move(*use);
    // Members are asked whether they are alive for a given URL, so the group and its providers
    // should test the same one. A URL in the entry is registered with the providers; without one
    // the group adopts the first that a provider has, in `use` order, and then the default.
    if (!o.URL.empty()) {
      addTestUrlToProviders(groupProviders, o.URL, *expected, o.Filter, static_cast<std::uint32_t>(o.Interval));
    } else {
      for (const auto& p : groupProviders) {
        if (auto u = p->HealthCheckURL(); !u.empty()) {
          o.URL = u;
          break;
        }
      }
      if (o.URL.empty()) o.URL = DefaultTestURL();
    }
  }
  if (!o.Proxies.empty()) {
    auto listed = getProxies(proxies, o.Proxies);
    if (!listed) return Fail(Errorf("{}: {}", name, listed.error()));
    // The group's own provider is stored under the group's name, so a provider already there would
    // be overwritten. A group with only `use` adds nothing to the map and skips this check.
    if (providers.contains(name)) return Fail(Errorf("{}: {}", name, Error::New("duplicate provider name")));
    if (o.URL.empty()) o.URL = DefaultTestURL();
    // Comes after the providers in `use` were given the interval as written, so the default of 300
    // seconds applies only to the group's own proxies. A select group keeps 0.
    if ((!kind || kind->tested) && o.Interval == 0) o.Interval = 300;
    auto hc = provider::NewHealthCheck(*listed, o.URL, static_cast<std::uint32_t>(o.TestTimeout),
                                       static_cast<std::uint32_t>(o.Interval), o.Lazy, *expected);
    auto own = provider::NewCompatibleProvider(name, *listed, hc);
    if (!own) return Fail(Errorf("{}: {}", name, own.error()));
    // Goes to the front, ahead of the providers from `use`.
    groupProviders.insert(groupProviders.begin(), *own);
    providers[name] = *own;
  }

  // Left until here so that errors in the members are reported before an unknown type. Earlier
  // steps must allow for a null kind, as the interval default does.
  if (!kind) return Fail(Errorf("{}: {}", Error::New("unsupported type"), o.Type));
  return kind->make(o, mapping, emptyFallback, std::move(groupProviders));
}

// Wraps the given proxies, without those of type Pass and PassRule, in the provider named
// "default".
Result<provider::CompatibleProviderPtr> NewDefaultProvider(const ProxyList& members) {
  ProxyList kept;
  kept.reserve(members.size());
  for (const auto& p : members) {
    const auto type = p->Type();
    if (type == constant::AdapterType::Pass || type == constant::AdapterType::PassRule) continue;
    kept.push_back(p);
  }
  // Must come before the next line, which moves kept away. The check gets no URL and an interval
  // of 0.
  auto hc = provider::NewHealthCheck(kept, "", 5000, 0, true, {});
  return provider::NewCompatibleProvider("default", std::move(kept), std::move(hc));
}

// Doesn't go through ParseProxyGroup, so what that would fill in is set by hand. With the default
// URL stored here, the selector's view shows an empty test URL.
Result<std::shared_ptr<Selector>> NewGlobal(provider::CompatibleProviderPtr defaults, ProxyPtr compatible) {
  GroupCommonOption o;
  o.Name = "GLOBAL";
  o.Type = "select";
  o.URL = DefaultTestURL();
  return NewSelector(o, std::move(compatible), ProviderList{std::move(defaults)});
}

}  // namespace drovane::outboundgroup
