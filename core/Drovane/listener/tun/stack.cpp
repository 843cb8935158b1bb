#include "listener/tun/stack.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "common/net/socket.h"
#include "common/netip/asio_conv.h"
#include "listener/serve.h"
#include "log/log.h"

namespace drovane::tun {

namespace asio = boost::asio;
using namespace std::chrono_literals;

UdpReply::~UdpReply() = default;
StackHandler::~StackHandler() = default;
SystemStack::~SystemStack() = default;

std::uint32_t Sum16(std::span<const std::uint8_t> d, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < d.size(); i += 2) sum += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
  if (i < d.size()) sum += static_cast<std::uint32_t>(d[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::uint16_t UpdateChecksum(std::uint16_t check, std::span<const std::uint8_t> o, std::span<const std::uint8_t> n) {
  std::uint32_t sum = static_cast<std::uint16_t>(~check);
  for (std::size_t i = 0; i + 1 < o.size(); i += 2) {
    sum += static_cast<std::uint16_t>(~(o[i] << 8 | o[i + 1]));
    sum += static_cast<std::uint32_t>(n[i] << 8 | n[i + 1]);
  }
  return Fold(sum);
}

std::uint16_t UpdatePartialChecksum(std::uint16_t partial, std::span<const std::uint8_t> o,
                                    std::span<const std::uint8_t> n) {
  std::uint32_t sum = partial;
  for (std::size_t i = 0; i + 1 < o.size(); i += 2) {
    sum += static_cast<std::uint16_t>(~(o[i] << 8 | o[i + 1]));
    sum += static_cast<std::uint32_t>(n[i] << 8 | n[i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t RaiseMss(std::span<std::uint8_t> t, std::uint16_t mss) {
  if (t.size() < 20) return 0;
  const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(t[12] >> 4) * 4, t.size());
  for (std::size_t i = 20; i < end;) {
    const std::uint8_t kind = t[i];
    if (kind == 0) return 0;  // end of options
    if (kind == 1) {          // no-operation
      ++i;
      continue;
    }
    if (i + 1 >= end || t[i + 1] < 2 || i + t[i + 1] > end) return 0;
    if (kind == 2) {
      if (t[i + 1] != 4) return 0;
      const auto had = static_cast<std::uint16_t>(t[i + 2] << 8 | t[i + 3]);
      if (had < mss) {
        t[i + 2] = static_cast<std::uint8_t>(mss >> 8);
        t[i + 3] = static_cast<std::uint8_t>(mss);
      }
      return had;
    }
    i += t[i + 1];
  }
  return 0;
}

namespace {

constexpr std::size_t kVnetHdr = 10;
constexpr std::uint8_t kVnetNeedsCsum = 1, kVnetDataValid = 2;
constexpr std::uint8_t kVnetGsoTcp4 = 1, kVnetGsoTcp6 = 4, kVnetGsoEcn = 0x80;
constexpr std::uint8_t kTCP = 6, kUDP = 17, kICMP = 1, kICMP6 = 58;
constexpr std::uint16_t kNatPortLow = 10000;
// How long an idle connection keeps its NAT port, and one that ended.
constexpr auto kNatIdle = 2h;
constexpr auto kNatClosing = 30s;
// Pings forwarded at once, each with a socket of its own for up to
// kPingWait: beyond this a ping flood would take every descriptor of the
// process, so further ones are dropped (lost, as the network may lose them)
// until one of those in flight ends.
constexpr int kMaxPingsInFlight = 64;
constexpr auto kPingWait = 5s;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void putLe16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

netip::Addr addrAt(const std::uint8_t* p, bool v4) {
  if (v4) return netip::Addr::From4({p[0], p[1], p[2], p[3]});
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), p, 16);
  return netip::Addr::From16(b);
}

void putAddr(std::uint8_t* p, const netip::Addr& a) {
  if (a.Is4()) {
    const auto b = a.As4();
    std::memcpy(p, b.data(), 4);
  } else {
    const auto b = a.As16();
    std::memcpy(p, b.data(), 16);
  }
}

netip::Addr nextAddr(const netip::Addr& a) {
  if (a.Is4()) {
    auto b = a.As4();
    for (int i = 3; i >= 0 && ++b[static_cast<std::size_t>(i)] == 0; --i) {
    }
    return netip::Addr::From4(b);
  }
  auto b = a.As16();
  for (int i = 15; i >= 0 && ++b[static_cast<std::size_t>(i)] == 0; --i) {
  }
  return netip::Addr::From16(b);
}

// One parsed packet: where its transport header starts and its addresses.
struct Parsed {
  bool v4 = true;
  std::uint8_t proto = 0;
  std::size_t l3 = 0;   // header length
  std::size_t len = 0;  // whole packet
  std::uint8_t* src = nullptr;
  std::uint8_t* dst = nullptr;
  std::uint8_t* l4 = nullptr;
  std::size_t l4len = 0;
};

std::optional<Parsed> parse(std::uint8_t* b, std::size_t n) {
  if (n < 20) return std::nullopt;
  Parsed p;
  if ((b[0] >> 4) == 4) {
    p.l3 = static_cast<std::size_t>(b[0] & 0xf) * 4;
    p.len = get16(b + 2);
    if (p.l3 < 20 || p.len > n || p.len < p.l3) return std::nullopt;
    // Fragments are not reassembled here; a TUN with a 9000-byte MTU
    // rarely sees them.
    if ((get16(b + 6) & 0x3fff) != 0) return std::nullopt;
    p.proto = b[9];
    p.src = b + 12;
    p.dst = b + 16;
  } else if ((b[0] >> 4) == 6) {
    if (n < 40) return std::nullopt;
    p.v4 = false;
    p.l3 = 40;
    p.len = 40u + get16(b + 4);
    if (p.len > n) return std::nullopt;
    p.proto = b[6];  // extension headers are not followed
    p.src = b + 8;
    p.dst = b + 24;
  } else {
    return std::nullopt;
  }
  p.l4 = b + p.l3;
  p.l4len = p.len - p.l3;
  return p;
}

// Builds IPv4 or IPv6 packets of our own: a UDP datagram or an ICMP echo
// reply.
std::size_t ipHeader(std::uint8_t* b, const netip::Addr& src, const netip::Addr& dst, std::uint8_t proto,
                     std::size_t l4len) {
  if (src.Is4()) {
    std::memset(b, 0, 20);
    b[0] = 0x45;
    put16(b + 2, static_cast<std::uint16_t>(20 + l4len));
    b[6] = 0x40;  // DF
    b[8] = 64;
    b[9] = proto;
    putAddr(b + 12, src);
    putAddr(b + 16, dst);
    put16(b + 10, Fold(Sum16({b, 20})));
    return 20;
  }
  std::memset(b, 0, 40);
  b[0] = 0x60;
  put16(b + 4, static_cast<std::uint16_t>(l4len));
  b[6] = proto;
  b[7] = 64;
  putAddr(b + 8, src);
  putAddr(b + 24, dst);
  return 40;
}

std::uint32_t pseudoSum(const std::uint8_t* src, const std::uint8_t* dst, bool v4, std::uint8_t proto,
                        std::size_t l4len) {
  const std::size_t al = v4 ? 4 : 16;
  std::uint32_t s = Sum16({src, al});
  s = Sum16({dst, al}, s);
  s += proto;
  s += static_cast<std::uint32_t>(l4len & 0xffff) + static_cast<std::uint32_t>(l4len >> 16);
  return s;
}

// The device's write side, shared with reply paths that may outlive the
// stack: once closed, nothing is written to a descriptor number that may
// have been reused.
class DeviceWriter {
 public:
  DeviceWriter(int fd, bool vnet) : fd_(fd), vnet_(vnet) {}
  // A packet of our own, without offloads.
  bool Write(const std::uint8_t* p, std::size_t n) {
    if (!vnet_) return WriteRaw(p, n);
    std::shared_lock lk(mu_);
    if (fd_ < 0) return false;
    written_.fetch_add(1, std::memory_order_relaxed);
    std::uint8_t hdr[kVnetHdr]{};
    iovec iov[2] = {{hdr, kVnetHdr}, {const_cast<std::uint8_t*>(p), n}};
    return ::writev(fd_, iov, 2) == static_cast<ssize_t>(n + kVnetHdr);
  }
  // Exactly these bytes (with their virtio-net header when there is one).
  bool WriteRaw(const std::uint8_t* p, std::size_t n) {
    std::shared_lock lk(mu_);
    if (fd_ < 0) return false;
    written_.fetch_add(1, std::memory_order_relaxed);
    return ::write(fd_, p, n) == static_cast<ssize_t>(n);
  }
  void Close() {
    std::unique_lock lk(mu_);
    fd_ = -1;
  }
  std::uint64_t Written() const { return written_.load(std::memory_order_relaxed); }

 private:
  std::shared_mutex mu_;
  int fd_;
  const bool vnet_;
  std::atomic<std::uint64_t> written_{0};
};

class TunUdpReply final : public UdpReply {
 public:
  TunUdpReply(std::shared_ptr<DeviceWriter> w, netip::AddrPort client) : w_(std::move(w)), client_(std::move(client)) {}
  bool Write(std::span<const std::uint8_t> payload, const netip::AddrPort& from_in) override {
    netip::AddrPort from(from_in.Addr().Unmap(), from_in.Port());
    if (from.Addr().Is4() != client_.Addr().Is4()) return false;
    std::vector<std::uint8_t> b(40 + 8 + payload.size());
    const std::size_t l4len = 8 + payload.size();
    if (l4len > 0xffff) return false;
    const std::size_t hl = ipHeader(b.data(), from.Addr(), client_.Addr(), kUDP, l4len);
    std::uint8_t* u = b.data() + hl;
    put16(u, from.Port());
    put16(u + 2, client_.Port());
    put16(u + 4, static_cast<std::uint16_t>(l4len));
    put16(u + 6, 0);
    std::memcpy(u + 8, payload.data(), payload.size());
    const bool v4 = from.Addr().Is4();
    const std::uint8_t* src = b.data() + (v4 ? 12 : 8);
    const std::uint8_t* dst = b.data() + (v4 ? 16 : 24);
    std::uint16_t c = Fold(Sum16({u, l4len}, pseudoSum(src, dst, v4, kUDP, l4len)));
    if (c == 0) c = 0xffff;
    put16(u + 6, c);
    return w_->Write(b.data(), hl + l4len);
  }

 private:
  std::shared_ptr<DeviceWriter> w_;
  netip::AddrPort client_;
};

// Consecutive TCP segments of one flow, read in one wake-up, written back
// as one offloaded segment (the kernel splits it again only where it must):
// one write and one pass through the kernel's receive path for up to
// 64 KiB. Segments merge when only their sequence numbers, lengths and
// checksums differ, the sequence numbers follow on, and each but the last
// is as long as the first; the checksums of what merges were computed
// partial or checked by the kernel.
class Coalescer {
 public:
  // As large as the largest packet a read returns (IPv6 can fill it).
  Coalescer() : buf_(kVnetHdr + 65536) {}

  // The packet (after its virtio-net header at raw), or false when it must
  // be written alone.
  static bool Mergeable(const std::uint8_t* raw, const Parsed& p) {
    if (raw[1] != 0 || !(raw[0] & (kVnetNeedsCsum | kVnetDataValid))) return false;
    if (p.v4 && p.l3 != 20) return false;
    if (p.l4len < 20) return false;
    const std::size_t thl = static_cast<std::size_t>(p.l4[12] >> 4) * 4;
    if (thl < 20 || thl >= p.l4len) return false;
    return (p.l4[13] & ~0x08) == 0x10;  // ACK, PSH allowed; no payload-less ones
  }

  // Appends the packet when it follows the held ones; false otherwise.
  bool Append(const Parsed& p) {
    if (count_ == 0 || closed_ || p.v4 != v4_) return false;
    const std::size_t thl = static_cast<std::size_t>(p.l4[12] >> 4) * 4;
    const std::size_t payload = p.l4len - thl;
    if (p.l3 + thl != hlen_ || payload > seg_ || len_ + payload > 65535) return false;
    const std::uint8_t* ip = buf_.data() + kVnetHdr;
    const std::uint8_t* b = p.l4 - p.l3;
    if (v4_) {
      if (std::memcmp(ip, b, 2) != 0 || std::memcmp(ip + 6, b + 6, 4) != 0 || std::memcmp(ip + 12, b + 12, 8) != 0)
        return false;
    } else if (std::memcmp(ip, b, 4) != 0 || std::memcmp(ip + 6, b + 6, 34) != 0) {
      return false;
    }
    const std::uint8_t* t = ip + p.l3;
    if (std::memcmp(t, p.l4, 4) != 0 || std::memcmp(t + 8, p.l4 + 8, 5) != 0 ||
        std::memcmp(t + 14, p.l4 + 14, 2) != 0 || std::memcmp(t + 20, p.l4 + 20, thl - 20) != 0 ||
        seq(p.l4) != next_)
      return false;
    std::memcpy(buf_.data() + kVnetHdr + len_, p.l4 + thl, payload);
    len_ += payload;
    next_ += static_cast<std::uint32_t>(payload);
    ++count_;
    if (p.l4[13] & 0x08) buf_[kVnetHdr + p.l3 + 13] |= 0x08;
    closed_ = payload < seg_ || (p.l4[13] & 0x08);
    return true;
  }

  // Whether the held run is of the packet's connection (same addresses
  // and ports): only then must it go out before the packet.
  bool Holds(const Parsed& p) const {
    if (count_ == 0 || p.v4 != v4_) return false;
    const std::uint8_t* ip = buf_.data() + kVnetHdr;
    const std::size_t al = v4_ ? 4 : 16;
    const std::uint8_t* b = p.l4 - p.l3;
    return std::memcmp(ip + (v4_ ? 12 : 8), b + (v4_ ? 12 : 8), 2 * al) == 0 &&
           std::memcmp(ip + l3_, p.l4, 4) == 0;
  }

  // Holds the packet (with its virtio-net header) as the first of a run.
  // wire: the segment size the receiver takes when smaller than the
  // packets' own (0: theirs).
  void Start(const std::uint8_t* raw, const Parsed& p, std::size_t wire) {
    const std::size_t thl = static_cast<std::size_t>(p.l4[12] >> 4) * 4;
    wire_ = wire;
    std::memcpy(buf_.data(), raw, kVnetHdr + p.len);
    v4_ = p.v4;
    len_ = p.len;
    l3_ = p.l3;
    hlen_ = p.l3 + thl;
    seg_ = p.l4len - thl;
    next_ = seq(p.l4) + static_cast<std::uint32_t>(seg_);
    count_ = 1;
    closed_ = p.l4[13] & 0x08;
  }

  // The held run as bytes to write (virtio-net header first), or empty;
  // the coalescer is empty afterwards. merged counts segments that went
  // into a larger one.
  std::span<const std::uint8_t> Take(std::uint64_t& merged) {
    if (count_ == 0) return {};
    std::uint8_t* h = buf_.data();
    std::uint8_t* ip = h + kVnetHdr;
    const std::size_t gso = wire_ != 0 && wire_ < seg_ ? wire_ : seg_;
    if (count_ > 1 || gso < seg_) {
      if (count_ > 1) merged += static_cast<std::uint64_t>(count_);
      if (v4_) {
        put16(ip + 2, static_cast<std::uint16_t>(len_));
        put16(ip + 10, 0);
        put16(ip + 10, Fold(Sum16({ip, 20})));
      } else {
        put16(ip + 4, static_cast<std::uint16_t>(len_ - 40));
      }
      const std::uint8_t* src = ip + (v4_ ? 12 : 8);
      const std::uint8_t* dst = ip + (v4_ ? 16 : 24);
      put16(ip + l3_ + 16, static_cast<std::uint16_t>(~Fold(pseudoSum(src, dst, v4_, kTCP, len_ - l3_))));
      h[0] = kVnetNeedsCsum;
      h[1] = v4_ ? kVnetGsoTcp4 : kVnetGsoTcp6;
      putLe16(h + 2, hlen_);
      putLe16(h + 4, gso);
      putLe16(h + 6, l3_);
      putLe16(h + 8, 16);
    }
    count_ = 0;
    return {h, kVnetHdr + len_};
  }

 private:
  static std::uint32_t seq(const std::uint8_t* t) {
    return static_cast<std::uint32_t>(t[4]) << 24 | static_cast<std::uint32_t>(t[5]) << 16 |
           static_cast<std::uint32_t>(t[6]) << 8 | t[7];
  }

  std::vector<std::uint8_t> buf_;
  bool v4_ = true, closed_ = false;
  std::size_t len_ = 0, l3_ = 0, hlen_ = 0, seg_ = 0, wire_ = 0;
  std::uint32_t next_ = 0;
  int count_ = 0;
};

struct NatEntry {
  netip::AddrPort src, dst;
  std::chrono::steady_clock::time_point last;
  bool closing = false;
  // The client's own MSS when the listener was offered a larger one: the
  // listener's segments go back split to it (0: not raised).
  std::uint16_t mss = 0;
};

class Stack final : public SystemStack, public std::enable_shared_from_this<Stack> {
 public:
  // The accepted connections relay on another io thread than the one
  // that moves the device's packets.
  explicit Stack(StackOptions o)
      : o_(std::move(o)), ex_(io_pool().next()), accept_ex_(io_pool().next()), sd_(ex_), sweep_(ex_) {}

  Status Start() {
    const int fd = ::dup(o_.Fd);
    if (fd < 0) return Fail(Error::FromErrno(errno, "dup tun descriptor"));
    boost::system::error_code ec;
    sd_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return Fail(Error::FromCode(ec));
    }
    writer_ = std::make_shared<DeviceWriter>(o_.Fd, o_.VnetHdr);
    for (const auto* p : {&o_.Inet4Address, &o_.Inet6Address}) {
      if (!p->IsValid()) continue;
      Family f;
      f.server = p->Addr();
      f.next = nextAddr(p->Addr());
      auto l = net::ListenTcp(accept_ex_, netip::ToTcpEndpoint(netip::AddrPort(f.server, 0)));
      if (!l) return Fail(l.error());
      auto la = (*l)->Addr();
      f.port = la && la->AddrPort() ? la->AddrPort()->Port() : 0;
      std::weak_ptr<Stack> weak = weak_from_this();
      auto serve = [weak](net::ConnPtr c) {
        if (auto self = weak.lock()) self->accepted(std::move(c));
        else (void)c->Close();
      };
      f.listener = listener::ServeAccepts(std::move(*l), netip::AddrPort(f.server, f.port).String(), accept_ex_,
                                               std::move(serve), "tun tcp accept loop");
      (p->Addr().Is4() ? v4_ : v6_) = std::move(f);
    }
    spawn(ex_, readLoop(shared_from_this()), "tun read loop");
    spawn(ex_, sweepLoop(shared_from_this()), "tun nat sweep");
    return {};
  }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    if (writer_) writer_->Close();
    for (auto* f : {&v4_, &v6_})
      if (f->listener) (void)f->listener->Close();
    asio::post(ex_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->sd_.close(ec);
      self->sweep_.cancel();
    });
    listener::WaitQueued(ex_);
    return {};
  }

  std::uint64_t PacketsIn() const override { return in_.load(std::memory_order_relaxed); }
  std::uint64_t PacketsOut() const override { return writer_ ? writer_->Written() : 0; }
  std::uint64_t SegmentsMerged() const override { return merged_.load(std::memory_order_relaxed); }
  std::size_t NatSize() const override {
    std::lock_guard lk(nat_mu_);
    return by_tuple_.size();
  }
  std::uint64_t PingsDropped() const override { return pingsDropped_.load(std::memory_order_relaxed); }

 private:
  struct Family {
    netip::Addr server, next;
    std::uint16_t port = 0;
    listener::ListenerPtr listener;
  };

  static Task<void> readLoop(std::shared_ptr<Stack> self) {
    std::vector<std::uint8_t> buf(65536 + kVnetHdr);
    const int fd = self->sd_.native_handle();
    const std::size_t hdr = self->o_.VnetHdr ? kVnetHdr : 0;
    while (!self->closed_) {
      auto [ec] = co_await self->sd_.async_wait(asio::posix::descriptor_base::wait_read, kAwaitTuple);
      if (ec || self->closed_) break;
      // One clock reading serves the batch: the NAT's idle times are
      // seconds to hours.
      self->now_ = std::chrono::steady_clock::now();
      // Drains what is queued; a bounded batch keeps the executor fair.
      for (int i = 0; i < 512; ++i) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= static_cast<ssize_t>(hdr)) break;
        self->in_.fetch_add(1, std::memory_order_relaxed);
        self->packet(buf.data(), hdr, static_cast<std::size_t>(n) - hdr);
      }
      self->flush();
    }
  }

