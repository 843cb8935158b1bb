#include "adapter/outbound/stackdevice/device.h"

#include "adapter/outbound/stackdevice/conn.h"
#include "adapter/outbound/stackdevice/serial.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/io_pool.h"
#include "common/netip/asio_conv.h"
#include "common/netip/net_addr.h"
#include "listener/tun/packet.h"
#include "platform/netstack/netstack.h"

namespace drovane::stackdevice {

namespace asio = boost::asio;
namespace ns = kalvento::netstack;

namespace {

constexpr auto kOnStack = asio::use_awaitable_t<Executor>{};
constexpr std::size_t kMaxQueuedDatagrams = 256;
// Acknowledgements that replace one another stop at this much, and the
// queued packets searched for one to replace. Four of the largest
// offloaded segments: a TUN hands over up to 64 KiB at a time, each
// acknowledged at once, and the write of each acknowledgement (the
// sender's whole receive and its next sends run in it) is the packet
// side's costliest step; while it is behind, up to four go as one.
constexpr std::uint32_t kAckThinBytes = 256 * 1024;
constexpr std::size_t kAckThinLook = 32;
// Inbound packets the stack takes before what it sent goes out.
constexpr std::size_t kInboundSlice = 64;
// A write of at least this many packets may take them through the stack on
// the writer's own thread.
constexpr std::size_t kInlineBatch = 8;
// Inbound buffers kept for reuse (as many as the queue holds: a fast
// sender keeps it full), the largest kept (a TUN's read of an offloaded
// segment), and their bytes at most.
constexpr std::size_t kSpareInbound = kMaxQueuedInbound;
constexpr std::size_t kSpareBytes = 65536 + 64;
constexpr std::size_t kSpareTotal = 4 * 1024 * 1024;

// The acknowledgement number of a TCP segment with only its ACK flag set,
// no options and no data (as the stack sends them: no IP options or
// extension headers), or nothing.
std::optional<std::uint32_t> BareAckNumber(std::span<const std::uint8_t> p) {
  std::size_t l3 = 0;
  if (p.size() >= 20 && p[0] == 0x45 && p[9] == 6) l3 = 20;
  else if (p.size() >= 40 && (p[0] >> 4) == 6 && p[6] == 6) l3 = 40;
  else return std::nullopt;
  if (p.size() != l3 + 20) return std::nullopt;
  const std::uint8_t* t = p.data() + l3;
  if (t[12] != 0x50 || t[13] != 0x10) return std::nullopt;
  return std::uint32_t{t[8]} << 24 | std::uint32_t{t[9]} << 16 | std::uint32_t{t[10]} << 8 | t[11];
}

// Two bare acknowledgements of one connection: the same addresses and ports.
bool SameConnection(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size() || a[0] != b[0]) return false;
  const bool v4 = (a[0] >> 4) == 4;
  const std::size_t addrs = v4 ? 12 : 8, l3 = v4 ? 20 : 40;
  return std::memcmp(a.data() + addrs, b.data() + addrs, l3 - addrs) == 0 &&
         std::memcmp(a.data() + l3, b.data() + l3, 4) == 0;
}

// Two TCP packets of one connection, as the stack sends them (no IP options
// or extension headers): the same addresses and ports.
bool SameTcpConnection(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const auto l3 = [](std::span<const std::uint8_t> p) -> std::size_t {
    if (p.size() >= 40 && p[0] == 0x45 && p[9] == 6) return 20;
    if (p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == 6) return 40;
    return 0;
  };
  const std::size_t la = l3(a);
  if (la == 0 || la != l3(b)) return false;
  const std::size_t addrs = la == 20 ? 12 : 8;
  return std::memcmp(a.data() + addrs, b.data() + addrs, la - addrs) == 0 &&
         std::memcmp(a.data() + la, b.data() + la, 4) == 0;
}

ns::Stack& GlobalStack() {
  // Made on, and used only from, the stack executor; it lives as long as the process.
  static ns::Stack* stack = new ns::Stack(StackExecutor());
  return *stack;
}

Serial& StackSerial() {
  // Lives as long as the process, as the stack does.
  static Serial* serial = new Serial(*io_pool().at(0).target<asio::io_context::executor_type>());
  return *serial;
}

// Runs fn as stack work on this thread, once no other thread runs any.
template <typename F>
auto RunOnStack(F fn) -> std::optional<decltype(fn())> {
  return StackSerial().Run(std::move(fn));
}

asio::steady_timer::time_point WakeAt(net::Deadline d) {
  return d == net::kNoDeadline ? asio::steady_timer::time_point::max() : d;
}

bool Passed(net::Deadline d) { return d != net::kNoDeadline && net::Clock::now() >= d; }

// Coroutines of the packet side waiting on their own executors: a reader
// or writer on another thread waits without crossing to the stack's thread
// (which it would wake only to have it wait). Each waits for a signal that
// any thread may send, and that is kept when sent before the wait began.
using Signal = asio::experimental::concurrent_channel<Executor, void(boost::system::error_code)>;
using Waiters = std::vector<std::shared_ptr<Signal>>;

// Under the lock that guards w.
void WakeAll(Waiters& w) {
  for (auto& s : w) (void)s->try_send(boost::system::error_code{});
  w.clear();
}

// Runs attempt() under mu until it returns true, waiting between tries on
// a signal listed in `waiting`.
template <typename F>
Task<void> WaitUntil(std::mutex& mu, Waiters& waiting, F attempt) {
  const auto ex = co_await asio::this_coro::executor;
  const auto signal = std::make_shared<Signal>(ex, 1);
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (attempt()) co_return;
      waiting.push_back(signal);
    }
    // Unlisted however the wait ends, also when the frame is destroyed.
    struct Unlist {
      std::mutex& mu;
      Waiters& waiting;
      const std::shared_ptr<Signal>& signal;
      ~Unlist() {
        std::lock_guard lk(mu);
        std::erase(waiting, signal);
      }
    } unlist{mu, waiting, signal};
    (void)co_await signal->async_receive(kAwaitTuple);
  }
}

}  // namespace

