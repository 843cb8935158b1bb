/*
 * Opens proxied streams and UDP associations over a shared QUIC connection, which getQuicConn
 * dials when there is none and authenticates in the background. DialContext and ListenPacket take
 * a slot on that connection with count, and the slot comes back through release or releaseNow; the
 * last one returned after Close ends the connection. Stream and packet errors go to deferQuicConn,
 * which drops the connection on a network error so that the next call dials afresh. mu_ guards
 * cur_ and inputs_, the table by which incoming packets find their queue. Callers hold a
 * clientHandle, while background tasks hold the clientImpl behind it.
 */
#include "transport/tuic/v4/client.h"

#include <mutex>
#include <random>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "common/async/semaphore.h"
#include "common/async/spawn.h"
#include "log/log.h"
#include "transport/tuic/v4/packet.h"
#include "transport/tuic/v4/protocol.h"
#include "common/utils/thread_random.h"

namespace drovane::transport::tuic::v4 {

namespace asio = boost::asio;

namespace {

// How long a closed stream keeps its slot.
constexpr auto kReleaseDelay = std::chrono::seconds(5);

// One QUIC connection and what is counted on it: streams of an abandoned
// connection give their slots back to it, not to its successor.
struct ConnState {
  quic::ConnPtr conn;
  // Slots in use, including those of closed streams still waiting out kReleaseDelay.
  std::atomic<std::int64_t> open{0};
};
using ConnStatePtr = std::shared_ptr<ConnState>;

// The stream of a Connect, whose first bytes are the server's Response:
// read before anything else, at once or (fast open) at the first read.
class responseConn final : public net::Conn {
 public:
  responseConn(net::ConnPtr c, std::chrono::milliseconds timeout) : c_(std::move(c)), timeout_(timeout) {}
  Executor executor() const override { return c_->executor(); }
  // Reads the three response bytes once and remembers the outcome: later calls return result_
  // without touching the stream. A timeout of zero or less sets no deadline.
  Task<Status> awaitResponse() {
    if (done_) co_return result_;
    if (timeout_.count() > 0) (void)c_->SetReadDeadline(net::Clock::now() + timeout_);
    while (got_ < 3) {
      auto r = co_await c_->Read(std::span(head_).subspan(got_));
      // The response may come in pieces: one byte and then two take got_ from 1 to 3. An error
      // that arrives together with bytes doesn't end the loop, because those bytes still count.
      if (r.err && r.n == 0) {
        result_ = Fail(r.err);
        break;
      }
      got_ += r.n;
    }
    if (result_ && got_ == 3) {
      Reader rd(head_);
      auto v = ReadResponse(rd);
      if (!v) result_ = Fail(v.error());
      else if (IsFailed(*v)) result_ = Fail(Error::New("connect failed"));
    }
    done_ = true;
    // A refused or unreadable response closes the stream. On success the deadline is lifted, since
    // it was meant for the response alone and would otherwise cut off later payload reads.
    if (!result_) (void)c_->Close();
    else (void)c_->SetReadDeadline(net::kNoDeadline);
    co_return result_;
  }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (!done_) {
      if (auto st = co_await awaitResponse(); !st) co_return net::IoResult{0, st.error()};
    }
    if (!result_) co_return net::IoResult{0, result_.error()};
    co_return co_await c_->Read(p);
  }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { return c_->Write(p); }
  Status Close() override { return c_->Close(); }
  Status CloseWrite() override { return c_->CloseWrite(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  std::shared_ptr<net::Conn> Upstream() const override { return c_; }
  bool WriterReplaceable() const override { return true; }
  // Reading past this wrapper too early would hand the response bytes to the caller as payload, so
  // that is allowed only once they have been consumed successfully. Writes have no such prefix to
  // handle.
  bool ReaderReplaceable() const override { return done_ && result_.has_value(); }
  net::ConnHooks& Hooks() override { return c_->Hooks(); }

 private:
  net::ConnPtr c_;
  std::chrono::milliseconds timeout_;
  std::array<std::uint8_t, 3> head_{};
  std::size_t got_ = 0;
  bool done_ = false;
  Status result_;
};

// Background coroutines take a shared_ptr to this object, so it outlives their suspensions and may
// outlive the handle as well.
class clientImpl : public std::enable_shared_from_this<clientImpl> {
 public:
  clientImpl(std::shared_ptr<const ClientOption> opt, bool udp, DialFunc dial, Executor ex)
      : opt_(std::move(opt)), udp_(udp), dial_(std::move(dial)), dial_sem_(ex, 1) {}

  std::int64_t OpenStreams() const {
    std::lock_guard lk(mu_);
    return cur_ ? cur_->open.load() : 0;
  }

  quic::ConnPtr QuicConn() const {
    std::lock_guard lk(mu_);
    return cur_ ? cur_->conn : nullptr;
  }

  // Lets open streams finish first. closed_ is set before the count is read, while releaseNow
  // lowers the count before it reads closed_, so whichever runs second sees the other's change and
  // the closing isn't missed.
  void Close() {
    closed_ = true;
    if (OpenStreams() == 0) forceClose(nullptr, ErrClientClosed);
  }

  // A null state stands for the current connection. cur_ is reset only if it is the one being
  // closed, so a late error on an abandoned connection doesn't remove its successor from cur_.
  void forceClose(ConnStatePtr state, const Error& err) {
    std::unordered_map<std::uint32_t, std::shared_ptr<PacketQueue>> inputs;
    {
      std::lock_guard lk(mu_);
      if (!state) state = cur_;
      if (state && state == cur_) cur_.reset();
      // The queues are taken out under the lock but closed after it, which keeps the waking of
      // readers outside mu_.
      inputs.swap(inputs_);
    }
    if (state) {
      auto conn = state->conn;
      const std::string reason = err ? err.text() : std::string();
      // The caller may be on another thread, as the handle's destructor can be, so the close is
      // passed to the connection's executor. The lambda's copy of conn keeps it alive until then.
      Dispatch(conn->executor(), [conn, reason] { conn->CloseWithError(ForceCloseCode, reason); });
    }
    for (auto& [id, q] : inputs) q->Close();
  }

  void deferQuicConn(const ConnStatePtr& state, const Error& err) {
    if (IsNetworkError(err)) forceClose(state, err);
  }

  Task<Result<ConnStatePtr>> getQuicConn(Context::Ptr ctx) {
    {
      std::lock_guard lk(mu_);
      if (cur_) co_return cur_;
    }
    // mu_ must not be held across a suspension, so this one-permit semaphore is what keeps dials
    // from running side by side.
    if (Error e = co_await dial_sem_.Acquire()) co_return Fail(e);
    SemaphoreHold hold(dial_sem_);
    {
      std::lock_guard lk(mu_);
      // Another caller may have finished dialling during the wait. If three calls arrive with no
      // connection, the first dials and the other two pick up its result here instead of replacing
      // it.
      if (cur_) co_return cur_;
    }
    auto c = co_await DialApart(dial_, ctx, udp_);
    if (!c) co_return Fail(c.error());
    auto state = std::make_shared<ConnState>();
    state->conn = *c;
    {
      std::lock_guard lk(mu_);
      cur_ = state;
    }
    auto self = shared_from_this();
    const auto ex = state->conn->executor();
    // These tasks run on their own: the caller gets the connection without waiting for the token
    // to be written. At most one receive loop starts, the one for the configured relay mode, and
    // none without udp_.
    spawn(ex, sendAuthentication(self, state), "tuic v4 authentication");
    if (udp_ && opt_->UdpRelayMode == UdpRelayMode::Native) spawn(ex, receiveDatagrams(self, state), "tuic v4 datagrams");
    if (udp_ && opt_->UdpRelayMode == UdpRelayMode::Quic) spawn(ex, receiveUniStreams(self, state), "tuic v4 uni");
    co_return state;
  }

  static Task<void> sendAuthentication(std::shared_ptr<clientImpl> self, ConnStatePtr state) {
    auto s = state->conn->OpenStream(false);
    if (!s) co_return self->deferQuicConn(state, FromQuicError(s.error()));
    auto b = EncodeAuthenticate(self->opt_->Token);
    auto w = co_await (*s)->Write(b);
    if (!w) co_return self->deferQuicConn(state, FromQuicError(w.error()));
    if (auto st = (*s)->CloseWrite(); !st) self->deferQuicConn(state, FromQuicError(st.error()));
  }

  // Both receive paths end here. The queue pointer is copied under the lock and used after it, and
  // a packet whose ASSOC_ID isn't registered is dropped.
  void deliver(Packet p) {
    std::shared_ptr<PacketQueue> q;
    {
      std::lock_guard lk(mu_);
      auto it = inputs_.find(p.ASSOC_ID);
      if (it == inputs_.end()) return;
      q = it->second;
    }
    (void)q->Push(std::move(p));  // a full queue drops the newest
  }

  static Task<void> receiveDatagrams(std::shared_ptr<clientImpl> self, ConnStatePtr state) {
    const bool native = self->udp_ && self->opt_->UdpRelayMode == UdpRelayMode::Native;
    for (;;) {
      auto d = co_await state->conn->ReceiveDatagram();
      if (!d) co_return self->deferQuicConn(state, FromQuicError(d.error()));
      Reader r(*d);
      auto h = ReadCommandHead(r);
      // A malformed datagram costs only itself; the loop ends when receiving fails.
      if (!h) continue;
      if (h->TYPE == PacketType) {
        auto p = ReadPacketWithHead(*h, r);
        if (!p) continue;
        if (native) self->deliver(std::move(*p));
      }
    }
  }

  static Task<void> receiveUniStreams(std::shared_ptr<clientImpl> self, ConnStatePtr state) {
    for (;;) {
      auto s = co_await state->conn->AcceptStream(false);
      if (!s) co_return self->deferQuicConn(state, FromQuicError(s.error()));
      // Each stream gets its own coroutine, so a slow one doesn't hold up AcceptStream. The lambda
      // captures nothing because captures would die with the temporary lambda, whereas parameters
      // are kept in the coroutine frame.
      spawn(
          state->conn->executor(),
          [](std::shared_ptr<clientImpl> self, quic::StreamPtr s) -> Task<void> {
            // The limit is the largest possible Packet, 65802 bytes: 2 for the head, 6 for
            // ASSOC_ID and LEN, 1 for the address type, 256 for a length byte and a 255-byte name,
            // 2 for the port and 65535 of data.
            auto all = co_await ReadAll(*s, 2 + 6 + 1 + 256 + 2 + 65535);
            s->CancelRead(0);
            if (!all) co_return;
            Reader r(*all);
            auto p = ReadPacket(r);
            if (p) self->deliver(std::move(*p));
          }(self, *s),
          "tuic v4 uni stream");
    }
  }

  // Adds first and takes it back on refusal, so concurrent callers can't both claim the last slot.
  // The comparison includes the new stream: with the default of 90, the 89th is admitted and the
  // 90th gets ErrTooManyOpenStreams.
  Status count(ConnState& st) {
    if (st.open.fetch_add(1) + 1 >= opt_->MaxOpenStreams) {
      st.open.fetch_sub(1);
      return Fail(ErrTooManyOpenStreams);
    }
    return {};
  }

  // fetch_sub returns the value from before the subtraction, so a count of 1 gives 0 here and
  // marks the last slot.
  void releaseNow(const ConnStatePtr& state) {
    if (state->open.fetch_sub(1) - 1 == 0 && closed_) forceClose(state, ErrClientClosed);
  }

  // Gives the slot back after kReleaseDelay. On a closed client the connection therefore stays up
  // for that long after its last stream ends. The coroutine holds self and state through the wait.
  void release(ConnStatePtr state) {
    auto self = shared_from_this();
    const auto ex = state->conn->executor();
    spawn(
        ex,
        [](std::shared_ptr<clientImpl> self, ConnStatePtr state, Executor ex) -> Task<void> {
          asio::steady_timer t(ex, kReleaseDelay);
          co_await t.async_wait(kAwaitTuple);
          self->releaseNow(state);
        }(self, state, ex),
        "tuic v4 release");
  }

  // The slot taken by count must be given back once. This method is responsible for it until
  // quicStreamConn exists; from then on that object's callback is.
  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
    auto st = co_await getQuicConn(ctx);
    if (!st) co_return Fail(st.error());
    ConnStatePtr state = *st;
    if (auto c = count(*state); !c) co_return Fail(c.error());
    auto addr = NewAddress(*metadata);
    if (!addr) {
      // No stream has been opened yet, so the slot is returned without the delay.
      releaseNow(state);
      co_return Fail(addr.error());
    }
    auto self = shared_from_this();
    auto r = co_await RunOn(state->conn->executor(),
                            [](std::shared_ptr<clientImpl> self, ConnStatePtr state,
                               Bytes head) -> Task<Result<net::ConnPtr>> {
                              auto s = state->conn->OpenStream(true);
                              if (!s) {
                                self->releaseNow(state);
                                Error e = FromQuicError(s.error());
                                self->deferQuicConn(state, e);
                                co_return Fail(e);
                              }
                              auto c = std::make_shared<quicStreamConn>(state->conn, *s,
                                                                        [self, state] { self->release(state); });
                              auto w = co_await (*s)->Write(head);
                              // The slot now belongs to c's callback, so this path closes c;
                              // calling releaseNow as well would count the slot down twice.
                              if (!w) {
                                Error e = FromQuicError(w.error());
                                (void)c->Close();
                                self->deferQuicConn(state, e);
                                co_return Fail(e);
                              }
                              co_return net::ConnPtr(c);
                            }(self, state, EncodeConnect(*addr)));
    if (!r) co_return r;
    auto rc = std::make_shared<responseConn>(*r, opt_->RequestTimeout);
    // With fast open the caller gets the connection before the server has answered, and a refusal
    // shows up at the first Read instead of here.
    if (!opt_->FastOpen) {
      if (auto st = co_await rc->awaitResponse(); !st) co_return Fail(st.error());
    }
    co_return net::ConnPtr(rc);
  }

  // Waits for no answer from the server. The queue is registered in inputs_ before the connection
  // is returned, so replies to the first packet already find it.
  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx) {
    auto st = co_await getQuicConn(ctx);
    if (!st) co_return Fail(st.error());
    ConnStatePtr state = *st;
    if (auto c = count(*state); !c) co_return Fail(c.error());
    auto q = std::make_shared<PacketQueue>(state->conn->executor());
    std::uint32_t id = 0;
    {
      std::lock_guard lk(mu_);
      do {
        // Uses the upper 32 bits of a random draw. emplace refuses an id already in use, and the
        // loop then draws again.
        id = static_cast<std::uint32_t>(utils::ThreadRng()() >> 32);
      } while (!inputs_.emplace(id, q).second);
    }
    auto self = shared_from_this();
    auto pc = std::make_shared<quicStreamPacketConn>(
        id, state->conn, q, opt_->UdpRelayMode, opt_->MaxUdpRelayPacketSize,
        [self, state](const Error& e) { self->deferQuicConn(state, e); },
        [self, state, id, q] {
          {
            std::lock_guard lk(self->mu_);
            // forceClose may have emptied the table and a later association may have drawn the
            // same id, so the entry is removed only if it still holds this queue.
            if (auto it = self->inputs_.find(id); it != self->inputs_.end() && it->second == q)
              self->inputs_.erase(it);
          }
          self->release(state);
        },
        nullptr);
    co_return net::PacketConnPtr(pc);
  }

