#include "platform/quic/endpoint.h"

#include "platform/quic/receive_time.h"
#include "platform/quic/socket_buffers.h"
#include "platform/quic/udp_segment.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <set>
#include <vector>
#include <unordered_map>

namespace platform::quic {
namespace asio = boost::asio;
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<Executor>{});
constexpr std::size_t kBatch = 32;
// Datagrams a writer's turn builds and one sendmmsg takes: as many full
// packets as one segmented send may carry (an IPv4 datagram's 65,507
// bytes of payload), so a run of full packets is one trip through the
// stack and one wake of the reader.
constexpr std::size_t kSendBatch = 65507 / kMaxPacketSize;
static_assert(kSendBatch >= kBatch && kSendBatch <= 64);  // the kernel's segment limit
// The fewest stream entries a connection sweeps (see MakeStream).
constexpr std::size_t kStreamSweepMin = 64;
// Answers without a connection (stateless resets, version negotiation),
// each kind, per second per server.
constexpr int kMaxStatelessPerSecond = 100;

asio::steady_timer::time_point ToTimePoint(MonoTime t) {
  return asio::steady_timer::time_point(std::chrono::nanoseconds(t));
}

// Wakes every coroutine waiting on it; a waiter checks its condition again.
// Each wait has a timer of its own: with one shared timer, a second waiter
// (the bidirectional and the unidirectional accept loops) setting its expiry
// cancelled the first one's wait, which woke, waited again and cancelled the
// second's, and an idle connection kept its thread busy.
class Signal {
 public:
  explicit Signal(const Executor& ex) : ex_(ex) {}
  // False when the deadline (0: none) passed first.
  Task<bool> Wait(MonoTime deadline = 0) {
    asio::steady_timer timer(ex_, deadline ? ToTimePoint(deadline) : asio::steady_timer::time_point::max());
    // Listed while it waits, also when the frame is destroyed mid-wait.
    struct Listed {
      std::vector<asio::steady_timer*>& list;
      asio::steady_timer* timer;
      ~Listed() { std::erase(list, timer); }
    } listed{waiting_, &timer};
    waiting_.push_back(&timer);
    auto [ec] = co_await timer.async_wait(kAwait);
    co_return ec == asio::error::operation_aborted;
  }
  void Notify() {
    for (auto* t : waiting_) t->cancel();
  }

 private:
  Executor ex_;
  std::vector<asio::steady_timer*> waiting_;
};

QuicError Closed(const std::optional<QuicError>& e) {
  if (e) return *e;
  return QuicError{kErrClosed, "QUIC connection closed", false, false};
}

QuicError FromStream(const StreamError& e, const std::optional<QuicError>& conn_error, std::uint64_t id) {
  switch (e.kind) {
    case kErrStreamReset:
      return QuicError{kErrStreamReset, "stream " + std::to_string(id) + " canceled by remote with error code " +
                                            std::to_string(e.code), true, true};
    case kErrStopSending:
      return QuicError{kErrStopSending, "stream " + std::to_string(id) + " canceled by remote with error code " +
                                            std::to_string(e.code), true, true};
    case kErrClosed: return Closed(conn_error);
    default: return QuicError{kErrStreamState, "stream " + std::to_string(id) + " is not usable", false, false};
  }
}

// --- UDP ------------------------------------------------------------------

// An IPv4 peer as the IPv4-mapped address a dual-stack socket sends to, and back.
PeerAddress MapV4(const PeerAddress& a) {
  if (a.ss.ss_family != AF_INET) return a;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.ss);
  PeerAddress m;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&m.ss);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  m.len = sizeof(sockaddr_in6);
  return m;
}

void UnmapV4(PeerAddress& a) {
  if (a.ss.ss_family != AF_INET6) return;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
  if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = v6->sin6_port;
  std::memcpy(&v4.sin_addr, &v6->sin6_addr.s6_addr[12], 4);
  a.ss = {};
  std::memcpy(&a.ss, &v4, sizeof v4);
  a.len = sizeof v4;
}

class UdpSocketPath final : public DatagramPath, public std::enable_shared_from_this<UdpSocketPath> {
 public:
  UdpSocketPath(Executor ex, int fd) : ex_(ex), sock_(ex) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    boost::system::error_code ec;
    sock_.assign(ss.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    sock_.non_blocking(true, ec);
    local_.ss = ss;
    local_.len = len;
    v6_ = ss.ss_family == AF_INET6;
    // Escape hatches for paths whose segmentation offload misbehaves.
    gso_ = !EnvTrue("DROVANE_QUIC_DISABLE_GSO");
    // Coalesced receives; a kernel that refuses them delivers datagram by datagram.
    const int on = 1;
    gro_ = !EnvTrue("DROVANE_QUIC_DISABLE_GRO") && ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    // Receive times for the acknowledgements' samples; without them the read's time serves.
    stamped_ = ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  }
  std::optional<UdpOffload> Offload() const override {
    return UdpOffload{gso_, gro_, coalesced_, segments_, sends_, datagrams_sent_, send_waits_};
  }
  Executor executor() const override { return ex_; }

  bool ProvidesBuffers() const override { return true; }
  Task<std::size_t> Receive(std::span<InDatagram> batch) override { return ReceiveInto(batch); }

  // Runs of datagrams to one peer, all of one size but a shorter last, go
  // as one segmented send each (UDP GSO): one trip through the stack for
  // the run. A socket that cannot segment sends them one by one.
  Task<void> Send(std::span<const OutDatagram> batch) override {
    std::size_t done = 0;
    while (done < batch.size() && sock_.is_open()) {
      mmsghdr msgs[kSendBatch];
      iovec iov[kSendBatch];
      PeerAddress mapped[kSendBatch];
      std::size_t count[kSendBatch];
      alignas(cmsghdr) std::uint8_t ctrl[kSendBatch][kSegmentControlSize];
      std::size_t m = 0, i = done;
      while (i < batch.size() && i - done < kSendBatch) {
        const OutDatagram& d = batch[i];
        std::size_t n = 1;
        if (gso_)
          while (i + n < batch.size() && i + n - done < kSendBatch && batch[i + n].len <= d.len && batch[i + n].to == d.to) {
            if (batch[i + n++].len < d.len) break;
          }
        for (std::size_t k = 0; k < n; ++k) iov[i - done + k] = {const_cast<std::uint8_t*>(batch[i + k].data), batch[i + k].len};
        mapped[m] = v6_ ? MapV4(d.to) : d.to;
        msgs[m] = {};
        msgs[m].msg_hdr.msg_iov = &iov[i - done];
        msgs[m].msg_hdr.msg_iovlen = n;
        msgs[m].msg_hdr.msg_name = &mapped[m].ss;
        msgs[m].msg_hdr.msg_namelen = mapped[m].len;
        if (n > 1) SetSegmentSize(msgs[m].msg_hdr, ctrl[m], static_cast<std::uint16_t>(d.len));
        count[m++] = n;
        i += n;
      }
      const std::size_t before = done;
      const int sent = ::sendmmsg(sock_.native_handle(), msgs, static_cast<unsigned>(m), MSG_DONTWAIT);
      if (sent > 0) {
        for (int k = 0; k < sent; ++k) done += count[k];
        datagrams_sent_ += done - before;
        sends_ += static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ++send_waits_;
        auto [ec] = co_await sock_.async_wait(asio::ip::udp::socket::wait_write, kAwait);
        if (ec) co_return;
        continue;
      }
      if (sent < 0 && count[0] > 1 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
        gso_ = false;  // no segmentation on this socket's route
        continue;
      }
      done += count[0];  // refused (unreachable, too large): dropped
    }
  }

