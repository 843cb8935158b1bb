/*
 * Carries KCP conversations over datagram sockets, either one client session on a socket it owns
 * or many server sessions behind a listener's socket. An incoming datagram is opened by the block
 * cipher, if there is one, then passes through Deliver, and the FEC decoder for FEC shards, into
 * the engine that Read drains. Write fills the engine, whose output callback adds parity, seals,
 * and queues on the Transmitter that does the socket writes. Locks nest in the order listener,
 * session, transmitter, so a session calls back into its listener with its own mutex released.
 * Objects must be held by a shared_ptr before Start.
 */
#include "transport/kcptun/session.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/spawn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"
#include "common/net/socket.h"
#include "log/log.h"
#include "transport/kcptun/fec.h"
#include "transport/kcptun/kcp.h"
#include "transport/kcptun/le.h"

namespace drovane::transport::kcptun {

UDPSession::~UDPSession() = default;
Listener::~Listener() = default;

// Milliseconds since the first call, wrapping after about 49.7 days. Compare times by unsigned
// subtraction, which survives the wrap: 10 - 4294967290 gives 16.
std::uint32_t NowMs() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

namespace {

using net::deadline::PipeDeadline;
using net::deadline::WaiterList;
using net::deadline::WaitSet;

// Datagrams waiting for the socket; beyond this they are lost, as on a
// full link.
constexpr std::size_t kMaxQueued = 8192;
constexpr std::size_t kMaxPacket = 1500;

Status setsockopt_on(const net::PacketConnPtr& pc, int level, int name, int value) {
  auto* udp = dynamic_cast<net::UdpConn*>(pc.get());
  if (!udp) return {};  // not a socket of ours: nothing to set
  const int r = udp->WithDescriptor([&](int fd) { return ::setsockopt(fd, level, name, &value, sizeof value); });
  if (r != 0) return Fail(Error::FromErrno(errno, "setsockopt"));
  return {};
}

Status set_dscp(const net::PacketConnPtr& pc, int dscp) {
  // DSCP is the upper six bits of the traffic class byte, so 46 becomes 184.
  const int tos = dscp << 2;
  auto st = setsockopt_on(pc, IPPROTO_IP, IP_TOS, tos);
  // An IPv6 socket takes the traffic class instead.
  if (!st) st = setsockopt_on(pc, IPPROTO_IPV6, IPV6_TCLASS, tos);
  // When both attempts fail, the caller sees the IPv6 error.
  return st;
}

// One sender per socket: every session on it queues here.
class Transmitter : public std::enable_shared_from_this<Transmitter> {
 public:
  explicit Transmitter(net::PacketConnPtr pc) : pc_(std::move(pc)) {}

  // The coroutine holds a shared pointer to the transmitter, which therefore lives until Close is
  // called or the socket reports that it is closed or canceled.
  void Start() {
    auto self = shared_from_this();
    spawn(pc_->executor(), [self]() -> Task<void> { co_await self->run(); }, "kcp sender");
  }
  void Push(std::vector<std::uint8_t> p, const net::AddrPtr& to) {
    std::lock_guard lk(mu_);
    // Dropping here is silent and never blocks, because sessions call Push while holding their own
    // mutex. The engine treats the loss like any other and resends the segment.
    if (closed_ || q_.size() >= kMaxQueued) return;
    q_.emplace_back(std::move(p), to);
    w_.WakeAll();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    w_.WakeAll();
  }

 private:
  Task<void> run() {
    for (;;) {
      std::deque<std::pair<std::vector<std::uint8_t>, net::AddrPtr>> batch;
      WaitSet ws;
      {
        // The emptiness check and Join share one lock, so a Push or Close cannot slip in between
        // them unnoticed. Swapping out the whole queue lets the writes below run without the
        // mutex; a full batch can thus be in flight while another kMaxQueued datagrams gather.
        std::lock_guard lk(mu_);
        if (closed_) co_return;
        if (q_.empty()) ws.Join(w_);
        else batch.swap(q_);
      }
      if (batch.empty()) {
        if (!co_await ws.Wait()) co_return;
        continue;
      }
      for (auto& [p, to] : batch) {
        auto r = co_await pc_->WriteTo(p, to);
        // Other write errors lose just this datagram and the loop goes on. Close takes mu_, which
        // is not held here.
        if (r.err && (r.err.is(kClosed) || r.err.is(kCanceled))) {
          Close();
          co_return;
        }
      }
    }
  }

