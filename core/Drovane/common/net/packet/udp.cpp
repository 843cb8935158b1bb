#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/net/packet/internal.h"
#include "common/net/socket.h"
#include "common/netip/asio_conv.h"
#include "common/netip/net_addr.h"

namespace drovane::net::packet {

namespace {

// The platform's UDP socket: receives with the system call straight into
// the pooled buffer, bypassing the socket's own read path (and its copy).
class enhanceUDPConn final : public detail::Forward<EnhancePacketConn> {
 public:
  explicit enhanceUDPConn(std::shared_ptr<UdpConn> conn) : Forward(conn), udp_(std::move(conn)) {}

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  Task<WaitReadResult> WaitReadFrom() override {
    // A busy socket has its next datagram queued already: try it first and
    // wait for readiness only when there is none. A reader that never
    // suspended for a run of datagrams lets the other work on its thread run
    // first (the tunnel's workers and sessions share the threads with the
    // inbounds), or a flood would keep it from ever running.
    bool ready = udp_->socket().is_open() && !udp_->ReadDeadlineExpired();
    if (ready && streak_.fetch_add(1, std::memory_order_relaxed) + 1 >= kYieldAfter) {
      streak_.store(0, std::memory_order_relaxed);
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, kAwaitTuple);
    }
    auto b = buf::Buffer::NewPacket();
    for (;;) {
      // Readiness under the socket's read deadline; a socket without a
      // descriptor gives "invalid argument", a closed one kClosed.
      if (!ready) {
        streak_.store(0, std::memory_order_relaxed);
        if (auto s = co_await udp_->WaitReadable(); !s) co_return WaitReadResult{{}, nullptr, s.error()};
      }
      ready = false;

      // A close that ran on the executor between the wait's completion and
      // this resumption: the next wait reports it.
      if (!udp_->socket().is_open()) continue;
      sockaddr_storage from{};
      iovec iov{b.FreeBytes().data(), b.FreeLen()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      // MSG_DONTWAIT makes this one call non-blocking without changing the
      // socket's own mode.
      const ssize_t n = ::recvmsg(udp_->socket().native_handle(), &msg, MSG_DONTWAIT);
      if (n < 0) {
        const int err = errno;
        // Another reader took the datagram, or readiness was spurious: wait again.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
        co_return WaitReadResult{{}, nullptr, Error::FromErrno(err)};
      }
      WaitReadResult out{{}, sourceOf(from, msg.msg_namelen), {}};
      // A zero-length datagram is no data from that sender, never an end of stream.
      if (n > 0) {
        // Past the socket's own read path: its hooks count here.
        udp_->Hooks().CountRead(static_cast<std::size_t>(n));
        b.Extend(static_cast<std::size_t>(n));
        out.data = std::move(b);
      } else {
        b.Release();
      }
      co_return out;
    }
  }

 private:
  static constexpr int kYieldAfter = 16;

  // The sender's address, the same object as the last datagram's when the
  // sender is the same: a run of datagrams from one peer makes one.
  AddrPtr sourceOf(const sockaddr_storage& from, socklen_t len) {
    std::lock_guard lock(last_mu_);
    if (!last_ || len != last_len_ || std::memcmp(&from, &last_from_, len) != 0) {
      last_ = detail::UDPAddrFromSockaddr(&from, len);
      last_len_ = len;
      std::memcpy(&last_from_, &from, len);
    }
    return last_;
  }

  std::shared_ptr<UdpConn> udp_;
  // Datagrams taken without a suspension since the last one.
  std::atomic<int> streak_{0};
  std::mutex last_mu_;
  sockaddr_storage last_from_{};
  socklen_t last_len_ = 0;
  AddrPtr last_;
};

}  // namespace

namespace detail {

EnhancePacketConnPtr NewEnhanceUDPConn(std::shared_ptr<UdpConn> conn) {
  return std::make_shared<enhanceUDPConn>(std::move(conn));
}

AddrPtr UDPAddrFromSockaddr(const void* sa, std::size_t len) {
  if (sa == nullptr || len < sizeof(sa_family_t)) return nullptr;
  sa_family_t family;
  std::memcpy(&family, sa, sizeof family);
  if (family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> ip;
    std::memcpy(ip.data(), &in.sin_addr, 4);
    return std::make_shared<netip::UDPAddr>(netip::Addr::From4(ip), ntohs(in.sin_port));
  }
  if (family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> ip;
    std::memcpy(ip.data(), &in6.sin6_addr, 16);
    auto addr = netip::Addr::From16(ip).WithZone(netip::ZoneFromScopeId(in6.sin6_scope_id));
    // A dual-stack socket's IPv4 peer is reported in its plain form.
    if (addr.Is4In6()) addr = addr.Unmap();
    return std::make_shared<netip::UDPAddr>(std::move(addr), ntohs(in6.sin6_port));
  }
  return nullptr;
}

}  // namespace detail

}  // namespace drovane::net::packet