Executor StackExecutor() { return SerialExecutor(&StackSerial()); }

bool OnStackThread() { return StackSerial().Here(); }

ns::Stack& ProcessStack() { return GlobalStack(); }

struct Device::State {
  std::shared_ptr<ns::Netif> netif;
  bool trust_checksums = false;  // set before the device is handed out
  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> inbound_dropped{0}, outbound_dropped{0}, inline_batches{0}, inbound_refused{0};

  // Packets written for the stack, taken by it a batch at a time: one post
  // for all that arrive while it is busy. Their buffers come back to spare
  // for reuse, so the writers' threads and the stack's do not trade heap
  // blocks (freeing another thread's block takes the heap's lock).
  struct InPacket {
    std::vector<std::uint8_t> bytes;
    bool tcp_checked = false;  // checked by its writer, off the stack's thread
    std::uint16_t gso_size = 0;  // an offloaded segment's
    std::size_t offset = 0;      // where the packet starts in bytes
  };
  std::mutex in_mu;
  std::vector<InPacket> in;
  std::vector<std::vector<std::uint8_t>> in_spare;
  std::size_t in_spare_bytes = 0;
  std::size_t in_bytes = 0;  // in's packets
  // Taken by the stack, not yet through it: packets and bytes.
  std::size_t in_busy = 0, in_busy_bytes = 0;
  bool in_posted = false;
  // Writers waiting for room (WaitRoom).
  Waiters room_waiting;

  // Under in_mu: whether the queue is at most half full, both ways.
  bool RoomLocked() const {
    return in.size() + in_busy <= kMaxQueuedInbound / 2 && in_bytes + in_busy_bytes <= kMaxQueuedInboundBytes / 2;
  }
  // Under in_mu: wakes the waiting writers once there is room (or the
  // device closed).
  void WakeWritersLocked() {
    if (room_waiting.empty() || (!RoomLocked() && !closed)) return;
    WakeAll(room_waiting);
  }

  // Stack side only.
  // Buffers the stack kept (no copy) and gave back, for in_spare.
  std::vector<std::vector<std::uint8_t>> in_recycled;
  std::vector<InPacket> in_batch;
  std::size_t in_at = 0;  // in_batch's next packet
  std::vector<ns::InPacket> in_slice;

