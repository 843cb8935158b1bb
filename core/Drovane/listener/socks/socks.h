#pragma once

// The SOCKS listener: SOCKS4, SOCKS4a and SOCKS5 on one TCP port, and the
// SOCKS5 UDP relay on a UDP socket of the same address, which relays a
// client's datagrams only while that client holds a UDP ASSOCIATE control
// connection open.

#include <memory>
#include <string>
#include <string_view>

#include "adapter/inbound/inbound.h"
#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "constant/rules.h"
#include "listener/http/http.h"

namespace drovane::socks_listener {

// "DEFAULT-SOCKS" by default.
Result<listener::ListenerPtr> NewWithConfig(const http_listener::AuthServer& cfg, constant::TunnelPtr tunnel,
                                            inbound::Additions additions);
Result<listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel);

// Serve one connection whose first byte (4 or 5) is known but not consumed;
// the handshake is done once the request is granted.
Task<void> HandleSocks4(net::ConnPtr conn, constant::TunnelPtr tunnel, listener_auth::StorePtr store,
                        inbound::Additions additions, http_listener::HandshakePtr handshake = nullptr);
Task<void> HandleSocks5(net::ConnPtr conn, constant::TunnelPtr tunnel, listener_auth::StorePtr store,
                        inbound::Additions additions, http_listener::HandshakePtr handshake = nullptr);

// Serves a connection by its first byte: 4 and 5 as SOCKS, anything else
// with other, or closes it when other is null.
using OtherHandler = Task<void> (*)(net::ConnPtr, constant::TunnelPtr, listener_auth::StorePtr, inbound::Additions,
                                    http_listener::HandshakePtr);
Task<void> HandleByFirstByte(net::ConnPtr conn, constant::TunnelPtr tunnel, listener_auth::StorePtr store,
                             inbound::Additions additions, OtherHandler other,
                             http_listener::HandshakePtr handshake = nullptr);

using UDPListener = listener::PacketListener;
using UDPListenerPtr = listener::PacketListenerPtr;

Result<UDPListenerPtr> NewUDP(std::string_view address, constant::TunnelPtr tunnel, inbound::Additions additions);

// Open UDP ASSOCIATE connections from ip (unmapped, zone-less); for tests.
int Associations(const netip::Addr& ip);

}  // namespace drovane::socks_listener
