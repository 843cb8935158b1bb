#pragma once

// The kernel's dialing path: every socket the kernel itself opens towards a
// remote host when no proxy is in between. A caller tunes one dial with
// option functions; the process-wide settings below fill in what the options
// leave open. Names are resolved through the resolver facade, address
// families raced or tried in turn, and the socket bound to an interface, given
// a routing mark, keep-alive, multipath TCP or TCP Fast Open as asked.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "component/keepalive/platform.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "context/context.h"

namespace drovane::dialer {

extern const Error kNoIPAddress;          // "no ip address"
extern const Error kInvalidNetworkStack;  // "invalided network stack"

// A socket-control step: the socket's network ("tcp4", "udp6", ...), the
// address it is about to connect to (dialing) or bind to (listening) as
// text, and the raw descriptor. It runs before the connect or bind; an error
// ends the operation with that error.
using ControlFn = std::function<Status(std::string_view network, std::string_view address, int fd)>;

// A per-address dial function: network and an "ip:port" text (IPv6 in
// square brackets).
class NetDialer {
 public:
  virtual ~NetDialer();
  virtual Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) = 0;
};

using NetDialerPtr = std::shared_ptr<NetDialer>;

// A plain function as a NetDialer.
class NetDialerFunc final : public NetDialer {
 public:
  using Fn = std::function<Task<Result<net::ConnPtr>>(Context::Ptr ctx, std::string network, std::string address)>;
  explicit NetDialerFunc(Fn fn) : fn_(std::move(fn)) {}
  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) override;

 private:
  Fn fn_;
};

// The platform socket dialer: opens a kernel socket, runs Control on it,
// connects, then applies KeepAlive. Networks "tcp", "tcp4", "tcp6" (and the
// "udp" ones, giving a connected UDP socket as a stream of datagrams); a host
// name is looked up with LookupIP and its addresses tried in order. Passed
// with WithNetDialer it is not used itself: each dial works on a copy that
// gets the option record's settings.
class SocketDialer : public NetDialer {
 public:
  ControlFn Control;
  keepalive::KeepAliveSettings KeepAlive;
  // Multipath TCP; where the system lacks it the socket is plain TCP.
  bool MultipathTCP = false;

  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) override;
};

// Gives the name of the interface a destination should leave by; empty when
// it has none.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder();
  virtual std::string FindInterfaceName(const netip::Addr& ip) = 0;
};

using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

// The option record of one call, built by applying the option functions in
// order to a zeroed record.
struct option {
  std::string interfaceName;    // empty: the process-wide interface, then the finder
  bool addrReuse = false;       // packet sockets: SO_REUSEADDR and SO_REUSEPORT
  int routingMark = 0;          // 0: the process-wide mark
  int network = 0;              // 4 or 6 forces one address family
  int prefer = 0;               // 4 or 6 prefers that family
  bool tfo = false;             // TCP Fast Open
  bool mpTcp = false;           // multipath TCP (off otherwise, explicitly)
  resolver::ResolverPtr resolver;  // null: the facade's proxy-server resolver
  NetDialerPtr netDialer;          // per-address dial function
};

using Option = std::function<void(option*)>;

Option WithInterface(std::string name);
Option WithRoutingMark(int mark);
Option WithTFO(bool tfo);
Option WithMPTCP(bool mpTcp);
Option WithResolver(resolver::ResolverPtr r);
Option WithNetDialer(NetDialerPtr d);
// network 4 when isIPv4, else 6.
Option WithOnlySingleStack(bool isIPv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithAddrReuse(bool reuse);
// Replaces the whole record with a copy of opt.
Option WithOption(option opt);
// Applies each option of the list in order.
Option WithOptions(std::vector<Option> options);

// Builds a record from options.
option ApplyOptions(const std::vector<Option>& options);

// network "tcp", "udp", "tcp4", "tcp6", "udp4" or "udp6"; address host:port
// with a name or an IP literal. The connection lives on the caller's
// executor; the caller's context bounds the whole dial.
Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address,
                                       std::vector<Option> options = {});

// network "udp", "udp4" or "udp6"; address the local host:port to bind (may
// be empty, or with an empty host); rAddrPort only steers the choice of
// interface (and the family of a "udp" socket bound to the unspecified
// address). The socket lives on the caller's executor.
Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                              netip::AddrPort rAddrPort, std::vector<Option> options = {});

// A connected, non-blocking UDP descriptor towards an IP address, with the
// interface and routing mark a dial with these options would give it; for
// callers that keep one socket for many exchanges. The kernel picks a
// random local port. The descriptor is the caller's to close.
Result<int> OpenConnectedUDP(netip::AddrPort to, const std::vector<Option>& options = {});

// The kernel's Dialer interface over DialContext and ListenPacket with
// WithOption(Opt).
class Dialer final : public constant::Dialer {
 public:
  explicit Dialer(option opt) : Opt(std::move(opt)) {}

  option Opt;

  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                netip::AddrPort remote) override;
};

std::shared_ptr<Dialer> NewDialer(std::vector<Option> options = {});

// A control step for the raw ICMP socket the TUN listener opens towards a
// destination: binds the process-wide interface (else the finder's) and
// warns once about a routing mark.
ControlFn ICMPControl(netip::Addr destination);

// Process-wide settings, atomic, read on every dial.
std::string GlobalInterface();
void SetGlobalInterface(std::string name);

std::int32_t GlobalRoutingMark();
void SetGlobalRoutingMark(std::int32_t mark);
// Replaces the mark only when it is still `old`; true when it was replaced.
bool CompareAndSwapGlobalRoutingMark(std::int32_t old, std::int32_t mark);

InterfaceFinderPtr GlobalInterfaceFinder();
void SetGlobalInterfaceFinder(InterfaceFinderPtr finder);
// Replaces the finder only when it is still `old` (the same object, or both
// null); true when it was replaced.
bool CompareAndSwapGlobalInterfaceFinder(const InterfaceFinderPtr& old, InterfaceFinderPtr finder);

// tcp-concurrent: dial all addresses at once.
bool GlobalConcurrentDial();
void SetGlobalConcurrentDial(bool concurrent);

// The addresses a lookup may return.
enum class Family { Any, V4, V6 };

// The addresses of a host from the system's resolver, in its order, without
// IPv4-mapped forms; an IP literal is its own answer. The lookup runs on the
// blocking pool; the context can end the wait only once the resolver has
// answered. Errors read "lookup <host>: <why>".
Task<Result<std::vector<netip::Addr>>> LookupIP(Context::Ptr ctx, std::string host, Family family = Family::Any);

}  // namespace drovane::dialer
