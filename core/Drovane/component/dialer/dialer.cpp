/*
 * Turns a host:port text and a list of options into a stream connection or a UDP socket. The
 * options are folded into one record; an interface or mark it leaves unset comes from process-wide
 * atomics, read when the socket is prepared, so a changed setting reaches the next dial of an
 * existing Dialer. A dial resolves the host, then sends a single address straight to the
 * per-address dial and several to a serial, parallel or dual-stack strategy built on that same
 * function. Interface and mark are gathered in a control function first, because they must be on
 * the descriptor before it connects or binds.
 */
#include "component/dialer/dialer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string_view>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/offload.h"
#include "common/net/socket.h"
#include "common/netip/asio_conv.h"
#include "common/netip/hostport.h"
#include "common/sockopt/sockopt.h"
#include "component/dialer/internal.h"
#include "component/keepalive/keepalive.h"
#include "component/resolver/system.h"
#include "common/atomic/shared_ptr.h"
#include "context/guard.h"

namespace drovane::dialer {

namespace asio = boost::asio;

const Error kNoIPAddress = Error::Sentinel("no ip address");
const Error kInvalidNetworkStack = Error::Sentinel("invalided network stack");

NetDialer::~NetDialer() = default;
InterfaceFinder::~InterfaceFinder() = default;

Task<Result<net::ConnPtr>> NetDialerFunc::DialContext(Context::Ptr ctx, std::string network, std::string address) {
  // Hands on the function's own task without adding a coroutine frame. An empty fn_ throws
  // std::bad_function_call here, before there is a task to await.
  return fn_(std::move(ctx), std::move(network), std::move(address));
}

// ---- options ----

Option WithInterface(std::string name) {
  // The name is copied into the record, not moved, so the same Option can be applied to many
  // records.
  return [name = std::move(name)](option* opt) { opt->interfaceName = name; };
}
Option WithRoutingMark(int mark) {
  return [mark](option* opt) { opt->routingMark = mark; };
}
Option WithTFO(bool tfo) {
  return [tfo](option* opt) { opt->tfo = tfo; };
}
Option WithMPTCP(bool mpTcp) {
  return [mpTcp](option* opt) { opt->mpTcp = mpTcp; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](option* opt) { opt->resolver = r; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](option* opt) { opt->netDialer = d; };
}
Option WithOnlySingleStack(bool isIPv4) {
  // Read by DialContext alone; ListenPacket takes its family from the network text.
  return [isIPv4](option* opt) { opt->network = isIPv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  // Matters only when both families are allowed and the lookup gives several addresses; raceDial
  // is the one place that reads it.
  return [](option* opt) { opt->prefer = 4; };
}
Option WithPreferIPv6() {
  return [](option* opt) { opt->prefer = 6; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](option* opt) { opt->addrReuse = reuse; };
}
Option WithOption(option o) {
  // Discards whatever earlier options set, so it belongs at the front of a list:
  // {WithRoutingMark(5), WithOption(o)} ends with o's mark, not 5.
  return [o = std::move(o)](option* opt) { *opt = o; };
}
Option WithOptions(std::vector<Option> options) {
  return [options = std::move(options)](option* opt) {
    for (const auto& o : options)
      if (o) o(opt);
  };
}

option ApplyOptions(const std::vector<Option>& options) {
  option opt;
  // Calling an empty std::function throws, so empty entries are skipped. Later options win: marks
  // 1 then 2 leave 2.
  for (const auto& o : options)
    if (o) o(&opt);
  return opt;
}

// ---- process-wide settings ----

namespace {

// Points to an immutable string that is replaced whole, so a reader sees the old name or the new
// one, never a mixture. Null until the first store.
atomic::SharedPtr<const std::string> g_interface;
std::atomic<std::int32_t> g_routing_mark{0};
atomic::SharedPtr<InterfaceFinder> g_finder;
std::atomic<bool> g_concurrent{false};

}  // namespace

std::string GlobalInterface() {
  auto p = g_interface.load();
  return p ? *p : std::string();
}
// An empty name turns the setting off: interfaceFor treats it like one that was never stored and
// goes on to the finder.
void SetGlobalInterface(std::string name) { g_interface.store(std::make_shared<const std::string>(std::move(name))); }

std::int32_t GlobalRoutingMark() { return g_routing_mark.load(); }
void SetGlobalRoutingMark(std::int32_t mark) { g_routing_mark.store(mark); }
bool CompareAndSwapGlobalRoutingMark(std::int32_t old, std::int32_t mark) {
  // On failure the exchange writes the current mark into old, which is a by-value parameter; the
  // caller learns only true or false.
  return g_routing_mark.compare_exchange_strong(old, mark);
}

InterfaceFinderPtr GlobalInterfaceFinder() { return g_finder.load(); }
void SetGlobalInterfaceFinder(InterfaceFinderPtr finder) { g_finder.store(std::move(finder)); }
bool CompareAndSwapGlobalInterfaceFinder(const InterfaceFinderPtr& old, InterfaceFinderPtr finder) {
  auto expected = old;
  return g_finder.compare_exchange_strong(expected, std::move(finder));
}

bool GlobalConcurrentDial() { return g_concurrent.load(); }
void SetGlobalConcurrentDial(bool concurrent) { g_concurrent.store(concurrent); }

namespace {

// The interface a socket towards ip should be bound to: the option's, the
// process-wide one, else the finder's; empty for none.
std::string interfaceFor(const std::string& chosen, const netip::Addr& ip) {
  if (!chosen.empty()) return chosen;
  auto name = GlobalInterface();
  if (!name.empty()) return name;
  // The local pointer keeps the finder alive through the call even if another thread replaces it
  // meanwhile.
  if (auto finder = GlobalInterfaceFinder()) return finder->FindInterfaceName(ip);
  return {};
}

// Zero means unset at both levels, so an option cannot switch off a process-wide mark: chosen 0
// with a global 7 gives 7, and chosen 3 gives 3.
int routingMarkFor(int chosen) { return chosen != 0 ? chosen : GlobalRoutingMark(); }

// One address, with every setting of the record.
Task<Result<net::ConnPtr>> dialContext(Context::Ptr ctx, detail::Network network, netip::Addr destination,
                                       std::string port, option opt) {
  // Address and port both come back from this call, so everything below has to use ip and portText
  // rather than destination.
  auto [ip, portText] = resolver::LookupIP4P(destination, std::move(port));

  SocketDialer d;
  if (opt.netDialer) {
    // The cast separates a dialer that only carries socket settings from one with its own way to
    // connect. A class derived from SocketDialer passes too, and then its DialContext override is
    // not called.
    const auto* platform = dynamic_cast<const SocketDialer*>(opt.netDialer.get());
    // A dial function of its own (a tunnel device, QUIC) gets the address
    // and nothing else.
    if (!platform) {
      // Made apart from its await: the texts stay out of the frame.
      auto through = opt.netDialer->DialContext(ctx, std::string(network.Name()),
                                                netip::JoinHostPort(ip.String(), portText));
      co_return co_await std::move(through);
    }
    // Work on a copy: the dialer object is shared, possibly by attempts running at the same time,
    // and the lines below change its fields.
    d = *platform;
  }
  keepalive::SetNetDialer(d.KeepAlive);
  // Assigned even when false, so the option record decides and a true value in the copied dialer
  // does not survive.
  d.MultipathTCP = opt.mpTcp;
  // No socket is open yet, so binding and marking go into d.Control, to run between opening and
  // connecting. If the interface cannot be prepared the dial fails instead of leaving unbound.
  if (auto name = interfaceFor(opt.interfaceName, ip); !name.empty()) {
    if (auto s = detail::bindIfaceToControl(name, d.Control); !s) co_return Fail(s.error());
  }
  if (const int mark = routingMarkFor(opt.routingMark); mark != 0) detail::markToControl(mark, d.Control);

  // Fast Open carries the first data in the TCP handshake, so the connection is returned without
  // awaiting a connect, and UDP ignores the option. This path needs the port as a number; dialIP
  // below takes the text.
  if (opt.tfo && !network.udp) {
    auto p = detail::parsePort(portText);
    if (!p) {
      co_return Fail(
          Errorf("dial {} {}: {}", network.Name(), netip::JoinHostPort(ip.String(), portText), p.error()));
    }
    const auto ex = co_await asio::this_coro::executor;
    co_return detail::newTfoConn(ex, std::move(d), std::string(network.Name()), netip::AddrPort(ip, *p));
  }
  co_return co_await detail::dialIP(std::move(ctx), d, network, std::move(ip), portText);
}

// The lookup of the family asked for.
Task<Result<std::vector<netip::Addr>>> lookupFor(Family family, Context::Ptr ctx, std::string host,
                                                 resolver::ResolverPtr r) {
  if (family == Family::V4) return resolver::LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
  if (family == Family::V6) return resolver::LookupIPv6WithResolver(std::move(ctx), std::move(host), std::move(r));
  return resolver::LookupIPWithResolver(std::move(ctx), std::move(host), std::move(r));
}

// Several addresses, by the process-wide strategy. Its own coroutine: the
// frame of every dial stays small when there is one address, the usual case.
Task<Result<net::ConnPtr>> raceDial(Context::Ptr ctx, detail::Network network, std::vector<netip::Addr> ips,
                                    std::string port, option opt, Family family) {
  // Captures copies, and dialContext takes its arguments by value, so each attempt owns its record
  // and parallel ones cannot disturb each other.
  detail::AddrDialFn one = [network, port, opt](Context::Ptr c, netip::Addr ip) {
    return dialContext(std::move(c), network, std::move(ip), port, opt);
  };
  detail::FamilyDialFn serial = [one](Context::Ptr c, detail::Addrs list) {
    return detail::serialDial(std::move(c), std::move(list), one);
  };
  detail::FamilyDialFn parallel = [one](Context::Ptr c, detail::Addrs list) {
    return detail::parallelDial(std::move(c), std::move(list), one);
  };
  detail::RaceHooks hooks;
  // Read once, so a change of the setting during the dial cannot mix two strategies.
  const bool concurrent = GlobalConcurrentDial();
  // With both families allowed: not concurrent gives a dual-stack dial that is serial within each
  // family; concurrent with a preference makes each family parallel; concurrent without one is a
  // single race over all addresses. With one family there is nothing to prefer, and only
  // concurrent counts.
  if (family == Family::Any) {
    if (!concurrent) co_return co_await detail::dualStackDial(ctx, serial, std::move(ips), opt.prefer, hooks);
    if (opt.prefer != 0) co_return co_await detail::dualStackDial(ctx, parallel, std::move(ips), opt.prefer, hooks);
    co_return co_await detail::parallelDial(ctx, std::move(ips), one);
  }
  if (concurrent) co_return co_await detail::parallelDial(ctx, std::move(ips), one);
  co_return co_await detail::serialDial(ctx, std::move(ips), one);
}

}  // namespace

Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address,
                                       std::vector<Option> options) {
  if (!ctx) ctx = Context::Background();
  const auto opt = ApplyOptions(options);
  // The text is read here only; the dial path below works on the parsed form.
  auto net = detail::Network::Parse(network);
  // A forced family replaces the one in the text: "tcp4" with opt.network 6 dials TCP over IPv6.
  // Only the presence of "tcp" is looked at here, so other text counts as UDP.
  if (opt.network == 4 || opt.network == 6) {
    net = detail::Network{network.find("tcp") == std::string::npos}.For(opt.network == 4);
  }
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());

