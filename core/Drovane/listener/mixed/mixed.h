#pragma once

// The mixed listener: HTTP proxy, SOCKS4/4a and SOCKS5 on one TCP port, told
// apart by each connection's first byte. Its UDP side is a SOCKS UDP
// listener on the same address, made by the caller.

#include <string_view>

#include "listener/http/http.h"

namespace drovane::mixed_listener {

// "DEFAULT-MIXED" by default.
Result<listener::ListenerPtr> NewWithConfig(const http_listener::AuthServer& cfg, constant::TunnelPtr tunnel,
                                            inbound::Additions additions);
Result<listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel);

}  // namespace drovane::mixed_listener
