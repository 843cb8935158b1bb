#include "listener/tun/stack.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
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

#include "adapter/outbound/stackdevice/device.h"
#include "adapter/outbound/stackdevice/conn.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "common/net/socket.h"
#include "common/netip/asio_conv.h"
#include "listener/serve.h"
#include "log/log.h"
#include "platform/netstack/netstack.h"

namespace drovane::tun {

namespace asio = boost::asio;
namespace ns = kalvento::netstack;
using namespace std::chrono_literals;

UdpReply::~UdpReply() = default;
StackHandler::~StackHandler() = default;
SystemStack::~SystemStack() = default;

namespace {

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
// The user-space stack's share of the device: connections and UDP flows it
// carries at once, and packets waiting for its executor (dropped beyond, as
// a full queue of a network card drops them).
constexpr std::size_t kLwipMaxTcp = 4096;
constexpr std::size_t kLwipMaxUdp = 4096;
constexpr std::size_t kLwipMaxQueued = 1024;
constexpr std::size_t kLwipMaxQueuedBytes = 8 * 1024 * 1024;
// A held-back acknowledgement goes out once it covers this much.
constexpr std::uint32_t kAckHoldBytes = 64 * 1024;

std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// True while this thread runs the user-space stack's work.
bool onLwipThread() { return stackdevice::OnStackThread(); }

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
    const std::size_t hl = BuildIpHeader(b.data(), from.Addr(), client_.Addr(), kUDP, l4len);
    std::uint8_t* u = b.data() + hl;
    Put16(u, from.Port());
    Put16(u + 2, client_.Port());
    Put16(u + 4, static_cast<std::uint16_t>(l4len));
    Put16(u + 6, 0);
    std::memcpy(u + 8, payload.data(), payload.size());
    const bool v4 = from.Addr().Is4();
    const std::uint8_t* src = b.data() + (v4 ? 12 : 8);
    const std::uint8_t* dst = b.data() + (v4 ? 16 : 24);
    std::uint16_t c = Fold(Sum16({u, l4len}, PseudoHeaderSum(src, dst, v4, kUDP, l4len)));
    if (c == 0) c = 0xffff;
    Put16(u + 6, c);
    return w_->Write(b.data(), hl + l4len);
  }

