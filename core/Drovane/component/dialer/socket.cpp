// The platform socket dialer and the socket control steps.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/addr.h"
#include "common/net/socket.h"
#include "common/net/wrap/buffered_conn.h"
#include "common/netip/asio_conv.h"
#include "common/netip/hostport.h"
#include "common/netip/net_addr.h"
#include "component/dialer/internal.h"
#include "component/iface/iface.h"
#include "context/guard.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace drovane::dialer {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

bool isGlobalUnicast(const netip::Addr& ip) {
  const auto a = ip.Unmap();
  if (!a.IsValid()) return false;
  if (a.Is4() && (a == netip::Addr::IPv4Unspecified() || a == netip::Addr::From4({255, 255, 255, 255}))) return false;
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

ControlFn chainControl(ControlFn first, ControlFn then) {
  if (!first) return then;
  return [first = std::move(first), then = std::move(then)](std::string_view network, std::string_view address,
                                                            int fd) -> Status {
    if (auto s = first(network, address, fd); !s) return s;
    return then(network, address, fd);
  };
}

Status bindIfaceToControl(std::string_view ifaceName, ControlFn& control) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return Fail(ifc.error());
  const int index = static_cast<int>((*ifc)->Index);
  control = chainControl(std::move(control), [index](std::string_view, std::string_view address, int fd) -> Status {
    // Loopback, link-local, multicast and unspecified addresses are reached
    // without the interface (and an explicit unspecified listen address
    // stays on every interface).
    if (auto ap = netip::AddrPort::Parse(address); ap && !isGlobalUnicast(ap->Addr())) return {};
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0) return Fail(Error::FromErrno(errno));
    return {};
  });
  return {};
}

void markToControl(int mark, ControlFn& control) {
  control = chainControl(std::move(control), [mark](std::string_view, std::string_view, int fd) -> Status {
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return Fail(Error::FromErrno(errno));
    return {};
  });
}

