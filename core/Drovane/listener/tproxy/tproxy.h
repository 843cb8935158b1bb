#pragma once

// The transparent-proxy listener (iptables/nft TPROXY): TCP connections
// whose local address is the destination they were headed for, and UDP
// datagrams whose original destination comes with each one
// (IP_RECVORIGDSTADDR); replies leave from that destination's address.

#include <string_view>

#include "listener/http/http.h"

namespace drovane::tproxy_listener {

// "DEFAULT-TPROXY" without additions.
Result<http_listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel,
                                       inbound::Additions additions);
Result<http_listener::PacketListenerPtr> NewUDP(std::string_view address, constant::TunnelPtr tunnel,
                                                inbound::Additions additions);

}  // namespace drovane::tproxy_listener
