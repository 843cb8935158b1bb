// The road of datagrams: worker queues by client address, one session per
// client address with one routing decision and one outbound packet
// connection, the send loop with its address mappings and the reply loop
// that restores the sources the client addressed.
//
// Nothing on the per-datagram path waits for room: a full worker queue or a
// full session queue drops the datagram. Queues are bounded by the bytes
// they hold rather than by a count, so that they absorb as much of a burst
// as a socket buffer would while their consumer waits for a processor. The
// payload stays in the buffer the inbound received it into until it is
// written out; replies arrive in pooled buffers and are written back from
// them.

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/chan.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/maphash/maphash.h"
#include "common/net/socket.h"
#include "component/nat/nat.h"
#include "component/resolver/enhancer.h"
#include "component/sniffer/dispatcher.h"
#include "log/log.h"
#include "tunnel/handle.h"
#include "tunnel/run_queue.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace drovane::tunnel {

namespace {

// Upper bounds on the entries, far above what the byte limits let in for
// datagrams of any real size; they only cap a flood of empty ones.
constexpr std::size_t kWorkerQueueSlots = 16384;
constexpr std::size_t kSenderQueueSlots = 8192;
constexpr std::size_t kMinWorkers = 4;

std::atomic<std::int64_t> g_udp_timeout_ms{60'000};
std::atomic<std::size_t> g_worker_queue_bytes{kUDPWorkerQueueBytes};
std::atomic<std::size_t> g_session_queue_bytes{kUDPSessionQueueBytes};
std::atomic<std::uint64_t> g_worker_drops{0};
std::atomic<std::uint64_t> g_session_drops{0};

// Every queued datagram and every live session is charged to one budget
// across the road as well: per-queue limits alone let a flood from many
// client ports (many sessions, each with a queue of its own) take memory
// without bound.
std::atomic<std::size_t> g_total_limit{kUDPTotalQueueBytes};
std::atomic<std::size_t> g_total_bytes{0};

bool reserveTotal(std::size_t charge) {
  const std::size_t limit = g_total_limit.load(std::memory_order_relaxed);
  if (g_total_bytes.fetch_add(charge, std::memory_order_relaxed) + charge > limit) {
    g_total_bytes.fetch_sub(charge, std::memory_order_relaxed);
    return false;
  }
  return true;
}
void releaseTotal(std::size_t charge) { g_total_bytes.fetch_sub(charge, std::memory_order_relaxed); }

// A queue of datagrams bounded by the bytes it holds: each one is charged
// what it holds (its buffer, not only its payload) and kUDPDatagramCharge,
// to this queue and to the road's budget. A datagram that does not fit, or
// finds every entry taken, is refused and the caller drops it. The charge is
// taken back when the datagram leaves the queue. Its consumer hears of new
// datagrams at Ring.
// A datagram on its way to a worker, with the NAT table of the engine that
// took it (its session lives there; the table outlives its sessions) and the
// io thread that handed it in (kNotAnIoThread from elsewhere).
constexpr std::size_t kNotAnIoThread = static_cast<std::size_t>(-1);
struct routedPacket {
  constant::PacketAdapterPtr packet;
  constant::NatTable* table = nullptr;
  std::size_t from = kNotAnIoThread;
};

inline const constant::PacketAdapterPtr& packetOf(const constant::PacketAdapterPtr& p) { return p; }
inline const constant::PacketAdapterPtr& packetOf(const routedPacket& r) { return r.packet; }

class ringable {
 public:
  virtual void Ring() = 0;

 protected:
  ~ringable() = default;
};

template <typename Entry>
class packetQueue final : public ringable {
 public:
  packetQueue(const Executor& ex, std::size_t slots, const std::atomic<std::size_t>& limit)
      : ch_(ex, slots), limit_(limit) {}

  bool TrySend(Entry entry) {
    const std::size_t charge = chargeOf(*packetOf(entry));
    const std::size_t limit = limit_.load(std::memory_order_relaxed);
    if (bytes_.fetch_add(charge, std::memory_order_relaxed) + charge > limit) {
      bytes_.fetch_sub(charge, std::memory_order_relaxed);
      return false;
    }
    if (!reserveTotal(charge)) {
      bytes_.fetch_sub(charge, std::memory_order_relaxed);
      return false;
    }
    if (!ch_.Push(entry)) {
      bytes_.fetch_sub(charge, std::memory_order_relaxed);
      releaseTotal(charge);
      return false;
    }
    return true;
  }

  // Wakes a waiting consumer for what was sent since it last looked.
  void Ring() override { ch_.Ring(); }

  bool Empty() { return ch_.Empty(); }

  // The next datagram without waiting; null when the queue is empty.
  Entry TryReceive() {
    auto e = ch_.TryPop();
    return e ? taken(std::move(*e)) : Entry{};
  }

  // The next datagram; null once the queue is closed.
  Task<Entry> Receive() {
    auto e = co_await ch_.Pop();
    co_return e ? taken(std::move(*e)) : Entry{};
  }

  void Close() { ch_.Close(); }

 private:
  static std::size_t chargeOf(const constant::PacketAdapter& packet) {
    return std::max(packet.Footprint(), packet.Data().size()) + kUDPDatagramCharge;
  }
  Entry taken(Entry entry) {
    if (const auto& packet = packetOf(entry)) {
      const std::size_t charge = chargeOf(*packet);
      bytes_.fetch_sub(charge, std::memory_order_relaxed);
      releaseTotal(charge);
    }
    return entry;
  }

  RunQueue<Entry> ch_;
  const std::atomic<std::size_t>& limit_;
  std::atomic<std::size_t> bytes_{0};
};

std::size_t ioThreadIndex();

// The queues the current handler of an io thread has handed datagrams to,
// each woken once that handler is done: an inbound's reader hands in a whole
// received batch in one handler, and a worker a run of datagrams, and the
// consumer then takes the batch in one wake-up instead of waking for its
// first datagram and sleeping again a datagram or two later. Elsewhere a
// queue is woken at once. owner keeps a session's queue alive until then.
struct pendingRing {
  ringable* queue;
  std::shared_ptr<void> owner;
};
thread_local std::vector<pendingRing> t_pending_rings;

void ringLater(ringable& queue, std::shared_ptr<void> owner) {
  const std::size_t me = ioThreadIndex();
  if (me == kNotAnIoThread) {
    queue.Ring();
    return;
  }
  auto& pending = t_pending_rings;
  for (const auto& p : pending)
    if (p.queue == &queue) return;
  pending.push_back({&queue, std::move(owner)});
  if (pending.size() > 1) return;
  boost::asio::post(io_pool().at(me), [] {
    auto rings = std::move(t_pending_rings);
    t_pending_rings.clear();
    for (auto& p : rings) p.queue->Ring();
  });
}

// The clock of idle expiry: the steady clock unless a test installed its own.
std::mutex g_clock_mu;
std::shared_ptr<UDPClock> g_clock;
std::atomic<bool> g_own_clock{false};

std::shared_ptr<UDPClock> installedClock() {
  if (!g_own_clock.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_clock_mu);
  return g_clock;
}

// A session's last datagram either way, read when the datagram arrived (a
// client's when the road hands it to the session, a reply's when it is
// read), and the watch that ends the session once it has been silent for
// the timeout. The watch sleeps until the
// silence could first have lasted that long and looks again, so traffic
// costs one clock reading per datagram and no timer work. It closes the
// outbound connection, which ends the reply loop and with it the session.
class sessionIdle {
 public:
  // The session keeps the clock installed when it began. A timeout of zero
  // follows the road's own (SetUDPTimeout); an inbound's takes its place.
  sessionIdle(const Executor& ex, std::chrono::milliseconds timeout)
      : clock_(installedClock()), timer_(ex), timeout_(timeout), last_(now().time_since_epoch().count()) {}

  void Touch() { last_.store(now().time_since_epoch().count(), std::memory_order_relaxed); }

  // Runs on the session's executor until the session is silent for the
  // timeout (then closes conn) or Stop is called.
  static Task<void> Watch(std::shared_ptr<sessionIdle> self, std::weak_ptr<constant::PacketConn> conn) {
    const auto& clock = self->clock_;
    for (;;) {
      const auto timeout = self->timeout_.count() > 0
                               ? self->timeout_
                               : std::chrono::milliseconds(g_udp_timeout_ms.load(std::memory_order_relaxed));
      const net::Deadline due = self->last() + timeout;
      if (self->now() >= due) break;
      if (clock) {
        co_await clock->WaitUntil(due, self->stopped_);
      } else {
        self->timer_.expires_at(due);
        (void)co_await self->timer_.async_wait(kAwaitTuple);
      }
      if (self->stopped_) co_return;
    }
    if (auto c = conn.lock()) (void)c->Close();
  }

  // On the session's executor, when the session ends by itself.
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  net::Deadline now() const { return clock_ ? clock_->Now() : net::Clock::now(); }
  net::Deadline last() const { return net::Deadline(net::Clock::duration(last_.load(std::memory_order_relaxed))); }

  const std::shared_ptr<UDPClock> clock_;
  boost::asio::steady_timer timer_;
  const std::chrono::milliseconds timeout_;
  std::atomic<net::Clock::rep> last_;
  bool stopped_ = false;
};

// The session's sender: its queue, its address mappings and its send loop.
// It holds kUDPSessionCharge of the road's budget (taken by its maker) until
// it is closed: the NAT table may free a removed entry only later.
class packetSender final : public constant::PacketSender, public std::enable_shared_from_this<packetSender> {
 public:
  packetSender(const Executor& ex, std::shared_ptr<sessionIdle> idle)
      : ctx_(Context::WithCancel(Context::Background())),
        ch_(ex, kSenderQueueSlots, g_session_queue_bytes),
        idle_(std::move(idle)) {}
  ~packetSender() override { Close(); }

  void AddMapping(const constant::Metadata& origin, const constant::Metadata& target) override {
    std::unique_lock lock(mu_);
    auto& toTarget = origin.Host.empty() ? addrToTarget_[origin.DstIP] : hostToTarget_[origin.Host];
    if (!toTarget.IsValid()) toTarget = target.DstIP;
    auto& toOrigin = targetToOrigin_[target.DstIP];
    if (!toOrigin.IsValid()) toOrigin = origin.DstIP;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    withdrawDirect();
    ctx_->Cancel();
    drain();
    ch_.Close();
    // A datagram that slipped in between the first drain and the close.
    drain();
    releaseTotal(kUDPSessionCharge);
  }

  Task<Status> DoSniff(std::shared_ptr<constant::Metadata>) override { co_return Status{}; }

  Task<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr reply) override {
    // Where no layer above the socket changes what is written, the queued
    // datagrams leave in runs, one system call per run to one destination;
    // elsewhere each of a run is written in turn.
    const auto socket = batchWriter(conn);
    destination dst;
    std::vector<constant::PacketAdapterPtr> run;
    std::vector<net::AddrPtr> to;
    std::vector<std::span<const std::uint8_t>> payloads;
    {
      // From here on, a datagram that finds nothing queued before it may
      // leave from the thread that hands it in (Send).
      std::lock_guard lock(direct_mu_);
      if (!closed_.load(std::memory_order_acquire)) {
        direct_ = conn;
        direct_reply_ = reply;
        direct_batch_ = socket;
      }
    }
    while (!ctx_->Err()) {
      // A queued datagram is taken at once; only an empty queue costs a
      // suspension and a round through the executor.
      auto packet = ch_.TryReceive();
      if (!packet) {
        packet = co_await ch_.Receive();
        if (!packet) break;
      }
      if (ctx_->Err()) {
        packet->Drop();
        written(1);
        break;
      }
      run.push_back(std::move(packet));
      // What is queued is taken as one run either way: one update of the
      // reply target and one look at the queue for it, not one a datagram.
      while (run.size() < kRun) {
        auto more = ch_.TryReceive();
        if (!more) break;
        run.push_back(std::move(more));
      }
      // Replies go out through the client's most recent datagram.
      reply->UpdateWriteBack(run.back());
      for (const auto& p : run) {
        // A mapped destination costs no task of its own.
        auto t = mappedTarget(*p->Metadata(), dst);
        if (!t) t = co_await resolveTarget(*p, conn, dst);
        to.push_back(std::move(t));
      }
      for (std::size_t i = 0, j = 0; i < run.size(); i = j) {
        // A run to one destination shares its address object.
        for (j = i + 1; j < run.size() && to[j] == to[i]; ++j) {
        }
        if (!to[i]) continue;
        if (j - i == 1 || !socket) {
          for (std::size_t k = i; k < j; ++k) (void)co_await conn->WriteTo(run[k]->Data(), to[i]);
          continue;
        }
        payloads.clear();
        for (std::size_t k = i; k < j; ++k) payloads.push_back(run[k]->Data());
        (void)co_await socket->WriteBatchTo(payloads, to[i]);
      }
      for (auto& p : run) p->Drop();
      written(run.size());
      run.clear();
      to.clear();
    }
    withdrawDirect();
  }

  netip::Addr RestoreReadFrom(const netip::Addr& addr) override {
    std::shared_lock lock(mu_);
    auto it = targetToOrigin_.find(addr);
    if (it != targetToOrigin_.end() && it->second.IsValid()) return it->second;
    return addr;
  }

  void Send(constant::PacketAdapterPtr packet) override {
    if (closed_.load(std::memory_order_acquire)) {
      packet->Drop();
      return;
    }
    // The client's activity counts from its datagram's arrival: read after
    // the write, a clock moved meanwhile would push the silence back.
    idle_->Touch();
    if (sendNow(packet)) return;
    if (!ch_.TrySend(packet)) {
      written(1);
      g_session_drops.fetch_add(1, std::memory_order_relaxed);
      packet->Drop();
      return;
    }
    ringLater(ch_, shared_from_this());
  }

 private:
  // The last destination written to, so that a run of datagrams to one
  // target reuses one address object.
  struct destination {
    netip::AddrPort ap;
    net::AddrPtr addr;
  };

  void drain() {
    while (auto p = ch_.TryReceive()) p->Drop();
  }

  // Writes packet from the calling thread when nothing queued is ahead of
  // it, its target is mapped and the connection takes it without a wait:
  // the session's own thread is then not woken for it, and the thread
  // that hands the datagram in pays for its write itself, so a flood holds
  // back its own reader rather than outrunning a consumer elsewhere. False
  // otherwise, with the datagram counted as queued: from then on the
  // session's loop writes each one in order until it has caught up.
  //
  // On an io thread, where the connection is a plain socket, the datagrams
  // one handler hands in are held and leave together once it is done, as
  // many per system call as the socket takes (flushHeld): a run that a
  // batch of input carried wakes its receiver once rather than for each.
  bool sendNow(const constant::PacketAdapterPtr& packet) {
    std::unique_lock lock(direct_mu_);
    if (direct_ && queued_ == 0) {
      if (auto to = mappedTarget(*packet->Metadata(), direct_dst_)) {
        if (direct_batch_ && (!held_.empty() || ioThreadIndex() != kNotAnIoThread)) {
          held_.push_back({packet, std::move(to)});
          const std::size_t n = held_.size();
          if (n > 1 && n < kMaxHeld) return true;
          lock.unlock();
          // A long run leaves at once: what is held stays bounded.
          if (n >= kMaxHeld) flushHeld();
          else ringLater(flusher_, shared_from_this());
          return true;
        }
        if (direct_->TryWriteTo(packet->Data(), to)) {
          direct_reply_->UpdateWriteBack(packet);
          lock.unlock();
          packet->Drop();
          return true;
        }
      }
    }
    ++queued_;
    return false;
  }

  // Sends the datagrams held (sendNow), in order; from the first one the
  // socket refuses (or all, once the loop is gone) they go through the
  // session's queue as if queued at first.
  void flushHeld() {
    thread_local std::vector<held> flushing;
    thread_local std::vector<std::span<const std::uint8_t>> payloads;
    std::size_t sent = 0, dropped = 0;
    {
      std::lock_guard lock(direct_mu_);
      std::swap(flushing, held_);
      while (direct_batch_ && sent < flushing.size()) {
        std::size_t end = sent + 1;
        while (end < flushing.size() && flushing[end].to == flushing[sent].to) ++end;
        payloads.clear();
        for (std::size_t k = sent; k < end; ++k) payloads.push_back(flushing[k].packet->Data());
        const std::size_t n = direct_batch_->TryWriteBatchTo(payloads, flushing[sent].to);
        if (n > 0) direct_reply_->UpdateWriteBack(flushing[sent + n - 1].packet);
        sent += n;
        if (sent < end) break;
      }
      // Queued here, under the lock, so that none handed in meanwhile goes first.
      for (std::size_t k = sent; k < flushing.size(); ++k) {
        if (ch_.TrySend(flushing[k].packet)) {
          ++queued_;
          flushing[k].packet = nullptr;
        } else {
          ++dropped;
        }
      }
    }
    if (dropped) g_session_drops.fetch_add(dropped, std::memory_order_relaxed);
    const bool queued = sent + dropped < flushing.size();
    for (auto& h : flushing)
      if (h.packet) h.packet->Drop();
    flushing.clear();
    if (queued) ringLater(ch_, shared_from_this());
  }

  // From here on every datagram goes through the session's queue (those
  // held for a flush too).
  void withdrawDirect() {
    std::lock_guard lock(direct_mu_);
    direct_.reset();
    direct_reply_.reset();
    direct_batch_.reset();
  }

  // n datagrams counted as queued left the session's loop (written or dropped).
  void written(std::size_t n) {
    std::lock_guard lock(direct_mu_);
    queued_ -= std::min(queued_, n);
  }

  netip::Addr lookupTarget(const constant::Metadata& m) const {
    std::shared_lock lock(mu_);
    if (!m.Host.empty()) {
      auto it = hostToTarget_.find(m.Host);
      return it == hostToTarget_.end() ? netip::Addr() : it->second;
    }
    auto it = addrToTarget_.find(m.DstIP);
    return it == addrToTarget_.end() ? netip::Addr() : it->second;
  }

  // The destination of a datagram whose target is mapped already, null
  // otherwise (resolveTarget maps the others).
  net::AddrPtr mappedTarget(const constant::Metadata& metadata, destination& dst) const {
    const auto target = lookupTarget(metadata);
    if (!target.IsValid()) return nullptr;
    return addressOf(netip::AddrPort(target.Unmap(), metadata.DstPort), dst);
  }

  static const net::AddrPtr& addressOf(const netip::AddrPort& to, destination& dst) {
    if (!dst.addr || dst.ap != to) {
      dst.ap = to;
      dst.addr = std::make_shared<netip::UDPAddr>(to);
    }
    return dst.addr;
  }

  // The destination of a datagram whose target is not mapped yet (see
  // mappedTarget), resolved and mapped; null when it has none. A run of
  // datagrams to one target shares one address object.
  Task<net::AddrPtr> resolveTarget(constant::PacketAdapter& packet, const constant::PacketConnPtr& conn,
                                   destination& dst) {
    const auto& metadata = *packet.Metadata();
    auto copy = metadata.Clone();
    (void)preHandleMetadata(*copy);
    auto pure = constant::Pure(copy);
    if (!pure->Host.empty()) {
      if (auto st = co_await conn->ResolveUDP(ctx_, pure); !st) {
        log::Warnln("[UDP] Resolve Ip error: {}", st.error());
        co_return nullptr;
      }
    }
    if (!pure->DstIP.IsValid()) {
      log::Warnln("[UDP] Destination ip not valid: {}", *pure);
      co_return nullptr;
    }
    AddMapping(metadata, *pure);
    co_return addressOf(netip::AddrPort(pure->DstIP.Unmap(), pure->DstPort), dst);
  }

  // The platform socket under conn when every layer above it lets writes
  // bypass it; null otherwise.
  static std::shared_ptr<net::UdpConn> batchWriter(const constant::PacketConnPtr& conn) {
    std::shared_ptr<net::PacketConn> cur = conn;
    while (cur) {
      if (auto udp = std::dynamic_pointer_cast<net::UdpConn>(cur)) return udp;
      if (!cur->WriterReplaceable()) return nullptr;
      cur = cur->Upstream();
    }
    return nullptr;
  }

  static constexpr std::size_t kRun = 32;
  static constexpr std::size_t kMaxHeld = 64;

  Context::Ptr ctx_;
  packetQueue<constant::PacketAdapterPtr> ch_;
  std::shared_ptr<sessionIdle> idle_;
  std::atomic<bool> closed_{false};
  mutable std::shared_mutex mu_;
  std::map<std::string, netip::Addr, std::less<>> hostToTarget_;
  std::map<netip::Addr, netip::Addr> addrToTarget_;
  std::map<netip::Addr, netip::Addr> targetToOrigin_;
  // The outbound connection and the reply target while the loop runs, the
  // datagrams handed to the loop and not yet out of it, and the last
  // destination written to directly.
  std::mutex direct_mu_;
  constant::PacketConnPtr direct_;
  constant::WriteBackProxyPtr direct_reply_;
  std::size_t queued_ = 0;
  destination direct_dst_;
  // Datagrams held for one send once the current handler is done.
  struct held {
    constant::PacketAdapterPtr packet;
    net::AddrPtr to;
  };
  struct heldFlush final : ringable {
    explicit heldFlush(packetSender* s) : self(s) {}
    void Ring() override { self->flushHeld(); }
    packetSender* self;
  };
  std::shared_ptr<net::UdpConn> direct_batch_;
  std::vector<held> held_;
  heldFlush flusher_{this};
};

// The pre-handling check of a datagram, without a copy of its record: the
// only way pre-handling fails is a fake address the enhancer has no name for.
Error preHandleCheck(const constant::Metadata& metadata) {
  if (!needLookupIP(metadata) || !resolver::IsFakeIP(metadata.DstIP)) return {};
  if (resolver::FindHostByIP(metadata.DstIP)) return {};
  return Errorf("fake DNS record {} missing", metadata.DstIP.String());
}

void closeAllLocalConn(constant::NatTable& table, const std::string& key) {
  table.RangeForLocalConn(key, [&](const std::string& rAddr, const constant::UdpConnPtr& conn) {
    log::Debugln("Closing TProxy local conn... lAddr={} rAddr={}", key, rAddr);
    if (conn) (void)conn->Close();
    return true;
  });
}

// Where a reply claims to come from: its sender, or the dialled destination
// when the connection gives no usable UDP source.
netip::AddrPort replySource(const net::AddrPtr& addr, const netip::AddrPort& dialed) {
  std::optional<netip::AddrPort> ap = addr ? addr->AddrPort() : std::nullopt;
  if (addr && addr->Network() == "udp" && ap && ap->Addr().IsValid()) return *ap;
  if (!addr || addr->Network() == "udp") {
    log::Warnln(
        "server return a nil *net.UDPAddr, force replace to ({}), this may be caused by a wrongly implemented "
        "server",
        dialed.String());
  } else {
    log::Warnln(
        "server return a [{}]({}) which isn't a *net.UDPAddr, force replace to ({}), this may be caused by a "
        "wrongly implemented server",
        addr->Network(), addr->String(), dialed.String());
  }
  return dialed;
}

// The reply loop, then the end of the session. A burst the connection has
// received already is taken as one run, and each stretch of it from one
// sender goes back with one write-back call (one system call where the
// inbound can), under one restored source.
Task<void> handleUDPToLocal(constant::NatTable& table, constant::WriteBackProxyPtr writeBack,
                            constant::PacketConnPtr conn, std::shared_ptr<statistic::udpTracker> tracker,
                            constant::PacketSenderPtr sender, std::string key, netip::AddrPort dialed,
                            std::shared_ptr<sessionIdle> idle) {
  constexpr std::size_t kReplyRun = 32;
  std::vector<net::packet::WaitReadResult> run;
  std::vector<std::span<const std::uint8_t>> payloads;
  run.reserve(kReplyRun);
  payloads.reserve(kReplyRun);
  netip::AddrPort lastFrom;
  net::AddrPtr lastAddr;
  netip::AddrPort lastRestored;
  net::AddrPtr lastOut;
  bool failed = false;
  while (!failed) {
    auto r = co_await conn->WaitReadFrom();
    idle->Touch();
    if (r.err) break;
    run.push_back(std::move(r));
    while (run.size() < kReplyRun) {
      auto more = conn->TryReadFrom();
      if (!more) break;
      run.push_back(std::move(*more));
    }
    for (std::size_t i = 0, j = 0; i < run.size() && !failed; i = j) {
      // One sender's stretch; the reader hands out one address object for a
      // run of datagrams from one peer.
      const auto& addr = run[i].addr;
      if (!lastAddr || addr != lastAddr) {
        lastFrom = replySource(addr, dialed);
        lastAddr = addr;
      }
      for (j = i + 1; j < run.size() && run[j].addr == addr; ++j) {
      }
      // Restored once a stretch: a mapping added meanwhile applies from the
      // next stretch on.
      const netip::AddrPort restored(sender->RestoreReadFrom(lastFrom.Addr().Unmap()).Unmap(), lastFrom.Port());
      if (!lastOut || restored != lastRestored) {
        lastRestored = restored;
        lastOut = std::make_shared<netip::UDPAddr>(restored);
      }
      payloads.clear();
      // A zero-length datagram goes back as one too.
      for (std::size_t k = i; k < j; ++k) payloads.push_back(run[k].data.Bytes());
      Error err;
      if (payloads.size() == 1) {
        err = (co_await writeBack->WriteBack(payloads.front(), lastOut)).err;
      } else {
        err = (co_await writeBack->WriteBackBatch(payloads, lastOut)).err;
      }
      // A full buffer on the way back (ENOBUFS) dropped those replies, as a
      // socket drops them; the way itself still stands.
      failed = err && !err.is_errno(ENOBUFS);
    }
    run.clear();
  }
  run.clear();
  idle->Stop();
  sender->Close();
  if (tracker) (void)tracker->Close();
  closeAllLocalConn(table, key);
  table.Delete(key);
}

struct Session {
  constant::PacketConnPtr conn;
  constant::WriteBackProxyPtr writeBack;
};

// Routes and dials a new session from its first datagram and starts its
// reply loop; null when the session cannot go on.
Task<std::optional<Session>> dialSession(constant::NatTable& table, constant::PacketAdapterPtr first,
                                         constant::PacketSenderPtr sender, std::string key,
                                         std::shared_ptr<sessionIdle> idle, std::size_t reader) {
  auto metadata = first->Metadata()->Clone();
  if (auto st = co_await sender->DoSniff(metadata); !st) {
    log::Warnln("[UDP] DoSniff error: {}", st.error().text());
    co_return std::nullopt;
  }
  (void)preHandleMetadata(*metadata);

  auto selected = co_await resolveMetadata(metadata);
  if (!selected) {
    log::Warnln("[UDP] Parse metadata failed: {}", selected.error().text());
    co_return std::nullopt;
  }
  const ProxyPtr proxy = selected->proxy;
  const constant::RulePtr rule = selected->rule;
  const auto dialMetadata = constant::Pure(metadata);

  auto ctx = Context::WithTimeout(Context::Background(), kDialTimeout, co_await boost::asio::this_coro::executor);
  // The dial learns which io thread reads the flow (see kPacketSourceKey).
  auto dialCtx =
      reader == kNotAnIoThread ? ctx : Context::WithValue(ctx, constant::kPacketSourceKey, io_pool().at(reader));
  auto dial = [&](Context::Ptr c) -> Task<Result<constant::PacketConnPtr>> {
    co_return co_await proxy->ListenPacketContext(std::move(c), dialMetadata);
  };
  auto onError = [&](const Error& err) { logMetadataErr(*metadata, rule, *proxy, err); };
  auto pc = co_await retry<constant::PacketConnPtr>(dialCtx, std::move(dial), std::move(onError));
  if (!pc) {
    ctx->Cancel();
    co_return std::nullopt;
  }
  constant::PacketConnPtr conn = std::move(*pc);
  logMetadata(*metadata, rule, conn->Hooks().Chains());
  auto tracker = statistic::NewUDPTracker(conn, statistic::DefaultManager(), metadata, rule, 0, 0, true);

  sender->AddMapping(*first->Metadata(), *dialMetadata);
  auto writeBack = nat::NewWriteBackProxy(first);
  const netip::AddrPort dialed(dialMetadata->DstIP.Unmap(), dialMetadata->DstPort);
  const auto ex = co_await boost::asio::this_coro::executor;
  idle->Touch();
  spawn(ex, sessionIdle::Watch(idle, conn), "udp idle");
  spawn(ex, handleUDPToLocal(table, writeBack, conn, std::move(tracker), sender, std::move(key), dialed, idle),
        "udp replies");
  ctx->Cancel();
  co_return Session{std::move(conn), std::move(writeBack)};
}

Task<void> udpSession(constant::NatTable& table, constant::PacketAdapterPtr first, constant::PacketSenderPtr sender,
                      std::string key, std::shared_ptr<sessionIdle> idle, std::size_t reader) {
  auto session = co_await dialSession(table, std::move(first), sender, key, std::move(idle), reader);
  if (!session) {
    sender->Close();
    table.Delete(key);
    co_return;
  }
  co_await sender->Process(std::move(session->conn), std::move(session->writeBack));
}

// The index of the calling thread in the io pool; kNotAnIoThread elsewhere.
std::size_t ioThreadIndex() {
  thread_local const std::size_t index = [] {
    const auto& pool = io_pool();
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const Executor ex = pool.at(i);
      const auto* e = ex.target<boost::asio::io_context::executor_type>();
      if (e && e->running_in_this_thread()) return i;
    }
    return kNotAnIoThread;
  }();
  return index;
}