  const Family family = net ? net->family : Family::Any;
  // One awaited lookup and one awaited dial below: each await keeps room of
  // its own in the frame, which every connection allocates.
  auto lookup = lookupFor(family, ctx, hp->host, opt.resolver ? opt.resolver : resolver::ProxyServerHostResolver());
  auto ips = co_await std::move(lookup);
  if (!ips) co_return Fail(Errorf("dns resolve failed: {}", ips.error()));
  // An unparsed network is looked up as Family::Any and rejected only here, so when the lookup
  // fails as well the caller sees the lookup's error.
  if (!net) co_return Fail(kInvalidNetworkStack);
  for (auto& ip : *ips) ip = ip.Unmap();

  // One address (a literal, or a name with one answer) needs no race: every
  // strategy dials it alone and reports its error as it is.
  auto dial = ips->size() == 1 ? dialContext(std::move(ctx), *net, ips->front(), hp->port, opt)
                               : raceDial(std::move(ctx), *net, std::move(*ips), hp->port, opt, family);
  // An empty answer has taken the raceDial branch as well, since only a size of exactly 1 goes
  // direct; the strategies must cope with no addresses.
  co_return co_await std::move(dial);
}

// ---- packet sockets ----

namespace {

Result<Family> packetFamily(std::string_view network) {
  if (network == "udp") return Family::Any;
  if (network == "udp4") return Family::V4;
  if (network == "udp6") return Family::V6;
  return Fail(Errorf("unknown network {}", network));
}

}  // namespace

Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                              netip::AddrPort rAddrPort, std::vector<Option> options) {
  if (!ctx) ctx = Context::Background();
  const auto opt = ApplyOptions(options);
  // Quotes the caller's own texts: network "tcp" with address ":0" reads "listen tcp :0: unknown
  // network tcp". Once a local address is settled, bindFail quotes that instead.
  auto fail = [&](const Error& why) { return Fail(Errorf("listen {} {}: {}", network, address, why)); };
  auto family = packetFamily(network);
  if (!family) co_return fail(family.error());
  // The context is consulted just this once; ending it later does not stop the socket from being
  // opened.
  if (auto e = ctx->Err()) co_return fail(e);

  netip::Addr local;
  std::uint16_t port = 0;
  if (!address.empty()) {
    auto hp = netip::SplitHostPort(address);
    if (!hp) co_return fail(hp.error());
    auto p = detail::parsePort(hp->port);
    if (!p) co_return fail(p.error());
    port = *p;
    // With ":5353" the port is kept and local stays invalid, which further down means that no
    // local address was given.
    if (!hp->host.empty()) {
      auto ip = netip::Addr::Parse(hp->host);
      if (!ip) co_return fail(Errorf("local address {} is not an IP address", hp->host));
      local = ip->Unmap();
      const bool fits = *family == Family::Any || (*family == Family::V4) == local.Is4();
      if (!fits) co_return fail(Error::New("address family not allowed by the network"));
    }
  }
  const auto remote = rAddrPort.Addr().Unmap();
  // Without a local address a "udp" socket binds [::] for both families: a
  // session socket sends to whatever destinations its datagrams name, and
  // its IPv4 ones leave as mapped addresses.
  bool dualStack = false;
  if (!local.IsValid()) {
    dualStack = *family == Family::Any;
    // Both "udp" and "udp6" get the IPv6 wildcard; dualStack is what tells them apart below.
    local = *family == Family::V4 ? netip::Addr::IPv4Unspecified() : netip::Addr::IPv6Unspecified();
  }

  ControlFn control;
  // Comes before the interface and mark steps because this assignment would overwrite them.
  if (opt.addrReuse) {
    control = [](std::string_view, std::string_view, int fd) { return sockopt::reuseControl(fd); };
  }
  // A loopback peer is reached without any interface binding.
  if (!remote.IsLoopback()) {
    if (auto name = interfaceFor(opt.interfaceName, remote); !name.empty()) {
      if (auto s = detail::bindIfaceToControl(name, control); !s) co_return Fail(s.error());
    }
  }
  // Outside the loopback test: such a peer skips the interface but still gets the mark.
  if (const int mark = routingMarkFor(opt.routingMark); mark != 0) detail::markToControl(mark, control);

  const auto ex = co_await asio::this_coro::executor;
  auto bindFail = [&](const Error& why) {
    return Fail(Errorf("listen udp {}: {}", netip::AddrPort(local, port).String(), why));
  };
  auto fd = detail::openSocket(local.Is4() ? AF_INET : AF_INET6, true, false);
  // Only the "udp" wildcard may fall back. A "udp6" network or an explicit IPv6 address fails
  // instead of quietly changing family.
  if (!fd && dualStack && fd.error().is_errno(EAFNOSUPPORT)) {
    // A kernel without IPv6 still gets its IPv4 socket.
    dualStack = false;
    local = netip::Addr::IPv4Unspecified();
    fd = detail::openSocket(AF_INET, true, false);
  }
  if (!fd) co_return bindFail(fd.error());
  // IPV6_V6ONLY has to be cleared before the bind; the kernel refuses to change it on a bound
  // socket.
  if (dualStack) {
    const int off = 0;
    if (::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(*fd);
      co_return bindFail(Error::FromErrno(err));
    }
  }
  // Built after the fallback, so that its protocol matches the family of the descriptor that was
  // really opened.
  const auto at = netip::ToUdpEndpoint(netip::AddrPort(local, port));
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  // Ownership passes here: until assign succeeds the descriptor must be closed by hand, afterwards
  // sock closes it on every error return.
  if (sock.assign(at.protocol(), *fd, ec); ec) {
    ::close(*fd);
    co_return bindFail(Error::FromCode(ec));
  }
  if (control) {
    // The control step sees the local address as the caller gave it: an
    // explicit unspecified address stays unbound, ":0" does not.
    if (auto s = control(local.Is4() ? "udp4" : "udp6", address, *fd); !s) co_return bindFail(s.error());
  }
  // Must follow the control step, as address reuse has no effect on a bind already made. Port 0
  // lets the kernel choose one.
  if (sock.bind(at, ec); ec) co_return bindFail(Error::FromCode(ec));
  co_return std::make_shared<net::UdpConn>(std::move(sock));
}

