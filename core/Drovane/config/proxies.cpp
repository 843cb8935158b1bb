// Proxies, proxy providers, groups and listeners of the configuration.

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "adapter/adapter.h"
#include "adapter/outbound/option.h"
#include "adapter/outbound/outbound.h"
#include "adapter/outboundgroup/option.h"
#include "common/async/parallel.h"
#include "common/structure/fields.h"
#include "config/internal.h"

namespace drovane::config::detail {

namespace {

// The two keys every proxy and listener entry needs before its kind is known.
struct EntryHead {
  std::string Name;
};
STRUCTURE_DECLARE(EntryHead);
STRUCTURE_FIELDS(EntryHead, STRUCTURE_FIELD(Name, R"(proxy:"name" inbound:"name")"))

const structure::Decoder& proxyDecoder() {
  static const structure::Decoder d(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = structure::DashKeyRewriter(), .ExactKeys = false});
  return d;
}
const structure::Decoder& groupDecoder() {
  static const structure::Decoder d({.TagKey = "group", .WeakTyping = true, .KeyRewriter = {}, .ExactKeys = false});
  return d;
}
const structure::Decoder& inboundDecoder() {
  static const structure::Decoder d(
      {.TagKey = "inbound", .WeakTyping = true, .KeyRewriter = structure::DashKeyRewriter(), .ExactKeys = false});
  return d;
}

std::string textAt(const structure::Value& mapping, std::string_view key) {
  const structure::Value* v = mapping.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

// Without a proxy builder an entry is checked as far as its option record
// is known and kept as it is.
Result<OptionEntry> proxyEntry(const structure::Value& mapping) {
  const structure::Value* type = mapping.Find("type");
  if (type == nullptr || !type->IsString()) return Fail(Error::New("missing type"));
  OptionEntry e{.Name = {}, .Type = type->AsString(), .Mapping = mapping};
  if (e.Type == "ss") {
    outbound::ShadowSocksOption opt;
    if (Error err = proxyDecoder().Decode(mapping, &opt)) return Fail(err);
    e.Name = opt.Name;
  } else {
    EntryHead head;
    if (Error err = proxyDecoder().Decode(mapping, &head)) return Fail(err);
    e.Name = head.Name;
  }
  return e;
}

struct graphNode {
  int indegree = 0;
  int topo = -1;
  const structure::Value* data = nullptr;
  int outdegree = 0;
  std::optional<outboundgroup::GroupCommonOption> option;
  std::vector<std::string> from;
};

// Orders the groups so that each stands after every group it lists.
Error proxyGroupsDagSort(std::vector<structure::Value>& groups, std::vector<outboundgroup::GroupCommonOption>& options) {
  std::map<std::string, graphNode> graph;
  for (const auto& mapping : groups) {
    outboundgroup::GroupCommonOption option;
    if (Error err = groupDecoder().Decode(mapping, &option))
      return Errorf("ProxyGroup {}: {}", option.Name, err.text());
    auto it = graph.find(option.Name);
    if (it != graph.end()) {
      if (it->second.data) return Errorf("ProxyGroup {}: duplicate group name", option.Name);
      it->second.data = &mapping;
      it->second.option = option;
    } else {
      graphNode n;
      n.data = &mapping;
      n.option = option;
      graph.emplace(option.Name, std::move(n));
    }
    for (const auto& member : option.Proxies) {
      auto [m, inserted] = graph.try_emplace(member);
      if (inserted) m->second.indegree = 1;
      else ++m->second.indegree;
    }
  }
  std::deque<std::string> queue;
  for (const auto& [name, n] : graph)
    if (n.indegree == 0) queue.push_back(name);
  const std::size_t count = groups.size();
  std::vector<structure::Value> sorted(count);
  std::vector<outboundgroup::GroupCommonOption> sortedOptions(count);
  std::size_t index = 0;
  while (!queue.empty()) {
    std::string name = queue.front();
    queue.pop_front();
    auto it = graph.find(name);
    if (it->second.option) {
      sorted[count - 1 - index] = *it->second.data;
      sortedOptions[count - 1 - index] = *it->second.option;
      ++index;
      for (const auto& member : it->second.option->Proxies) {
        auto m = graph.find(member);
        if (m != graph.end() && --m->second.indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }
  if (graph.empty()) {
    groups = std::move(sorted);
    options = std::move(sortedOptions);
    return {};
  }
  for (auto& [name, n] : graph) {
    if (!n.option) continue;
    for (const auto& member : n.option->Proxies) {
      auto m = graph.find(member);
      if (m == graph.end()) continue;
      ++n.outdegree;
      m->second.from.push_back(name);
    }
  }
  for (const auto& [name, n] : graph)
    if (n.outdegree == 0) queue.push_back(name);
  while (!queue.empty()) {
    std::string name = queue.front();
    queue.pop_front();
    auto it = graph.find(name);
    for (const auto& f : it->second.from) {
      auto m = graph.find(f);
      if (m != graph.end() && --m->second.outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::vector<std::string> names;
  for (const auto& [name, n] : graph) names.push_back(name);
  return Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]", fmt::join(names, " "));
}

// Each proxy's dialer-proxy must exist, and the chains must not loop.
Error validateDialerProxies(const std::map<std::string, std::string>& dialerOf, const std::set<std::string>& names) {
  std::map<std::string, std::string> edges;
  for (const auto& [name, dialer] : dialerOf) {
    if (dialer.empty()) continue;
    if (!names.contains(dialer)) return Errorf("proxy [{}] dialer-proxy [{}] not found", name, dialer);
    edges.emplace(name, dialer);
  }
  for (const auto& [start, first] : edges) {
    std::set<std::string> path{start};
    std::string at = first;
    while (true) {
      if (path.contains(at)) return Errorf("proxy [{}] has circular dialer-proxy dependency", start);
      path.insert(at);
      auto next = edges.find(at);
      if (next == edges.end()) break;
      at = next->second;
    }
  }
  return {};
}

// A proxy built ahead of its turn, with what the tables take of it.
struct Built {
  std::optional<Result<tunnel::ProxyPtr>> proxy;
  std::string dialer;
  // Its name and kind, and a hold of its own on the proxy and its entry,
  // taken on the thread that built it.
  OptionEntry option;
  tunnel::ProxyPtr member;
};

// Takes the built proxies into the tables, failing as taking them one by one
// in document order would: at the first that did not build or whose name is
// taken by a proxy before it (or a built-in). The tables are filled in the
// names' order, a tree walk saved on each of tens of thousands; sorted gets
// the names in that order, taken the proxies in document order.
Error takeBuilt(std::vector<Built>& built, Building& b,
                std::map<std::string, std::string>& dialerOf, std::vector<std::string>& sorted,
                std::vector<tunnel::ProxyPtr>& taken) {
  Config& cfg = b.cfg;
  std::size_t failed = built.size();
  for (std::size_t i = 0; i < built.size(); ++i) {
    if (!*built[i].proxy) {
      failed = i;
      break;
    }
  }
  // Those before the first failure by name, equal names in document order:
  // the second of two equal names is where one by one would have stopped.
  // The names and proxies are taken out to be sorted where they lie
  // together.
  struct Key {
    std::string name;
    std::size_t index;
    tunnel::ProxyPtr proxy;
  };
  std::vector<Key> order;
  order.reserve(failed);
  for (std::size_t i = 0; i < failed; ++i) order.push_back({built[i].option.Name, i, std::move(**built[i].proxy)});
  std::sort(order.begin(), order.end(), [](const Key& x, const Key& y) {
    const int c = x.name.compare(y.name);
    return c != 0 ? c < 0 : x.index < y.index;
  });
  std::size_t duplicate = failed;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k].index;
    if (k > 0 && order[k - 1].name == order[k].name) duplicate = std::min(duplicate, i);
    else if (b.proxyNames.contains(order[k].name)) duplicate = std::min(duplicate, i);
  }
  if (duplicate < failed) return Errorf("proxy {} is the duplicate name", built[duplicate].option.Name);
  if (failed < built.size()) return Errorf("proxy {}: {}", failed, built[failed].proxy->error());

  taken.reserve(built.size());
  cfg.ProxyOptions.reserve(cfg.ProxyOptions.size() + built.size());
  cfg.ProxyNames.reserve(cfg.ProxyNames.size() + built.size());
  for (Built& one : built) {
    taken.push_back(std::move(one.member));
    if (!one.dialer.empty()) dialerOf[one.option.Name] = std::move(one.dialer);
    cfg.ProxyNames.push_back(one.option.Name);
    cfg.ProxyOptions.push_back(std::move(one.option));
  }
  auto proxyAt = cfg.Proxies.end();
  auto nameAt = b.proxyNames.end();
  sorted.reserve(order.size());
  for (Key& k : order) {
    // Each after the one before it: the last one in is the hint, which
    // holds at once at the tree's end (a step past the end would climb the
    // whole tree each time) and after one step past a built-in between.
    proxyAt = cfg.Proxies.emplace_hint(proxyAt, k.name, std::move(k.proxy));
    nameAt = b.proxyNames.emplace_hint(nameAt, k.name);
    sorted.push_back(std::move(k.name));
  }
  return {};
}

}  // namespace

Error parseProxies(const RawConfig& raw, const ParseContext& ctx, Building& b) {
  Config& cfg = b.cfg;
  for (auto adapter : std::initializer_list<std::shared_ptr<constant::ProxyAdapter>>{
           outbound::NewDirect(), outbound::NewReject(), outbound::NewRejectDrop(), outbound::NewCompatible(),
           outbound::NewPass(), outbound::NewPassRule()}) {
    auto proxy = adapter::NewProxy(adapter);
    b.proxyNames.insert(proxy->Name());
    cfg.Proxies.emplace(proxy->Name(), std::move(proxy));
  }
  cfg.ProxyNames = {"DIRECT", "REJECT"};
  std::map<std::string, std::string> dialerOf;

  // A line holds tens of thousands of proxies, each built on its own: built
  // in pieces on several threads first, with what the tables take of each
  // (its name, dialer-proxy and type), then taken in their order, so the
  // first failure in that order is the one reported.
  std::vector<Built> built;
  if (ctx.builders.Proxy) {
    constexpr std::size_t kPiece = 512;
    built.resize(raw.Proxy.size());
    ParallelFor((raw.Proxy.size() + kPiece - 1) / kPiece, 3, [&](std::size_t k) {
      for (std::size_t i = k * kPiece; i < std::min(raw.Proxy.size(), (k + 1) * kPiece); ++i) {
        Built& one = built[i];
        one.proxy.emplace(ctx.builders.Proxy(raw.Proxy[i], ctx));
        if (!*one.proxy) continue;
        one.member = **one.proxy;
        one.option = {one.member->Name(), textAt(raw.Proxy[i], "type"), raw.Proxy[i]};
        // Kinds that keep their dialer-proxy report it; the entry says it
        // for all. Only a proxy with one has a chain to check.
        one.dialer = one.member->ProxyInfo().DialerProxy;
        if (one.dialer.empty()) one.dialer = textAt(raw.Proxy[i], "dialer-proxy");
      }
    });
  }
  // The proxies' names sorted, for the groups' member lists; the proxies
  // built, in the order of their names in ProxyNames from firstProxy on.
  std::vector<std::string> sortedNames;
  std::vector<tunnel::ProxyPtr> taken;
  const std::size_t firstProxy = cfg.ProxyNames.size();
  if (ctx.builders.Proxy) {
    if (Error err = takeBuilt(built, b, dialerOf, sortedNames, taken)) return err;
  } else {
    for (std::size_t i = 0; i < raw.Proxy.size(); ++i) {
      const auto& mapping = raw.Proxy[i];
      auto entry = proxyEntry(mapping);
      if (!entry) return Errorf("proxy {}: {}", i, entry.error());
      std::string name = entry->Name;
      if (b.proxyNames.contains(name)) return Errorf("proxy {} is the duplicate name", name);
      if (std::string dialer = textAt(mapping, "dialer-proxy"); !dialer.empty()) dialerOf[name] = std::move(dialer);
      cfg.ProxyOptions.push_back(std::move(*entry));
      b.proxyNames.insert(name);
      cfg.ProxyNames.push_back(name);
      sortedNames.push_back(std::move(name));
    }
    std::sort(sortedNames.begin(), sortedNames.end());
  }

  std::vector<structure::Value> groups = raw.ProxyGroup;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const structure::Value* name = groups[k].Find("name");
    if (name == nullptr || !name->IsString()) return Errorf("proxy group {}: missing name", k);
    cfg.ProxyNames.push_back(name->AsString());
  }
  std::vector<outboundgroup::GroupCommonOption> options;
  if (Error err = proxyGroupsDagSort(groups, options)) return err;

  for (const auto& [name, mapping] : raw.ProxyProvider.items) {
    if (name == "default") return Errorf("can not defined a provider called `{}`", name);
    if (ctx.builders.ProxyProvider) {
      auto provider = ctx.builders.ProxyProvider(name, mapping, ctx);
      if (!provider) return Errorf("parse proxy provider {} error: {}", name, provider.error());
      cfg.Providers.emplace(name, std::move(*provider));
    }
    b.providerNames.insert(name);
    cfg.ProviderOptions.push_back({name, textAt(mapping, "type"), mapping});
  }

  GroupNames names;
  names.proxies = std::move(sortedNames);
  names.providers.assign(b.providerNames.begin(), b.providerNames.end());
  bool userGlobal = false;
  for (std::size_t m = 0; m < groups.size(); ++m) {
    const std::string& name = options[m].Name;
    if (name == "GLOBAL") userGlobal = true;
    if (ctx.builders.Group) {
      auto group = ctx.builders.Group(groups[m], cfg.Proxies, cfg.Providers, names, ctx);
      if (!group) return Errorf("proxy group[{}]: {}", m, group.error());
      if (b.proxyNames.contains(name)) return Errorf("proxy group {}: the duplicate name", name);
      cfg.Proxies.emplace(name, std::move(*group));
    } else if (b.proxyNames.contains(name)) {
      return Errorf("proxy group {}: the duplicate name", name);
    }
    b.proxyNames.insert(name);
    cfg.GroupOptions.push_back({name, options[m].Type, groups[m]});
  }
  // GLOBAL, user-made or the built-in select group over every proxy.
  b.proxyNames.insert("GLOBAL");
  if (ctx.builders.Defaults) {
    std::vector<tunnel::ProxyPtr> members;
    members.reserve(cfg.ProxyNames.size());
    for (std::size_t k = 0; k < cfg.ProxyNames.size(); ++k) {
      // A built proxy is at hand: no tree walk for each of a line's.
      if (k >= firstProxy && k - firstProxy < taken.size()) {
        members.push_back(std::move(taken[k - firstProxy]));
        continue;
      }
      auto it = cfg.Proxies.find(cfg.ProxyNames[k]);
      if (it != cfg.Proxies.end()) members.push_back(it->second);
    }
    auto defaults = ctx.builders.Defaults(members, userGlobal, cfg.Proxies, ctx);
    if (!defaults) return defaults.error();
    cfg.Providers["default"] = std::move(defaults->provider);
    if (defaults->global) cfg.Proxies["GLOBAL"] = std::move(defaults->global);
  }

  return validateDialerProxies(dialerOf, b.proxyNames);
}

Error parseListeners(const RawConfig& raw, const ParseContext& ctx, Building& b) {
  Config& cfg = b.cfg;
  std::set<std::string> names;
  for (std::size_t i = 0; i < raw.Listeners.size(); ++i) {
    const auto& mapping = raw.Listeners[i];
    std::string name;
    if (ctx.builders.Listener) {
      auto listener = ctx.builders.Listener(mapping, ctx);
      if (!listener) return Errorf("proxy {}: {}", i, listener.error());
      name = (*listener)->Name();
      if (names.contains(name)) return Errorf("listener {} is the duplicate name", name);
      cfg.Listeners.emplace(name, std::move(*listener));
    } else {
      const structure::Value* type = mapping.Find("type");
      if (type == nullptr || !type->IsString()) return Errorf("proxy {}: {}", i, Error::New("missing type"));
      EntryHead head;
      if (Error err = inboundDecoder().Decode(mapping, &head)) return Errorf("proxy {}: {}", i, err);
      name = head.Name;
      if (names.contains(name)) return Errorf("listener {} is the duplicate name", name);
    }
    names.insert(name);
    cfg.ListenerOptions.push_back({name, textAt(mapping, "type"), mapping});
  }
  return {};
}

}  // namespace drovane::config::detail