  net::PacketConnPtr pc_;
  std::mutex mu_;
  std::deque<std::pair<std::vector<std::uint8_t>, net::AddrPtr>> q_;
  WaiterList w_;
  bool closed_ = false;
};

// One conversation, in either role. With owns_ set it reads its own socket and closes it at the
// end; without, the listener feeds it through Deliver and both socket and transmitter are shared
// with other sessions.
class Session final : public UDPSession, public std::enable_shared_from_this<Session> {
 public:
  // The initializers lean on the declaration order of the members: header_ and tag_ read block_,
  // and the deadlines read pc_, after the parameters have been moved from. The engine's callback
  // holds a bare this, which is sound as kcp_ is a member and dies with the session.
  Session(std::uint32_t conv, int ds, int ps, BlockPtr block, net::PacketConnPtr pc, net::AddrPtr remote,
          std::shared_ptr<Transmitter> tx, bool owns)
      : block_(std::move(block)),
        header_(block_ ? block_->HeaderSize() : 0),
        tag_(block_ ? block_->TagSize() : 0),
        fec_(ds > 0 && ps > 0),
        pc_(std::move(pc)),
        remote_(std::move(remote)),
        tx_(std::move(tx)),
        owns_(owns),
        kcp_(conv, [this](std::span<const std::uint8_t> p) { output(p); }),
        read_dl_(pc_->executor()),
        write_dl_(pc_->executor()) {
    if (fec_) enc_.emplace(ds, ps);
    (void)SetMtu(1400);
    // Idle time counts from construction. Left at 0, last_rx_ would make a session created late in
    // the process's life look idle on the first clock pass.
    last_rx_ = NowMs();
  }

  void Start() {
    // The coroutines keep the session alive, so dropping the caller's pointer does not stop it;
    // end does.
    auto self = shared_from_this();
    {
      std::lock_guard lk(mu_);
      kcp_.Update(NowMs());
    }
    spawn(pc_->executor(), [self]() -> Task<void> { co_await self->clock(); }, "kcp clock");
    if (owns_) spawn(pc_->executor(), [self]() -> Task<void> { co_await self->read_socket(); }, "kcp reader");
  }

  // A server session's packet, opened by the listener.
  void Deliver(std::span<const std::uint8_t> body) {
    bool readable = false, writable = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      const std::uint32_t now = NowMs();
      // Set before any engine call, since FlushAcks can reach output, which hands kcp_now_ to the
      // FEC encoder.
      kcp_now_ = now;
      kcp_.SetNow(now);
      bool valid = false;
      if (body.size() >= kFecHeader) {
        // A plain segment has its command byte at offset 4, the place where a shard has its type,
        // so this one field tells the two apart. Shards are decoded even if this side sends no
        // parity itself.
        const std::uint16_t type = le::Get16(body.data() + 4);
        if (type == kTypeData || type == kTypeParity) {
          fec_out_.clear();
          dec_.Decode(body, fec_out_);
          // One shard may release several packets. The |= does not short-circuit, so all of them
          // reach the engine and a single accepted one makes the datagram valid.
          for (const auto& k : fec_out_) valid |= kcp_.Input(k) == InputError::kNone;
        } else if (type != kTypeOOB) {
          valid = kcp_.Input(body) == InputError::kNone;
        }
      }
      // Datagrams the engine rejects, and shards that release nothing, do not postpone the idle
      // timeout.
      if (valid) last_rx_ = now;
      // Acknowledgements go out at once when asked, or once they fill a
      // packet: their list stays small however fast the peer sends.
      if (kcp_.AckPending() > 0 && (ack_nodelay_ || kcp_.AckPending() * kSegmentHeader >= kcp_.Mss())) {
        kcp_.FlushAcks();
      }
      readable = kcp_.Readable() > 0;
      // The same test as the loop in Write, so woken writers normally find room.
      writable = kcp_.WaitSnd() < kcp_.SndWnd();
    }
    if (readable) readers_.WakeAll();
    if (writable) writers_.WakeAll();
  }

