#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/net/packet/internal.h"
#include "common/net/socket.h"
#include "common/netip/asio_conv.h"
#include "common/netip/net_addr.h"

namespace drovane::net::packet {

namespace {

// The platform's UDP socket: receives with the system call straight into
// pooled buffers, bypassing the socket's own read path (and its copy).
//
// A busy socket is read in batches (recvmmsg) into receive buffers the
// reader keeps; each datagram then leaves in a buffer of its own size
// class, so a datagram queued further on holds about its own size rather
// than a whole receive buffer. The batch grows while every call fills it
// and shrinks to what the last call found, so a quiet socket keeps one
// receive buffer. Datagrams taken in a batch and not yet handed out count
// as still in the socket: a deadline or a close stops them as it stops the
// socket's own.
class enhanceUDPConn final : public Layer<EnhancePacketConn> {
 public:
  explicit enhanceUDPConn(std::shared_ptr<UdpConn> conn) : Layer(conn), udp_(std::move(conn)) {}

  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  Task<WaitReadResult> WaitReadFrom() override {
    // A busy socket has its next datagram queued already: try it first and
    // wait for readiness only when there is none. A reader that never
    // suspended for a run of datagrams lets the other work on its thread run
    // first (the tunnel's workers and sessions share the threads with the
    // inbounds), or a flood would keep it from ever running.
    bool ready = !udp_->ReadDeadlineExpired();
    if (ready && streak_.fetch_add(1, std::memory_order_relaxed) + 1 >= kYieldAfter) {
      streak_.store(0, std::memory_order_relaxed);
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, kAwaitTuple);
    }
    for (;;) {
      // Readiness under the socket's read deadline; a socket without a
      // descriptor gives "invalid argument", a closed one kClosed.
      if (!ready) {
        streak_.store(0, std::memory_order_relaxed);
        if (auto s = co_await udp_->WaitReadable(); !s) co_return WaitReadResult{{}, nullptr, s.error()};
      }
      ready = false;

      // A close between the wait's completion and this resumption: the next
      // wait reports it.
      if (udp_->ReadDeadlineExpired()) continue;
      std::lock_guard lock(mu_);
      if (next_ == got_) {
        const int err = receiveBatch();
        // Another reader took the datagrams, or readiness was spurious, or
        // the socket closed meanwhile: wait again (the wait reports a close).
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EBADF) continue;
        if (err != 0) co_return WaitReadResult{{}, nullptr, Error::FromErrno(err)};
      }
      co_return handOut();
    }
  }

  Task<IoResult> WriteBatchTo(std::span<const std::span<const std::uint8_t>> payloads, AddrPtr addr) override {
    return udp_->WriteBatchTo(payloads, std::move(addr));
  }

  std::optional<WaitReadResult> TryReadFrom() override {
    std::lock_guard lock(mu_);
    if (next_ == got_ || udp_->ReadDeadlineExpired()) return std::nullopt;
    // Counts toward the streak: the next WaitReadFrom still lets the thread's
    // other work run after as many datagrams as before.
    streak_.fetch_add(1, std::memory_order_relaxed);
    return handOut();
  }

 private:
  static constexpr int kYieldAfter = 16;
  static constexpr std::size_t kBatch = 16;
  // Datagrams up to this size are copied out of the receive buffer; a larger
  // one takes the receive buffer with it.
  static constexpr std::size_t kCopyAtMost = buf::kPacketSize / 4;

  // One recvmmsg into the receive buffers (mu_ held, the batch used up): 0
  // with got_ datagrams waiting, else the error number.
  int receiveBatch() {
    next_ = got_ = 0;
    if (slots_.size() < want_) slots_.resize(want_);
    for (std::size_t i = 0; i < want_; ++i) {
      auto& slot = slots_[i];
      if (slot.buffer.Cap() == 0) slot.buffer = buf::Buffer::NewPacket();
      slot.iov = {slot.buffer.FreeBytes().data(), slot.buffer.FreeLen()};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_name = &slot.from;
      msgs_[i].msg_hdr.msg_namelen = sizeof slot.from;
      msgs_[i].msg_hdr.msg_iov = &slot.iov;
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT makes this one call non-blocking without changing the
    // socket's own mode.
    const int n = udp_->WithDescriptor([&](int fd) {
      return ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(want_), MSG_DONTWAIT, nullptr);
    });
    if (n <= 0) {
      const int err = n < 0 ? errno : EAGAIN;
      shrinkTo(1);
      return err;
    }
    got_ = static_cast<std::size_t>(n);
    if (got_ == want_) {
      want_ = std::min(kBatch, want_ * 2);
    } else {
      want_ = got_;
      shrinkTo(got_);
    }
    return 0;
  }

  // Keeps the receive buffers of the first `keep` slots and gives back the rest.
  void shrinkTo(std::size_t keep) {
    want_ = std::max<std::size_t>(1, keep);
    for (std::size_t i = want_; i < slots_.size(); ++i) slots_[i].buffer.Release();
  }

  // The next datagram of the batch (mu_ held, one waiting).
  WaitReadResult handOut() {
    auto& slot = slots_[next_];
    const auto& msg = msgs_[next_++];
    const std::size_t n = msg.msg_len;
    WaitReadResult out{{}, sourceOf(slot.from, msg.msg_hdr.msg_namelen), {}};
    // A zero-length datagram is no data from that sender, never an end of stream.
    if (n == 0) return out;
    // Past the socket's own read path: its hooks count here.
    udp_->Hooks().CountRead(n);
    if (n <= kCopyAtMost) {
      auto b = buf::Buffer::New(n);
      std::memcpy(b.FreeBytes().data(), slot.buffer.FreeBytes().data(), n);
      b.Extend(n);
      out.data = std::move(b);
    } else {
      slot.buffer.Extend(n);
      out.data = std::move(slot.buffer);
    }
    return out;
  }

  // The sender's address, the same object as the last datagram's when the
  // sender is the same: a run of datagrams from one peer makes one.
  AddrPtr sourceOf(const sockaddr_storage& from, socklen_t len) {
    if (!last_ || len != last_len_ || std::memcmp(&from, &last_from_, len) != 0) {
      last_ = detail::UDPAddrFromSockaddr(&from, len);
      last_len_ = len;
      std::memcpy(&last_from_, &from, len);
    }
    return last_;
  }

  struct Slot {
    buf::Buffer buffer;
    iovec iov{};
    sockaddr_storage from{};
  };

  std::shared_ptr<UdpConn> udp_;
  // Datagrams taken without a suspension since the last one.
  std::atomic<int> streak_{0};
  // The batch and the last sender, for readers on any thread.
  std::mutex mu_;
  std::vector<Slot> slots_;
  std::array<mmsghdr, kBatch> msgs_{};
  std::size_t want_ = 1;
  // The batch's datagrams: got_ received, the first next_ handed out.
  std::size_t got_ = 0;
  std::size_t next_ = 0;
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