  // What the stack sent, under out_mu: a reader that finds some takes it on
  // its own thread; only one that must wait goes to the stack's.
  std::mutex out_mu;
  struct OutPacket {
    std::vector<std::uint8_t> bytes;
    // A bare acknowledgement that a later one of its connection may
    // replace; base: the number sent on its connection before it, if known.
    bool bare = false;
    std::optional<std::uint32_t> base;
  };
  std::deque<OutPacket> out;
  std::size_t out_bytes = 0;  // out's packets
  // The last bare acknowledgement the stack sent (stack side only).
  std::vector<std::uint8_t> last_bare;
  // The readers waiting for out, on their own executors (several: the
  // WireGuard device reads with several workers). Woken once the stack is
  // through with what it is doing, so that they find all it sent meanwhile
  // (one wake a batch of inbound packets, not one a packet).
  Waiters out_waiting;
  bool out_wake_posted = false;
  void WakeReaders() {
    std::lock_guard lk(out_mu);
    out_wake_posted = false;
    WakeAll(out_waiting);
  }

  // A packet the stack sends. A bare acknowledgement that moves on the
  // unread one of the same connection that is that connection's last (among
  // the last kAckThinLook queued: those of other connections in between do
  // not matter) takes its place (so does a window update of the same
  // number): every packet costs the engine a write (and an encryption), and
  // the peer moves on by the later one as well. Duplicates (same number and
  // window) stay, as they ask for a fast retransmission, and none kept
  // stands for more than kAckThinBytes past the number sent before it.
  void Emit(const std::shared_ptr<State>& self, std::span<const std::uint8_t> pkt) {
    const auto ack = BareAckNumber(pkt);
    std::optional<std::uint32_t> before;
    if (ack) {
      if (!last_bare.empty() && SameConnection(last_bare, pkt)) before = BareAckNumber(last_bare);
      last_bare.assign(pkt.begin(), pkt.end());
    }
    std::unique_lock lk(out_mu);
    if (ack) {
      std::size_t look = 0;
      for (auto it = out.rbegin(); it != out.rend() && look < kAckThinLook; ++it, ++look) {
        if (!SameTcpConnection(it->bytes, pkt)) continue;
        if (it->bare && SameConnection(it->bytes, pkt)) {
          auto& kept = it->bytes;
          const auto had = *BareAckNumber(kept);
          const auto moved = static_cast<std::int32_t>(*ack - had);
          const std::size_t window = pkt.size() - 20 + 14;
          const bool within = it->base && *ack - *it->base <= kAckThinBytes;
          if ((moved > 0 && within) || (moved == 0 && std::memcmp(&kept[window], &pkt[window], 2) != 0)) {
            std::copy(pkt.begin(), pkt.end(), kept.begin());
            return;
          }
          before = had;
        }
        break;
      }
    }
    if (out.size() >= kMaxQueuedOutbound || out_bytes + pkt.size() > kMaxQueuedOutboundBytes) {
      outbound_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    out_bytes += pkt.size();
    out.push_back({std::vector<std::uint8_t>(pkt.begin(), pkt.end()), ack.has_value(), before});
    const bool wake = !out_waiting.empty() && !out_wake_posted;
    if (wake) out_wake_posted = true;
    lk.unlock();
    if (wake) asio::post(StackExecutor(), [self] { self->WakeReaders(); });
  }

  // Any thread, under out_mu: up to bufs.size() packets of out, each at
  // offset in its buffer; 0 when out is empty.
  std::size_t TakeOutLocked(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                            std::size_t offset) {
    std::size_t n = 0;
    while (n < bufs.size() && n < sizes.size() && !out.empty()) {
      auto& pkt = out.front().bytes;
      if (offset + pkt.size() > bufs[n].size()) {
        outbound_dropped.fetch_add(1, std::memory_order_relaxed);
      } else {
        std::copy(pkt.begin(), pkt.end(), bufs[n].begin() + static_cast<std::ptrdiff_t>(offset));
        sizes[n] = pkt.size();
        ++n;
      }
      out_bytes -= pkt.size();
      out.pop_front();
    }
    return n;
  }

  // On the stack executor: the packets written, a slice at a time, so that
  // what the stack sends for one slice (acknowledgements above all) can go
  // out while it takes the next.
  void TakeIn(const std::shared_ptr<State>& self) {
    if (in_at == in_batch.size()) {
      std::lock_guard lk(in_mu);
      // Those the stack kept are empty here: they come back by in_recycled.
      const auto spare = [&](std::vector<std::uint8_t>& b) {
        if (b.capacity() > 0 && in_spare.size() < kSpareInbound && b.capacity() <= kSpareBytes &&
            in_spare_bytes + b.capacity() <= kSpareTotal) {
          in_spare_bytes += b.capacity();
          in_spare.push_back(std::move(b));
        }
      };
      for (auto& p : in_batch) spare(p.bytes);
      for (auto& b : in_recycled) spare(b);
      in_recycled.clear();
      in_batch.clear();
      in_at = 0;
      in_batch.swap(in);
      in_busy = in_batch.size();
      in_busy_bytes = in_bytes;
      in_bytes = 0;
      if (in_batch.empty()) {
        in_posted = false;
        WakeWritersLocked();
        return;
      }
    }
    const std::size_t end = std::min(in_at + kInboundSlice, in_batch.size());
    std::size_t bytes = 0;
    in_slice.clear();
    for (std::size_t i = in_at; i < end; ++i) {
      const auto& p = in_batch[i];
      in_slice.push_back(
          {std::span<const std::uint8_t>(p.bytes).subspan(p.offset), p.tcp_checked, &in_batch[i].bytes, p.gso_size});
      bytes += p.bytes.size() - p.offset;
    }
    in_at = end;
    if (started && netif) netif->Input(in_slice);
    {
      std::lock_guard lk(in_mu);
      in_busy = in_batch.size() - in_at;
      in_busy_bytes -= bytes;
      WakeWritersLocked();
    }
    asio::post(StackExecutor(), [self] { self->TakeIn(self); });
  }
};

// ---- stream connections ----

namespace {

// A dial in progress, touched only on the stack executor.
struct DialWait {
  asio::steady_timer sig{StackExecutor()};
  std::optional<ns::Error> result;
  bool ctx_done = false;
};

Task<Result<net::ConnPtr>> DialOn(std::shared_ptr<Device::State> dev, Context::Ptr ctx, netip::AddrPort dst,
                                  Executor ex) {
  if (dev->closed || !dev->netif) co_return Fail(kClosed);
  if (!dev->started) co_return Fail(Error::New("device is not started"));
  ns::Error e = ns::Error::kOk;
  auto tcp = GlobalStack().Connect(dev->netif, netip::ToAsio(dst.Addr()), dst.Port(), &e);
  if (!tcp) co_return Fail(StackError(e));
  auto wait = std::make_shared<DialWait>();
  std::weak_ptr<DialWait> weak = wait;
  tcp->on_connect = [weak](ns::Error r) {
    if (auto w = weak.lock()) {
      w->result = r;
      w->sig.cancel();
    }
  };
  const auto reg = ctx->OnDone([weak] {
    asio::post(StackExecutor(), [weak] {
      if (auto w = weak.lock()) {
        w->ctx_done = true;
        w->sig.cancel();
      }
    });
  });
  while (!wait->result && !wait->ctx_done) {
    wait->sig.expires_at(asio::steady_timer::time_point::max());
    (void)co_await wait->sig.async_wait(kAwaitTuple);
  }
  if (reg) ctx->Unregister(reg);
  if (!wait->result) {
    tcp->Abort();
    co_return Fail(ctx->Err());
  }
  if (*wait->result != ns::Error::kOk) co_return Fail(StackError(*wait->result));
  const netip::AddrPort local(netip::FromAsio(tcp->local_address()), tcp->local_port());
  const netip::AddrPort remote(netip::FromAsio(tcp->remote_address()), tcp->remote_port());
  co_return WrapTcp(std::move(tcp), std::move(ex), local, remote, dev);
}

// ---- packet connections ----

struct UdpCore {
  std::unique_ptr<ns::UdpEndpoint> ep;
  struct Datagram {
    netip::AddrPort from;
    std::vector<std::uint8_t> data;
  };
  std::deque<Datagram> queue;
  asio::steady_timer rsig{StackExecutor()}, idle{StackExecutor()};
  net::Deadline rdl = net::kNoDeadline;
  net::Clock::time_point last = net::Clock::now();
  bool closed = false;