  // Takes no lock, so call it before Start, while no other thread can see the session.
  void SetOnClose(std::function<void()> f) { on_close_ = std::move(f); }

  // UDPSession
  void SetNoDelay(int nodelay, int interval, int resend, int nc) override {
    std::lock_guard lk(mu_);
    kcp_.SetNoDelay(nodelay, interval, resend, nc);
    // The upper bound on the clock's sleep; an interval of 3 becomes 10 ms.
    interval_ = std::clamp(interval, 10, 5000);
  }
  void SetWindowSize(int snd, int rcv) override {
    std::lock_guard lk(mu_);
    kcp_.SetWindows(snd, rcv);
  }
  bool SetMtu(int mtu) override {
    // The caller's mtu covers the whole sealed datagram, without IP and UDP headers. The engine
    // gets what is left after cipher header, tag and FEC fields, and sizes above kMaxPacket are
    // refused because the receive loops discard them.
    const int overhead = static_cast<int>(header_ + tag_ + (fec_ ? kFecHeaderPlus2 : 0));
    if (mtu > static_cast<int>(kMaxPacket)) return false;
    std::lock_guard lk(mu_);
    return kcp_.SetMtu(mtu - overhead);
  }
  void SetACKNoDelay(bool on) override {
    std::lock_guard lk(mu_);
    ack_nodelay_ = on;
  }
  void SetWriteDelay(bool on) override {
    std::lock_guard lk(mu_);
    write_delay_ = on;
  }
  void SetRateLimit(std::uint32_t bps) override {
    std::lock_guard lk(mu_);
    kcp_.SetRateLimit(bps);
  }
  // A server session reports success and changes nothing, as the option would affect the other
  // sessions on the listener's socket.
  Status SetDSCP(int dscp) override { return owns_ ? set_dscp(pc_, dscp) : Status{}; }
  Status SetReadBuffer(int bytes) override {
    return owns_ ? setsockopt_on(pc_, SOL_SOCKET, SO_RCVBUF, bytes) : Status{};
  }
  Status SetWriteBuffer(int bytes) override {
    return owns_ ? setsockopt_on(pc_, SOL_SOCKET, SO_SNDBUF, bytes) : Status{};
  }
  std::uint32_t Conv() const override { return kcp_.Conv(); }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::uint64_t Retransmits() const override {
    std::lock_guard lk(mu_);
    return kcp_.Retransmits();
  }
  std::uint64_t FastRetransmits() const override {
    std::lock_guard lk(mu_);
    return kcp_.FastRetransmits();
  }
  std::uint64_t Recovered() const override {
    std::lock_guard lk(mu_);
    return dec_.Recovered();
  }

  // Conn
  Executor executor() const override { return pc_->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override;
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override;
  Status Close() override {
    end({});
    return {};
  }
  net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(net::Deadline t) override {
    read_dl_.Set(t);
    return {};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    write_dl_.Set(t);
    return {};
  }

  // Runs its body once: the first caller sets closed_ and its reason stays. An empty reason makes
  // later reads and writes report kClosed. Must be called without mu_, and without the listener's
  // mutex when on_close_ is set, because forget locks it.
  void end(Error why) {
    std::function<void()> on_close;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      err_ = std::move(why);
      on_close = std::move(on_close_);
    }
    readers_.WakeAll();
    writers_.WakeAll();
    hooks_.RunClose();
    if (owns_) {
      tx_->Close();
      (void)pc_->Close();
    }
    if (on_close) on_close();
  }

