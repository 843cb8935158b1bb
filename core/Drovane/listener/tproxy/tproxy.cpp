/*
 * Takes TCP connections and UDP datagrams that the kernel diverts to one port and hands them to
 * the tunnel with the address the client was really heading for. Sockets on both sides come from
 * transparentSocket, which turns on the transparent option before binding. An accepted TCP
 * connection becomes metadata and a spawned task. For UDP, a receive loop wraps each datagram in a
 * packet that remembers both addresses, so a reply can later be sent from the destination without
 * the listening socket. The raw descriptor belongs to the function that opened it until an asio
 * object takes it over.
 */
#include "listener/tproxy/tproxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/addr.h"
#include "common/net/relay/handle_listener.h"
#include "common/net/socket.h"
#include "common/netip/asio_conv.h"
#include "common/netip/hostport.h"
#include "component/keepalive/keepalive.h"
#include "transport/socks5/socks5.h"

namespace drovane::tproxy_listener {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A socket with the transparent option on, bound to at.
Result<int> transparentSocket(int type, const netip::AddrPort& at, bool recv_orig_dst) {
  const auto ep = netip::ToTcpEndpoint(at);
  const int family = ep.protocol().family();
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  // Keeps errno before close, which may overwrite it, so the reported error is that of the call
  // that failed.
  auto fail = [&](std::string_view what) {
    const int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, std::string(what)));
  };
  // Address reuse lets reply sockets that are alive at the same moment bind the same source, as
  // when two clients get answers from one server.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    if (::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) != 0) return fail("set IPV6_TRANSPARENT");
    // Dual-stack sockets also take IPv4 traffic.
    (void)::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
    // On an IPv6 socket the IPv4 options are best effort and their results are ignored; only a
    // failing IPv6 option fails the call.
    if (recv_orig_dst) {
      (void)::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one);
      if (::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) != 0)
        return fail("set IPV6_RECVORIGDSTADDR");
    }
  } else {
    if (::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0) return fail("set IP_TRANSPARENT");
    if (recv_orig_dst && ::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) != 0)
      return fail("set IP_RECVORIGDSTADDR");
  }
  // Binding comes after the transparent option because the address may belong to another host, and
  // Linux refuses a non-local address on an ordinary socket.
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0)
    return fail(fmt::format("bind {}", at.String()));
  return fd;
}

netip::AddrPort fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return {netip::Addr::From4(b), ntohs(in->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return {netip::Addr::From16(b).Unmap(), ntohs(in6->sin6_port)};
  }
  return {};
}

// A datagram with its original destination. A reply leaves from a
// transparent socket bound to the address it comes from, so the client sees
// it from the peer it wrote to.
class TProxyPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  TProxyPacket(netip::AddrPort client, netip::AddrPort orig_dst, net::AddrPtr in, buf::Buffer data)
      : client_(std::move(client)), orig_dst_(std::move(orig_dst)), in_(std::move(in)), data_(std::move(data)) {}

  std::span<const std::uint8_t> Data() const override { return data_.Bytes(); }
  // Counts the buffer's capacity, not the datagram's length, since a queued packet holds the whole
  // buffer.
  std::size_t Footprint() const override { return data_.Cap() + sizeof(*this); }
  // Gives up only the payload. The addresses stay, so WriteBack still works after a drop.
  void Drop() override {
    std::lock_guard lk(mu_);
    data_.Release();
  }
  // The client's address, not the listener's; that one is InAddr.
  net::AddrPtr LocalAddr() const override { return std::make_shared<netip::UDPAddr>(client_); }
  net::AddrPtr InAddr() const override { return in_; }

  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) override {
    netip::AddrPort from = orig_dst_;
    if (addr && addr->AddrPort()) from = {addr->AddrPort()->Addr().Unmap(), addr->AddrPort()->Port()};
    // Both ends in one family: an IPv4 client gets its reply from IPv4.
    auto sock = transparentSocket(SOCK_DGRAM, from, false);
    if (!sock) co_return net::IoResult{0, sock.error()};
    const auto to = netip::ToTcpEndpoint(client_.Addr().Is4() == from.Addr().Is4()
                                             ? client_
                                             : netip::AddrPort(client_.Addr().Unmap(), client_.Port()));
    const ssize_t n = ::sendto(*sock, b.data(), b.size(), MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size()));
    const int e = errno;
    ::close(*sock);
    if (n < 0) co_return net::IoResult{0, Error::FromErrno(e, "write back")};
    co_return net::IoResult{static_cast<std::size_t>(n), {}};
  }

 private:
  netip::AddrPort client_, orig_dst_;
  net::AddrPtr in_;
  std::mutex mu_;
  buf::Buffer data_;
};