  void Close() {
    closed = true;
    if (ep) ep->Close();
    rsig.cancel();
    idle.cancel();
  }
};

void ArmIdle(const std::shared_ptr<UdpCore>& u) {
  u->idle.expires_at(u->last + kUdpIdle);
  u->idle.async_wait([weak = std::weak_ptr<UdpCore>(u)](const boost::system::error_code& ec) {
    auto c = weak.lock();
    if (ec || !c || c->closed) return;
    if (net::Clock::now() - c->last >= kUdpIdle) {
      c->Close();
      return;
    }
    ArmIdle(c);
  });
}

Task<net::PacketResult> ReadFromOn(std::shared_ptr<UdpCore> u, std::span<std::uint8_t> p) {
  for (;;) {
    if (!u->queue.empty()) {
      auto d = std::move(u->queue.front());
      u->queue.pop_front();
      const auto n = std::min(p.size(), d.data.size());
      std::copy_n(d.data.begin(), n, p.begin());
      co_return net::PacketResult{n, std::make_shared<netip::UDPAddr>(d.from), {}};
    }
    if (u->closed) co_return net::PacketResult{0, nullptr, kClosed};
    if (Passed(u->rdl)) co_return net::PacketResult{0, nullptr, kTimeout};
    u->rsig.expires_at(WakeAt(u->rdl));
    (void)co_await u->rsig.async_wait(kAwaitTuple);
  }
}

Task<net::IoResult> WriteToOn(std::shared_ptr<UdpCore> u, std::span<const std::uint8_t> p, netip::AddrPort to) {
  if (u->closed) co_return net::IoResult{0, kClosed};
  u->last = net::Clock::now();
  const auto e = u->ep->SendTo(netip::ToAsio(to.Addr()), to.Port(), p);
  if (e != ns::Error::kOk) co_return net::IoResult{0, StackError(e)};
  co_return net::IoResult{p.size(), {}};
}

class StackPacketConn final : public net::PacketConn {
 public:
  StackPacketConn(Executor ex, std::shared_ptr<UdpCore> core)
      : ex_(std::move(ex)), core_(std::move(core)) {
    local_ = std::make_shared<netip::UDPAddr>(netip::FromAsio(core_->ep->local_address()), core_->ep->local_port());
  }
  ~StackPacketConn() override {
    asio::post(StackExecutor(), [core = std::move(core_)] { core->Close(); });
  }
  Executor executor() const override { return ex_; }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    auto op = asio::co_spawn(StackExecutor(), ReadFromOn(core_, p), kOnStack);
    net::PacketResult r = co_await std::move(op);
    hooks_.CountRead(r.n);
    co_return r;
  }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    const auto* ip = dynamic_cast<const netip::IPNetAddr*>(addr.get());
    if (!ip) co_return net::IoResult{0, Error::New("packet address is not an IP address")};
    auto op = asio::co_spawn(StackExecutor(), WriteToOn(core_, p, netip::AddrPort(ip->IP().Unmap(), ip->Port())),
                             kOnStack);
    net::IoResult r = co_await std::move(op);
    hooks_.CountWritten(r.n, r.err);
    co_return r;
  }
  Status Close() override {
    if (closed_.exchange(true)) return {};
    asio::post(StackExecutor(), [core = core_] { core->Close(); });
    hooks_.RunClose();
    return {};
  }
  net::AddrPtr LocalAddr() const override { return local_; }
  Status SetReadDeadline(net::Deadline t) override {
    asio::post(StackExecutor(), [core = core_, t] {
      core->rdl = t;
      core->rsig.cancel();
    });
    return {};
  }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Executor ex_;
  std::shared_ptr<UdpCore> core_;
  std::atomic<bool> closed_{false};
  net::AddrPtr local_;
};