 private:
  // Called by the engine under mu_.
  void output(std::span<const std::uint8_t> k) {
    const std::size_t fec = fec_ ? kFecHeaderPlus2 : 0;
    // Layout is cipher header, FEC fields, segment bytes, tag. With sizes 20, 8, 100 and 16 the
    // buffer is 144 bytes.
    std::vector<std::uint8_t> p(header_ + fec + k.size() + tag_);
    std::memcpy(p.data() + header_ + fec, k.data(), k.size());
    parity_.clear();
    if (fec_) {
      // The encoder must not take the tag's space for shard data, so it is cut off for the call
      // and restored after: 144 to 128 and back in the example above.
      p.resize(header_ + fec + k.size());
      enc_->Encode(p, header_, kcp_now_, parity_);
      p.resize(p.size() + tag_);
    }
    seal_and_send(std::move(p));
    for (auto& par : parity_) {
      std::vector<std::uint8_t> q(header_ + par.size() + tag_);
      std::memcpy(q.data() + header_, par.data(), par.size());
      seal_and_send(std::move(q));
    }
  }
  // Under mu_. Writes are flushed once the executor has run what is ready:
  // the frames a stream writes back to back share their last segments
  // instead of each sending a part-filled one, which would spend a whole
  // slot of the send window on a few bytes.
  void post_flush() {
    if (flush_posted_) return;
    flush_posted_ = true;
    // The caller holds mu_, which is not recursive. The post function never runs the handler
    // inside the call, so the lock below cannot deadlock. flush_posted_ keeps one handler pending
    // however many writes arrive.
    boost::asio::post(pc_->executor(), [self = shared_from_this()] {
      std::lock_guard lk(self->mu_);
      self->flush_posted_ = false;
      if (self->closed_) return;
      self->kcp_now_ = NowMs();
      self->kcp_.SetNow(self->kcp_now_);
      self->kcp_.Flush();
    });
  }
  void seal_and_send(std::vector<std::uint8_t> p) {
    if (block_) block_->Seal(p);
    tx_->Push(std::move(p), remote_);
  }

  Task<void> clock() {
    boost::asio::steady_timer t(pc_->executor());
    for (;;) {
      std::uint32_t wait = 10;
      Error fail;
      bool writable = false;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return;
        const std::uint32_t now = NowMs();
        kcp_now_ = now;
        kcp_.Update(now);
        if (kcp_.Dead()) fail = Error::New("kcp: peer unreachable, segment sent too often");
        else if (now - last_rx_ > kIdleTimeoutMs) fail = Error::New("kcp: no valid packet for 30 s");
        // Nothing wakes this timer early, so the sleep is capped at interval_, which also bounds
        // how long delayed writes wait and how late closing is noticed. With interval_ 100, a
        // check due in 7 ms sleeps 7, one due in 400 sleeps 100, and one due now sleeps 1 instead
        // of spinning.
        wait = std::clamp<std::uint32_t>(kcp_.Check(now) - now, 1, static_cast<std::uint32_t>(interval_));
        writable = kcp_.WaitSnd() < kcp_.SndWnd();
      }
      if (writable) writers_.WakeAll();
      if (fail) {
        log::Debugln("[KCP] session {} closed: {}", Conv(), fail);
        // Outside the block above, as end locks mu_ itself.
        end(std::move(fail));
        co_return;
      }
      t.expires_after(std::chrono::milliseconds(wait));
      auto [ec] = co_await t.async_wait(kAwaitTuple);
      if (ec) co_return;
    }
  }