  static Task<void> sweepLoop(std::shared_ptr<Stack> self) {
    while (!self->closed_) {
      self->sweep_.expires_after(10s);
      auto [ec] = co_await self->sweep_.async_wait(kAwaitTuple);
      if (ec || self->closed_) break;
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lk(self->nat_mu_);
      for (auto it = self->by_tuple_.begin(); it != self->by_tuple_.end();) {
        auto& e = self->by_port_[it->second];
        if (e && now - e->last > (e->closing ? std::chrono::steady_clock::duration(kNatClosing) : kNatIdle)) {
          e.reset();
          it = self->by_tuple_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // vnet: the virtio-net header before the packet (hdr bytes at raw).
  void packet(std::uint8_t* raw, std::size_t hdr, std::size_t n) {
    std::uint8_t* b = raw + hdr;
    auto p = parse(b, n);
    if (!p) return;
    Family& f = p->v4 ? v4_ : v6_;
    if (!f.server.IsValid()) return;
    // An offloaded checksum holds only the pseudo-header's sum.
    partial_ = hdr != 0 && (raw[0] & kVnetNeedsCsum);
    out_ = raw;
    outHdr_ = hdr;
    switch (p->proto) {
      case kTCP: tcp(*p, b, f); break;
      case kUDP: udp(*p); break;
      case kICMP:
      case kICMP6: ping(*p, b); break;
      default: break;
    }
  }

  // Rewrites addresses and ports with incremental checksum updates.
  void rewrite(const Parsed& p, std::uint8_t* b, const netip::AddrPort& src, const netip::AddrPort& dst) {
    const std::size_t al = p.v4 ? 4 : 16;
    std::array<std::uint8_t, 36> old{}, now{};
    std::memcpy(old.data(), p.src, al);
    std::memcpy(old.data() + al, p.dst, al);
    std::memcpy(old.data() + 2 * al, p.l4, 4);
    putAddr(p.src, src.Addr());
    putAddr(p.dst, dst.Addr());
    put16(p.l4, src.Port());
    put16(p.l4 + 2, dst.Port());
    std::memcpy(now.data(), p.src, al);
    std::memcpy(now.data() + al, p.dst, al);
    std::memcpy(now.data() + 2 * al, p.l4, 4);
    const std::size_t all = 2 * al + 4;
    if (partial_)  // the ports are summed later, with the data
      put16(p.l4 + 16, UpdatePartialChecksum(get16(p.l4 + 16), {old.data(), 2 * al}, {now.data(), 2 * al}));
    else
      put16(p.l4 + 16, UpdateChecksum(get16(p.l4 + 16), {old.data(), all}, {now.data(), all}));
    if (p.v4) put16(b + 10, UpdateChecksum(get16(b + 10), {old.data(), 2 * al}, {now.data(), 2 * al}));
  }

  void tcp(const Parsed& p, std::uint8_t* b, Family& f) {
    if (p.l4len < 20) return;
    const netip::AddrPort src(addrAt(p.src, p.v4), get16(p.l4));
    const netip::AddrPort dst(addrAt(p.dst, p.v4), get16(p.l4 + 2));
    const std::uint8_t flags = p.l4[13];
    const bool syn = (flags & 0x02) && !(flags & 0x10);
    const bool ending = flags & 0x05;  // FIN or RST
    const auto now = now_;
    if (src.Addr() == f.server && src.Port() == f.port && dst.Addr() == f.next) {
      // The local listener's side of a connection: back to the client.
      std::optional<NatEntry> e;
      {
        std::lock_guard lk(nat_mu_);
        auto& slot = by_port_[dst.Port()];
        if (!slot) return;
        slot->last = now;
        if (ending) slot->closing = true;
        e = slot;
      }
      rewrite(p, b, e->dst, e->src);
      emit(p, e->mss);
      return;
    }
    const std::uint16_t raised = syn ? raiseMss(p) : 0;
    std::uint16_t port = 0;
    {
      std::lock_guard lk(nat_mu_);
      auto it = by_tuple_.find({src, dst});
      if (it == by_tuple_.end()) {
        if (!syn) return;
        port = allocate();
        if (port == 0) return;
        by_tuple_.emplace(std::pair{src, dst}, port);
        by_port_[port] = NatEntry{src, dst, now, false, raised};
      } else {
        port = it->second;
        auto& slot = by_port_[port];
        // A new connection on a tuple whose last one ended starts afresh.
        if (syn && slot->closing) slot->closing = false;
        if (syn) slot->mss = raised;
        slot->last = now;
        if (ending) slot->closing = true;
      }
    }
    rewrite(p, b, netip::AddrPort(f.next, port), netip::AddrPort(f.server, f.port));
    emit(p, 0);
  }

  // A client's SYN offers the local listener the largest MSS the device's
  // MTU carries, so that its replies come out of the device in as few
  // packets (reads) as the MTU allows; they go back offloaded, split at
  // the client's own MSS, so the client never sees a segment larger than
  // it asked for. Only with virtio-net headers, which can say so. Returns
  // the client's MSS when raised, else 0.
  std::uint16_t raiseMss(const Parsed& p) {
    if (outHdr_ == 0 || p.l4len < 20) return 0;
    const std::size_t thl = static_cast<std::size_t>(p.l4[12] >> 4) * 4;
    const std::size_t over = p.v4 ? 40 : 60;
    if (thl < 20 || thl > p.l4len || o_.MTU <= over) return 0;
    const auto room = static_cast<std::uint16_t>(std::min<std::size_t>(o_.MTU - over, 65535 - over));
    std::array<std::uint8_t, 60> before{};
    std::memcpy(before.data(), p.l4, thl);
    const std::uint16_t had = RaiseMss({p.l4, thl}, room);
    if (had == 0 || had >= room) return 0;
    // A partial checksum sums the header later, with the data.
    if (!partial_) put16(p.l4 + 16, UpdateChecksum(get16(p.l4 + 16), {before.data(), thl}, {p.l4, thl}));
    return had;
  }

  // A packet of the listener's with more payload than the client takes
  // in one segment (mss, options deducted): its virtio-net header asks the
  // kernel to split it at that size.
  void splitOnWrite(const Parsed& p, std::size_t mss) {
    std::uint8_t* h = out_;
    const std::size_t thl = static_cast<std::size_t>(p.l4[12] >> 4) * 4;
    if (h[1] != 0) {  // offloaded already: split no larger than the client takes
      if (static_cast<std::size_t>(h[4] | h[5] << 8) > mss) putLe16(h + 4, mss);
      return;
    }
    if (p.l4len - thl <= mss) return;
    if (!(h[0] & kVnetNeedsCsum)) {
      put16(p.l4 + 16, static_cast<std::uint16_t>(~Fold(pseudoSum(p.src, p.dst, p.v4, kTCP, p.l4len))));
      h[0] = kVnetNeedsCsum;
      putLe16(h + 6, p.l3);
      putLe16(h + 8, 16);
    }
    h[1] = p.v4 ? kVnetGsoTcp4 : kVnetGsoTcp6;
    if (p.l4[13] & 0x80) h[1] |= kVnetGsoEcn;  // CWR on the first segment only
    putLe16(h + 2, p.l3 + thl);
    putLe16(h + 4, mss);
  }

  // Writes a rewritten TCP packet, merged with the ones before it where it
  // can be.
  // mss: the client's, when the listener's segments may be larger.
  void emit(const Parsed& p, std::uint16_t mss) {
    // The MSS counts no options: a segment carries that much less payload.
    std::size_t wire = 0;
    if (mss != 0 && outHdr_ != 0 && p.l4len >= 20) {
      const std::size_t opts = static_cast<std::size_t>(p.l4[12] >> 4) * 4 - 20;
      if (opts < mss) wire = mss - opts;
    }
    if (outHdr_ != 0 && Coalescer::Mergeable(out_, p)) {
      if (co_.Append(p)) return;
      flush();
      co_.Start(out_, p, wire);
      return;
    }
    if (wire != 0) splitOnWrite(p, wire);
    // Another connection's packet (the listener's acknowledgements, most
    // often) passes the held run: order matters only within a connection.
    if (co_.Holds(p)) flush();
    writer_->WriteRaw(out_, outHdr_ + p.len);
  }

  void flush() {
    std::uint64_t merged = 0;
    const auto run = co_.Take(merged);
    if (run.empty()) return;
    if (merged) merged_.fetch_add(merged, std::memory_order_relaxed);
    writer_->WriteRaw(run.data(), run.size());
  }

  // Under nat_mu_: the next free port, round robin so that a port is reused
  // as late as possible.
  std::uint16_t allocate() {
    for (int i = 0; i < 65536 - kNatPortLow; ++i) {
      std::uint16_t p = next_port_;
      next_port_ = next_port_ == 65535 ? kNatPortLow : static_cast<std::uint16_t>(next_port_ + 1);
      if (!by_port_[p]) return p;
    }
    return 0;
  }

  void accepted(net::ConnPtr c) {
    auto ra = c->RemoteAddr();
    if (!ra || !ra->AddrPort()) {
      (void)c->Close();
      return;
    }
    const auto remote = *ra->AddrPort();
    std::optional<NatEntry> e;
    {
      std::lock_guard lk(nat_mu_);
      const Family& f = remote.Addr().Unmap().Is4() ? v4_ : v6_;
      if (remote.Addr().Unmap() == f.next && by_port_[remote.Port()]) e = by_port_[remote.Port()];
    }
    // Only connections the NAT made are served; anyone else dialling the
    // listener directly is refused.
    if (!e) {
      (void)c->Close();
      return;
    }
    o_.Handler->NewConnection(std::move(c), e->src, e->dst);
  }

  void udp(const Parsed& p) {
    if (p.l4len < 8) return;
    const std::size_t ulen = get16(p.l4 + 4);
    if (ulen < 8 || ulen > p.l4len) return;
    const netip::AddrPort src(addrAt(p.src, p.v4), get16(p.l4));
    const netip::AddrPort dst(addrAt(p.dst, p.v4), get16(p.l4 + 2));
    auto payload = buf::Buffer::New(std::max<std::size_t>(ulen - 8, 1));
    auto room = payload.Extend(ulen - 8);
    std::memcpy(room.data(), p.l4 + 8, ulen - 8);
    o_.Handler->NewPacket(src, dst, std::move(payload), std::make_shared<TunUdpReply>(writer_, src));
  }

  void ping(const Parsed& p, std::uint8_t* b) {
    if (p.l4len < 8) return;
    const bool request = p.v4 ? (p.proto == kICMP && p.l4[0] == 8) : (p.proto == kICMP6 && p.l4[0] == 128);
    if (!request) return;
    const auto src = addrAt(p.src, p.v4), dst = addrAt(p.dst, p.v4);
    if (o_.Handler->PreparePing(src, dst) == PingAction::LocalEcho) {
      echoReply(p.v4, dst, src, {p.l4, p.l4len});
      return;
    }
    (void)b;
    if (pings_.fetch_add(1, std::memory_order_relaxed) >= kMaxPingsInFlight) {
      pings_.fetch_sub(1, std::memory_order_relaxed);
      pingsDropped_.fetch_add(1, std::memory_order_relaxed);
      log::Debugln("[ICMP] {} pings in flight, {} --> {} dropped", kMaxPingsInFlight, src.String(), dst.String());
      return;
    }
    std::vector<std::uint8_t> body(p.l4, p.l4 + p.l4len);
    spawn(io_pool().next(), forwardPing(shared_from_this(), src, dst, std::move(body)), "tun ping forward");
  }

  // Ends a forwarded ping's share of kMaxPingsInFlight, however it ends.
  struct PingSlot {
    std::atomic<int>& n;
    ~PingSlot() { n.fetch_sub(1, std::memory_order_relaxed); }
  };

  // An echo reply from `from` to `to` with the request's identifier,
  // sequence and data.
  void echoReply(bool v4, const netip::Addr& from, const netip::Addr& to, std::span<const std::uint8_t> req) {
    std::vector<std::uint8_t> out(40 + req.size());
    const std::size_t hl = ipHeader(out.data(), from, to, v4 ? kICMP : kICMP6, req.size());
    std::uint8_t* m = out.data() + hl;
    std::memcpy(m, req.data(), req.size());
    m[0] = v4 ? 0 : 129;
    m[1] = 0;
    put16(m + 2, 0);
    std::uint32_t s = v4 ? 0 : pseudoSum(out.data() + 8, out.data() + 24, false, kICMP6, req.size());
    put16(m + 2, Fold(Sum16({m, req.size()}, s)));
    writer_->Write(out.data(), hl + req.size());
  }

  static Task<void> forwardPing(std::shared_ptr<Stack> self, netip::Addr src, netip::Addr dst,
                                std::vector<std::uint8_t> req) {
    PingSlot slot{self->pings_};
    const auto ex = co_await asio::this_coro::executor;
    const bool v4 = dst.Is4();
    asio::ip::icmp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(v4 ? asio::ip::icmp::v4() : asio::ip::icmp::v6(), ec);
    if (ec) {
      log::Warnln("[ICMP] failed to connect to {}", dst.String());
      co_return;
    }
    if (auto st = self->o_.Handler->ControlPingSocket(dst, sock.native_handle()); !st) {
      log::Warnln("[ICMP] failed to connect to {}", dst.String());
      co_return;
    }
    const asio::ip::icmp::endpoint to(netip::ToTcpEndpoint(netip::AddrPort(dst, 0)).address(), 0);
    sock.send_to(asio::buffer(req), to, 0, ec);
    if (ec) co_return;
    const std::uint16_t id = get16(req.data() + 4), seq = get16(req.data() + 6);
    // The reply is as long as the request, after an IPv4 header of at most
    // 60 bytes; anything longer is not it.
    std::vector<std::uint8_t> in(req.size() + 60);
    const auto deadline = std::chrono::steady_clock::now() + kPingWait;
    while (!self->closed_) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return;
      auto recv = [&]() -> Task<Result<std::size_t>> {
        asio::ip::icmp::endpoint from;
        auto [e, n] = co_await sock.async_receive_from(asio::buffer(in), from, kAwaitTuple);
        if (e) co_return Fail(Error::FromCode(e));
        co_return n;
      };
      auto op = recv();
      auto r = co_await with_timeout(std::move(op), left);
      if (!r) co_return;
      // An IPv4 raw socket delivers the IP header too; IPv6 only the message.
      std::size_t off = 0;
      if (v4) {
        if (*r < 20) continue;
        off = static_cast<std::size_t>(in[0] & 0xf) * 4;
      }
      if (*r < off + 8) continue;
      const std::uint8_t* m = in.data() + off;
      const bool reply = v4 ? m[0] == 0 : m[0] == 129;
      if (!reply || get16(m + 4) != id || get16(m + 6) != seq) continue;
      std::vector<std::uint8_t> body(m, m + (*r - off));
      body[0] = v4 ? 8 : 128;  // echoReply turns it back into a reply
      self->echoReply(v4, dst, src, body);
      co_return;
    }
  }

  StackOptions o_;
  Executor ex_;
  Executor accept_ex_;
  asio::posix::stream_descriptor sd_;
  asio::steady_timer sweep_;
  std::shared_ptr<DeviceWriter> writer_;
  Family v4_, v6_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> in_{0};
  std::atomic<int> pings_{0};
  std::atomic<std::uint64_t> pingsDropped_{0};
  // The packet in hand, on the read loop, and when its batch was read.
  std::chrono::steady_clock::time_point now_;
  bool partial_ = false;
  std::uint8_t* out_ = nullptr;
  std::size_t outHdr_ = 0;
  Coalescer co_;
  std::atomic<std::uint64_t> merged_{0};
  mutable std::mutex nat_mu_;
  std::map<std::pair<netip::AddrPort, netip::AddrPort>, std::uint16_t> by_tuple_;
  std::vector<std::optional<NatEntry>> by_port_ = std::vector<std::optional<NatEntry>>(65536);
  std::uint16_t next_port_ = kNatPortLow;
};

}  // namespace

Result<std::shared_ptr<SystemStack>> StartSystemStack(StackOptions options) {
  auto s = std::make_shared<Stack>(std::move(options));
  if (auto st = s->Start(); !st) {
    (void)s->Close();
    return Fail(st.error());
  }
  return s;
}

}  // namespace drovane::tun
