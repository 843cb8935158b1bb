#pragma once

// The builders the configuration uses for proxies, proxy providers, groups
// and the "default" provider with GLOBAL, for whoever applies
// configurations to install in its parse context; and the selection
// switch the control plane uses on groups.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "common/async/task.h"

namespace drovane::statistic {
class Manager;
}

namespace drovane::outboundgroup {

// Looks a proxy of the configuration in force up by name (dialer-proxy
// chains are resolved at dial time through it).
using ProxyLookup = std::function<std::shared_ptr<constant::Proxy>(const std::string& name)>;

// b with Proxy, ProxyProvider, Group and Defaults set; the providers close
// connections of manager through them at their first load and download
// through the engine `downloads` (null: directly).
config::Builders WithProxyBuilders(config::Builders b, ProxyLookup lookup, std::shared_ptr<statistic::Manager> manager,
                                   constant::TunnelPtr downloads);

// Sets (or with force, force-sets) the selection of a switchable group
// wrapped in its proxy record; nullopt for anything else.
std::optional<Status> SelectProxy(const std::shared_ptr<constant::Proxy>& group, const std::string& proxy,
                                  bool force);

// SelectProxy for tasks: a fallback group's Set also waits (up to 5 s) for
// the URL test of a dead member it fixes; other groups as SelectProxy.
Task<std::optional<Status>> SelectProxyAsync(std::shared_ptr<constant::Proxy> group, std::string proxy, bool force);

}  // namespace drovane::outboundgroup