// The thread of a new session: the pool's threads in turn, never the one
// that handed its first datagram in, and not its worker's own unless the
// pool has only those two. The worker then only routes and hands off, while
// the session's dial, sends and replies run beside it; one busy client thus
// keeps two threads at work instead of one. The inbound's reader never runs
// dry under a flood: a session on its thread got what time the reader's
// runs left, and its queue overflowed with most of the flow.
Executor sessionExecutor(std::size_t worker, std::size_t reader) {
  static std::atomic<std::size_t> next{0};
  const auto& pool = io_pool();
  const std::size_t n = pool.size();
  const std::size_t own = worker % n;
  if (n < 2) return pool.at(own);
  const std::size_t start = next.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t k = 0; k < n - 1; ++k) {
    const std::size_t i = (own + 1 + (start + k) % (n - 1)) % n;
    if (i != reader) return pool.at(i);
  }
  return pool.at(own);
}

// Gate, checks, session lookup or creation, hand-over to the sender.
void handleUDPConn(constant::NatTable& table, constant::PacketAdapterPtr packet, std::size_t worker,
                   std::size_t reader) {
  const auto& metadata = packet->Metadata();
  if (!metadata || !isHandle(metadata->Type)) {
    packet->Drop();
    return;
  }
  if (!metadata->Valid()) {
    log::Warnln("[Metadata] not valid: {}", *metadata);
    packet->Drop();
    return;
  }
  fixMetadata(*metadata);
  if (auto err = preHandleCheck(*metadata)) {
    log::Debugln("[Metadata PreHandle] error: {}", err);
    packet->Drop();
    return;
  }
  const std::string& key = packet->Key();
  Executor ex;
  std::shared_ptr<sessionIdle> idle;
  auto make = [&]() -> constant::PacketSenderPtr {
    if (!reserveTotal(kUDPSessionCharge)) return nullptr;
    ex = sessionExecutor(worker, reader);
    idle = std::make_shared<sessionIdle>(ex, packet->IdleTimeout());
    constant::PacketSenderPtr sender = std::make_shared<packetSender>(ex, idle);
    if (IsSniffing()) {
      if (auto dispatcher = Sniffer(); dispatcher && dispatcher->Enable()) sender = dispatcher->UDPSniff(packet, sender);
    }
    return sender;
  };
  // By reference: the function holds it in place, where the lambda itself
  // took a block of the heap a datagram.
  auto [sender, loaded] = table.GetOrCreate(key, std::ref(make));
  if (!sender) {
    g_session_drops.fetch_add(1, std::memory_order_relaxed);
    packet->Drop();
    return;
  }
  if (!loaded) spawn(ex, udpSession(table, packet, sender, key, std::move(idle), reader), "udp session");
  sender->Send(std::move(packet));
}