Result<int> OpenConnectedUDP(netip::AddrPort to, const std::vector<Option>& options) {
  const auto opt = ApplyOptions(options);
  const auto ip = to.Addr().Unmap();
  auto fail = [&](const Error& why) { return Fail(Errorf("dial udp {}: {}", to.String(), why)); };
  ControlFn control;
  if (auto name = interfaceFor(opt.interfaceName, ip); !name.empty()) {
    if (auto s = detail::bindIfaceToControl(name, control); !s) return Fail(s.error());
  }
  if (const int mark = routingMarkFor(opt.routingMark); mark != 0) detail::markToControl(mark, control);
  const netip::AddrPort target(ip, to.Port());
  auto fd = detail::openSocket(ip.Is4() ? AF_INET : AF_INET6, true, false, true);
  if (!fd) return fail(fd.error());
  // No object owns the descriptor in this function, so each failure from here on has to close it
  // before returning.
  if (control) {
    if (auto s = control(ip.Is4() ? "udp4" : "udp6", target.String(), *fd); !s) {
      ::close(*fd);
      return fail(s.error());
    }
  }
  const auto ep = netip::ToUdpEndpoint(target);
  // Connecting a UDP socket sends nothing and finishes at once, even on a non-blocking descriptor;
  // it fixes the peer and lets the kernel choose the source address. Interface and mark influence
  // that choice, so they are applied first.
  if (::connect(*fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    const int err = errno;
    ::close(*fd);
    return fail(Error::FromErrno(err));
  }
  return *fd;
}

// ---- Dialer ----

Task<Result<net::ConnPtr>> Dialer::DialContext(Context::Ptr ctx, std::string network, std::string address) {
  // The dialer:: prefix is needed because the member of the same name hides the free function. Opt
  // is copied into each call, so a dial never changes it.
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {WithOption(Opt)});
}