  void Close() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }
  bool IsClosed() const override { return !sock_.is_open(); }
  PeerAddress LocalAddress() const override { return local_; }

 private:
  static bool EnvTrue(const char* name) {
    const char* v = std::getenv(name);
    return v && (std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0);
  }

  // Reads go to a block of the path's own, held while the socket has data
  // and freed when it runs dry, so an idle path (every client connection
  // has one) holds none; glibc serves a block freed and taken again from
  // its heap after the first. The entries handed out point into it, good
  // until the next Receive. With UDP_GRO one read may carry a run of
  // datagrams of one size (the last shorter) from one sender, up to 64 KiB,
  // so each needs that room; without it a read is one datagram, and more of
  // them fit. Only what arrives is written: a block of single datagrams
  // touches a few pages of it.
  static constexpr std::size_t kGroMsgs = 8;
  static constexpr std::size_t kGroRoom = 65536;
  static constexpr std::size_t kPlainRoom = 2048;
  static constexpr std::size_t kMsgs = std::max(kGroMsgs, kBatch);
  static_assert(kBatch * kPlainRoom <= kGroMsgs * kGroRoom);
  struct ReadBlock {
    std::uint8_t data[kGroMsgs * kGroRoom];
    std::size_t len[kMsgs], seg[kMsgs];
    PeerAddress from[kMsgs];
    MonoTime received[kMsgs];
  };
  std::size_t Room() const { return gro_ ? kGroRoom : kPlainRoom; }
  std::size_t Slots() const { return gro_ ? kGroMsgs : kBatch; }

  Task<std::size_t> ReceiveInto(std::span<InDatagram> batch) {
    for (;;) {
      if (!sock_.is_open()) co_return 0;
      // What an earlier read brought in goes first, segment by segment.
      std::size_t k = 0;
      while (k < batch.size() && next_msg_ < held_) {
        ReadBlock& b = *block_;
        const std::size_t len = b.len[next_msg_];
        if (len == 0) {
          ++next_msg_;
          continue;
        }
        const std::size_t seg = std::min<std::size_t>(b.seg[next_msg_], len - next_off_);
        batch[k].data = b.data + next_msg_ * Room() + next_off_;
        batch[k].cap = seg;
        batch[k].len = seg;
        batch[k].from = b.from[next_msg_];
        batch[k].received = b.received[next_msg_];
        ++k;
        next_off_ += seg;
        if (next_off_ >= len) {
          ++next_msg_;
          next_off_ = 0;
        }
      }
      if (k > 0) co_return k;
      if (!block_) block_ = std::make_unique_for_overwrite<ReadBlock>();
      mmsghdr msgs[kMsgs];
      iovec iov[kMsgs];
      alignas(cmsghdr) std::uint8_t ctrl[kMsgs][CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))];
      const std::size_t slots = Slots();
      for (std::size_t i = 0; i < slots; ++i) {
        iov[i] = {block_->data + i * Room(), Room()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &block_->from[i].ss;
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        if (gro_ || stamped_) {
          msgs[i].msg_hdr.msg_control = ctrl[i];
          msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
        }
      }
      const int got = ::recvmmsg(sock_.native_handle(), msgs, static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
      if (got > 0) {
        held_ = 0;
        next_msg_ = 0;
        next_off_ = 0;
        const ClockPair clocks = stamped_ ? ReadClocks() : ClockPair{};
        for (int i = 0; i < got; ++i) {
          const msghdr& h = msgs[i].msg_hdr;
          std::size_t len = msgs[i].msg_len, seg = len;
          std::int64_t stamp = 0;
          if ((h.msg_flags & MSG_TRUNC) != 0) len = 0;  // larger than any QUIC packet of ours takes
          for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
              int size = 0;
              std::memcpy(&size, CMSG_DATA(c), sizeof size);
              if (size > 0) seg = static_cast<std::size_t>(size);
            } else {
              ReadStamp(c, stamp);
            }
          }
          // A coalesced read's segments share the first one's time.
          block_->received[i] = stamped_ ? ReceiveTimeOf(stamp, clocks) : 0;
          block_->len[i] = len;
          block_->seg[i] = seg;
          block_->from[i].len = h.msg_namelen;
          UnmapV4(block_->from[i]);
          if (len == 0) continue;
          const std::size_t parts = (len + seg - 1) / seg;
          if (parts > 1) ++coalesced_;
          segments_ += parts;
        }
        held_ = static_cast<std::size_t>(got);
        next_msg_ = 0;
        next_off_ = 0;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED) co_return 0;
      block_.reset();  // dry: the room goes back while we wait
      auto [ec] = co_await sock_.async_wait(asio::ip::udp::socket::wait_read, kAwait);
      if (ec) co_return 0;
    }
  }

  Executor ex_;
  asio::ip::udp::socket sock_;
  PeerAddress local_;
  bool v6_ = false;
  bool gso_ = true;
  bool gro_ = false;
  bool stamped_ = false;
  std::unique_ptr<ReadBlock> block_;
  std::size_t held_ = 0, next_msg_ = 0, next_off_ = 0;
  std::uint64_t coalesced_ = 0, segments_ = 0;
  std::uint64_t sends_ = 0, datagrams_sent_ = 0, send_waits_ = 0;
};

}  // namespace

static bool SameHost(const PeerAddress& a, const PeerAddress& b) {
  if (a.ss.ss_family != b.ss.ss_family) return false;
  if (a.ss.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b.ss)->sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&b.ss)->sin6_addr, 16) == 0;
}

