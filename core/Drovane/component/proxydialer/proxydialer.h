#pragma once

// Dialers that send each connection through an outbound of the routing
// engine: one chosen by name at every dial, one given as an adapter, and a
// back-off around any dialer; plus the form the protocol libraries take
// (destinations as endpoints).

#include <functional>
#include <memory>
#include <string>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/waiter.h"
#include "context/context.h"

namespace drovane::constant {
class Dialer;
class Proxy;
class ProxyAdapter;
}  // namespace drovane::constant

namespace drovane::slowdown {
class SlowDown;
}

namespace drovane::statistic {
class Manager;
}

namespace drovane::proxydialer {

// What the dialer needs of the engine: its proxy of a name, or null when it
// has none. It is called on every dial, from any thread. An empty function
// stands for an engine that cannot list its proxies.
using Tunnel = std::function<std::shared_ptr<constant::Proxy>(const std::string& name)>;

// A Dialer that looks the name up at each call (so a proxy or group added by
// a later configuration is found without rebuilding the dialer) and then
// dials as NewProxyDialer with the manager. A name the tunnel does not know
// fails with "proxyName[<name>] not found"; an empty tunnel with
// "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>".
std::shared_ptr<constant::Dialer> NewByNameProxyDialer(std::string name, Tunnel tunnel,
                                                       std::shared_ptr<statistic::Manager> manager);

// A Dialer through one adapter, with Inner records. DialContext with a
// network that does not contain "udp" opens a stream with the adapter's
// DialContext; with a udp network it opens a packet connection (resolving a
// host name through the adapter's ResolveUDP) and gives a stream whose
// writes are single datagrams to the destination and whose reads are single
// datagrams' payloads. ListenPacket takes only udp networks ("proxyDialer
// only support udp network, but got: <network>") and ignores the local
// address. With a manager the connections are tracked by it (not counted
// into its totals); null leaves them untracked.
std::shared_ptr<constant::Dialer> NewProxyDialer(std::shared_ptr<constant::ProxyAdapter> proxy,
                                                 std::shared_ptr<statistic::Manager> manager);

// A Dialer that runs the wrapped one's calls through the back-off: after
// more than 10 failures in a row each call first waits for the next delay
// (an ended context ends the wait with its error); a success removes the
// wait. The back-off is shared by every call through this dialer.
std::shared_ptr<constant::Dialer> NewSlowDownDialer(std::shared_ptr<constant::Dialer> dialer,
                                                    std::shared_ptr<slowdown::SlowDown> slowdown);

// The dialer contract of the protocol libraries: destinations as endpoints.
class EndpointDialer {
 public:
  virtual ~EndpointDialer();
  virtual Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network,
                                                 net::Socksaddr destination) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, net::Socksaddr destination) = 0;
};

// A kernel Dialer presented as an EndpointDialer: DialContext passes the
// endpoint as "host:port" text; ListenPacket asks for "udp" with an empty
// local address and the endpoint's address and port as remote (a
// domain-only endpoint gives an invalid remote address).
std::shared_ptr<EndpointDialer> NewEndpointDialer(std::shared_ptr<constant::Dialer> dialer);

}  // namespace drovane::proxydialer
