/*
 * Connects the configuration parser to the proxy, provider and group constructors, and switches
 * the selected member of a group at run time. WithProxyBuilders fills four callbacks and hands the
 * set back; errors from the constructors pass through unchanged.
 */
#include "adapter/outboundgroup/builders.h"

#include "adapter/adapter.h"
#include "adapter/outboundgroup/parser.h"

namespace drovane::outboundgroup {

config::Builders WithProxyBuilders(config::Builders b, ProxyLookup lookup, std::shared_ptr<statistic::Manager> manager,
                                   constant::TunnelPtr downloads) {
  b.Proxy = [lookup](const structure::Value& mapping, const config::ParseContext&) {
    return adapter::ParseProxy(mapping, {adapter::WithTunnelForAPI(lookup)});
  };
  // Captured by value, so the callback shares ownership of the manager and can run after this
  // function has returned.
  b.ProxyProvider = [lookup, manager, downloads](
                        const std::string& name, const structure::Value& mapping,
                        const config::ParseContext&) -> Result<constant::provider::ProxyProviderPtr> {
    auto p = provider::ParseProxyProvider(name, mapping, lookup, manager, downloads);
    if (!p) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(std::move(*p));
  };
  b.Group = [](const structure::Value& mapping, const tunnel::ProxyMap& proxies, tunnel::ProviderMap& providers,
               const config::GroupNames& names, const config::ParseContext&) -> Result<tunnel::ProxyPtr> {
    auto g = ParseProxyGroup(mapping, proxies, providers, names.proxies, names.providers);
    if (!g) return Fail(g.error());
    return adapter::NewProxy(std::move(*g));
  };
  b.Defaults = [](const std::vector<tunnel::ProxyPtr>& members, bool userGlobal, const tunnel::ProxyMap& proxies,
                  const config::ParseContext&) -> Result<config::DefaultGroups> {
    auto provider = NewDefaultProvider(members);
    if (!provider) return Fail(provider.error());
    config::DefaultGroups out{*provider, nullptr};
    // With a GLOBAL group of the user's own, out.global stays null.
    if (!userGlobal) {
      auto compatible = proxies.find("COMPATIBLE");
      // COMPATIBLE may be missing from the map; null is then passed in its place.
      auto global = NewGlobal(*provider, compatible == proxies.end() ? nullptr : compatible->second);
      if (!global) return Fail(global.error());
      out.global = adapter::NewProxy(std::move(*global));
    }
    return out;
  };
  return b;
}

// No value means there is nothing to select in: the group is null or its adapter is not a
// SelectAble. Otherwise the status is that of Set, or success after ForceSet.
std::optional<Status> SelectProxy(const std::shared_ptr<constant::Proxy>& group, const std::string& proxy,
                                  bool force) {
  if (!group) return std::nullopt;
  auto* selectable = dynamic_cast<SelectAble*>(group->Adapter().get());
  if (selectable == nullptr) return std::nullopt;
  if (force) {
    selectable->ForceSet(proxy);
    return Status{};
  }
  return selectable->Set(proxy);
}

Task<std::optional<Status>> SelectProxyAsync(std::shared_ptr<constant::Proxy> group, std::string proxy, bool force) {
  // Only an unforced choice in a Fallback group is awaited. Everything else, a null group
  // included, takes the synchronous path.
  if (!force && group) {
    if (auto fallback = std::dynamic_pointer_cast<Fallback>(group->Adapter())) {
      co_return co_await fallback->SetAsync(std::move(proxy));
    }
  }
  co_return SelectProxy(group, proxy, force);
}

}  // namespace drovane::outboundgroup