bool PeerAddress::operator==(const PeerAddress& o) const {
  if (ss.ss_family != o.ss.ss_family) return false;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    auto* b = reinterpret_cast<const sockaddr_in*>(&o.ss);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  auto* b = reinterpret_cast<const sockaddr_in6*>(&o.ss);
  return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
}

std::uint16_t PeerAddress::port() const {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
}

std::string PeerAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port());
}

std::optional<PeerAddress> PeerAddress::Parse(const std::string& ip, std::uint16_t port) {
  PeerAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

DatagramPathPtr UdpPath(Executor ex, int fd) {
  RaiseSocketBuffers(fd);
  return std::make_shared<UdpSocketPath>(ex, fd);
}

Result<DatagramPathPtr> BindUdp(Executor ex, const PeerAddress& local) {
  const int fd = ::socket(local.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(TransportError::kInternalError, std::string("udp socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.ss), local.len) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(TransportError::kInternalError, std::string("udp bind: ") + std::strerror(e));
  }
  return UdpPath(ex, fd);
}

MonoTime Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// --- connections ----------------------------------------------------------

namespace {
Task<void> SendOne(DatagramPathPtr path, Bytes data, PeerAddress to) {
  const OutDatagram d{data.data(), data.size(), to};
  if (!path->IsClosed()) co_await path->Send(std::span<const OutDatagram>(&d, 1));
}

// A budget of so many a second.
struct RateLimit {
  MonoTime window = 0;
  int used = 0;
  bool Take(MonoTime now) {
    if (now - window >= 1'000'000'000) {
      window = now;
      used = 0;
    }
    return used++ < kMaxStatelessPerSecond;
  }
};
}  // namespace

struct Stream::Impl {
  std::weak_ptr<Conn::Impl> conn;
  std::uint64_t id;
  Signal readable, writable;
  MonoTime read_deadline = 0, write_deadline = 0;
  bool fin_read = false;  // the end was reached: the connection may have forgotten the stream
  Impl(const Executor& ex, std::weak_ptr<Conn::Impl> c, std::uint64_t i)
      : conn(std::move(c)), id(i), readable(ex), writable(ex) {}
};

struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
  Executor ex;
  std::unique_ptr<Connection> conn;
  DatagramPathPtr path;  // the client's own, or the server's shared one
  bool owns_path = false;
  PeerAddress peer;
  asio::steady_timer timer;
  Signal handshake, accept, credit, done, datagrams;
  std::function<void(std::uint64_t, bool)> on_datagram_outcome;
  bool writing = false, write_again = false, finished = false;
  bool in_handshake = false;  // counted among a server's handshakes
  // By ID in rising order: new streams mostly come last, and the list
  // takes no node a stream (the map's was a block every request took).
  std::vector<std::pair<std::uint64_t, std::weak_ptr<Stream::Impl>>> streams;
  // At this many entries MakeStream drops those of streams gone.
  std::size_t sweep_streams_at = kStreamSweepMin;
  std::function<void()> on_established, on_finished, on_early;  // the server's bookkeeping
  bool handed_out = false;  // a server's, to Accept
  Connection::Events spare_events;  // AfterIo's, kept for their lists' room
  std::function<void(const std::vector<ConnectionId>&, const std::vector<ConnectionId>&)> on_cids;

  Impl(Executor e, std::unique_ptr<Connection> c, DatagramPathPtr p, PeerAddress to)
      : ex(e),
        conn(std::move(c)),
        path(std::move(p)),
        peer(to),
        timer(e, asio::steady_timer::time_point::max()),
        handshake(e),
        accept(e),
        credit(e),
        done(e),
        datagrams(e) {}

  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(ex, TimerLoop(self), asio::detached);
    KickNow();
  }

  // Sends what is due, on one writer coroutine, once the caller's handler
  // is done: what it queues meanwhile (a run of datagrams, a relay's next
  // chunk, the acknowledgements of a whole read batch) leaves in the same
  // batch of datagrams instead of one system call each.
  void Kick() {
    if (WriterRunning()) return;
    asio::post(ex, [self = shared_from_this()] { asio::co_spawn(self->ex, WriteLoop(self), asio::detached); });
  }
  // Sends at once, where a batch of input or a timer has been taken in
  // whole: the answer goes before the tasks it woke run (a handshake's
  // last flight before a close they may make).
  void KickNow() {
    if (WriterRunning()) return;
    asio::co_spawn(ex, WriteLoop(shared_from_this()), asio::detached);
  }
  // Closes and sends the close here and now, beside a writer that may be
  // posted or waiting: the caller may drop the socket or its thread next.
  void CloseNow(std::uint64_t code, std::string_view reason, bool application) {
    conn->Close(code, reason, application);
    std::uint8_t buf[kMaxPacketSize];
    while (const std::size_t len = conn->Send(buf, Now()))
      asio::co_spawn(ex, SendOne(path, Bytes(buf, buf + len), peer), asio::detached);
    AfterIo();
  }
  // True when the writer runs (or is due) and will look again; else it is
  // marked as started.
  bool WriterRunning() {
    if (writing) {
      write_again = true;
      return true;
    }
    writing = true;
    return false;
  }

  // One send block kept per thread between writers: most wake-ups send
  // little or nothing, and a fresh 64 KiB block each (taken from and given
  // back to the heap's top) was a good part of their cost.
  static std::unique_ptr<std::uint8_t[]>& SpareSendBlock() {
    thread_local std::unique_ptr<std::uint8_t[]> spare;
    return spare;
  }

  static Task<void> WriteLoop(std::shared_ptr<Impl> self) {
    // Held only while there is something to send: an idle connection keeps no send buffers.
    // Not zeroed: every wake-up takes one, most send little or nothing.
    struct Block {
      std::unique_ptr<std::uint8_t[]> p = SpareSendBlock() ? std::move(SpareSendBlock())
                                                           : std::make_unique_for_overwrite<std::uint8_t[]>(kSendBatch * kMaxPacketSize);
      ~Block() {
        if (!SpareSendBlock()) SpareSendBlock() = std::move(p);
      }
      std::uint8_t* get() const { return p.get(); }
    } out;
    for (;;) {
      self->write_again = false;
      OutDatagram batch[kSendBatch];
      std::size_t n = 0;
      const MonoTime now = Now();
      while (n < kSendBatch) {
        std::uint8_t* buf = out.get() + n * kMaxPacketSize;
        const std::size_t len = self->conn->Send(buf, now);
        if (len == 0) break;
        batch[n] = {buf, len, self->peer};
        ++n;
      }
      if (n > 0 && !self->path->IsClosed()) co_await self->path->Send(std::span<const OutDatagram>(batch, n));
      self->AfterIo();
      if (n < kSendBatch && !self->write_again) break;
    }
    self->writing = false;
  }

  static Task<void> TimerLoop(std::shared_ptr<Impl> self) {
    while (!self->finished) {
      auto [ec] = co_await self->timer.async_wait(kAwait);
      if (self->finished) break;
      const MonoTime t = self->conn->NextTimeout();
      const MonoTime now = Now();
      if (t && now >= t) {
        self->conn->OnTimeout(now);
        self->AfterIo();
        self->KickNow();
      }
      // Fired (when due, or early for a deadline since put off): set to the next.
      if (!ec && !self->finished) self->RearmTimer(true);
    }
  }

  // The timer is only brought forward here, unless exact: most input and
  // output puts the next deadline off (an acknowledgement's, the probe's),
  // and moving the timer each time woke the timer task and reset the
  // kernel's timer once a batch. Put off, it fires early once and the
  // timer task sets it again.
  void RearmTimer(bool exact = false) {
    const MonoTime t = conn->NextTimeout();
    const auto tp = t ? ToTimePoint(t) : asio::steady_timer::time_point::max();
    if (exact ? timer.expiry() != tp : tp < timer.expiry()) timer.expires_at(tp);
  }

  void OnDatagram(std::uint8_t* data, std::size_t len, const PeerAddress& from, MonoTime received) {
    if (from == peer) {
      conn->Receive(data, len, Now(), PathChange::kNone, received);
      return;
    }
    // Servers do not move: a client drops what comes from elsewhere. A
    // server's client may have (or its NAT rebound it): the connection
    // validates the new path and says when to send there.
    if (!conn->is_server()) return;
    conn->Receive(data, len, Now(), SameHost(from, peer) ? PathChange::kPort : PathChange::kAddress, received);
    if (conn->TakePeerMoved()) peer = from;
  }

  // After input or timers: wake who waits, rearm the timer, and finish a
  // connection that has ended.
  void AfterIo() {
    // The lists' room goes back for the next call (one that runs inside
    // this one, from a callback, finds none and makes its own).
    struct Recycle {
      Connection::Events& spare;
      Connection::Events ev;
      ~Recycle() { spare = std::move(ev); }
    } recycle{spare_events, std::move(spare_events)};
    Connection::Events& ev = recycle.ev;
    conn->TakeEvents(ev);
    for (std::uint64_t id : ev.readable)
      if (auto s = Find(id)) s->readable.Notify();
    for (std::uint64_t id : ev.writable)
      if (auto s = Find(id)) s->writable.Notify();
    if (ev.new_streams) accept.Notify();
    if (on_cids && (!ev.cids_added.empty() || !ev.cids_retired.empty())) on_cids(ev.cids_added, ev.cids_retired);
    if (ev.datagrams) datagrams.Notify();
    if (on_datagram_outcome)
      for (const auto& o : ev.datagram_outcomes) on_datagram_outcome(o.id, o.acked);
    if (ev.stream_credit) credit.Notify();
    if (ev.early_data && on_early) on_early();
    if (ev.handshake_done) {
      handshake.Notify();
      if (on_established) on_established();
    }
    if (ev.closed) {
      handshake.Notify();
      accept.Notify();
      datagrams.Notify();
      credit.Notify();
      for (auto& [id, w] : streams)
        if (auto s = w.lock()) {
          s->readable.Notify();
          s->writable.Notify();
        }
    }
    if (conn->Closed() && !finished) {
      finished = true;
      done.Notify();
      timer.cancel();
      if (owns_path) path->Close();
      if (on_finished) on_finished();
      return;
    }
    RearmTimer();
  }

  auto StreamAt(std::uint64_t id) {
    return std::lower_bound(streams.begin(), streams.end(), id, [](const auto& e, std::uint64_t v) { return e.first < v; });
  }

  std::shared_ptr<Stream::Impl> Find(std::uint64_t id) {
    auto it = StreamAt(id);
    if (it == streams.end() || it->first != id) return nullptr;
    auto s = it->second.lock();
    if (!s) streams.erase(it);
    return s;
  }

  StreamPtr MakeStream(std::uint64_t id) {
    // A stream's entry outlives it until found gone: one per datagram of a
    // TUIC connection in quic mode kept every stream's memory (the weak
    // reference holds it) for the life of the connection. Swept whenever
    // the entries have doubled, so they stay within twice those in use.
    if (streams.size() >= sweep_streams_at) {
      std::erase_if(streams, [](const auto& e) { return e.second.expired(); });
      sweep_streams_at = std::max(kStreamSweepMin, 2 * streams.size());
    }
    auto s = std::make_shared<Stream::Impl>(ex, weak_from_this(), id);
    auto at = StreamAt(id);
    if (at != streams.end() && at->first == id) at->second = s;
    else streams.insert(at, {id, s});
    return std::make_shared<Stream>(s);
  }
};

std::uint64_t Stream::id() const { return impl_->id; }

Result<std::size_t> Stream::ReadReady(std::span<std::uint8_t> buf) {
  if (impl_->fin_read) return 0;
  auto c = impl_->conn.lock();
  if (!c) return std::unexpected(Closed(std::nullopt));
  auto r = c->conn->Read(impl_->id, buf.data(), buf.size());
  if (!r) return std::unexpected(FromStream(r.error(), c->conn->error(), impl_->id));
  if (r->fin) impl_->fin_read = true;
  if (r->n > 0) c->Kick();  // window updates
  return r->n;
}

bool Stream::ReadFinished() const { return impl_->fin_read; }

Task<Result<std::size_t>> Stream::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    auto n = ReadReady(buf);
    if (!n || *n > 0 || impl_->fin_read || buf.empty()) co_return n;
    if (!co_await impl_->readable.Wait(impl_->read_deadline))
      co_return std::unexpected(QuicError{kErrDeadline, "deadline exceeded", false, false});
  }
}

