#pragma once

// Dialling through a proxy of the routing engine, chosen by name.

#include <functional>
#include <memory>
#include <string>

namespace drovane::constant {
class Dialer;
class Proxy;
}  // namespace drovane::constant

namespace drovane::proxydialer {

// What the dialer needs of the engine: its proxy of a name, or null when it
// has none. It is called on every dial, from any thread. An empty function
// stands for an engine that cannot list its proxies.
using Tunnel = std::function<std::shared_ptr<constant::Proxy>(const std::string& name)>;

// A Dialer that looks the name up at each call and dials through that proxy.
// DialContext ("tcp", "tcp4", "tcp6") opens a stream with the proxy's
// DialContext, ListenPacket a packet connection with its ListenPacketContext
// toward the remote address; both with inner metadata. A name the tunnel
// does not know fails with "proxyName[<name>] not found"; an empty tunnel
// with "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>".
std::shared_ptr<constant::Dialer> NewByNameProxyDialer(std::string name, Tunnel tunnel);

}  // namespace drovane::proxydialer
