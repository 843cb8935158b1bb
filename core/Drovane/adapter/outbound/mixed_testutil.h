#pragma once

// The engine as the peer tests drive it: global mode, every connection to one
// proxy, a mixed listener on a free loopback port. Test support only.

#include <memory>

#include "adapter/inbound/inbound.h"
#include "constant/adapters.h"
#include "listener/auth/auth.h"
#include "listener/mixed/mixed.h"
#include "tunnel/tunnel.h"

namespace drovane::outbound::testing {

inline auto MixedPortTo(std::shared_ptr<constant::Proxy> proxy) {
  tunnel::SetMode(tunnel::TunnelMode::Global);
  tunnel::UpdateProxies({{"GLOBAL", std::move(proxy)}}, {});
  tunnel::UpdateRules({}, {}, {});
  tunnel::OnRunning();
  inbound::SetAllowedIPs({netip::Prefix::Parse("0.0.0.0/0").value()});
  http_listener::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = listener_auth::Default();
  return mixed_listener::NewWithConfig(cfg, tunnel::Tunnel(), {});
}

}  // namespace drovane::outbound::testing