// Reads with recvmsg for the original destination each datagram carries.
// Like the shared datagram reader, it lets the other work of its io thread
// run after every kYieldAfter datagrams while the socket keeps having more,
// copies small datagrams out of its receive buffer so that a queued one pins
// only its own size, and pauses after a failing read other than "nothing
// there".
class TProxyUDPListener final : public listener::UdpListenerBase {
 public:
  using UdpListenerBase::UdpListenerBase;

  static constexpr int kYieldAfter = 16;
  static constexpr std::size_t kCopyAtMost = buf::kPacketSize / 4;

  // Holds self for as long as it runs, so the listener outlives every suspension here. It returns
  // only once closed() is true, which it checks after a failed wait, after a yield and before a
  // backoff pause.
  static Task<void> ReceiveLoop(std::shared_ptr<TProxyUDPListener> self, constant::TunnelPtr tunnel,
                                inbound::Additions additions) {
    const auto ex = co_await asio::this_coro::executor;
    net::RetryBackoff backoff;
    buf::Buffer recv;
    for (;;) {
      auto ready = co_await self->pc_->WaitReadable();
      if (!ready) {
        if (self->closed()) co_return;
        co_await backoff.Wait();
        continue;
      }
      bool failed = false;
      // Drains the socket until a read fails. run counts read attempts, so 150 queued datagrams
      // read without interruption give way nine times, before the 17th, 33rd and so on to the
      // 145th.
      for (int run = 0;; ++run) {
        if (run == kYieldAfter) {
          co_await asio::post(ex, kAwaitTuple);
          // The listener may have been closed while other work ran, so this comes before the
          // socket is touched again.
          if (self->closed()) co_return;
          run = 0;
        }
        // There is no buffer on the first pass, nor after a large datagram has taken it away.
        if (recv.Cap() == 0) recv = buf::Buffer::NewPacket();
        recv.Reset();
        sockaddr_storage src{};
        alignas(cmsghdr) char control[256];
        iovec iov{recv.FreeBytes().data(), recv.FreeLen()};
        // Filled in afresh for each read because recvmsg overwrites the name and control lengths
        // with what it used.
        msghdr msg{};
        msg.msg_name = &src;
        msg.msg_namelen = sizeof src;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(self->pc_->NativeHandle(), &msg, MSG_DONTWAIT);
        if (n < 0) {
          const int e = errno;
          if (e == EINTR) continue;
          // An empty queue is the normal end of a run and goes straight back to waiting; any other
          // error also earns a pause below.
          failed = e != EAGAIN && e != EWOULDBLOCK;
          break;
        }
        backoff.Reset();
        sockaddr_storage dst{};
        bool have_dst = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
              (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
            // cmsg_len includes the header, so that is subtracted. On 64-bit Linux an IPv4 address
            // arrives with a cmsg_len of 32, of which 16 are header and 16 are copied. The cap
            // keeps the copy within dst.
            std::memcpy(&dst, CMSG_DATA(c), std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), sizeof dst));
            have_dst = true;
          }
        }
        // Without a destination there is nowhere to send the datagram, so it is skipped and the
        // buffer is reused.
        if (!have_dst) continue;
        const auto size = static_cast<std::size_t>(n);
        buf::Buffer data;
        // recv has not been extended yet, so the received bytes still lie in its free part. A
        // small datagram is copied from there and recv stays for the next read; a large one is
        // marked as filled and leaves with the buffer. An empty datagram is passed on too, in a
        // buffer of at least one byte.
        if (size <= kCopyAtMost) {
          data = buf::Buffer::New(std::max<std::size_t>(size, 1));
          std::memcpy(data.Extend(size).data(), recv.FreeBytes().data(), size);
        } else {
          recv.Extend(size);
          data = std::move(recv);
        }
        const auto client = fromSockaddr(src);
        const auto orig = fromSockaddr(dst);
        auto packet = std::make_shared<TProxyPacket>(client, orig, self->pc_->LocalAddr(), std::move(data));
        // Built before the packet is moved into the tunnel, since it reads the packet.
        auto metadata = inbound::NewPacket(transport::socks5::AddrFromStdAddrPort(orig.Addr(), orig.Port()), *packet,
                                           constant::Type::TProxy, additions);
        tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
      }
      // Without this pause a lasting socket error could keep the loop spinning.
      if (failed) {
        if (self->closed()) co_return;
        co_await backoff.Wait();
      }
    }
  }
};

