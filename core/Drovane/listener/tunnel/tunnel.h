#pragma once

// Port forwarding: everything received on a local address goes to one fixed
// target, TCP connections as streams and UDP datagrams as packets, with the
// inbound kind Tunnel and, when given, pinned to one proxy.

#include <string_view>

#include "adapter/inbound/inbound.h"
#include "constant/rules.h"
#include "listener/serve.h"

namespace drovane::tunnel_listener {

// "invalid target address %s" when target is not host:port.
Result<listener::ListenerPtr> New(std::string_view address, std::string_view target, std::string_view proxy,
                                  constant::TunnelPtr tunnel, inbound::Additions additions);
Result<listener::PacketListenerPtr> NewUDP(std::string_view address, std::string_view target, std::string_view proxy,
                                           constant::TunnelPtr tunnel, inbound::Additions additions);

}  // namespace drovane::tunnel_listener