Result<int> openSocket(int family, bool udp, bool mptcp, bool nonblocking) {
  const int type = (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  if (!udp && mptcp) {
    const int fd = ::socket(family, type, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
    // A system without multipath TCP (or with it switched off) gets TCP.
    if (errno != EPROTONOSUPPORT && errno != EINVAL && errno != ENOPROTOOPT && errno != EAFNOSUPPORT) {
      return Fail(Error::FromErrno(errno));
    }
  }
  const int fd = ::socket(family, type, udp ? IPPROTO_UDP : IPPROTO_TCP);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  return fd;
}

std::optional<Network> Network::Parse(std::string_view text) {
  if (text == "tcp") return Network{false, Family::Any};
  if (text == "tcp4") return Network{false, Family::V4};
  if (text == "tcp6") return Network{false, Family::V6};
  if (text == "udp") return Network{true, Family::Any};
  if (text == "udp4") return Network{true, Family::V4};
  if (text == "udp6") return Network{true, Family::V6};
  return std::nullopt;
}

std::string_view Network::Name() const noexcept {
  static constexpr std::string_view kNames[2][3] = {{"tcp", "tcp4", "tcp6"}, {"udp", "udp4", "udp6"}};
  return kNames[udp ? 1 : 0][static_cast<int>(family)];
}

Result<std::uint16_t> parsePort(std::string_view text) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 0xffff) {
    return Fail(Errorf("invalid port {}", text));
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace detail

namespace {


template <typename Socket>
Task<Status> connectSocket(Socket& sock, typename Socket::endpoint_type to) {
  auto [ec] = co_await sock.async_connect(to, kAwaitTuple);
  if (ec) co_return Fail(Error::FromCode(ec));
  co_return Status{};
}

// The connect, cut short when ctx ends first (its error is the result
// then). Rather than guard's race, which spawns two tasks and a channel per
// dial, the context's end cancels the socket's wait on the socket's executor.
Task<Status> connectTcp(const Context::Ptr& ctx, asio::ip::tcp::socket& sock, asio::ip::tcp::endpoint to) {
  if (auto e = ctx->Err()) co_return Fail(e);
  // Reached only on the socket's executor, where the frame clears it.
  struct Target {
    asio::ip::tcp::socket* sock;
  };
  auto target = std::make_shared<Target>(Target{&sock});
  const auto id = ctx->OnDone([target, ex = sock.get_executor()] {
    asio::post(ex, [target] {
      error_code ec;
      if (target->sock) target->sock->cancel(ec);
    });
  });
  struct Leave {
    const Context::Ptr& ctx;
    Context::Registration id;
    Target& target;
    ~Leave() {
      target.sock = nullptr;
      ctx->Unregister(id);
    }
  } leave{ctx, id, *target};
  if (auto ec = co_await net::Connect(sock, to)) {
    if (auto e = ctx->Err()) co_return Fail(e);
    co_return Fail(Error::FromCode(ec));
  }
  co_return Status{};
}

// One address: a socket with the dialer's settings, connected.
Task<Result<net::ConnPtr>> dialAddr(Context::Ptr ctx, const SocketDialer& d, detail::Network network,
                                    netip::AddrPort to) {
  auto fail = [&](const Error& why) { return Fail(Errorf("dial {} {}: {}", network.Name(), to.String(), why)); };
  const auto ex = co_await asio::this_coro::executor;
  const bool v4 = to.Addr().Is4();
  const bool udp = network.udp;
  const std::string_view sockNetwork = network.For(v4).Name();
  // A stream socket is made non-blocking at once, as the connect needs it.
  auto fd = detail::openSocket(v4 ? AF_INET : AF_INET6, udp, d.MultipathTCP, !udp);
  if (!fd) co_return fail(fd.error());
  error_code ec;
  if (udp) {
    const auto ep = netip::ToUdpEndpoint(to);
    asio::ip::udp::socket sock(ex);
    if (sock.assign(ep.protocol(), *fd, ec); ec) {
      ::close(*fd);
      co_return fail(Error::FromCode(ec));
    }
    if (d.Control) {
      if (auto s = d.Control(sockNetwork, to.String(), *fd); !s) co_return fail(s.error());
    }
    auto connect = connectSocket(sock, ep);
    if (auto s = co_await guard(ctx, std::move(connect)); !s) co_return fail(s.error());
    auto pc = std::make_shared<net::UdpConn>(std::move(sock));
    co_return net::NewBindPacketConn(std::move(pc), std::make_shared<netip::UDPAddr>(to));
  }
  const auto ep = netip::ToTcpEndpoint(to);
  asio::ip::tcp::socket sock(ex);
  // Registered for writing at once, for the connect's wait, and known to
  // have nothing to read: the relay's first wait for the answer then costs
  // no system call.
  if (ec = net::AssignFresh(sock, ep.protocol(), *fd); ec) {
    ::close(*fd);
    co_return fail(Error::FromCode(ec));
  }
  if (d.Control) {
    if (auto s = d.Control(sockNetwork, to.String(), *fd); !s) co_return fail(s.error());
  }
  // The descriptor is ours alone: Asio need not take it out of its poller
  // at close, nor make it non-blocking again.
  net::AdoptOwnSocket(sock, true);
  if (auto s = co_await connectTcp(ctx, sock, ep); !s) co_return fail(s.error());
  // The connection is used whatever keep-alive says.
  (void)keepalive::ApplyKeepAlive(sock.native_handle(), d.KeepAlive, /*fresh=*/true);
  // Writes go out at once, as every stream connection expects: a protocol
  // that sends its header and then the first data as separate writes must
  // not wait for the peer to acknowledge the header.
  sock.set_option(asio::ip::tcp::no_delay(true), ec);
  co_return std::make_shared<net::TcpConn>(std::move(sock), ep);
}

}  // namespace

Task<Result<net::ConnPtr>> SocketDialer::DialContext(Context::Ptr ctx, std::string network, std::string address) {
  if (!ctx) ctx = Context::Background();
  auto fail = [&](const Error& why) { return Fail(Errorf("dial {} {}: {}", network, address, why)); };
  const auto net = detail::Network::Parse(network);
  if (!net) co_return fail(Errorf("unknown network {}", network));
  const Family family = net->family;
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return fail(hp.error());
  auto port = detail::parsePort(hp->port);
  if (!port) co_return fail(port.error());
  if (hp->host.empty()) co_return fail(Error::New("missing host"));
  if (auto e = ctx->Err()) co_return fail(e);

  std::vector<netip::Addr> ips;
  if (auto ip = netip::Addr::Parse(hp->host)) {
    auto plain = ip->Unmap();
    if ((family == Family::V4 && !plain.Is4()) || (family == Family::V6 && !plain.Is6())) {
      co_return fail(Error::New("address family not allowed by the network"));
    }
    ips.push_back(std::move(plain));
  } else {
    auto found = co_await LookupIP(ctx, hp->host, family);
    if (!found) co_return fail(found.error());
    ips = std::move(*found);
  }

  Error last;
  for (const auto& ip : ips) {
    auto conn = co_await dialAddr(ctx, *this, *net, netip::AddrPort(ip, *port));
    if (conn) co_return conn;
    if (ctx->Done()) co_return conn;
    last = conn.error();
  }
  co_return Fail(last);
}

namespace detail {

Task<Result<net::ConnPtr>> dialIP(Context::Ptr ctx, const SocketDialer& d, Network network, netip::Addr ip,
                                  std::string_view port) {
  auto fail = [&](const Error& why) {
    return Fail(Errorf("dial {} {}: {}", network.Name(), netip::JoinHostPort(ip.String(), port), why));
  };
  auto p = parsePort(port);
  if (!p) co_return fail(p.error());
  if (auto e = ctx->Err()) co_return fail(e);
  ip = ip.Unmap();
  if ((network.family == Family::V4 && !ip.Is4()) || (network.family == Family::V6 && !ip.Is6())) {
    co_return fail(Error::New("address family not allowed by the network"));
  }
  co_return co_await dialAddr(std::move(ctx), d, network, netip::AddrPort(ip, *p));
}

}  // namespace detail

}  // namespace drovane::dialer