Task<Result<std::size_t>> Stream::Peek(std::span<std::uint8_t> buf) {
  for (;;) {
    if (impl_->fin_read) co_return 0;
    auto c = impl_->conn.lock();
    if (!c) co_return std::unexpected(Closed(std::nullopt));
    auto r = c->conn->Peek(impl_->id, buf.data(), buf.size());
    if (!r) co_return std::unexpected(FromStream(r.error(), c->conn->error(), impl_->id));
    if (r->n > 0 || r->fin || buf.empty()) co_return r->n;
    c.reset();
    if (!co_await impl_->readable.Wait(impl_->read_deadline))
      co_return std::unexpected(QuicError{kErrDeadline, "deadline exceeded", false, false});
  }
}

Result<std::size_t> Stream::WriteReady(std::span<const std::uint8_t> data) {
  auto c = impl_->conn.lock();
  if (!c) return std::unexpected(Closed(std::nullopt));
  auto n = c->conn->Write(impl_->id, data, false);
  if (!n) return std::unexpected(FromStream(n.error(), c->conn->error(), impl_->id));
  if (*n) c->Kick();
  return *n;
}

Task<Result<std::size_t>> Stream::Write(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  for (;;) {
    auto n = WriteReady(data.subspan(done));
    if (!n) co_return n;
    done += *n;
    if (done == data.size()) co_return done;
    if (!co_await impl_->writable.Wait(impl_->write_deadline))
      co_return std::unexpected(QuicError{kErrDeadline, "deadline exceeded", false, false});
  }
}