Task<Result<std::shared_ptr<UdpCore>>> ListenOn(std::shared_ptr<Device::State> dev, bool v6) {
  if (dev->closed || !dev->netif) co_return Fail(kClosed);
  if (!dev->started) co_return Fail(Error::New("device is not started"));
  ns::Error e = ns::Error::kOk;
  auto ep = GlobalStack().OpenUdp(dev->netif, v6, 0, &e);
  if (!ep) co_return Fail(StackError(e));
  auto u = std::make_shared<UdpCore>();
  u->ep = std::move(ep);
  u->ep->on_datagram = [weak = std::weak_ptr<UdpCore>(u)](const asio::ip::address& from, std::uint16_t port,
                                                          std::span<const std::uint8_t> data) {
    auto c = weak.lock();
    if (!c || c->queue.size() >= kMaxQueuedDatagrams) return;
    c->last = net::Clock::now();
    c->queue.push_back({netip::AddrPort(netip::FromAsio(from), port), {data.begin(), data.end()}});
    c->rsig.cancel();
  };
  ArmIdle(u);
  co_return u;
}

}  // namespace

// ---- the device ----

Result<std::shared_ptr<Device>> Device::Create(std::vector<netip::Prefix> prefixes, int mtu, Checksums checksums) {
  if (prefixes.empty()) return Fail(Error::New("stack device: no local address"));
  std::vector<ns::Prefix> own;
  for (const auto& p : prefixes) {
    const auto a = p.Addr().Unmap();
    if (!a.IsValid() || a.IsUnspecified()) return Fail(Errorf("stack device: unusable local address {}", p.String()));
    own.push_back({netip::ToAsio(a), p.Addr().Is4In6() ? std::max(0, p.Bits() - 96) : p.Bits()});
  }
  auto d = std::shared_ptr<Device>(new Device);
  d->prefixes_ = std::move(prefixes);
  d->mtu_ = mtu;
  d->state_ = std::make_shared<State>();
  d->state_->trust_checksums = checksums == Checksums::kTrust;
  const bool trust = d->state_->trust_checksums;
  std::weak_ptr<State> weak = d->state_;
  auto r = RunOnStack([&]() -> Result<std::shared_ptr<ns::Netif>> {
    std::string err;
    auto netif = GlobalStack().AddNetif(
        own, mtu,
        [weak](std::span<const std::uint8_t> pkt) {
          if (auto s = weak.lock()) s->Emit(s, pkt);
        },
        &err, ns::Limits{kMaxTcp, kMaxUdp});
    if (!netif) return Fail(Errorf("stack device: {}", err));
    netif->SetAuthenticated(trust);
    netif->SetRecycle([weak](std::vector<std::uint8_t>&& b) {
      // Not more than the spare list can take at once.
      if (auto s = weak.lock(); s && s->in_recycled.size() < kSpareInbound) s->in_recycled.push_back(std::move(b));
    });
    return netif;
  });
  if (!r) return Fail(Error::New("stack device: the network stack is not running"));
  if (!*r) return Fail(r->error());
  d->state_->netif = std::move(**r);
  return d;
}

