#pragma once

// The redirect listener: TCP connections that the packet filter redirected
// here (iptables REDIRECT), handed to the engine with the destination they
// were headed for (SO_ORIGINAL_DST).

#include <string_view>

#include "adapter/inbound/inbound.h"
#include "constant/rules.h"
#include "listener/serve.h"
#include "transport/socks5/socks5.h"

namespace drovane::redir_listener {

// "DEFAULT-REDIR" without additions.
Result<listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel, inbound::Additions additions);
// The same for an inbound whose redirected connections carry another type
// (the TUN's automatic redirection).
Result<listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel,
                                  inbound::Additions additions, constant::Type type);

// The destination a redirected connection was headed for; fails for one
// that the packet filter did not redirect.
Result<transport::socks5::Addr> OriginalDestination(const net::Conn& conn);

}  // namespace drovane::redir_listener