// The defaults apply only to an empty list; a caller that passes any addition must set the inbound
// name itself.
inbound::Additions orDefault(inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TPROXY"), inbound::WithSpecialRules("")};
  return additions;
}

}  // namespace

Result<netip::AddrPort> ParseListen(std::string_view address) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  // An empty host means the IPv6 wildcard, so ":7893" gives [::]:7893.
  netip::Addr ip = netip::Addr::IPv6Unspecified();
  if (!hp->host.empty()) {
    auto a = netip::Addr::Parse(hp->host);
    if (!a) return Fail(Errorf("invalid network address: {}", address));
    ip = *a;
  }
  // An empty port is any free one.
  auto port = netip::ParsePort(hp->port, netip::PortRule{.empty_is_zero = true});
  if (!port) return Fail(port.error());
  return netip::AddrPort(ip, *port);
}

Result<listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto at = ParseListen(address);
  if (!at) return Fail(at.error());
  // Original-destination messages are not requested for TCP, where the accepted socket's local
  // address already tells it.
  auto fd = transparentSocket(SOCK_STREAM, *at, false);
  if (!fd) return Fail(fd.error());
  if (::listen(*fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(*fd);
    return Fail(Error::FromErrno(e, "listen"));
  }
  const auto ex = io_pool().next();
  asio::ip::tcp::acceptor acc(ex);
  error_code ec;
  // On success the acceptor owns the descriptor; on failure it is still ours to close.
  acc.assign(netip::ToTcpEndpoint(*at).protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Fail(Error::FromCode(ec));
  }
  auto serve = [tunnel = std::move(tunnel), additions = orDefault(std::move(additions))](net::ConnPtr c) {
    keepalive::TCPKeepAlive(*c);
    // The local address is where the client was going.
    auto target = transport::socks5::ParseAddrToSocksAddr(c->LocalAddr());
    auto metadata = inbound::NewSocket(target, *c, constant::Type::TProxy, additions);
    // Taken before the call because c is moved into the task, and the order in which arguments are
    // evaluated is not fixed.
    const auto conn_ex = c->executor();
    spawn(
        conn_ex,
        [tunnel, c = std::move(c), metadata = std::move(metadata)]() mutable -> Task<void> {
          co_await tunnel->HandleTCPConn(std::move(c), std::move(metadata));
        },
        "tproxy connection");
  };
  return listener::ServeAccepts(std::make_shared<net::TcpListener>(std::move(acc)), std::string(address), ex,
                                std::move(serve), "tproxy accept loop");
}

Result<listener::PacketListenerPtr> NewUDP(std::string_view address, constant::TunnelPtr tunnel,
                                           inbound::Additions additions) {
  auto at = ParseListen(address);
  if (!at) return Fail(at.error());
  // One socket receives datagrams for many destinations, so each must carry its own.
  auto fd = transparentSocket(SOCK_DGRAM, *at, true);
  if (!fd) return Fail(fd.error());
  const auto ex = io_pool().next();
  const auto ep = netip::ToTcpEndpoint(*at);
  asio::ip::udp::socket sock(ex);
  error_code ec;
  sock.assign(ep.protocol().family() == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Fail(Error::FromCode(ec));
  }
  auto self = std::make_shared<TProxyUDPListener>(std::make_shared<net::UdpConn>(std::move(sock)), std::string(address));
  // The loop gets its own reference to the listener, so letting go of the returned pointer does
  // not end it.
  spawn(ex, TProxyUDPListener::ReceiveLoop(self, std::move(tunnel), orDefault(std::move(additions))),
        "tproxy udp receive");
  return self;
}

}  // namespace drovane::tproxy_listener