Task<Result<std::size_t>> Stream::WriteChunk(HeldChunk chunk) {
  for (;;) {
    auto c = impl_->conn.lock();
    if (!c) co_return std::unexpected(Closed(std::nullopt));
    auto n = c->conn->WriteChunk(impl_->id, chunk);
    if (!n) co_return std::unexpected(FromStream(n.error(), c->conn->error(), impl_->id));
    if (*n || !chunk) {
      c->Kick();
      co_return *n;
    }
    c.reset();
    if (!co_await impl_->writable.Wait(impl_->write_deadline))
      co_return std::unexpected(QuicError{kErrDeadline, "deadline exceeded", false, false});
  }
}

Task<Result<Connection::SendRoom>> Stream::ReserveWrite(std::size_t max) {
  for (;;) {
    auto c = impl_->conn.lock();
    if (!c) co_return std::unexpected(Closed(std::nullopt));
    auto room = c->conn->ReserveWrite(impl_->id, max);
    if (!room) co_return std::unexpected(FromStream(room.error(), c->conn->error(), impl_->id));
    if (room->size() > 0 || max == 0) co_return *room;
    c.reset();
    if (!co_await impl_->writable.Wait(impl_->write_deadline))
      co_return std::unexpected(QuicError{kErrDeadline, "deadline exceeded", false, false});
  }
}

void Stream::CommitWrite(std::size_t n) {
  auto c = impl_->conn.lock();
  if (!c || n == 0) return;
  c->conn->CommitWrite(impl_->id, n);
  c->Kick();
}

Status Stream::CloseWrite() {
  auto c = impl_->conn.lock();
  if (!c) return std::unexpected(Closed(std::nullopt));
  auto n = c->conn->Write(impl_->id, {}, true);
  if (!n) return std::unexpected(FromStream(n.error(), c->conn->error(), impl_->id));
  c->Kick();
  return {};
}

void Stream::CancelRead(std::uint64_t code) {
  if (auto c = impl_->conn.lock()) {
    c->conn->StopSending(impl_->id, code);
    c->Kick();
  }
}

void Stream::CancelWrite(std::uint64_t code) {
  if (auto c = impl_->conn.lock()) {
    c->conn->ResetStream(impl_->id, code);
    c->Kick();
  }
}

void Stream::SetReadDeadline(MonoTime t) {
  impl_->read_deadline = t;
  impl_->readable.Notify();
}
void Stream::SetWriteDeadline(MonoTime t) {
  impl_->write_deadline = t;
  impl_->writable.Notify();
}

Conn::~Conn() {
  // The last handle closes the connection, as a dropped socket would.
  if (impl_ && !impl_->conn->Closed()) {
    auto i = impl_;
    asio::post(i->ex, [i] { i->CloseNow(0, "", true); });
  }
}

Result<StreamPtr> Conn::OpenStream(bool bidi) {
  auto id = impl_->conn->OpenStream(bidi);
  if (!id) return std::unexpected(id.error());
  return impl_->MakeStream(*id);
}

Task<Result<StreamPtr>> Conn::OpenStreamSync(bool bidi) {
  auto keep = impl_;
  for (;;) {
    auto id = keep->conn->OpenStream(bidi);
    if (id) co_return keep->MakeStream(*id);
    if (id.error().code != kErrStreamLimit) co_return std::unexpected(id.error());
    co_await keep->credit.Wait();
  }
}

Result<std::uint64_t> Conn::SendUniStream(ByteView data) {
  auto id = impl_->conn->OpenUniStreamWith(data);
  if (id) impl_->Kick();
  return id;
}

Task<Result<StreamPtr>> Conn::AcceptStream(bool bidi) {
  auto keep = impl_;
  for (;;) {
    if (auto id = keep->conn->AcceptStream(bidi)) co_return keep->MakeStream(*id);
    if (keep->conn->state() >= Connection::State::kClosing) co_return std::unexpected(Closed(keep->conn->error()));
    co_await keep->accept.Wait();
  }
}

StreamPtr Conn::AcceptStreamReady(bool bidi) {
  if (auto id = impl_->conn->AcceptStream(bidi)) return impl_->MakeStream(*id);
  return nullptr;
}

Result<std::uint64_t> Conn::SendDatagram(ByteView data) {
  auto id = impl_->conn->SendDatagram(data);
  if (id) impl_->Kick();
  return id;
}

Task<Result<Bytes>> Conn::ReceiveDatagram() {
  auto keep = impl_;
  for (;;) {
    if (auto d = keep->conn->ReceiveDatagram()) co_return std::move(*d);
    if (keep->conn->state() >= Connection::State::kClosing) co_return std::unexpected(Closed(keep->conn->error()));
    co_await keep->datagrams.Wait();
  }
}

std::size_t Conn::MaxDatagramSize() const { return impl_->conn->MaxDatagramPayload(); }

void Conn::SetDatagramOutcomeHandler(std::function<void(std::uint64_t, bool)> handler) {
  impl_->on_datagram_outcome = std::move(handler);
}

void Conn::CloseWithError(std::uint64_t code, std::string_view reason) {
  impl_->CloseNow(code, reason, true);
}

Task<Status> Conn::HandshakeComplete() {
  auto keep = impl_;
  while (keep->conn->state() == Connection::State::kHandshaking) co_await keep->handshake.Wait();
  if (!keep->conn->HandshakeCompleted()) co_return std::unexpected(Closed(keep->conn->error()));
  co_return Status{};
}
bool Conn::HandshakeDone() const { return impl_->conn->HandshakeCompleted(); }
bool Conn::Resumed() const { return impl_->conn->Resumed(); }
bool Conn::EarlyDataAccepted() const { return impl_->conn->EarlyDataAccepted(); }

Task<QuicError> Conn::Done() {
  auto keep = impl_;
  while (!keep->finished && keep->conn->state() < Connection::State::kClosing) co_await keep->done.Wait();
  co_return Closed(keep->conn->error());
}

