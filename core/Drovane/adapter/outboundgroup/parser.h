#pragma once

// One entry of proxy-groups as a group outbound, and the pieces of the
// configuration's proxy section that need groups: the "default" provider
// over every top-level proxy and the built-in GLOBAL select group.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outboundgroup/group.h"
#include "common/structure/value.h"

namespace drovane::outboundgroup {

using ProxyMap = std::map<std::string, ProxyPtr>;
using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr>;

// The group's own proxies become a compatible provider registered in
// providers under the group's name. allProxies and allProviders are the
// configuration's names in ascending order (for the include-all keys).
Result<std::shared_ptr<constant::ProxyAdapter>> ParseProxyGroup(const structure::Value& mapping,
                                                                const ProxyMap& proxies, ProviderMap& providers,
                                                                const std::vector<std::string>& allProxies,
                                                                const std::vector<std::string>& allProviders);

// The provider "default" over members (Pass and PassRule left out), with a
// lazy health check of no URL and a 5000 ms timeout.
Result<provider::CompatibleProviderPtr> NewDefaultProvider(const ProxyList& members);
// The built-in GLOBAL: a select group over "default" whose empty fallback
// is COMPATIBLE.
Result<std::shared_ptr<Selector>> NewGlobal(provider::CompatibleProviderPtr defaults, ProxyPtr compatible);

}  // namespace drovane::outboundgroup
