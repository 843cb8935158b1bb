/*
 * Presents one bidirectional QUIC stream as a stream connection and supplies the error, address,
 * dial and signal helpers around it. QUIC objects are touched on their connection's executor:
 * Read, Write and WriteChunk hop there through RunOn and bring the result back, while closing and
 * deadlines go through Dispatch without waiting. ReserveWrite, CommitWrite, Peek and Reset make no
 * hop, so their caller must already be there. The atomic closed_ is what the threads share; Close
 * and the destructor both exchange it, so just one of them schedules the teardown.
 */
#include "transport/tuic/types/types.h"

#include <atomic>
#include <cerrno>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/async/io_pool.h"
#include "common/async/run_on.h"
#include "common/netip/net_addr.h"

namespace drovane::transport::tuic {

namespace asio = boost::asio;

const Error ErrTooManyOpenStreams = Error::Sentinel("tuic: too many open streams");
const Error ErrClientClosed = Error::Sentinel("tuic: client closed");
const Error ErrOutboxFull = Error::FromErrno(ENOBUFS);

namespace {
// Relaxed order is enough: this is a bare tally, and no other data is published through it.
std::atomic<std::uint64_t> g_outbox_drops{0};
}  // namespace

std::uint64_t OutboxDrops() { return g_outbox_drops.load(std::memory_order_relaxed); }
void CountOutboxDrop() { g_outbox_drops.fetch_add(1, std::memory_order_relaxed); }

Client::~Client() = default;
ServerHandler::~ServerHandler() = default;

// target gives null when ex holds another executor type; the answer is then false, and Dispatch
// posts instead of running inline.
bool OnExecutor(const Executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

// f may have finished on return or may still be queued, so it must own or keep alive whatever it
// uses.
void Dispatch(const Executor& ex, std::function<void()> f) {
  if (OnExecutor(ex)) {
    f();
    return;
  }
  asio::post(ex, std::move(f));
}

namespace {
// QUIC failures that mean the connection (or its path) is gone.
const Error kQuicNetwork = Error::Sentinel("quic connection error");
}  // namespace

// Stream-level failures are wrapped with kClosed alone, whereas connection failures also carry
// kQuicNetwork, the mark IsNetworkError looks for. Thus one reset stream is told apart from a lost
// connection.
Error FromQuicError(const quic::QuicError& e) {
  if (e.code == quic::kErrDeadline) return kTimeout;
  if (e.code == quic::kErrStreamReset || e.code == quic::kErrStopSending || e.code == quic::kErrStreamState)
    return Error::Wrap(e.text.empty() ? kClosed.text() : e.text, {kClosed});
  // Everything else ends the connection: closes, idle time-outs, resets.
  return Error::Wrap(e.text.empty() ? kClosed.text() : e.text, {kQuicNetwork, kClosed});
}

bool IsNetworkError(const Error& e) {
  if (!e) return false;
  return e.is(kQuicNetwork) || e.is(kTimeout) || e.sys_errno() != 0;
}

namespace {
// An address that does not parse yields an empty UDPAddr, so callers get a non-null pointer either
// way.
net::AddrPtr addrOf(const quic::PeerAddress& p) {
  auto ap = netip::AddrPort::Parse(p.ToString());
  if (!ap) return std::make_shared<netip::UDPAddr>();
  return std::make_shared<netip::UDPAddr>(*ap);
}
}  // namespace

net::AddrPtr LocalAddrOf(const quic::Conn& c) { return addrOf(c.LocalAddress()); }
net::AddrPtr RemoteAddrOf(const quic::Conn& c) { return addrOf(c.RemoteAddress()); }

// An empty span succeeds without touching the stream. For 10 bytes, reads of 4 and 6 finish the
// loop; a stream ending after the 4 fails.
Task<Status> ReadFull(quic::Stream& s, std::span<std::uint8_t> p) {
  std::size_t got = 0;
  while (got < p.size()) {
    auto r = co_await s.Read(p.subspan(got));
    if (!r) co_return Fail(FromQuicError(r.error()));
    if (*r == 0) co_return Fail(kUnexpectedEOF);
    got += *r;
  }
  co_return Status{};
}

Task<Result<quic::Bytes>> ReadAll(quic::Stream& s, std::size_t max) {
  quic::Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = co_await s.Read(buf);
    if (!r) co_return Fail(FromQuicError(r.error()));
    if (*r == 0) co_return out;
    // Checked before appending, so out never exceeds max. With max 5000, reads of 4096 and 904
    // pass, and one byte more fails.
    if (out.size() + *r > max) co_return Fail(Error::New("tuic: command too long"));
    out.insert(out.end(), buf, buf + *r);
  }
}

Task<Result<quic::ConnPtr>> DialApart(const DialFunc& dial, Context::Ptr ctx, bool udp) {
  Task<Result<quic::ConnPtr>> dialled = dial(std::move(ctx));
  if (udp) co_return co_await std::move(dialled);
  const Executor here = co_await asio::this_coro::executor;
  const Result<quic::ConnPtr> failed = Fail(Error::New("tuic: the dial failed"));
  co_return co_await RunOnExecutor(io_pool().nextOther(here), std::move(dialled), failed);
}

// --- quicStreamConn ------------------------------------------------------

quicStreamConn::quicStreamConn(quic::ConnPtr conn, quic::StreamPtr stream, std::function<void()> close_defer)
    : conn_(std::move(conn)),
      stream_(std::move(stream)),
      ex_(conn_->executor()),
      laddr_(LocalAddrOf(*conn_)),
      raddr_(RemoteAddrOf(*conn_)),
      close_defer_(std::move(close_defer)) {}

quicStreamConn::~quicStreamConn() {
  if (!closed_.exchange(true)) {
    // Dropped without a close: the stream still ends and the slot returns.
    auto stream = stream_;
    // The closure doesn't use conn; holding it keeps the connection alive until the stream has
    // been shut down. Copies are needed because shared_from_this no longer works in a destructor.
    auto conn = conn_;
    auto hook = std::move(close_defer_);
    Dispatch(ex_, [stream, conn, hook] {
      stream->CancelRead(0);
      (void)stream->CloseWrite();
      if (hook) hook();
    });
  }
}

Task<net::IoResult> quicStreamConn::Read(std::span<std::uint8_t> p) {
  if (closed_.load(std::memory_order_acquire)) co_return net::IoResult{0, kClosed};
  auto self = shared_from_this();
  // self and p are passed as parameters, not captured, so they live in the coroutine's frame, and
  // self keeps this object alive while the operation runs on the other thread.
  auto r = co_await RunOn(ex_, [](std::shared_ptr<quicStreamConn> self,
                                  std::span<std::uint8_t> p) -> Task<quic::Result<std::size_t>> {
    auto r = co_await self->stream_->Read(p);
    if (!r || *r == 0 || *r == p.size()) co_return r;
    // What else is there already comes along: a hop between threads per
    // packet's worth would cost more than the copy. A turn of the executor
    // lets the datagrams already received in first. No timer: arming one per
    // read (an expired deadline) reprogrammed the thread's timerfd twice.
    std::size_t n = *r;
    // With a 16384-byte buffer, a first read of 1200 and a ready 2400 make n 3600; if nothing more
    // is ready, 3600 is returned. An error here just ends the loop, since the bytes already taken
    // must still reach the caller.
    while (n < p.size() && !self->closed_.load(std::memory_order_acquire)) {
      co_await asio::post(self->ex_, asio::use_awaitable_t<Executor>{});
      auto more = self->stream_->ReadReady(p.subspan(n));
      if (!more || *more == 0) break;
      n += *more;
    }
    co_return n;
  }(self, p));
  // closeNow wakes a reader through an expired deadline, so a failure after closing is reported as
  // kClosed, not as a time-out.
  if (!r) co_return net::IoResult{0, closed_.load(std::memory_order_acquire) ? kClosed : FromQuicError(r.error())};
  // Zero bytes mean the end of the stream only if room was offered; an empty p gets a plain zero.
  if (*r == 0 && !p.empty()) co_return net::IoResult{0, kEOF};
  hooks_.CountRead(*r);
  co_return net::IoResult{*r, {}};
}

net::IoResult quicStreamConn::countedWrite(const quic::Result<std::size_t>& r) {
  if (!r) {
    Error err = FromQuicError(r.error());
    hooks_.CountWritten(0, err);
    return net::IoResult{0, std::move(err)};
  }
  hooks_.CountWritten(*r);
  return net::IoResult{*r, {}};
}

Task<net::IoResult> quicStreamConn::Write(std::span<const std::uint8_t> p) {
  if (closed_.load(std::memory_order_acquire)) co_return net::IoResult{0, kClosed};
  auto self = shared_from_this();
  auto r = co_await RunOn(ex_, [](std::shared_ptr<quicStreamConn> self,
                                  std::span<const std::uint8_t> p) -> Task<quic::Result<std::size_t>> {
    // The wait happens after the hop because a Signal has no lock and belongs to one executor.
    if (self->gate_) co_await self->gate_->Wait();
    co_return co_await self->stream_->Write(p);
  }(self, p));
  co_return countedWrite(r);
}

Task<net::IoResult> quicStreamConn::WriteChunk(std::unique_ptr<std::uint8_t[]> data, std::size_t n,
                                               std::size_t size, GiveBack give_back) {
  // Takes ownership before the closed check, so the early return too leaves the block and its
  // give_back with the chunk.
  quic::HeldChunk chunk(std::move(data), n, size, std::move(give_back));
  if (closed_.load(std::memory_order_acquire)) co_return net::IoResult{0, kClosed};
  auto self = shared_from_this();
  auto r = co_await RunOn(ex_, [](std::shared_ptr<quicStreamConn> self,
                                  quic::HeldChunk chunk) -> Task<quic::Result<std::size_t>> {
    if (self->gate_) co_await self->gate_->Wait();
    co_return co_await self->stream_->WriteChunk(std::move(chunk));
  }(self, std::move(chunk)));
  co_return countedWrite(r);
}

// Waits for the gate before reserving, so no room is held while an earlier reply is pending.
// CommitWrite then follows with the number of bytes filled in.
Task<Result<net::InPlaceWriter::Room>> quicStreamConn::ReserveWrite(std::size_t max) {
  if (closed_.load(std::memory_order_acquire)) co_return Fail(kClosed);
  if (gate_) co_await gate_->Wait();
  auto r = co_await stream_->ReserveWrite(max);
  if (!r) co_return Fail(closed_.load(std::memory_order_acquire) ? kClosed : FromQuicError(r.error()));
  co_return Room{r->first, r->second};
}

void quicStreamConn::CommitWrite(std::size_t n) { stream_->CommitWrite(n); }

Task<Result<std::size_t>> quicStreamConn::Peek(std::span<std::uint8_t> p) {
  auto r = co_await stream_->Peek(p);
  if (!r) co_return Fail(FromQuicError(r.error()));
  co_return *r;
}

// closed_ is set before the cancels, so a Read they wake with an error reports kClosed.
void quicStreamConn::Reset(std::uint64_t code) {
  closed_.store(true, std::memory_order_release);
  stream_->CancelRead(code);
  stream_->CancelWrite(code);
}

void quicStreamConn::closeNow() {
  // A writer stalled on flow control returns now.
  stream_->SetWriteDeadline(quic::Now());
  stream_->CancelRead(0);
  // A reader waiting for data that will never come returns too.
  stream_->SetReadDeadline(quic::Now());
  (void)stream_->CloseWrite();
  if (close_defer_) {
    // Moved out and cleared before the call, so re-entry finds no hook to run again.
    auto hook = std::move(close_defer_);
    close_defer_ = nullptr;
    hook();
  }
}

// Later calls return success at once. hooks_ run on the caller's thread, while closeNow may still
// be queued when this returns.
Status quicStreamConn::Close() {
  if (closed_.exchange(true)) return {};
  hooks_.RunClose();
  auto self = shared_from_this();
  Dispatch(ex_, [self] { self->closeNow(); });
  return {};
}

// Leaves closed_ alone, so reading goes on after the send side ends.
Status quicStreamConn::CloseWrite() {
  auto self = shared_from_this();
  Dispatch(ex_, [self] { (void)self->stream_->CloseWrite(); });
  return {};
}

namespace {
// Nanoseconds since the clock's epoch, with 0 for no deadline: a point 2 s after the epoch gives
// 2000000000.
quic::MonoTime monoOf(net::Deadline t) {
  if (t == net::kNoDeadline) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// Ignored once closed, so that a new deadline does not replace the expired one closeNow uses to
// release a reader.
Status quicStreamConn::SetReadDeadline(net::Deadline t) {
  if (closed_.load(std::memory_order_acquire)) return {};
  auto self = shared_from_this();
  Dispatch(ex_, [self, t] { self->stream_->SetReadDeadline(monoOf(t)); });
  return {};
}

Status quicStreamConn::SetWriteDeadline(net::Deadline t) {
  if (closed_.load(std::memory_order_acquire)) return {};
  auto self = shared_from_this();
  Dispatch(ex_, [self, t] { self->stream_->SetWriteDeadline(monoOf(t)); });
  return {};
}

// --- Signal ---------------------------------------------------------------

struct Signal::Impl {
  // An expiry at the maximum time point never comes in practice, so waiters are woken by cancel.
  explicit Impl(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

Signal::Signal(const Executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
Signal::~Signal() = default;

// The loop checks raised_ again after each wake-up, so a wait that ends for another reason starts
// over.
Task<void> Signal::Wait() {
  while (!raised_) co_await impl_->timer.async_wait(kAwaitTuple);
}

// The flag goes up before the cancel: woken waiters then leave their loop, and later ones never
// start waiting.
void Signal::Raise() {
  raised_ = true;
  impl_->timer.cancel();
}

}  // namespace drovane::transport::tuic