bool Conn::IsClosed() const { return impl_->conn->state() >= Connection::State::kClosing; }
std::optional<QuicError> Conn::Error() const { return impl_->conn->error(); }
Result<Bytes> Conn::ExportKeyingMaterial(std::string_view label, ByteView context, std::size_t len) const {
  return impl_->conn->ExportKeyingMaterial(label, context, len);
}
std::string Conn::Alpn() const { return impl_->conn->Alpn(); }
PeerAddress Conn::RemoteAddress() const { return impl_->peer; }
PeerAddress Conn::LocalAddress() const { return impl_->path->LocalAddress(); }
ConnectionStats Conn::Stats() const { return impl_->conn->stats(); }
ConnectionReport Conn::Report() const {
  Connection& c = *impl_->conn;
  return {c.stats(), c.congestion().Info(), c.rtt().SmoothedRTT(), c.rtt().MinRTT(), impl_->path->Offload()};
}
bool Conn::RotateConnectionId() {
  if (!impl_->conn->RotatePeerConnectionId()) return false;
  impl_->Kick();
  return true;
}
void Conn::SetCongestionController(std::unique_ptr<CongestionControl> cc) {
  impl_->conn->SetCongestionController(std::move(cc));
}
RTTStatsProvider& Conn::RTTStats() { return impl_->conn->rtt(); }
CongestionInfo Conn::Congestion() const { return impl_->conn->congestion().Info(); }
Executor Conn::executor() const { return impl_->ex; }

namespace {
// What a read loop lends its path's Receive: nothing to a path that brings
// its own (64 KiB for the life of every client connection otherwise).
struct ReadBuffers {
  std::vector<std::array<std::uint8_t, 2048>> bufs;
  InDatagram batch[kBatch];
  explicit ReadBuffers(const DatagramPath& path) : bufs(path.ProvidesBuffers() ? 0 : kBatch) {}
  std::span<InDatagram> Fresh() {
    for (std::size_t i = 0; i < kBatch; ++i)
      batch[i] = bufs.empty() ? InDatagram{} : InDatagram{bufs[i].data(), bufs[i].size(), 0, {}};
    return std::span<InDatagram>(batch, kBatch);
  }
};

Task<void> ClientReadLoop(std::shared_ptr<Conn::Impl> c) {
  ReadBuffers rb(*c->path);
  InDatagram* batch = rb.batch;
  while (!c->finished) {
    const std::size_t n = co_await c->path->Receive(rb.Fresh());
    if (n == 0 || c->finished) break;
    for (std::size_t i = 0; i < n; ++i) c->OnDatagram(batch[i].data, batch[i].len, batch[i].from, batch[i].received);
    c->AfterIo();
    c->KickNow();
    // A socket that always has more would starve the readers of what came.
    co_await asio::post(c->ex, asio::use_awaitable_t<Executor>{});
  }
}
}  // namespace

namespace {
Task<Result<ConnPtr>> DialWith(DatagramPathPtr path, PeerAddress server, ConnectionConfig cfg, bool early) {
  cfg.enable_0rtt = early;
  auto conn = Connection::Client(cfg, Now());
  if (!conn) {
    path->Close();
    co_return std::unexpected(conn.error());
  }
  auto impl = std::make_shared<Conn::Impl>(path->executor(), std::move(*conn), path, server);
  impl->owns_path = true;
  impl->Start();
  asio::co_spawn(impl->ex, ClientReadLoop(impl), asio::detached);
  if (early && impl->conn->EarlyDataAvailable()) co_return std::make_shared<Conn>(impl);
  while (impl->conn->state() == Connection::State::kHandshaking) co_await impl->handshake.Wait();
  if (!impl->conn->Established()) {
    QuicError e = Closed(impl->conn->error());
    // A failed dial leaves nothing behind: the socket goes now.
    impl->finished = true;
    impl->timer.cancel();
    impl->done.Notify();
    path->Close();
    co_return std::unexpected(e);
  }
  co_return std::make_shared<Conn>(impl);
}
}  // namespace

Task<Result<ConnPtr>> Dial(DatagramPathPtr path, PeerAddress server, ConnectionConfig cfg) {
  return DialWith(std::move(path), server, std::move(cfg), false);
}

Task<Result<ConnPtr>> DialEarly(DatagramPathPtr path, PeerAddress server, ConnectionConfig cfg) {
  return DialWith(std::move(path), server, std::move(cfg), true);
}