  // Clock ticks since the epoch, kept as an integer so that the time fits in an atomic.
  std::atomic<std::int64_t> last_visited_{0};

 private:
  std::shared_ptr<const ClientOption> opt_;
  bool udp_;
  DialFunc dial_;
  AsyncSemaphore dial_sem_;
  mutable std::mutex mu_;
  ConnStatePtr cur_;
  std::atomic<bool> closed_{false};
  std::unordered_map<std::uint32_t, std::shared_ptr<PacketQueue>> inputs_;
};

// The handle the pool and every connection it returned hold; the last one
// to let go ends the client.
class clientHandle final : public Client, public std::enable_shared_from_this<clientHandle> {
 public:
  explicit clientHandle(std::shared_ptr<clientImpl> impl) : impl_(std::move(impl)) {
    log::Debugln("New TuicV4 Client at {}", static_cast<const void*>(this));
  }
  ~clientHandle() override {
    log::Debugln("Close TuicV4 Client at {}", static_cast<const void*>(this));
    // Background tasks may still hold impl_, so releasing it here wouldn't be enough. Closing the
    // connection makes their receive calls fail, and they let go.
    impl_->forceClose(nullptr, ErrClientClosed);
  }
  void Close() override { impl_->Close(); }
  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override {
    // Keeps the handle, and with it the connection, alive across the dial even if the caller lets
    // go meanwhile.
    auto self = shared_from_this();
    auto c = co_await impl_->DialContext(std::move(ctx), std::move(metadata));
    if (c) (*c)->Hooks().KeepAlive(self);
    co_return c;
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::shared_ptr<constant::Metadata>) override {
    auto self = shared_from_this();
    auto c = co_await impl_->ListenPacket(std::move(ctx));
    if (c) (*c)->Hooks().KeepAlive(self);
    co_return c;
  }
  Clock::time_point LastVisited() const override {
    return Clock::time_point(Clock::duration(impl_->last_visited_.load()));
  }
  void SetLastVisited(Clock::time_point t) override { impl_->last_visited_.store(t.time_since_epoch().count()); }
  std::int64_t OpenStreams() const override { return impl_->OpenStreams(); }
  quic::ConnPtr QuicConn() const override { return impl_->QuicConn(); }

 private:
  std::shared_ptr<clientImpl> impl_;
};

}  // namespace

// ex serves the dial semaphore only; streams and packets run on the executor of the dialled
// connection.
ClientPtr NewClient(std::shared_ptr<const ClientOption> option, bool udp, DialFunc dial, Executor ex) {
  return std::make_shared<clientHandle>(std::make_shared<clientImpl>(std::move(option), udp, std::move(dial), ex));
}

}  // namespace drovane::transport::tuic::v4