Task<Result<net::PacketConnPtr>> Dialer::ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                      netip::AddrPort remote) {
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), std::move(remote),
                              {WithOption(Opt)});
}

std::shared_ptr<Dialer> NewDialer(std::vector<Option> options) {
  // The option functions run once, here; later dials reuse the resulting record.
  return std::make_shared<Dialer>(ApplyOptions(options));
}

ControlFn ICMPControl(netip::Addr destination) {
  return [destination = std::move(destination)](std::string_view network, std::string_view address,
                                                int fd) -> Status {
    // Serves only as a holder for the Control being built. This runs when the socket is opened, so
    // interface, finder and mark are those in force then, not when ICMPControl was called. With
    // none of them set the step succeeds and leaves the socket alone.
    SocketDialer d;
    if (auto name = interfaceFor({}, destination); !name.empty()) {
      if (auto s = detail::bindIfaceToControl(name, d.Control); !s) return s;
    }
    if (const int mark = GlobalRoutingMark(); mark != 0) detail::markToControl(mark, d.Control);
    if (d.Control) return d.Control(network, address, fd);
    return {};
  };
}

// ---- system lookups ----

Task<Result<std::vector<netip::Addr>>> LookupIP(Context::Ptr ctx, std::string host, Family family) {
  if (!ctx) ctx = Context::Background();
  // Literals are answered before the context is checked, so they succeed even when it has ended.
  // "::1" asked for as V4 is an error, not an empty list.
  if (auto ip = netip::Addr::Parse(host)) {
    auto plain = ip->Unmap();
    const bool fits = family == Family::Any || (family == Family::V4) == plain.Is4();
    if (!fits) co_return Fail(Errorf("lookup {}: no suitable address", host));
    co_return std::vector<netip::Addr>{std::move(plain)};
  }
  if (host.empty()) co_return Fail(Errorf("lookup {}: no such host", host));
  if (auto e = ctx->Err()) co_return Fail(Errorf("lookup {}: {}", host, e));
  const auto sf = family == Family::V4   ? resolver::SystemFamily::V4
                  : family == Family::V6 ? resolver::SystemFamily::V6
                                         : resolver::SystemFamily::Any;
  // offload's initiation copies the function inside a co_await expression,
  // where g++ 12 may destroy captured values twice: capture only a reference
  // to this frame, which outlives the job (the race below waits for it).
  auto job = [&host, sf]() { return resolver::SystemLookupBlocking(host, sf); };
  // The job refers to host in this frame, so nothing may leave the function between here and the
  // end of the await below.
  auto lookup = offload(job);
  auto r = co_await guard(ctx, std::move(lookup));
  if (!r) co_return Fail(Errorf("lookup {}: {}", host, r.error()));
  co_return r;
}

}  // namespace drovane::dialer