  Task<void> read_socket() {
    // The 64 spare bytes expose oversize datagrams: one of 1600 bytes fills 1564, which exceeds
    // kMaxPacket and is dropped, where an exact buffer would pass off the cut packet as whole.
    std::vector<std::uint8_t> buf(kMaxPacket + 64);
    // Without a remote address and port to compare, the source check below is skipped.
    const auto want = remote_ ? remote_->AddrPort() : std::nullopt;
    // Counts consecutive failures; the 101st ends the session, and a successful read resets it.
    int errors = 0;
    for (;;) {
      auto r = co_await pc_->ReadFrom(buf);
      // end closes the socket, which makes the pending read return; there is nothing left to
      // report then.
      if (IsClosed()) co_return;
      if (r.err) {
        // A socket error that keeps coming back ends the session.
        if (r.err.is(kClosed) || r.err.is(kCanceled) || ++errors > 100) {
          end(r.err);
          co_return;
        }
        continue;
      }
      errors = 0;
      // Only the server's datagrams.
      if (want && r.addr) {
        // Unmap lets an IPv4 peer match when a dual-stack socket reports it in IPv4-mapped IPv6
        // form.
        auto from = r.addr->AddrPort();
        if (from && (from->Addr().Unmap() != want->Addr().Unmap() || from->Port() != want->Port())) continue;
      }
      if (r.n > kMaxPacket) continue;
      std::span<std::uint8_t> p(buf.data(), r.n);
      if (block_) {
        auto body = block_->Open(p);
        if (!body) continue;
        p = *body;
      }
      Deliver(p);
    }
  }

  BlockPtr block_;
  std::size_t header_, tag_;
  bool fec_;
  net::PacketConnPtr pc_;
  net::AddrPtr remote_;
  std::shared_ptr<Transmitter> tx_;
  bool owns_;
  mutable std::mutex mu_;
  Kcp kcp_;
  std::optional<FecEncoder> enc_;
  FecDecoder dec_;
  std::vector<std::vector<std::uint8_t>> fec_out_, parity_;
  std::uint32_t kcp_now_ = 0, last_rx_ = 0;
  int interval_ = 100;
  bool ack_nodelay_ = false, write_delay_ = false, closed_ = false, flush_posted_ = false;
  Error err_;
  std::function<void()> on_close_;
  WaiterList readers_, writers_;
  PipeDeadline read_dl_, write_dl_;
};

Task<net::IoResult> Session::Read(std::span<std::uint8_t> p) {
  auto keep = shared_from_this();
  if (p.empty()) co_return net::IoResult{};
  for (;;) {
    auto dl = read_dl_.Wait();
    WaitSet ws;
    {
      std::lock_guard lk(mu_);
      // Checked before closed_ and the deadline, so bytes already received are still handed out
      // after either.
      if (kcp_.Readable() > 0) {
        const std::size_t n = kcp_.Recv(p);
        hooks_.CountRead(n);
        co_return net::IoResult{n, {}};
      }
      if (closed_) co_return net::IoResult{0, err_ ? err_ : kClosed};
      if (dl->Fired()) co_return net::IoResult{0, kTimeout};
      // Joined under mu_, where the state was just tested; wakers change that state under mu_
      // first, so no wakeup is lost.
      ws.Join(readers_);
    }
    // On false, go round again and test a freshly fetched deadline under the lock.
    if (!ws.Watch(dl)) continue;
    if (!co_await ws.Wait()) co_return net::IoResult{0, kCanceled};
  }
}

// Returns once the engine has accepted all of p, which says nothing about the peer having it. The
// bytes behind p must stay valid until then, since they are read again after each wait. Errors
// carry the count accepted so far.
Task<net::IoResult> Session::Write(std::span<const std::uint8_t> p) {
  auto keep = shared_from_this();
  std::size_t done = 0;
  for (;;) {
    auto dl = write_dl_.Wait();
    WaitSet ws;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return net::IoResult{done, err_ ? err_ : kClosed};
      const std::size_t before = done;
      while (done < p.size() && kcp_.WaitSnd() < kcp_.SndWnd()) {
        // The loop condition keeps this subtraction above zero. With a window of 32, 30 segments
        // waiting and an Mss of 1376, room is 2752 bytes.
        const std::size_t room = (kcp_.SndWnd() - kcp_.WaitSnd()) * kcp_.Mss();
        const std::size_t n = std::min(p.size() - done, room);
        kcp_.Send(p.subspan(done, n));
        done += n;
      }
      if (done > before) {
        hooks_.CountWritten(done - before);
        // With write delay on, the data leaves at a later engine flush, at the latest from the
        // clock's updates.
        if (!write_delay_) post_flush();
      }
      if (done == p.size()) co_return net::IoResult{done, {}};
      if (dl->Fired()) co_return net::IoResult{done, kTimeout};
      ws.Join(writers_);
    }
    if (!ws.Watch(dl)) continue;
    if (!co_await ws.Wait()) co_return net::IoResult{done, kCanceled};
  }
}