Device::~Device() { (void)Close(); }

Status Device::Start() {
  if (state_->closed) return Fail(kClosed);
  state_->started = true;
  return {};
}

Task<Result<net::ConnPtr>> Device::DialContext(Context::Ptr ctx, std::string network, netip::AddrPort dst) {
  const auto addr = dst.Addr().Unmap();
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    co_return Fail(Errorf("stack device: unsupported network {}", network));
  if ((network == "tcp4" && !addr.Is4()) || (network == "tcp6" && addr.Is4()))
    co_return Fail(Errorf("stack device: {} does not fit {}", dst.String(), network));
  if (ctx->Done()) co_return Fail(ctx->Err());
  const auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(StackExecutor(), DialOn(state_, ctx, netip::AddrPort(addr, dst.Port()), ex),
                                    kOnStack);
}

Task<Result<net::PacketConnPtr>> Device::ListenPacket(Context::Ptr ctx, netip::AddrPort dst) {
  if (ctx->Done()) co_return Fail(ctx->Err());
  const auto ex = co_await asio::this_coro::executor;
  auto op = asio::co_spawn(StackExecutor(), ListenOn(state_, !dst.Addr().Unmap().Is4()), kOnStack);
  auto core = co_await std::move(op);
  if (!core) co_return Fail(core.error());
  net::PacketConnPtr pc = std::make_shared<StackPacketConn>(ex, std::move(*core));
  co_return pc;
}

Task<Result<std::size_t>> Device::Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                       std::size_t offset) {
  if (bufs.empty()) co_return std::size_t{0};
  auto s = state_;
  std::size_t n = 0;
  const auto attempt = [&] {
    n = s->TakeOutLocked(bufs, sizes, offset);
    return n > 0 || s->closed;
  };
  co_await WaitUntil(s->out_mu, s->out_waiting, attempt);
  if (n == 0) co_return Fail(kClosed);
  co_return n;
}

// What the writer found of each packet before it is queued.
struct Device::Meta {
  bool checked = false;  // a TCP segment whose checksum holds
  std::uint16_t gso_size = 0;
  std::size_t offset = 0;
  std::size_t segments = 1;  // the packets it stands for
};