 private:
  std::shared_ptr<DeviceWriter> w_;
  netip::AddrPort client_;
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
      : o_(std::move(o)),
        ex_(io_pool().next()),
        accept_ex_(io_pool().next()),
        sd_(ex_),
        sweep_(ex_),
        lwipTcp_(o_.Kind == StackKind::kGVisor),
        lwipUdp_(o_.Kind != StackKind::kSystem) {}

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
      if (lwipTcp_) {
        (p->Addr().Is4() ? v4_ : v6_) = std::move(f);
        continue;
      }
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
    if (lwipTcp_ || lwipUdp_)
      if (auto st = startLwip(); !st) return st;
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
    // The user-space stack's side goes on its own executor: every pcb of
    // the netif is aborted with it.
    if (lwipTcp_ || lwipUdp_) runOnLwip([self = shared_from_this()] { self->lwip_.reset(); });
    return {};
  }

  std::uint64_t PacketsIn() const override { return in_.load(std::memory_order_relaxed); }
  std::uint64_t PacketsOut() const override { return writer_ ? writer_->Written() : 0; }
  std::uint64_t SegmentsMerged() const override { return merged_.load(std::memory_order_relaxed); }
  std::size_t NatSize() const override {
    std::lock_guard lk(nat_mu_);
    return by_tuple_.size();
  }
  std::uint64_t PingsSeen() const override { return pingsSeen_.load(std::memory_order_relaxed); }
  std::uint64_t PingsDropped() const override { return pingsDropped_.load(std::memory_order_relaxed); }
  std::uint64_t PacketsToUserStack() const override { return lwipIn_.load(std::memory_order_relaxed); }
  std::uint64_t UserStackDropped() const override { return lwipDropped_.load(std::memory_order_relaxed); }
  std::size_t UdpNatSize() const override {
    std::lock_guard lk(nat_mu_);
    return udp_by_tuple_.size();
  }

 private:
  struct Family {
    netip::Addr server, next;
    std::uint16_t port = 0;
    listener::ListenerPtr listener;
    // The user-space stack's listener and UDP endpoint on `server`.
    std::uint16_t lwipTcp = 0, lwipUdp = 0;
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
      self->flushLwip();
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
      for (auto it = self->udp_by_tuple_.begin(); it != self->udp_by_tuple_.end();) {
        auto& e = self->udp_by_port_[it->second];
        if (e && now - e->last > self->o_.UDPTimeout) {
          e.reset();
          it = self->udp_by_tuple_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // vnet: the virtio-net header before the packet (hdr bytes at raw).
  void packet(std::uint8_t* raw, std::size_t hdr, std::size_t n) {
    std::uint8_t* b = raw + hdr;
    auto p = ParsePacket(b, n);
    if (!p) return;
    Family& f = p->v4 ? v4_ : v6_;
    if (!f.server.IsValid()) return;
    // An offloaded checksum holds only the pseudo-header's sum.
    partial_ = hdr != 0 && (raw[0] & kVnetNeedsCsum);
    out_ = raw;
    outHdr_ = hdr;
    switch (p->proto) {
      case kTCP: tcp(*p, b, f); break;
      case kUDP:
        if (lwipUdp_) lwipUdp(*p, b, f);
        else udp(*p);
        break;
      case kICMP:
      case kICMP6: ping(*p, b); break;
      default: break;
    }
  }

  // Rewrites addresses and ports with incremental checksum updates.
  void rewrite(const Parsed& p, std::uint8_t* b, const netip::AddrPort& src, const netip::AddrPort& dst,
               bool partial) {
    // A UDP checksum sits elsewhere, and IPv4's "none" (0) stays none.
    const std::size_t co = p.proto == kUDP ? 6 : 16;
    const bool noSum = p.proto == kUDP && Get16(p.l4 + 6) == 0;
    const std::size_t al = p.v4 ? 4 : 16;
    std::array<std::uint8_t, 36> old{}, now{};
    std::memcpy(old.data(), p.src, al);
    std::memcpy(old.data() + al, p.dst, al);
    std::memcpy(old.data() + 2 * al, p.l4, 4);
    PutAddr(p.src, src.Addr());
    PutAddr(p.dst, dst.Addr());
    Put16(p.l4, src.Port());
    Put16(p.l4 + 2, dst.Port());
    std::memcpy(now.data(), p.src, al);
    std::memcpy(now.data() + al, p.dst, al);
    std::memcpy(now.data() + 2 * al, p.l4, 4);
    const std::size_t all = 2 * al + 4;
    if (noSum) {
    } else if (partial) {  // the ports are summed later, with the data
      Put16(p.l4 + co, UpdatePartialChecksum(Get16(p.l4 + co), {old.data(), 2 * al}, {now.data(), 2 * al}));
    } else {
      std::uint16_t c = UpdateChecksum(Get16(p.l4 + co), {old.data(), all}, {now.data(), all});
      if (c == 0 && p.proto == kUDP) c = 0xffff;
      Put16(p.l4 + co, c);
    }
    if (p.v4) Put16(b + 10, UpdateChecksum(Get16(b + 10), {old.data(), 2 * al}, {now.data(), 2 * al}));
  }

  void tcp(const Parsed& p, std::uint8_t* b, Family& f) {
    if (p.l4len < 20) return;
    const netip::AddrPort src(AddrAt(p.src, p.v4), Get16(p.l4));
    const netip::AddrPort dst(AddrAt(p.dst, p.v4), Get16(p.l4 + 2));
    const std::uint8_t flags = p.l4[13];
    const bool syn = (flags & 0x02) && !(flags & 0x10);
    const bool ending = flags & 0x05;  // FIN or RST
    const auto now = now_;
    if (!lwipTcp_ && src.Addr() == f.server && src.Port() == f.port && dst.Addr() == f.next) {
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
      rewrite(p, b, e->dst, e->src, partial_);
      emit(p, e->mss);
      return;
    }
    const std::uint16_t raised = syn && !lwipTcp_ ? raiseMss(p) : 0;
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
    if (lwipTcp_) {
      rewrite(p, b, netip::AddrPort(f.next, port), netip::AddrPort(f.server, f.lwipTcp), partial_);
      toLwip(p, b);
      return;
    }
    rewrite(p, b, netip::AddrPort(f.next, port), netip::AddrPort(f.server, f.port), partial_);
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
    if (!partial_) Put16(p.l4 + 16, UpdateChecksum(Get16(p.l4 + 16), {before.data(), thl}, {p.l4, thl}));
    return had;
  }

  // A packet of the listener's with more payload than the client takes
  // in one segment (mss, options deducted): its virtio-net header asks the
  // kernel to split it at that size.
  void splitOnWrite(const Parsed& p, std::size_t mss) {
    std::uint8_t* h = out_;
    const std::size_t thl = static_cast<std::size_t>(p.l4[12] >> 4) * 4;
    if (h[1] != 0) {  // offloaded already: split no larger than the client takes
      if (static_cast<std::size_t>(h[4] | h[5] << 8) > mss) PutLe16(h + 4, mss);
      return;
    }
    if (p.l4len - thl <= mss) return;
    if (!(h[0] & kVnetNeedsCsum)) {
      Put16(p.l4 + 16, static_cast<std::uint16_t>(~Fold(PseudoHeaderSum(p.src, p.dst, p.v4, kTCP, p.l4len))));
      h[0] = kVnetNeedsCsum;
      PutLe16(h + 6, p.l3);
      PutLe16(h + 8, 16);
    }
    h[1] = p.v4 ? kVnetGsoTcp4 : kVnetGsoTcp6;
    if (p.l4[13] & 0x80) h[1] |= kVnetGsoEcn;  // CWR on the first segment only
    PutLe16(h + 2, p.l3 + thl);
    PutLe16(h + 4, mss);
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
    const std::size_t ulen = Get16(p.l4 + 4);
    if (ulen < 8 || ulen > p.l4len) return;
    const netip::AddrPort src(AddrAt(p.src, p.v4), Get16(p.l4));
    const netip::AddrPort dst(AddrAt(p.dst, p.v4), Get16(p.l4 + 2));
    auto payload = buf::Buffer::New(std::max<std::size_t>(ulen - 8, 1));
    auto room = payload.Extend(ulen - 8);
    std::memcpy(room.data(), p.l4 + 8, ulen - 8);
    o_.Handler->NewPacket(src, dst, std::move(payload), std::make_shared<TunUdpReply>(writer_, src));
  }

  // ---- the user-space stack ----

  // Runs fn on the user-space stack's executor and waits for it.
  template <typename F>
  static void runOnLwip(F fn) {
    if (onLwipThread()) {
      fn();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(stackdevice::StackExecutor(), [fn = std::move(fn), done]() mutable {
      fn();
      done->set_value();
    });
    // Bounded: at process exit the stack's thread may be gone.
    (void)fut.wait_for(30s);
  }

  Status startLwip() {
    std::optional<Status> st;
    runOnLwip([&] { st = makeLwip(); });
    if (!st) return Fail(Error::New("user-space stack did not start"));
    return *st;
  }

  // On the stack executor: a netif owning the device's own addresses, with
  // one listener and one UDP endpoint per family at ports the stack picks,
  // so that no other netif of the process with the same address is in the
  // way (lwIP binds ports without regard to netifs).
  Status makeLwip() {
    auto& stack = stackdevice::ProcessStack();
    std::vector<ns::Prefix> prefixes;
    for (const auto* f : {&v4_, &v6_})
      if (f->server.IsValid()) prefixes.push_back({netip::ToAsio(f->server), f->server.Is4() ? 32 : 128});
    std::weak_ptr<Stack> weak = weak_from_this();
    auto lw = std::make_shared<Lwip>();
    std::string why;
    ns::Limits limits;
    limits.max_tcp = kLwipMaxTcp;
    limits.max_udp = kLwipMaxUdp;
    lw->netif = stack.AddNetif(
        prefixes, static_cast<int>(std::min<std::uint32_t>(o_.MTU, 1u << 20)),
        [weak](std::span<const std::uint8_t> packet) {
          if (auto self = weak.lock()) self->fromLwip(packet);
        },
        &why, limits);
    if (!lw->netif) return Fail(Errorf("start user-space stack: {}", why));
    for (auto* f : {&v4_, &v6_}) {
      if (!f->server.IsValid()) continue;
      const bool v4 = f->server.Is4();
      ns::Error e = ns::Error::kOk;
      if (lwipTcp_) {
        auto l = stack.Listen(lw->netif, netip::ToAsio(f->server), 0, &e);
        if (!l) return Fail(Errorf("user-space stack listen on {}: {}", f->server.String(), ns::ErrorText(e)));
        f->lwipTcp = l->port();
        l->on_accept = [weak](std::shared_ptr<ns::TcpConn> c) {
          if (auto self = weak.lock()) self->lwipAccepted(std::move(c));
        };
        (v4 ? lw->tcp4 : lw->tcp6) = std::move(l);
      }
      if (lwipUdp_) {
        auto u = stack.OpenUdp(lw->netif, !v4, 0, &e);
        if (!u) return Fail(Errorf("user-space stack UDP on {}: {}", f->server.String(), ns::ErrorText(e)));
        f->lwipUdp = u->local_port();
        u->on_datagram = [weak](const asio::ip::address& from, std::uint16_t port, std::span<const std::uint8_t> d) {
          if (auto self = weak.lock()) self->lwipDatagram(netip::FromAsio(from), port, d);
        };
        (v4 ? lw->udp4 : lw->udp6) = std::move(u);
      }
    }
    lwip_ = std::move(lw);
    return {};
  }

  // A rewritten packet of the client's for the user-space stack, which
  // checks every checksum: an offloaded one is completed first. A TCP
  // segment offloaded whole goes in as the segments it stands for, whose
  // checksums the stack does not read; one whose header does not fit it is
  // dropped.
  void toLwip(const Parsed& p, std::uint8_t* b) {
    std::uint16_t gso = 0;
    if (outHdr_ != 0 && out_[1] != 0) {
      const auto o = ReadOffload(out_, p);
      if (!o) {
        lwipDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      gso = o->gso_size;
    } else if (partial_) {
      CompletePartialChecksum(p);
    }
    if (lwipQueued_.load(std::memory_order_relaxed) + lwipBatch_.size() >= kLwipMaxQueued ||
        lwipQueuedBytes_.load(std::memory_order_relaxed) + lwipBatchBytes_ + p.len > kLwipMaxQueuedBytes) {
      lwipDropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    lwipBatch_.push_back({std::vector<std::uint8_t>(b, b + p.len), gso});
    lwipBatchBytes_ += p.len;
  }

  void flushLwip() {
    if (lwipBatch_.empty()) return;
    const std::size_t bytes = lwipBatchBytes_;
    lwipBatchBytes_ = 0;
    lwipQueued_.fetch_add(lwipBatch_.size(), std::memory_order_relaxed);
    lwipQueuedBytes_.fetch_add(bytes, std::memory_order_relaxed);
    lwipIn_.fetch_add(lwipBatch_.size(), std::memory_order_relaxed);
    asio::post(stackdevice::StackExecutor(), [self = shared_from_this(), bytes, batch = std::move(lwipBatch_)] {
      // The stack's bare acknowledgements of the batch go out thinned.
      self->inLwipBatch_ = true;
      for (const auto& packet : batch) {
        const ns::InPacket in{packet.bytes, false, nullptr, packet.gso};
        if (self->lwip_) self->lwip_->netif->Input({&in, 1});
      }
      self->inLwipBatch_ = false;
      self->flushHeldAck();
      self->lwipQueued_.fetch_sub(batch.size(), std::memory_order_relaxed);
      self->lwipQueuedBytes_.fetch_sub(bytes, std::memory_order_relaxed);
    });
    lwipBatch_.clear();
  }

  // On the stack executor: a packet the user-space stack sent to a NAT
  // port goes back into the device as the flow it stands for.
  void fromLwip(std::span<const std::uint8_t> packet) {
    if (closed_) return;
    // Room for a virtio-net header: the stack's segments of one flow go
    // back merged, for the kernel to split, as the system stack's do.
    const std::size_t hdr = o_.VnetHdr ? kVnetHdr : 0;
    // One buffer for every packet: nothing keeps it past this call.
    auto& raw = lwipRaw_;
    raw.resize(hdr + packet.size());
    std::memset(raw.data(), 0, hdr);
    std::memcpy(raw.data() + hdr, packet.data(), packet.size());
    std::uint8_t* b = raw.data() + hdr;
    auto p = ParsePacket(b, packet.size());
    if (!p) return;
    const Family& f = p->v4 ? v4_ : v6_;
    const bool tcp = p->proto == kTCP && p->l4len >= 20;
    if (!tcp && !(p->proto == kUDP && p->l4len >= 8)) return;
    if (AddrAt(p->dst, p->v4) != f.next || Get16(p->l4) != (tcp ? f.lwipTcp : f.lwipUdp)) return;
    std::optional<NatEntry> e;
    {
      std::lock_guard lk(nat_mu_);
      auto& slot = (tcp ? by_port_ : udp_by_port_)[Get16(p->l4 + 2)];
      if (!slot) return;
      slot->last = std::chrono::steady_clock::now();
      if (tcp && (p->l4[13] & 0x05)) slot->closing = true;
      e = slot;
    }
    const std::uint16_t natPort = Get16(p->l4 + 2);  // the flow's own
    rewrite(*p, b, e->dst, e->src, false);
    // A bare acknowledgement (no data, flags or options) that a later one
    // of the same flow in this batch covers is left out: each one written
    // costs a system call and a pass through the kernel, and the client
    // moves on by the last one as well. Duplicates (the same number) all go,
    // for fast retransmission; so does one every 64 KiB acknowledged.
    const bool bareAck = tcp && p->l4len == 20 && p->l4[12] == 0x50 && p->l4[13] == 0x10;
    if (heldAckLen_ != 0) {
      const std::uint32_t ack = bareAck ? Get32(p->l4 + 8) : 0;
      const bool covers = bareAck && heldAckFlow_ == natPort && std::int32_t(ack - heldAckNum_) > 0 &&
                          ack - heldAckFirst_ < kAckHoldBytes;
      if (covers) {
        std::memcpy(heldAck_.data() + hdr, b, p->len);
        heldAckNum_ = ack;
        return;
      }
      flushHeldAck();
    }
    if (bareAck && inLwipBatch_) {
      heldAck_.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(hdr + p->len));
      if (hdr) heldAck_[0] = kVnetDataValid;
      heldAckLen_ = hdr + p->len;
      heldAckFlow_ = natPort;
      heldAckNum_ = heldAckFirst_ = Get32(p->l4 + 8);
      return;
    }
    if (hdr == 0) {
      writer_->WriteRaw(b, p->len);
      return;
    }
    raw[0] = kVnetDataValid;  // lwIP's checksums, kept valid by the rewrite
    if (tcp && Coalescer::Mergeable(raw.data(), *p)) {
      if (lwipCo_.Append(*p)) return;
      flushLwipOut();
      lwipCo_.Start(raw.data(), *p, 0);
      // The run goes out once the stack's work in hand is done.
      if (!lwipFlushPosted_) {
        lwipFlushPosted_ = true;
        asio::post(stackdevice::StackExecutor(), [self = shared_from_this()] {
          self->lwipFlushPosted_ = false;
          self->flushLwipOut();
        });
      }
      return;
    }
    if (lwipCo_.Holds(*p)) flushLwipOut();
    writer_->WriteRaw(raw.data(), hdr + p->len);
  }

  void flushHeldAck() {
    if (heldAckLen_ == 0) return;
    // Whatever the stack sent before it goes first.
    flushLwipOut();
    writer_->WriteRaw(heldAck_.data(), heldAckLen_);
    heldAckLen_ = 0;
  }

  void flushLwipOut() {
    std::uint64_t merged = 0;
    const auto run = lwipCo_.Take(merged);
    if (run.empty()) return;
    if (merged) merged_.fetch_add(merged, std::memory_order_relaxed);
    writer_->WriteRaw(run.data(), run.size());
  }

  // On the stack executor: a connection the NAT made, from its port.
  void lwipAccepted(std::shared_ptr<ns::TcpConn> c) {
    const auto remote = netip::FromAsio(c->remote_address()).Unmap();
    std::optional<NatEntry> e;
    {
      std::lock_guard lk(nat_mu_);
      const Family& f = remote.Is4() ? v4_ : v6_;
      if (remote == f.next && by_port_[c->remote_port()]) e = by_port_[c->remote_port()];
    }
    if (!e) {
      c->Abort();
      return;
    }
    // The relay stays on the pool: with an encrypting outbound its work
    // would otherwise share the one thread every flow's stack runs on.
    const auto ex = io_pool().next();
    auto conn = stackdevice::WrapTcp(std::move(c), ex, e->dst, e->src);
    asio::post(ex, [h = o_.Handler, conn = std::move(conn), src = e->src, dst = e->dst]() mutable {
      h->NewConnection(std::move(conn), src, dst);
    });
  }

  // Under nat_mu_: the UDP NAT port of client -> remote, made when new
  // (0 when the flows are as many as the stack carries).
  std::uint16_t udpPort(const netip::AddrPort& client, const netip::AddrPort& remote) {
    const auto now = std::chrono::steady_clock::now();
    auto it = udp_by_tuple_.find({client, remote});
    if (it != udp_by_tuple_.end()) {
      udp_by_port_[it->second]->last = now;
      return it->second;
    }
    if (udp_by_tuple_.size() >= kLwipMaxUdp) return 0;
    for (int i = 0; i < 65536 - kNatPortLow; ++i) {
      const std::uint16_t port = next_udp_port_;
      next_udp_port_ = next_udp_port_ == 65535 ? kNatPortLow : static_cast<std::uint16_t>(next_udp_port_ + 1);
      if (udp_by_port_[port]) continue;
      udp_by_tuple_.emplace(std::pair{client, remote}, port);
      udp_by_port_[port] = NatEntry{client, remote, now, false, 0};
      return port;
    }
    return 0;
  }

  // A client's datagram, to the user-space stack's endpoint.
  void lwipUdp(const Parsed& p, std::uint8_t* b, const Family& f) {
    if (p.l4len < 8) return;
    const std::size_t ulen = Get16(p.l4 + 4);
    if (ulen < 8 || ulen > p.l4len) return;
    const netip::AddrPort src(AddrAt(p.src, p.v4), Get16(p.l4));
    const netip::AddrPort dst(AddrAt(p.dst, p.v4), Get16(p.l4 + 2));
    std::uint16_t port;
    {
      std::lock_guard lk(nat_mu_);
      port = udpPort(src, dst);
    }
    if (port == 0) {
      lwipDropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    rewrite(p, b, netip::AddrPort(f.next, port), netip::AddrPort(f.server, f.lwipUdp), partial_);
    toLwip(p, b);
  }

  // Replies to a client's flow through the user-space stack: each remote
  // it hears from takes a NAT port of its own, so its datagrams come out
  // of the device from that remote.
  class LwipReply final : public UdpReply {
   public:
    LwipReply(std::weak_ptr<Stack> s, netip::AddrPort client) : s_(std::move(s)), client_(std::move(client)) {}
    bool Write(std::span<const std::uint8_t> payload, const netip::AddrPort& from_in) override {
      auto self = s_.lock();
      if (!self || self->closed_) return false;
      const netip::AddrPort from(from_in.Addr().Unmap(), from_in.Port());
      if (from.Addr().Is4() != client_.Addr().Is4() || payload.size() > 65507) return false;
      std::uint16_t port;
      {
        std::lock_guard lk(self->nat_mu_);
        port = self->udpPort(client_, from);
      }
      if (port == 0) return false;
      const bool v4 = from.Addr().Is4();
      asio::post(stackdevice::StackExecutor(),
                 [self, v4, port, data = std::vector<std::uint8_t>(payload.begin(), payload.end())] {
                   if (!self->lwip_) return;
                   auto& ep = v4 ? self->lwip_->udp4 : self->lwip_->udp6;
                   if (ep) (void)ep->SendTo(netip::ToAsio((v4 ? self->v4_ : self->v6_).next), port, data);
                 });
      return true;
    }

   private:
    std::weak_ptr<Stack> s_;
    netip::AddrPort client_;
  };

  // On the stack executor: a datagram the user-space stack received on a
  // NAT port, for the handler as the client's flow.
  void lwipDatagram(const netip::Addr& from, std::uint16_t port, std::span<const std::uint8_t> data) {
    const auto a = from.Unmap();
    std::optional<NatEntry> e;
    {
      std::lock_guard lk(nat_mu_);
      if (a == (a.Is4() ? v4_ : v6_).next && udp_by_port_[port]) {
        udp_by_port_[port]->last = std::chrono::steady_clock::now();
        e = udp_by_port_[port];
      }
    }
    if (!e) return;
    auto payload = buf::Buffer::New(std::max<std::size_t>(data.size(), 1));
    auto room = payload.Extend(data.size());
    std::memcpy(room.data(), data.data(), data.size());
    o_.Handler->NewPacket(e->src, e->dst, std::move(payload), std::make_shared<LwipReply>(weak_from_this(), e->src));
  }

  void ping(const Parsed& p, std::uint8_t* b) {
    if (p.l4len < 8) return;
    const bool request = p.v4 ? (p.proto == kICMP && p.l4[0] == 8) : (p.proto == kICMP6 && p.l4[0] == 128);
    if (!request) return;
    const auto src = AddrAt(p.src, p.v4), dst = AddrAt(p.dst, p.v4);
    if (o_.Handler->PreparePing(src, dst) == PingAction::LocalEcho) {
      echoReply(p.v4, dst, src, {p.l4, p.l4len});
      return;
    }
    (void)b;
    pingsSeen_.fetch_add(1, std::memory_order_relaxed);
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
    const std::size_t hl = BuildIpHeader(out.data(), from, to, v4 ? kICMP : kICMP6, req.size());
    std::uint8_t* m = out.data() + hl;
    std::memcpy(m, req.data(), req.size());
    m[0] = v4 ? 0 : 129;
    m[1] = 0;
    Put16(m + 2, 0);
    std::uint32_t s = v4 ? 0 : PseudoHeaderSum(out.data() + 8, out.data() + 24, false, kICMP6, req.size());
    Put16(m + 2, Fold(Sum16({m, req.size()}, s)));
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
    const std::uint16_t id = Get16(req.data() + 4), seq = Get16(req.data() + 6);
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
      if (!reply || Get16(m + 4) != id || Get16(m + 6) != seq) continue;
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
  std::atomic<std::uint64_t> pingsSeen_{0};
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
  // The user-space stack: what it terminates, its objects (on its executor
  // only), the packets of the batch in hand for it, and the UDP NAT, whose
  // ports stand for a client's flow to one remote as the TCP NAT's do.
  const bool lwipTcp_, lwipUdp_;
  struct Lwip {
    std::shared_ptr<ns::Netif> netif;
    std::unique_ptr<ns::TcpListener> tcp4, tcp6;
    std::unique_ptr<ns::UdpEndpoint> udp4, udp6;
  };
  std::shared_ptr<Lwip> lwip_;
  Coalescer lwipCo_;
  std::vector<std::uint8_t> lwipRaw_;
  bool lwipFlushPosted_ = false;
  // The bare acknowledgement held back while the stack takes in a batch.
  bool inLwipBatch_ = false;
  std::vector<std::uint8_t> heldAck_;
  std::size_t heldAckLen_ = 0;
  std::uint16_t heldAckFlow_ = 0;  // the NAT port
  std::uint32_t heldAckNum_ = 0, heldAckFirst_ = 0;
  struct LwipPacket {
    std::vector<std::uint8_t> bytes;
    std::uint16_t gso = 0;  // an offloaded segment's size of each one it stands for
  };
  std::vector<LwipPacket> lwipBatch_;
  std::size_t lwipBatchBytes_ = 0;
  std::atomic<std::size_t> lwipQueued_{0}, lwipQueuedBytes_{0};
  std::atomic<std::uint64_t> lwipIn_{0}, lwipDropped_{0};
  std::map<std::pair<netip::AddrPort, netip::AddrPort>, std::uint16_t> udp_by_tuple_;
  std::vector<std::optional<NatEntry>> udp_by_port_ = std::vector<std::optional<NatEntry>>(65536);
  std::uint16_t next_udp_port_ = kNatPortLow;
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