// --- server ---------------------------------------------------------------

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Executor ex;
  DatagramPathPtr path;
  ConnectionConfig cfg;
  std::unordered_map<std::string, std::shared_ptr<Conn::Impl>> by_cid;
  std::deque<std::shared_ptr<Conn::Impl>> ready;
  std::size_t handshaking = 0;
  Signal accept;
  bool closed = false;
  RateLimit resets, negotiations;
  std::size_t max_handshakes = kMaxHandshakes;
  std::uint64_t retries_sent = 0;
  bool early = false;  // connections out before their handshake ends

  Impl(DatagramPathPtr p, ConnectionConfig c) : ex(p->executor()), path(std::move(p)), cfg(std::move(c)), accept(ex) {}

  static std::string Key(const ConnectionId& c) { return std::string(reinterpret_cast<const char*>(c.data()), c.size()); }

  // The connection a datagram went to, for its AfterIo and Kick once the
  // whole read batch is in (null: none, or a new one, done already).
  std::shared_ptr<Conn::Impl> OnDatagram(std::uint8_t* data, std::size_t len, const PeerAddress& from,
                                         MonoTime received) {
    auto h = ParseHeader(ByteView(data, len), 8);
    if (!h) {
      MaybeNegotiateVersion(ByteView(data, len), from);
      return nullptr;
    }
    auto it = by_cid.find(Key(h->dcid));
    if (it != by_cid.end()) {
      auto c = it->second;
      c->OnDatagram(data, len, from, received);
      return c;
    }
    if (h->type == PacketType::kOneRtt) {
      MaybeReset(*h, len, from);
      return nullptr;
    }
    // A new connection starts with a full-size client Initial.
    if (h->type != PacketType::kInitial || len < kMaxDatagram || closed) return nullptr;
    // Past the limit only clients that proved their address with a Retry's
    // token get in (up to twice the limit); the others get a Retry.
    std::optional<ConnectionId> odcid;
    bool proven = false;
    if (!h->token.empty() && h->token[0] == kRetryTokenKind) {
      odcid = CheckToken(h->token, from, h->dcid);
      if (!odcid) return nullptr;  // forged, stale or from elsewhere
    } else if (!h->token.empty()) {
      // Another server's (or a stale) NEW_TOKEN is no reason to refuse.
      proven = CheckNewToken(h->token, from);
    }
    if (!odcid && !proven && handshaking >= max_handshakes) {
      SendRetry(*h, from);
      return nullptr;
    }
    if (handshaking >= 2 * max_handshakes) return nullptr;
    auto conn = Connection::Server(cfg, *h, Now(), odcid, proven);
    if (!conn) return nullptr;
    auto c = std::make_shared<Conn::Impl>(ex, std::move(*conn), path, from);
    const std::string local = Key(c->conn->local_cid()), original = Key(c->conn->initial_dcid());
    by_cid[local] = c;
    by_cid[original] = c;
    if (odcid) by_cid[Key(h->dcid)] = c;
    std::weak_ptr<Conn::Impl> wcid = c;
    c->on_cids = [weak = weak_from_this(), wcid](const std::vector<ConnectionId>& added,
                                                const std::vector<ConnectionId>& retired) {
      auto s = weak.lock();
      auto cc = wcid.lock();
      if (!s || !cc) return;
      for (const auto& id : added) s->by_cid[Key(id)] = cc;
      for (const auto& id : retired) {
        auto at = s->by_cid.find(Key(id));
        if (at != s->by_cid.end() && at->second == cc) s->by_cid.erase(at);
      }
    };
    ++handshaking;
    c->in_handshake = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<Conn::Impl> wc = c;
    c->on_established = [weak, wc] {
      auto s = weak.lock();
      auto cc = wc.lock();
      if (!s || !cc || !cc->in_handshake) return;
      cc->in_handshake = false;
      --s->handshaking;
      // A token for the client's next connection to skip the Retry.
      cc->conn->SendNewToken(s->NewToken(cc->peer));
      cc->Kick();
      if (cc->handed_out) return;
      cc->handed_out = true;
      s->ready.push_back(cc);
      s->accept.Notify();
    };
    if (early)
      c->on_early = [weak, wc] {
        auto s = weak.lock();
        auto cc = wc.lock();
        if (!s || !cc || cc->handed_out || !cc->conn->EarlyDataAvailable()) return;
        cc->handed_out = true;
        s->ready.push_back(cc);
        s->accept.Notify();
      };
    c->on_finished = [weak, wc] {
      auto s = weak.lock();
      auto cc = wc.lock();
      if (!s) return;
      if (cc && cc->in_handshake) {
        cc->in_handshake = false;
        --s->handshaking;
      }
      // Every ID routed to it goes (a dead connection's IDs must get resets).
      for (auto at = s->by_cid.begin(); at != s->by_cid.end();) {
        if (!cc || at->second == cc) at = s->by_cid.erase(at);
        else ++at;
      }
    };
    c->Start();
    c->OnDatagram(data, len, from, received);
    c->AfterIo();
    c->KickNow();
    return nullptr;
  }

  // Retry tokens: when, the client's first ID and a MAC over them and the
  // client's address under the server's key; good for 10 seconds.
  static constexpr MonoTime kTokenLife = 10'000'000'000;
  // NEW_TOKEN tokens: when and a MAC over it and the client's address; good for an hour.
  static constexpr MonoTime kNewTokenLife = 3'600'000'000'000;
  static constexpr std::uint8_t kRetryTokenKind = 'R', kNewTokenKind = 'N';

  Bytes NewToken(const PeerAddress& to) const {
    const MonoTime at = Now();
    Bytes token{kNewTokenKind};
    for (int i = 0; i < 8; ++i) token.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(at) >> (56 - 8 * i)));
    const Bytes mac = TokenMac(at, ConnectionId(), ConnectionId(), to, kNewTokenKind);
    token.insert(token.end(), mac.begin(), mac.end());
    return token;
  }

  bool CheckNewToken(ByteView token, const PeerAddress& from) const {
    if (token.size() != 1 + 8 + 16 || token[0] != kNewTokenKind) return false;
    std::uint64_t at = 0;
    for (int i = 1; i <= 8; ++i) at = (at << 8) | token[i];
    const MonoTime now = Now();
    if (static_cast<MonoTime>(at) > now || now - static_cast<MonoTime>(at) > kNewTokenLife) return false;
    const Bytes want = TokenMac(static_cast<MonoTime>(at), ConnectionId(), ConnectionId(), from, kNewTokenKind);
    return CRYPTO_memcmp(want.data(), token.data() + 9, 16) == 0;
  }

  Bytes TokenMac(MonoTime at, const ConnectionId& odcid, const ConnectionId& retry_id, const PeerAddress& from,
                 std::uint8_t kind = kRetryTokenKind) const {
    Bytes in{kind};
    in.resize(9);
    for (int i = 0; i < 8; ++i) in[1 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(at) >> (56 - 8 * i));
    in.insert(in.end(), odcid.data(), odcid.data() + odcid.size());
    in.insert(in.end(), retry_id.data(), retry_id.data() + retry_id.size());
    // The address, not the port: a NAT may rebind between Retry and Initial.
    if (from.ss.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&from.ss)->sin_addr);
      in.insert(in.end(), a, a + 4);
    } else {
      const auto* a = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&from.ss)->sin6_addr);
      in.insert(in.end(), a, a + 16);
    }
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_sha256(), cfg.stateless_reset_key.data(), static_cast<int>(cfg.stateless_reset_key.size()), in.data(),
         in.size(), mac, &n);
    return Bytes(mac, mac + 16);
  }

  std::optional<ConnectionId> CheckToken(ByteView token, const PeerAddress& from, const ConnectionId& retry_id) const {
    Reader r(token);
    ByteView at_bytes, id, mac;
    std::uint8_t kind = 0, id_len = 0;
    if (!r.U8(kind) || kind != kRetryTokenKind || !r.Take(8, at_bytes) || !r.U8(id_len) || id_len > kMaxCidLen || !r.Take(id_len, id) || !r.Take(16, mac) ||
        !r.Empty())
      return std::nullopt;
    std::uint64_t at = 0;
    for (std::uint8_t b : at_bytes) at = (at << 8) | b;
    const MonoTime now = Now();
    if (static_cast<MonoTime>(at) > now || now - static_cast<MonoTime>(at) > kTokenLife) return std::nullopt;
    const ConnectionId odcid(id);
    const Bytes want = TokenMac(static_cast<MonoTime>(at), odcid, retry_id, from);
    if (CRYPTO_memcmp(want.data(), mac.data(), 16) != 0) return std::nullopt;
    return odcid;
  }

  void SendRetry(const Header& h, const PeerAddress& from) {
    if (!negotiations.Take(Now())) return;
    std::uint8_t idb[8];
    RAND_bytes(idb, sizeof idb);
    const ConnectionId retry_id(ByteView(idb, sizeof idb));
    const MonoTime at = Now();
    Bytes token{kRetryTokenKind};
    for (int i = 0; i < 8; ++i) token.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(at) >> (56 - 8 * i)));
    token.push_back(static_cast<std::uint8_t>(h.dcid.size()));
    token.insert(token.end(), h.dcid.data(), h.dcid.data() + h.dcid.size());
    const Bytes mac = TokenMac(at, h.dcid, retry_id, from);
    token.insert(token.end(), mac.begin(), mac.end());
    Bytes out;
    std::uint8_t first = 0;
    RAND_bytes(&first, 1);
    out.push_back(static_cast<std::uint8_t>(0xf0 | (first & 0x0f)));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(kVersion1 >> (8 * i)));
    out.push_back(static_cast<std::uint8_t>(h.scid.size()));
    out.insert(out.end(), h.scid.data(), h.scid.data() + h.scid.size());
    out.push_back(static_cast<std::uint8_t>(retry_id.size()));
    out.insert(out.end(), retry_id.data(), retry_id.data() + retry_id.size());
    out.insert(out.end(), token.begin(), token.end());
    std::uint8_t tag[16];
    RetryIntegrityTag(h.dcid, out, tag);
    out.insert(out.end(), tag, tag + 16);
    ++retries_sent;
    asio::co_spawn(ex, SendOne(path, std::move(out), from), asio::detached);
  }

  // A short-header packet for no connection of ours: a stateless reset, a
  // little shorter than what came so that two endpoints cannot loop.
  void MaybeReset(const Header& h, std::size_t len, const PeerAddress& from) {
    if (closed || len < kMinStatelessReset + 1 || !resets.Take(Now())) return;
    std::uint8_t token[kStatelessResetTokenLen];
    StatelessResetToken(cfg.stateless_reset_key, h.dcid, token);
    Bytes out(std::min<std::size_t>(len - 1, 43));
    WriteStatelessReset(out.data(), out.size(), token);
    asio::co_spawn(ex, SendOne(path, std::move(out), from), asio::detached);
  }

  // A client's first flight in a version we do not speak: offer version 1
  // (only to datagrams of a client's Initial size, as RFC 9000 asks).
  void MaybeNegotiateVersion(ByteView d, const PeerAddress& from) {
    if (closed || d.size() < kMaxDatagram) return;
    auto v = ParseOtherVersion(d);
    if (!v || !negotiations.Take(Now())) return;
    Bytes out(1 + 4 + 2 + 2 * kMaxCidLen + 4);
    out.resize(WriteVersionNegotiation(out.data(), v->dcid, v->scid));
    asio::co_spawn(ex, SendOne(path, std::move(out), from), asio::detached);
  }

  static Task<void> ReadLoop(std::shared_ptr<Impl> self) {
    ReadBuffers rb(*self->path);
    InDatagram* batch = rb.batch;
    // The connections a batch went to: each wakes its readers and sends
    // once, after all of its datagrams (acknowledging them together).
    std::vector<std::shared_ptr<Conn::Impl>> touched;
    touched.reserve(kBatch);
    while (!self->closed) {
      const std::size_t n = co_await self->path->Receive(rb.Fresh());
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i) {
        auto c = self->OnDatagram(batch[i].data, batch[i].len, batch[i].from, batch[i].received);
        if (c && std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(std::move(c));
      }
      for (auto& c : touched) {
        c->AfterIo();
        c->KickNow();
      }
      touched.clear();
      // A socket that always has more would starve the readers of what came.
      co_await asio::post(self->ex, asio::use_awaitable_t<Executor>{});
    }
    self->closed = true;
    self->accept.Notify();
  }
};

