/*
 * Accepts TCP connections that netfilter redirected to a local port, asks the kernel where each
 * was really headed, and hands it to the tunnel with that destination. New parses the address,
 * opens the socket and starts the accept loop; each accepted connection then gets a task of its
 * own, which either passes it on or closes it.
 */
#include "listener/redir/redir.h"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/handle_listener.h"
#include "common/net/socket.h"
#include "common/netip/asio_conv.h"
#include "common/netip/hostport.h"
#include "component/keepalive/keepalive.h"
#include "listener/tproxy/tproxy.h"

namespace drovane::redir_listener {

namespace {

const Error kNotRedirected = Error::New("connection was not redirected");

// Sends one redirected connection to its original destination.
Task<void> handleRedirected(net::ConnPtr c, constant::TunnelPtr tunnel, inbound::Additions additions,
                            constant::Type type) {
  auto target = OriginalDestination(*c);
  // A connection made to this port itself was not redirected: its
  // destination is the listener, and sending it there would loop.
  if (target && *target == transport::socks5::ParseAddrToSocksAddr(c->LocalAddr())) target = Fail(kNotRedirected);
  if (!target) {
    (void)c->Close();
    co_return;
  }
  keepalive::TCPKeepAlive(*c);
  // The metadata is built from the live connection, so this has to come before c is moved into the
  // tunnel.
  auto metadata = inbound::NewSocket(*target, *c, type, additions);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

}  // namespace

// The option is chosen by the connection's local address, but the answer is decoded by the family
// the kernel filled in. A connection without a native socket fails before any system call.
Result<transport::socks5::Addr> OriginalDestination(const net::Conn& conn) {
  const int fd = conn.NativeHandle();
  if (fd < 0) return Fail(Error::New("not a TCP connection"));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const auto local = conn.LocalAddr();
  // An IPv4 client on a dual-stack socket shows a local address like ::ffff:192.0.2.1. Its
  // redirection is tracked as IPv4, so it must take the SOL_IP lookup.
  const bool v6 = local && local->AddrPort() && local->AddrPort()->Addr().Is6() &&
                  !local->AddrPort()->Addr().Is4In6();
  const int rc = v6 ? ::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len)
                    : ::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len);
  if (rc != 0) return Fail(Error::FromErrno(errno, "get original destination"));
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b{};
    // The address bytes are already in network order and are copied as they stand; only the port
    // needs ntohs.
    std::memcpy(b.data(), &in->sin_addr, 4);
    return transport::socks5::AddrFromStdAddrPort(netip::Addr::From4(b), ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return transport::socks5::AddrFromStdAddrPort(netip::Addr::From16(b).Unmap(), ntohs(in6->sin6_port));
  }
  return Fail(Error::New("original destination of an unknown family"));
}

Result<listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel, inbound::Additions additions) {
  return New(address, std::move(tunnel), std::move(additions), constant::Type::Redir);
}

Result<listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel,
                                  inbound::Additions additions, constant::Type type) {
  // The defaults replace a wholly empty list only: a caller that passes any addition must include
  // the inbound name itself if it wants one.
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-REDIR"), inbound::WithSpecialRules("")};
  auto at = tproxy_listener::ParseListen(address);
  if (!at) return Fail(at.error());
  const auto ex = io_pool().next();
  auto l = net::ListenTcp(ex, netip::ToTcpEndpoint(*at));
  if (!l) return Fail(l.error());
  auto serve = [tunnel = std::move(tunnel), additions = std::move(additions), type](net::ConnPtr c) {
    // The executor is fetched first because spawn's arguments have no fixed evaluation order, and
    // c may already be moved from. The tunnel and additions are copied into the task, which can
    // outlast the listener.
    const auto conn_ex = c->executor();
    spawn(conn_ex, handleRedirected(std::move(c), tunnel, additions, type), "redir connection");
  };
  return listener::ServeAccepts(std::move(*l), std::string(address), ex, std::move(serve), "redir accept loop");
}

}  // namespace drovane::redir_listener