namespace {

// TCP checksums are summed on the writer's thread (the packet engine's
// workers), not on the stack's one thread that all flows share; trusted
// ones not at all.
template <typename Bytes>
const std::vector<Device::Meta>& CheckOnWriter(const Device::State& s, std::size_t count, Bytes bytes) {
  thread_local std::vector<Device::Meta> meta;
  meta.assign(count, {});
  if (!s.trust_checksums)
    for (std::size_t i = 0; i < count; ++i) {
      const auto p = bytes(i);
      meta[i].checked = !p.empty() && ns::Netif::CheckTcpSegment(p);
    }
  return meta;
}

// An offloaded packet's header read and bounded, and its checksum made
// whole or checked where the device checks them; false when it is refused.
bool PrepareOffloaded(const Device::State& s, int mtu, std::vector<std::uint8_t>& raw, Device::Meta& m) {
  if (raw.size() <= tun::kVnetHdr) return false;
  std::uint8_t* b = raw.data() + tun::kVnetHdr;
  const auto p = tun::ParsePacket(b, raw.size() - tun::kVnetHdr);
  if (!p || p->len != raw.size() - tun::kVnetHdr) return false;
  const auto o = tun::ReadOffload(raw.data(), *p);
  if (!o) return false;
  m.offset = tun::kVnetHdr;
  if (o->gso_size != 0 && p->len > static_cast<std::size_t>(mtu)) {
    const std::size_t hl = o->header_len;
    if (hl >= p->len || hl + o->gso_size > static_cast<std::size_t>(mtu)) return false;
    m.gso_size = o->gso_size;
    m.segments = (p->len - hl + o->gso_size - 1) / o->gso_size;
    // The kernel made its data and sums it as it splits: nothing to check
    // unless it says the sum is whole.
    if (!s.trust_checksums && !o->partial && !o->data_valid) {
      const auto sum = tun::PseudoHeaderSum(p->src, p->dst, p->v4, tun::kTCP, p->l4len);
      if (tun::Fold(tun::Sum16({p->l4, p->l4len}, sum)) != 0) return false;
    }
    m.checked = true;
    return true;
  }
  // A packet that fits goes as any written one; a partial sum in its
  // transport header's checksum is made whole (any other is left for lwIP
  // to find wrong).
  if (s.trust_checksums) return true;
  const bool tcp = p->proto == tun::kTCP && p->l4len >= 20, udp = p->proto == tun::kUDP && p->l4len >= 8;
  const bool whole = o->partial && (tcp || udp) && o->csum_start == p->l3 && o->csum_at == p->l3 + (tcp ? 16 : 6);
  if (whole) tun::CompletePartialChecksum(*p);
  m.checked = (tcp && (whole || o->data_valid)) || ns::Netif::CheckTcpSegment({b, p->len});
  return true;
}

}  // namespace

// Queues count packets, bytes(i) each (empty ones are skipped), through
// take(i, spare) that makes the queued buffer out of a spare one; those
// beyond the queue's bounds are dropped.
template <typename Bytes, typename Take>
Result<std::size_t> Device::Queue(std::size_t count, Bytes bytes, Take take, const std::vector<Meta>& meta) {
  bool post = false, queued = false;
  std::size_t segments = 0;
  {
    std::lock_guard lk(state_->in_mu);
    auto& s = *state_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t len = bytes(i).size();
      if (len == 0) continue;
      if (s.in.size() + s.in_busy >= kMaxQueuedInbound || s.in_bytes + s.in_busy_bytes + len > kMaxQueuedInboundBytes) {
        s.inbound_dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::vector<std::uint8_t> b;
      if (!s.in_spare.empty()) {
        b = std::move(s.in_spare.back());
        s.in_spare.pop_back();
        s.in_spare_bytes -= b.capacity();
      }
      s.in_bytes += len;
      s.in.push_back({take(i, std::move(b)), meta[i].checked, meta[i].gso_size, meta[i].offset});
      segments += meta[i].segments;
    }
    queued = !s.in.empty();
    post = queued && !s.in_posted;
    if (post) s.in_posted = true;
  }
  if (queued) {
    // A batch goes through the stack on this thread when no stack work runs
    // anywhere: no post, no wake of the stack's thread. So do the packets
    // queued before it that still wait for the stack's thread (their turn
    // there then finds them gone). Fewer packets wait for the stack's
    // thread, so that those arriving meanwhile go in (and join) with them;
    // within stack work (a callback's write) nothing enters lwIP from
    // inside lwIP.
    auto s = state_;
    const bool inline_run =
        segments >= kInlineBatch && !OnStackThread() && StackSerial().TryRun([&] {
          s->inline_batches.fetch_add(1, std::memory_order_relaxed);
          s->TakeIn(s);
        });
    if (!inline_run && post) asio::post(StackExecutor(), [s] { s->TakeIn(s); });
  }
  return count;
}