namespace {
std::shared_ptr<Server::Impl> StartServer(DatagramPathPtr path, ConnectionConfig cfg, std::size_t max_handshakes,
                                          bool early) {
  cfg.tls.server = true;
  // One key for all its connections: a reset for any of their IDs is believed.
  if (cfg.stateless_reset_key.empty()) {
    cfg.stateless_reset_key.resize(32);
    RAND_bytes(cfg.stateless_reset_key.data(), 32);
  }
  auto impl = std::make_shared<Server::Impl>(std::move(path), std::move(cfg));
  impl->max_handshakes = max_handshakes;
  impl->early = early;
  asio::co_spawn(impl->ex, Server::Impl::ReadLoop(impl), asio::detached);
  return impl;
}
}  // namespace

std::shared_ptr<Server> Server::Listen(DatagramPathPtr path, ConnectionConfig cfg, std::size_t max_handshakes) {
  return std::make_shared<Server>(StartServer(std::move(path), std::move(cfg), max_handshakes, false));
}

std::shared_ptr<Server> Server::ListenEarly(DatagramPathPtr path, ConnectionConfig cfg, std::size_t max_handshakes) {
  if (!cfg.tls.tickets) cfg.tls.tickets = ServerTickets::Make();
  cfg.tls.accept_early_data = true;
  return std::make_shared<Server>(StartServer(std::move(path), std::move(cfg), max_handshakes, true));
}

Server::~Server() { Close(); }

Task<Result<ConnPtr>> Server::Accept() {
  auto keep = impl_;
  for (;;) {
    while (!keep->ready.empty()) {
      auto c = keep->ready.front();
      keep->ready.pop_front();
      if (c->conn->Established() || c->conn->EarlyDataAvailable()) co_return std::make_shared<Conn>(c);
    }
    if (keep->closed) co_return std::unexpected(QuicError{kErrClosed, "QUIC server closed", false, false});
    co_await keep->accept.Wait();
  }
}

void Server::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  auto i = impl_;
  asio::post(i->ex, [i] {
    // Each connection tells its peer before the socket goes (from a copy:
    // a connection that ends at once takes its IDs out of the table).
    std::vector<std::shared_ptr<Conn::Impl>> conns;
    for (auto& [k, c] : i->by_cid) conns.push_back(c);
    for (auto& c : conns) c->CloseNow(0, "server closed", false);
    i->path->Close();
    i->accept.Notify();
  });
}

PeerAddress Server::LocalAddress() const { return impl_->path->LocalAddress(); }
std::uint64_t Server::RetriesSent() const { return impl_->retries_sent; }
std::size_t Server::ConnectionCount() const {
  std::set<const Conn::Impl*> seen;
  for (auto& [k, c] : impl_->by_cid) seen.insert(c.get());
  return seen.size();
}

}  // namespace platform::quic