// The worker queues: fixed once made, alive until the process ends (they are
// never freed, so no exit order can reach a destroyed queue).
struct Workers {
  std::vector<packetQueue<routedPacket>*> queues;
  // The queues each io thread runs, by the thread's index in the pool.
  std::vector<std::vector<std::size_t>> byThread;
  maphash::Seed seed = maphash::MakeSeed();
};

// A worker takes what its queue holds in runs of kWorkerRun datagrams and
// lets the other work on its thread run between runs. An inbound's reader
// does the same (it yields after a run of its own), so a worker that shares
// its thread with a busy inbound keeps pace with it; taking one datagram a
// turn against the reader's run, it fell behind and its queue overflowed
// with most of the flow.
constexpr std::size_t kWorkerRun = 16;

Task<void> processUDP(packetQueue<routedPacket>* queue, std::size_t index) {
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto routed = queue->TryReceive();
    if (!routed.packet) {
      routed = co_await queue->Receive();
      if (!routed.packet) co_return;
    }
    handleUDPConn(*routed.table, std::move(routed.packet), index, routed.from);
    std::size_t n = 1;
    for (; n < kWorkerRun; ++n) {
      auto more = queue->TryReceive();
      if (!more.packet) break;
      handleUDPConn(*more.table, std::move(more.packet), index, more.from);
    }
    if (n == kWorkerRun) co_await boost::asio::post(ex, kAwaitTuple);
  }
}

