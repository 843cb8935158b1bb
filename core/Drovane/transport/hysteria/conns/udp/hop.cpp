/*
 * Presents one packet connection to QUIC while the UDP socket and the server port beneath it
 * change. Each hop opens a socket, keeps at most one earlier socket for late replies, and picks a
 * port at random. Each socket has its own receive task, and these tasks feed one queue that
 * ReadFrom drains; buffers return through a pool. The shared fields have no lock, so the calls and
 * tasks must not run at the same time.
 */
#include "transport/hysteria/conns/udp/hop.h"

#include <charconv>

#include "common/async/spawn.h"
#include "platform/quic/common.h"
#include "platform/quic/socket_buffers.h"
#include "transport/hysteria/conns/udp/obfs.h"
#include "transport/hysteria/utils/utils.h"

namespace drovane::transport::hysteria::conns {

// A smaller receive buffer could cut a full-sized QUIC packet short.
static_assert(ObfsUDPHopClientPacketConn::bufferSize >= platform::quic::kMaxPacketSize);

namespace {

std::optional<std::uint16_t> port(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so the end pointer has to be
  // checked too: "443 " parses as 443 but leaves the space. 65536 parses as well and fails only on
  // the range.
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<std::vector<std::uint16_t>> parsePorts(std::string_view s) {
  std::vector<std::uint16_t> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = s.find(',', start);
    // After a trailing comma this part is empty, and port rejects it.
    const std::string_view part = s.substr(start, comma == std::string_view::npos ? s.npos : comma - start);
    if (part.find('-') == std::string_view::npos) {
      auto p = port(part);
      if (!p) return Fail(Error::New("invalid port"));
      out.push_back(*p);
    } else {
      const std::size_t dash = part.find('-');
      const std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
      auto lo = port(a), hi = port(b);
      if (b.find('-') != std::string_view::npos || !lo || !hi) return Fail(Error::New("invalid port range"));
      if (*lo > *hi) std::swap(lo, hi);
      // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and
      // the loop would not end.
      for (unsigned p = *lo; p <= *hi; ++p) out.push_back(static_cast<std::uint16_t>(p));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.empty()) return Fail(Error::New("invalid port"));
  return out;
}

// The address list must not be empty, since its first entry supplies the server's IP and its size
// bounds the index. The factory ensures this, as parsePorts succeeds only with at least one port.
ObfsUDPHopClientPacketConn::ObfsUDPHopClientPacketConn(Executor ex, std::string server,
                                                       std::vector<netip::AddrPort> addrs, Duration hopInterval,
                                                       obfs::ObfuscatorPtr obfs, utils::PacketDialerPtr dialer)
    : ex_(ex),
      serverAddr_(std::make_shared<udpHopAddr>(std::move(server))),
      serverAddrs_(std::move(addrs)),
      serverIP_(serverAddrs_.front().Addr().Unmap()),
      hopInterval_(hopInterval),
      obfs_(std::move(obfs)),
      dialer_(std::move(dialer)),
      addrIndex_(utils::RandRange(0, serverAddrs_.size() - 1)),
      recvQueue_(ex, hopQueueCapacity),
      ticker_(ex) {}

ObfsUDPHopClientPacketConn::~ObfsUDPHopClientPacketConn() = default;

// Opens the first socket and starts receiving on it, but leaves hopping to startHopping. The
// receive task needs a weak pointer to the object, so it can start only once a shared_ptr owns it,
// not in the constructor.
Task<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> NewObfsUDPHopClientPacketConn(
    std::string server, std::string ports, ObfsUDPHopClientPacketConn::Duration hopInterval,
    obfs::ObfuscatorPtr obfs, utils::PacketDialerPtr dialer) {
  // A zero or negative interval would make the ticker spin.
  if (hopInterval <= ObfsUDPHopClientPacketConn::Duration::zero()) co_return Fail(Error::New("invalid hop interval"));
  auto list = parsePorts(ports);
  if (!list) co_return Fail(list.error());
  auto resolved = co_await dialer->RemoteAddr(server);
  if (!resolved) co_return Fail(resolved.error());
  std::vector<netip::AddrPort> addrs;
  addrs.reserve(list->size());
  for (auto p : *list) addrs.emplace_back(resolved->Addr(), p);
  const Executor ex = co_await boost::asio::this_coro::executor;
  auto c = std::make_shared<ObfsUDPHopClientPacketConn>(ex, std::move(server), std::move(addrs), hopInterval,
                                                        std::move(obfs), std::move(dialer));
  auto first = co_await c->open();
  if (!first) co_return Fail(first.error());
  c->currentConn_ = *first;
  c->startReceive(*first);
  co_return c;
}

void ObfsUDPHopClientPacketConn::startHopping() {
  if (hopping_ || closed_) return;
  hopping_ = true;
  // The hop task holds a strong reference, so once started the object lives until Close ends the
  // loop.
  auto self = shared_from_this();
  spawn(ex_, [self]() -> Task<void> { co_await self->hopLoop(); }, "hysteria hop");
}

Task<Result<net::PacketConnPtr>> ObfsUDPHopClientPacketConn::open() {
  auto pc = co_await dialer_->ListenPacket(serverAddrs_[addrIndex_]);
  if (!pc) co_return pc;
  // The room QUIC's own sockets get: with the kernel's default (some 90
  // datagrams) a burst at a gigabit overflowed it.
  if (const int fd = (*pc)->NativeHandle(); fd >= 0) platform::quic::RaiseSocketBuffers(fd);
  net::PacketConnPtr c = *pc;
  // The wrapper goes on last, after the buffers have been raised through the plain socket's
  // handle.
  if (obfs_) c = std::make_shared<ObfsUDPConn>(c, obfs_);
  co_return c;
}

std::vector<std::uint8_t> ObfsUDPHopClientPacketConn::takeBuffer() {
  if (bufPool_.empty()) return std::vector<std::uint8_t>(bufferSize);
  auto b = std::move(bufPool_.back());
  bufPool_.pop_back();
  return b;
}

void ObfsUDPHopClientPacketConn::startReceive(net::PacketConnPtr c) {
  // The task holds the connection weakly: closing it ends the task.
  std::weak_ptr<ObfsUDPHopClientPacketConn> weak = weak_from_this();
  spawn(ex_, [weak, c]() -> Task<void> {
    std::vector<std::uint8_t> buf(bufferSize);
    for (;;) {
      auto r = co_await c->ReadFrom(buf);
      // An error ends the task only when no bytes came with it.
      if (r.err && r.n == 0) co_return;
      // The lock is taken after the read and released before the next one, so a task waiting for
      // data does not keep the connection alive.
      auto self = weak.lock();
      if (!self || self->closed_) co_return;
      // Only the server's IP may feed QUIC; anyone else who finds the port is ignored.
      auto from = r.addr ? r.addr->AddrPort() : std::nullopt;
      // Unmap makes an IPv4-mapped IPv6 address equal to its plain IPv4 form. The port is not
      // compared, and a skipped datagram leaves buf in place for the next read.
      if (!from || from->Addr().Unmap() != self->serverIP_) continue;
      udpPacket pkt{std::move(buf), r.n};
      if (!self->recvQueue_.try_send(boost::system::error_code{}, std::move(pkt))) {
        // Full: the datagram is dropped; its buffer reads the next one.
        ++self->dropped_;
        // Still full size means the failed send left the buffer in pkt; otherwise a fresh one is
        // taken below.
        if (pkt.buf.size() == bufferSize) {
          buf = std::move(pkt.buf);
          continue;
        }
      }
      buf = self->takeBuffer();
    }
  }, "hysteria hop receive");
}

Task<void> ObfsUDPHopClientPacketConn::hopLoop() {
  for (;;) {
    ticker_.expires_after(hopInterval_);
    auto [ec] = co_await ticker_.async_wait(kAwaitTuple);
    // Close cancels the ticker, so closed_ is checked before the error; any other early wake-up
    // just sets the timer again.
    if (closed_) co_return;
    if (ec) continue;
    co_await hop();
  }
}

Task<void> ObfsUDPHopClientPacketConn::hop() {
  if (closed_) co_return;
  auto next = co_await open();
  // A failed hop changes nothing; the next tick tries again.
  if (!next) co_return;
  // Close may have run while open was waiting. It could not know of this new socket, so the socket
  // is closed here.
  if (closed_) {
    (void)(*next)->Close();
    co_return;
  }
  // Example: socket 1 has sent, so a hop keeps it and opens 2. If 2 sends nothing, the next hop
  // closes 2, keeps 1 and opens 3.
  if (currentWritten_ || !prevConn_) {
    if (prevConn_) (void)prevConn_->Close();
    prevConn_ = std::move(currentConn_);
  } else {
    // Nothing left by the current socket, so the server still answers the
    // previous one: that one stays until a newer socket has sent.
    (void)currentConn_->Close();
  }
  currentConn_ = *next;
  currentWritten_ = false;
  startReceive(currentConn_);
  addrIndex_ = utils::RandRange(0, serverAddrs_.size() - 1);
}

Task<net::PacketResult> ObfsUDPHopClientPacketConn::ReadFrom(std::span<std::uint8_t> p) {
  if (closed_) co_return net::PacketResult{0, nullptr, kClosed};
  auto [ec, pkt] = co_await recvQueue_.async_receive(kAwaitTuple);
  // Checked again after the wait, so that packets left in the queue are not delivered once the
  // connection is closed.
  if (ec || closed_) co_return net::PacketResult{0, nullptr, kClosed};
  // A packet longer than the caller's span is cut, and the rest is lost.
  const std::size_t n = std::min(p.size(), pkt.n);
  std::copy_n(pkt.buf.begin(), n, p.begin());
  bufPool_.push_back(std::move(pkt.buf));
  // Reports the same address for every packet, so QUIC sees one peer whatever port the datagram
  // came from.
  co_return net::PacketResult{n, serverAddr_, {}};
}

Task<net::IoResult> ObfsUDPHopClientPacketConn::WriteTo(std::span<const std::uint8_t> p, net::AddrPtr) {
  if (closed_) co_return net::IoResult{0, kClosed};
  // The local copy keeps the socket object alive if a hop replaces currentConn_ during the write.
  // The flag is set before waiting, so that such a hop already counts this socket as used.
  auto conn = currentConn_;
  currentWritten_ = true;
  auto to = std::make_shared<const netip::UDPAddr>(serverAddrs_[addrIndex_]);
  co_return co_await conn->WriteTo(p, to);
}

Status ObfsUDPHopClientPacketConn::Close() {
  if (closed_) return {};
  // Set first, so that whatever the steps below wake up sees it. WriteTo and hop also test it
  // before they index serverAddrs_, which is emptied here.
  closed_ = true;
  if (prevConn_) (void)prevConn_->Close();
  Status s = currentConn_ ? currentConn_->Close() : Status{};
  ticker_.cancel();
  recvQueue_.close();
  serverAddrs_.clear();
  return s;
}

net::AddrPtr ObfsUDPHopClientPacketConn::LocalAddr() const {
  return currentConn_ ? currentConn_->LocalAddr() : nullptr;
}

}  // namespace drovane::transport::hysteria::conns
