#pragma once

// The transparent-proxy listener (iptables/nft TPROXY): TCP connections
// whose local address is the destination they were headed for, and UDP
// datagrams whose original destination comes with each one
// (IP_RECVORIGDSTADDR); replies leave from that destination's address.

#include <string_view>

#include "adapter/inbound/inbound.h"
#include "common/netip/netip.h"
#include "constant/rules.h"
#include "listener/serve.h"

namespace drovane::tproxy_listener {

// A listen address "host:port" of the redirect and transparent listeners: an
// IP address (empty: every address) and a decimal port up to 65535 (empty:
// any free one); anything else is an error.
Result<netip::AddrPort> ParseListen(std::string_view address);

// "DEFAULT-TPROXY" without additions.
Result<listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel, inbound::Additions additions);
Result<listener::PacketListenerPtr> NewUDP(std::string_view address, constant::TunnelPtr tunnel,
                                           inbound::Additions additions);

}  // namespace drovane::tproxy_listener