std::size_t workerCount() {
  return std::max<std::size_t>(kMinWorkers, std::thread::hardware_concurrency());
}

const Workers& initUDP() {
  static const Workers* workers = [] {
    auto* w = new Workers;
    auto& pool = io_pool();
    const std::size_t n = workerCount();
    w->byThread.resize(pool.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto ex = pool.at(i % pool.size());
      auto* q = new packetQueue<routedPacket>(ex, kWorkerQueueSlots, g_worker_queue_bytes);
      w->queues.push_back(q);
      w->byThread[i % pool.size()].push_back(i);
      spawn(ex, processUDP(q, i), "udp worker");
    }
    return w;
  }();
  return *workers;
}

}  // namespace

void SetUDPTimeout(std::chrono::milliseconds timeout) { g_udp_timeout_ms.store(timeout.count()); }

void SetUDPClock(std::shared_ptr<UDPClock> clock) {
  std::lock_guard lock(g_clock_mu);
  g_own_clock.store(clock != nullptr, std::memory_order_release);
  g_clock = std::move(clock);
}

void SetUDPQueueBytes(std::size_t worker, std::size_t session, std::size_t total) {
  g_worker_queue_bytes.store(worker);
  g_session_queue_bytes.store(session);
  g_total_limit.store(total);
}