Result<std::size_t> Device::Write(std::span<const std::span<const std::uint8_t>> packets, std::size_t offset) {
  if (state_->closed) return Fail(kClosed);
  const auto bytes = [&](std::size_t i) {
    return packets[i].size() > offset ? packets[i].subspan(offset) : std::span<const std::uint8_t>{};
  };
  return Queue(
      packets.size(), bytes,
      [&](std::size_t i, std::vector<std::uint8_t> b) {
        const auto p = bytes(i);
        b.assign(p.begin(), p.end());
        return b;
      },
      CheckOnWriter(*state_, packets.size(), bytes));
}

Result<std::size_t> Device::Write(std::span<std::vector<std::uint8_t>> packets) {
  if (state_->closed) return Fail(kClosed);
  const auto bytes = [&](std::size_t i) { return std::span<const std::uint8_t>(packets[i]); };
  return Queue(
      packets.size(), bytes,
      [&](std::size_t i, std::vector<std::uint8_t> spare) {
        auto b = std::move(packets[i]);
        packets[i] = std::move(spare);
        packets[i].clear();
        return b;
      },
      CheckOnWriter(*state_, packets.size(), bytes));
}

Result<std::size_t> Device::WriteOffloaded(std::span<std::vector<std::uint8_t>> packets) {
  if (state_->closed) return Fail(kClosed);
  thread_local std::vector<Meta> meta;
  meta.assign(packets.size(), {});
  std::size_t refused = 0;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (!PrepareOffloaded(*state_, mtu_, packets[i], meta[i])) {
      meta[i].offset = packets[i].size();  // skipped
      ++refused;
    }
  if (refused) state_->inbound_refused.fetch_add(refused, std::memory_order_relaxed);
  const auto bytes = [&](std::size_t i) { return std::span<const std::uint8_t>(packets[i]).subspan(meta[i].offset); };
  return Queue(
      packets.size(), bytes,
      [&](std::size_t i, std::vector<std::uint8_t> spare) {
        auto b = std::move(packets[i]);
        packets[i] = std::move(spare);
        return b;
      },
      meta);
}

bool Device::HasRoom() const {
  std::lock_guard lk(state_->in_mu);
  return state_->RoomLocked();
}

Task<Status> Device::WaitRoom() {
  auto s = state_;
  bool closed = false;
  const auto attempt = [&] {
    closed = s->closed;
    return closed || s->RoomLocked();
  };
  co_await WaitUntil(s->in_mu, s->room_waiting, attempt);
  if (closed) co_return Fail(kClosed);
  co_return Status{};
}

Status Device::Close() {
  if (!state_ || state_->closed.exchange(true)) return {};
  {
    std::lock_guard lk(state_->in_mu);
    state_->WakeWritersLocked();
  }
  // Waiting readers end at once, however busy the stack's thread is.
  state_->WakeReaders();
  RunOnStack([s = state_] {
    if (s->netif) s->netif->Close();
    s->netif.reset();
    return 0;
  });
  return {};
}

std::uint64_t Device::InboundDropped() const noexcept {
  return state_->inbound_dropped.load(std::memory_order_relaxed);
}
std::uint64_t Device::OutboundDropped() const noexcept {
  return state_->outbound_dropped.load(std::memory_order_relaxed);
}

std::uint64_t Device::InboundRefused() const noexcept {
  return state_->inbound_refused.load(std::memory_order_relaxed);
}

std::uint64_t Device::InlineBatches() const noexcept {
  return state_->inline_batches.load(std::memory_order_relaxed);
}

std::size_t Device::TcpConnections() const {
  return RunOnStack([s = state_] { return s->netif ? s->netif->tcp_count() : std::size_t{0}; }).value_or(0);
}

}  // namespace drovane::stackdevice