// The conversation a packet opens, and whether it starts one (sn 0 of a
// PUSH); none for parity and out-of-band shards.
struct Opening {
  std::uint32_t conv = 0;
  bool first = false;
};
std::optional<Opening> opening(std::span<const std::uint8_t> body) {
  // Offset of the first KCP segment: 0 in a plain packet, past the FEC fields in a data shard.
  // Only that first segment is examined.
  std::size_t at = 0;
  if (body.size() >= kFecHeader) {
    const std::uint16_t type = le::Get16(body.data() + 4);
    if (type == kTypeParity || type == kTypeOOB) return std::nullopt;
    if (type == kTypeData) at = kFecHeaderPlus2;
  }
  if (body.size() < at + kSegmentHeader) return std::nullopt;
  const std::uint8_t* k = body.data() + at;
  return Opening{le::Get32(k), k[4] == kCmdPush && le::Get32(k + 12) == 0};
}

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  // tx_ is built from the member pc_, declared before it, because the parameter has already been
  // moved from.
  ListenerImpl(BlockPtr block, int ds, int ps, net::PacketConnPtr pc)
      : block_(std::move(block)), ds_(ds), ps_(ps), pc_(std::move(pc)), tx_(std::make_shared<Transmitter>(pc_)) {}

  void Start() {
    tx_->Start();
    auto self = shared_from_this();
    spawn(pc_->executor(), [self]() -> Task<void> { co_await self->run(); }, "kcp listener");
  }

  Task<Result<UDPSessionPtr>> Accept() override {
    auto keep = shared_from_this();
    for (;;) {
      WaitSet ws;
      {
        std::lock_guard lk(mu_);
        // A queued session is already started and receiving, and it stays in sessions_ after being
        // accepted.
        if (!backlog_.empty()) {
          UDPSessionPtr s = std::move(backlog_.front());
          backlog_.pop_front();
          co_return s;
        }
        if (closed_) co_return Fail(err_ ? err_ : kClosed);
        ws.Join(acceptors_);
      }
      if (!co_await ws.Wait()) co_return Fail(kCanceled);
    }
  }

  void Close() override { end(kClosed); }

  Status SetDSCP(int dscp) override { return set_dscp(pc_, dscp); }
  Status SetReadBuffer(int bytes) override { return setsockopt_on(pc_, SOL_SOCKET, SO_RCVBUF, bytes); }
  Status SetWriteBuffer(int bytes) override { return setsockopt_on(pc_, SOL_SOCKET, SO_SNDBUF, bytes); }
  std::size_t Sessions() const override {
    std::lock_guard lk(mu_);
    return sessions_.size();
  }

 private:
  void end(Error why) {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      err_ = std::move(why);
      // The sessions are collected here and ended after the lock is released, since each one's
      // close callback calls forget, which takes mu_. Accepted sessions end along with the
      // listener too.
      for (auto& [k, s] : sessions_) all.push_back(s);
      sessions_.clear();
      backlog_.clear();
    }
    acceptors_.WakeAll();
    for (auto& s : all) s->end({});
    tx_->Close();
  }

  Task<void> run() {
    std::vector<std::uint8_t> buf(kMaxPacket + 64);
    int errors = 0;
    for (;;) {
      auto r = co_await pc_->ReadFrom(buf);
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return;
      }
      if (r.err) {
        if (r.err.is(kClosed) || r.err.is(kCanceled) || ++errors > 100) {
          end(r.err);
          co_return;
        }
        continue;
      }
      errors = 0;
      if (!r.addr || r.n > kMaxPacket) continue;
      std::span<std::uint8_t> p(buf.data(), r.n);
      if (block_) {
        auto body = block_->Open(p);
        if (!body) continue;
        p = *body;
      }
      route(p, r.addr);
    }
  }

  void route(std::span<const std::uint8_t> body, const net::AddrPtr& from) {
    // Sessions are keyed by source address, so an address has one conversation at a time.
    const std::string key = from->String();
    std::shared_ptr<Session> s, replaced;
    {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(key);
      if (it != sessions_.end()) {
        // Requiring sn 0 keeps a late packet of an older conversation from displacing the current
        // one; without it the packet goes to the existing session.
        s = it->second;
        // A new conversation from a known address starts over.
        if (auto o = opening(body); o && o->conv != s->Conv() && o->first) {
          replaced = std::move(s);
          sessions_.erase(it);
        }
      }
      if (!s) {
        // For an unknown address sn 0 is not required, so a first packet overtaken by the second
        // still opens the session. At either limit the datagram is dropped.
        auto o = opening(body);
        if (!o || sessions_.size() >= kMaxSessions || backlog_.size() >= kAcceptBacklog) {
          s = nullptr;
        } else {
          s = std::make_shared<Session>(o->conv, ds_, ps_, block_, pc_, from, tx_, false);
          // Weak pointers, because the callback is stored in the session: a strong one to the
          // session would keep it alive through itself, and one to the listener would form a cycle
          // through sessions_.
          std::weak_ptr<ListenerImpl> weak = weak_from_this();
          std::weak_ptr<Session> ws = s;
          s->SetOnClose([weak, ws, key] {
            if (auto l = weak.lock()) l->forget(key, ws);
          });
          sessions_.emplace(key, s);
          backlog_.push_back(s);
          s->Start();
        }
      }
    }
    // After the lock is released, because end leads to forget.
    if (replaced) replaced->end({});
    if (s == nullptr) return;
    acceptors_.WakeAll();
    s->Deliver(body);
  }

  void forget(const std::string& key, const std::weak_ptr<Session>& ws) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(key);
    // The pointer is compared as well as the key: when a session was replaced, its successor
    // already sits under the same key and must stay.
    if (it != sessions_.end() && it->second == ws.lock()) sessions_.erase(it);
    std::erase_if(backlog_, [&](const UDPSessionPtr& b) { return b == ws.lock(); });
  }

  BlockPtr block_;
  int ds_, ps_;
  net::PacketConnPtr pc_;
  std::shared_ptr<Transmitter> tx_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  // Started sessions not yet accepted; sessions that close first are taken out by forget.
  std::deque<UDPSessionPtr> backlog_;
  WaiterList acceptors_;
  bool closed_ = false;
  Error err_;
};

}  // namespace

UDPSessionPtr NewConn(std::uint32_t conv, int data_shards, int parity_shards, BlockPtr block, net::PacketConnPtr pc,
                      net::AddrPtr remote) {
  // The transmitter is made first, while pc is still valid; the session then takes pc over and, as
  // owner, closes both.
  auto tx = std::make_shared<Transmitter>(pc);
  tx->Start();
  auto s = std::make_shared<Session>(conv, data_shards, parity_shards, std::move(block), std::move(pc),
                                     std::move(remote), std::move(tx), true);
  s->Start();
  return s;
}

ListenerPtr ServeConn(BlockPtr block, int data_shards, int parity_shards, net::PacketConnPtr pc) {
  // Start calls shared_from_this, so it cannot move into the constructor.
  auto l = std::make_shared<ListenerImpl>(std::move(block), data_shards, parity_shards, std::move(pc));
  l->Start();
  return l;
}

}  // namespace drovane::transport::kcptun