std::size_t UDPBudgetUsed() { return g_total_bytes.load(std::memory_order_relaxed); }

UDPQueueDrops UDPDrops() {
  return {g_worker_drops.load(std::memory_order_relaxed), g_session_drops.load(std::memory_order_relaxed)};
}

std::size_t UDPWorkerCount() { return initUDP().queues.size(); }

void Engine::HandleUDPPacket(constant::UDPPacketPtr packet, std::shared_ptr<constant::Metadata> metadata) {
  HandleUDPPacketIn(NatTable(), std::move(packet), std::move(metadata));
}

void HandleUDPPacketIn(constant::NatTable& table, constant::UDPPacketPtr packet,
                       std::shared_ptr<constant::Metadata> metadata) {
  if (!packet) return;
  const auto& workers = initUDP();
  auto adapter = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
  const auto& key = adapter->Key();
  const auto hash = maphash::HashBytes(workers.seed, key.data(), key.size());
  // A datagram read on an io thread is routed there, by a worker of that
  // thread's (the key's hash picks among them; a key's datagrams come in on
  // one thread, so they keep their order): handing it over wakes no other
  // thread, and only its session runs elsewhere. A worker on another thread
  // was woken for nearly every datagram (a reader woken by each arrival hands
  // them in one by one), and on cores shared with the rest of the path
  // those wake-ups cost the client side a third of its time a datagram.
  const std::size_t from = ioThreadIndex();
  const bool ownWorkers = from < workers.byThread.size() && !workers.byThread[from].empty();
  std::size_t index = hash % workers.queues.size();
  if (ownWorkers) {
    const auto& own = workers.byThread[from];
    index = own[hash % own.size()];
  }
  auto* queue = workers.queues[index];
  // On an io thread a datagram whose worker (of this same thread, so not
  // running now) has nothing queued is handled here at once: all before it
  // were handled, so its key keeps its order, and the worker's queue, its
  // wake-up and a pass of the thread's loop are saved. A queued datagram
  // still waits its turn behind the others.
  if (ownWorkers && queue->Empty()) {
    handleUDPConn(table, std::move(adapter), index, from);
    return;
  }
  if (!queue->TrySend(routedPacket{adapter, &table, from})) {
    g_worker_drops.fetch_add(1, std::memory_order_relaxed);
    adapter->Drop();
    return;
  }
  ringLater(*queue, nullptr);
}

}  // namespace drovane::tunnel
