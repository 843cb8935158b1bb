#include "transport/mux/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/semaphore.h"
#include "common/async/spawn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"
#include "common/net/relay/in_place.h"
#include "component/tls/client.h"
#include "log/log.h"
#include "transport/internal/io.h"
#include "transport/mux/frame.h"
#include "transport/mux/h2mux.h"

namespace drovane::transport::mux {

Session::~Session() = default;

SessionConfig SmuxConfig(std::uint8_t version) {
  SessionConfig c;
  c.protocol = Protocol::kSmux;
  c.smux_version = version;
  return c;
}

SessionConfig YamuxConfig() {
  SessionConfig c;
  c.protocol = Protocol::kYamux;
  c.max_stream_buffer = yamux::kInitialWindow;
  c.max_frame_size = 64 * 1024;
  return c;
}

SessionConfig H2muxConfig() {
  SessionConfig c;
  c.protocol = Protocol::kH2mux;
  c.max_stream_buffer = 1024 * 1024;
  return c;
}

namespace {

using net::deadline::LazyPipeDeadline;
using net::deadline::WaiterList;
using net::deadline::WaitSet;

const Error kSessionClosed = Error::Sentinel("mux: session closed");
const Error kReset = Error::Sentinel("connection reset");
const Error kShortWrite = Error::Sentinel("mux: short write");

class SessionImpl;

bool Fired(const net::deadline::SignalPtr& dl) { return dl && dl->Fired(); }

// What one stream holds; guarded by the session's lock.
struct StreamState {
  explicit StreamState(std::uint32_t id) : id(id) {}
  std::uint32_t id;
  std::deque<std::vector<std::uint8_t>> inbox;
  std::size_t off = 0;       // read position in inbox.front()
  std::size_t buffered = 0;  // bytes held unread
  bool remote_fin = false, reset = false, write_closed = false, closed = false;
  // smux v2
  std::uint32_t num_read = 0, incr = 0, num_written = 0, peer_consumed = 0;
  std::uint32_t peer_window = smux::kInitialPeerWindow;
  bool first_upd_sent = false;
  // Its open frame (ours: SYN; the peer's, yamux: ACK) not queued yet; set
  // and cleared under the lock.
  std::atomic<bool> open_due{false};
  bool accepted = false;
  // yamux; window_max is the window we grant now (see Read).
  std::uint32_t recv_window = yamux::kInitialWindow, send_window = yamux::kInitialWindow;
  std::uint32_t window_max = yamux::kInitialWindow;
  WaiterList readers, writers;
  // Made when first set: most streams never set one.
  LazyPipeDeadline read_dl, write_dl;
};

class StreamConn;

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(net::ConnPtr conn, bool client, const SessionConfig& cfg)
      : conn_(std::move(conn)), client_(client), cfg_(cfg) {
    // smux counts from 1 (client) / 0 (server) and adds 2 before each use;
    // yamux starts at 1 / 2.
    if (smux()) next_id_ = client ? 1 : 0;
    else next_id_ = client ? 1 : 2;
    cfg_.max_frame_size = std::clamp<std::size_t>(cfg_.max_frame_size, 1, smux() ? 65535 : (1u << 24));
  }

  void Start() {
    auto self = shared_from_this();
    spawn(conn_->executor(), [self]() -> Task<void> { co_await self->run(); }, "mux session");
    if (cfg_.keep_alive_interval.count() > 0 || cfg_.keep_alive_timeout.count() > 0 ||
        cfg_.first_frame_timeout.count() > 0) {
      std::weak_ptr<SessionImpl> weak = self;
      spawn(conn_->executor(), keep_alive(std::move(weak), conn_->executor(), cfg_), "mux keep-alive");
    }
  }

  Task<Result<net::ConnPtr>> Open() override;
  Task<Result<net::ConnPtr>> Accept() override;
  void Close() override { end({}); }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t NumStreams() const override {
    std::lock_guard lk(mu_);
    return streams_.size();
  }
  Error Err() const override {
    std::lock_guard lk(mu_);
    return err_;
  }

  // Stream side.
  // With lent, the received buffers are handed over whole instead of
  // copied into p (net::LendingReader::ReadLent).
  Task<net::IoResult> Read(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> p,
                           net::LendingReader::Lent* lent = nullptr, std::size_t max = 0);
  std::size_t Peek(const StreamState& s, std::span<std::uint8_t> p) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0, off = s.off;
    for (const auto& b : s.inbox) {
      if (n == p.size()) break;
      const std::size_t k = std::min(b.size() - off, p.size() - n);
      std::memcpy(p.data() + n, b.data() + off, k);
      n += k;
      off = 0;
    }
    return n;
  }
  void GiveBack(net::LendingReader::Lent& lent) {
    std::lock_guard lk(mu_);
    for (auto& b : lent.bufs) recycle_locked(std::move(b));
    lent.bufs.clear();
    lent.skip = 0;
  }
  Task<net::IoResult> Write(const std::shared_ptr<StreamState>& s, std::span<const std::uint8_t> p);
  void CloseWrite(const std::shared_ptr<StreamState>& s);
  void CloseStream(const std::shared_ptr<StreamState>& s);
  const net::ConnPtr& conn() const { return conn_; }

  // A stream's in-place write (InPlaceStreamConn): up to two data frames
  // in a buffer the stream holds, the payload read straight into it behind
  // the headers' room, and queued whole at the commit. Nothing of it is in
  // the queue before, so a stream or session closed meanwhile only drops it.
  struct Reservation {
    std::vector<std::uint8_t> buf;
    std::size_t first = 0, second = 0;  // the two frames' payload room
    Executor ex;                        // where the commit starts a writer
  };
  Task<Result<net::InPlaceWriter::Room>> Reserve(const std::shared_ptr<StreamState>& s, Reservation& r,
                                                 std::size_t max);
  void Commit(const std::shared_ptr<StreamState>& s, Reservation& r, std::size_t n);
  // Whether streams write in place: two frames then carry most of a
  // relay's chunk.
  bool InPlace() const { return cfg_.max_frame_size >= kInPlaceMinFrame; }

 private:
  bool smux() const { return cfg_.protocol == Protocol::kSmux; }
  bool v2() const { return smux() && cfg_.smux_version == 2; }

  Task<void> run();
  static Task<void> keep_alive(std::weak_ptr<SessionImpl> weak, Executor ex, SessionConfig cfg);
  Task<Error> run_smux();
  Task<Error> run_yamux();
  void end(Error why);

  // Frames go to a queue that one writer at a time sends whole, so that the
  // frames of many streams (and a new stream's open with its first data)
  // leave in one write. A stream whose open is still due (opening) has it
  // sent first.
  //
  // A coroutine that queues a frame and finds no writer at work starts one
  // on its own executor, where it runs at once up to its first wait: the
  // bytes go to the connection from the caller's thread instead of waiting
  // for the connection's thread to wake. write_frame then returns without
  // waiting for the write while the queue is short (until_written: once its
  // frame is written). send_frame, for callers that cannot wait, leaves the
  // queue to a writer task on the connection's executor, which any writer
  // started meanwhile takes over.
  Task<Error> write_frame(std::span<const std::uint8_t> head, std::span<const std::uint8_t> data = {},
                          StreamState* opening = nullptr, bool until_written = false,
                          std::vector<std::uint8_t>* built = nullptr);
  void send_frame(std::span<const std::uint8_t> f, StreamState* opening = nullptr) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      open_locked(opening);
      if (!f.empty()) queue_locked(f, {});
      if (writer_ == Writer::kIdle && !out_.empty()) {
        writer_ = Writer::kScheduled;
        start = true;
      }
    }
    if (start) schedule_writer();
  }
  // A new stream's open frame, sent with whatever the stream sends first:
  // its first write or read, its close, or else the next turn of the
  // executor that opened it.
  void send_open(StreamState& s) { send_frame({}, &s); }
  // Opens leave in the order of their streams, all before s's with it:
  // the peer's stream limit must refuse the last one opened.
  void open_locked(StreamState* s) {
    if (!s || !s->open_due) return;
    while (!opens_due_.empty()) {
      auto o = std::move(opens_due_.front());
      opens_due_.pop_front();
      o->open_due = false;
      const auto f = smux() ? smux_frame(smux::kSYN, o->id)
                            : yamux_frame(yamux::kWindowUpdate, o->accepted ? yamux::kACK : yamux::kSYN, o->id,
                                          extra_window());
      queue_locked(f, {});
      if (o.get() == s) break;
    }
  }
  // Appends a small frame behind the last buffer's bytes where it has room
  // (no copy of what is there), else in a buffer of its own; the byte count
  // queued up to its end.
  std::uint64_t queue_locked(std::span<const std::uint8_t> head, std::span<const std::uint8_t> data) {
    const std::size_t n = head.size() + data.size();
    // Nothing to queue (an open already sent): no empty buffer, which would
    // go out as an empty write, an empty chunk to some layers.
    if (n == 0) return queued_;
    if (out_.empty() || out_.back().capacity() - out_.back().size() < n) {
      out_.emplace_back();
      out_.back().reserve(std::max<std::size_t>(n, kSmallFrames));
    }
    auto& b = out_.back();
    b.insert(b.end(), head.begin(), head.end());
    b.insert(b.end(), data.begin(), data.end());
    queued_ += n;
    return queued_;
  }
  // Appends frames built outside the lock (a stream's data: its copy holds
  // no other writer up).
  std::uint64_t queue_built_locked(std::vector<std::uint8_t>&& b) {
    queued_ += b.size();
    out_.push_back(std::move(b));
    return queued_;
  }
  // What a buffer of small frames holds before another is begun.
  static constexpr std::size_t kSmallFrames = 1024;
  // A buffer for frames built outside the lock: an emptied one when there is one.
  std::vector<std::uint8_t> take_out_buffer(std::size_t n) {
    auto b = take_spare_out();
    b.clear();
    b.reserve(n);
    return b;
  }
  std::vector<std::uint8_t> take_spare_out() { return pop_spare(spare_out_mu_, spare_out_); }
  static std::vector<std::uint8_t> pop_spare(std::mutex& mu, std::vector<std::vector<std::uint8_t>>& spares) {
    std::lock_guard lk(mu);
    if (spares.empty()) return {};
    auto b = std::move(spares.back());
    spares.pop_back();
    return b;
  }
  // A buffer of n bytes for an in-place write: a spare's bytes as they
  // are (no fill where it was that long already).
  std::vector<std::uint8_t> take_room_buffer(std::size_t n) {
    auto b = take_spare_out();
    b.resize(n);
    return b;
  }
  void give_back(std::vector<std::uint8_t>&& b) {
    constexpr std::size_t kSpares = 4;
    std::lock_guard lk(spare_out_mu_);
    if (spare_out_.size() < kSpares && b.capacity() <= kKeptBuffer) spare_out_.push_back(std::move(b));
    b = {};
  }
  // yamux: an accepted stream's ACK goes with its first frame, or with the
  // others due after kAckDelay: written at once it cost the server a record
  // and a send before the stream's request was even read.
  static constexpr std::chrono::milliseconds kAckDelay{10};
  void ack_later(std::shared_ptr<StreamState> s) {
    bool arm = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      s->accepted = true;
      s->open_due = true;
      opens_due_.push_back(std::move(s));
      arm = !ack_timer_;
      ack_timer_ = true;
    }
    if (!arm) return;
    std::weak_ptr<SessionImpl> weak = shared_from_this();
    spawn(conn_->executor(), [weak, ex = conn_->executor()]() -> Task<void> {
      boost::asio::steady_timer t(ex, kAckDelay);
      (void)co_await t.async_wait(kAwaitTuple);
      auto self = weak.lock();
      if (!self) co_return;
      std::shared_ptr<StreamState> last;
      {
        std::lock_guard lk(self->mu_);
        self->ack_timer_ = false;
        if (!self->opens_due_.empty()) last = self->opens_due_.back();
      }
      if (last) self->send_open(*last);
    }, "mux ack");
  }
  // A writer task on the connection's executor; it writes only if no other
  // writer has started since it was scheduled.
  void schedule_writer() {
    auto self = shared_from_this();
    spawn(conn_->executor(), [self]() -> Task<void> {
      {
        std::lock_guard lk(self->mu_);
        if (self->writer_ != Writer::kScheduled) co_return;
        self->writer_ = Writer::kBusy;
      }
      (void)co_await self->flush(0);
    }, "mux writer");
  }
  // Starts a writer on ex (the caller's), which runs at once up to its first
  // wait; the caller has set writer_ to kBusy.
  void write_from(const Executor& ex, std::uint64_t upto) {
    auto self = shared_from_this();
    spawn(ex, [self, upto]() -> Task<void> { (void)co_await self->flush(upto); }, "mux writer");
  }
  // Queues a frame from a coroutine on ex, starting a writer there when none
  // is at work; the byte count queued up to its end.
  // built: frames in a buffer of their own, queued in place of head and data.
  std::uint64_t queue_from(const Executor& ex, std::span<const std::uint8_t> head, std::span<const std::uint8_t> data,
                           StreamState* opening, std::vector<std::uint8_t>* built = nullptr);
  // Writes the queue until the byte count upto is written (0: until it is
  // empty), then hands what is left to a writer task.
  Task<Error> flush(std::uint64_t upto);
  // The writer's: sends sending_ (size bytes in all).
  Task<Error> send_queued(std::size_t size);
  // Keeps sending_'s emptied buffers for the next frames.
  void recycle_sent();
  // Buffers kept after a burst, four at most: a relay's 64 KiB write in frames.
  static constexpr std::size_t kKeptBuffer = 72 * 1024;
  // What the queue may hold before a stream's writer waits (its frames
  // queued already).
  static constexpr std::uint64_t kQueuedBeforeWait = 1024 * 1024;
  // The most of a stream's write built into one buffer of frames: a
  // relay's chunk. Each stream's writer may queue one before it waits, so
  // this bounds what a session holds for a peer that stops reading.
  static constexpr std::size_t kWriteBuilt = 64 * 1024;
  std::vector<std::uint8_t> smux_frame(std::uint8_t cmd, std::uint32_t sid, std::span<const std::uint8_t> data = {}) {
    std::vector<std::uint8_t> f(smux::kHeaderSize + data.size());
    smux::Put(std::span<std::uint8_t, smux::kHeaderSize>(f.data(), smux::kHeaderSize),
              {cfg_.smux_version, cmd, static_cast<std::uint16_t>(data.size()), sid});
    if (!data.empty()) std::memcpy(f.data() + smux::kHeaderSize, data.data(), data.size());
    return f;
  }
  static std::vector<std::uint8_t> yamux_frame(std::uint8_t type, std::uint16_t flags, std::uint32_t sid,
                                               std::uint32_t length, std::span<const std::uint8_t> data = {}) {
    std::vector<std::uint8_t> f(yamux::kHeaderSize + data.size());
    yamux::Put(std::span<std::uint8_t, yamux::kHeaderSize>(f.data(), yamux::kHeaderSize),
               {0, type, flags, sid, length});
    if (!data.empty()) std::memcpy(f.data() + yamux::kHeaderSize, data.data(), data.size());
    return f;
  }
  std::vector<std::uint8_t> fin_frame(std::uint32_t sid) {
    return smux() ? smux_frame(smux::kFIN, sid) : yamux_frame(yamux::kWindowUpdate, yamux::kFIN, sid, 0);
  }
  // What a new stream's window holds beyond the protocol's initial one, told
  // to the peer with its SYN or ACK. Not the current window less the initial:
  // data that came before Accept has already taken from it, and the
  // difference then wrapped into a grant of almost 4 GiB.
  std::uint32_t extra_window() const {
    const std::size_t max = cfg_.max_stream_buffer;
    return max > yamux::kInitialWindow ? static_cast<std::uint32_t>(max - yamux::kInitialWindow) : 0;
  }
  net::ConnPtr make_stream(std::shared_ptr<StreamState> s);
  static constexpr std::size_t kInPlaceMinFrame = 16 * 1024;
  std::size_t header_size() const { return smux() ? smux::kHeaderSize : yamux::kHeaderSize; }
  void put_data_header(std::uint8_t* at, std::uint32_t sid, std::size_t k) const {
    if (smux())
      smux::Put(std::span<std::uint8_t, smux::kHeaderSize>(at, smux::kHeaderSize),
                {cfg_.smux_version, smux::kPSH, static_cast<std::uint16_t>(k), sid});
    else
      yamux::Put(std::span<std::uint8_t, yamux::kHeaderSize>(at, yamux::kHeaderSize),
                 {0, yamux::kData, 0, sid, static_cast<std::uint32_t>(k)});
  }
  // What s may send now by its window (smux v1: no window), at most want.
  std::size_t send_room_locked(const StreamState& s, std::size_t want) const {
    if (v2()) {
      const auto inflight = static_cast<std::int32_t>(s.num_written - s.peer_consumed);
      const std::int64_t room = static_cast<std::int64_t>(s.peer_window) - inflight;
      return room > 0 ? std::min<std::size_t>(want, static_cast<std::size_t>(room)) : 0;
    }
    if (!smux()) return std::min<std::size_t>(want, s.send_window);
    return want;
  }
  void take_window_locked(StreamState& s, std::size_t n) {
    if (v2()) s.num_written += static_cast<std::uint32_t>(n);
    else if (!smux()) s.send_window -= static_cast<std::uint32_t>(std::min<std::size_t>(n, s.send_window));
  }
  // Under the lock: whether the caller is to start a writer (none at work).
  bool claim_writer_locked() {
    if (writer_ == Writer::kBusy) return false;
    writer_ = Writer::kBusy;
    return true;
  }
  // The queue's length before a stream's writer waits.
  std::uint64_t queue_limit() const { return std::max<std::uint64_t>(4 * cfg_.max_frame_size, kQueuedBeforeWait); }
  // A new stream under the lock; null when the session is full.
  std::shared_ptr<StreamState> add_locked(std::uint32_t id) {
    if (streams_.size() >= cfg_.max_streams) return nullptr;
    auto s = std::make_shared<StreamState>(id);
    s->recv_window = s->window_max = static_cast<std::uint32_t>(cfg_.max_stream_buffer);
    streams_.emplace(id, s);
    return s;
  }
  // The peer opened id: queued for Accept, or refused.
  bool incoming_locked(std::uint32_t id) {
    if (go_away_sent_ || accept_q_.size() >= cfg_.accept_backlog) return false;
    auto s = add_locked(id);
    if (!s) return false;
    accept_q_.push_back(s);
    if (accept_waiters_.WakeAll()) woke_ = true;
    return true;
  }
  void forget_locked(const std::shared_ptr<StreamState>& s) {
    auto it = streams_.find(s->id);
    if (it == streams_.end() || it->second != s) return;
    streams_.erase(it);
    // A window only grows from max_stream_buffer (yamux; smux's stay there).
    grown_ -= s->window_max - cfg_.max_stream_buffer;
  }
  // A data buffer for the reader: an emptied one when there is one, so that
  // frames cost no allocation nor zero fill.
  std::vector<std::uint8_t> take_buffer() { return pop_spare(mu_, spare_); }
  void recycle_locked(std::vector<std::uint8_t>&& b) {
    // As many as a relay's lent read holds of the smallest full frames.
    constexpr std::size_t kSpares = 8;
    if (spare_.size() < kSpares && b.capacity() <= cfg_.max_frame_size) spare_.push_back(std::move(b));
  }
  void push_locked(StreamState& s, std::vector<std::uint8_t> data) {
    s.buffered += data.size();
    if (smux()) used_ += data.size();
    s.inbox.push_back(std::move(data));
    if (s.readers.WakeAll()) woke_ = true;
  }
  // After a short frame that woke a waiter on this executor (a stream's
  // request or answer, with its Accept or Read waiting): the waiter runs
  // first, before the connection is read on and found empty. Bulk frames
  // go on at once.
  static constexpr std::size_t kShortFrame = 4096;
  Task<void> let_woken_run(std::size_t frame_length) {
    if (!woke_ || frame_length >= kShortFrame) co_return;
    woke_ = false;
    // Named: a temporary inside a co_await is destroyed twice (g++ 12).
    const Executor ex = conn_->executor();
    co_await boost::asio::post(ex, boost::asio::use_awaitable_t<Executor>{});
  }

  net::ConnPtr conn_;
  bool client_;
  SessionConfig cfg_;
  // The write queue: out_ is filled under mu_ while the writer sends
  // sending_, both frames in order in buffers; queued_ and written_ count
  // bytes since the start.
  std::vector<std::vector<std::uint8_t>> out_, sending_;
  // Emptied buffers of sent frames.
  std::mutex spare_out_mu_;
  std::vector<std::vector<std::uint8_t>> spare_out_;
  // The writer's: the buffers as parts, runs of small frames joined for
  // other connections, and the connection it last wrote to.
  std::vector<std::span<const std::uint8_t>> parts_;
  std::vector<std::uint8_t> flat_;
  net::ConnPtr last_writer_;
  std::uint64_t queued_ = 0, written_ = 0;
  // kScheduled: a writer task is on its way and may be taken over.
  enum class Writer : std::uint8_t { kIdle, kScheduled, kBusy } writer_ = Writer::kIdle;
  WaiterList flushed_;
  std::deque<std::shared_ptr<StreamState>> opens_due_;
  // Emptied data frames kept for the reader to fill again.
  std::vector<std::vector<std::uint8_t>> spare_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_q_;
  WaiterList accept_waiters_, room_;
  std::uint32_t next_id_;
  std::size_t used_ = 0;  // smux: bytes held unread by all streams
  std::size_t grown_ = 0;  // yamux: what windows grew beyond max_stream_buffer
  std::atomic<std::uint64_t> frames_{0};  // frames read so far
  bool closed_ = false, go_away_sent_ = false, go_away_received_ = false, ids_exhausted_ = false;
  bool ack_timer_ = false;  // yamux: an ACK flush is on its way
  bool woke_ = false;      // the reader's: a frame read woke a waiter
  Error err_;
};

class StreamConn : public net::Conn, public net::LendingReader, public net::ReceivedPeeker {
 public:
  StreamConn(std::shared_ptr<SessionImpl> sess, std::shared_ptr<StreamState> s)
      : sess_(std::move(sess)), s_(std::move(s)) {}
  ~StreamConn() override { sess_->CloseStream(s_); }
  Executor executor() const override { return sess_->conn()->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    auto r = co_await sess_->Read(s_, p);
    hooks_.CountRead(r.n);
    co_return r;
  }
  Task<net::IoResult> ReadLent(Lent& lent, std::size_t max) override {
    auto r = co_await sess_->Read(s_, {}, &lent, max);
    hooks_.CountRead(r.n);
    co_return r;
  }
  void GiveBack(Lent& lent) override { sess_->GiveBack(lent); }
  std::size_t PeekReceived(std::span<std::uint8_t> p) const override { return sess_->Peek(*s_, p); }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    auto r = co_await sess_->Write(s_, p);
    hooks_.CountWritten(r.n, r.err);
    co_return r;
  }
  Status Close() override {
    hooks_.RunClose();
    sess_->CloseStream(s_);
    return {};
  }
  Status CloseWrite() override {
    sess_->CloseWrite(s_);
    return {};
  }
  net::AddrPtr LocalAddr() const override { return sess_->conn()->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return sess_->conn()->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override {
    if (s_->read_dl.Set(executor(), t)) s_->readers.WakeAll();
    return {};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    if (s_->write_dl.Set(executor(), t)) s_->writers.WakeAll();
    return {};
  }

 protected:
  std::shared_ptr<SessionImpl> sess_;
  std::shared_ptr<StreamState> s_;
};

// A stream that a relay from a socket fills in place: its frames' payload
// is read straight into the buffer they leave in, with no chunk copied.
// Reservations and commits come from the one writer of the stream, on any
// thread, as its writes do.
class InPlaceStreamConn final : public StreamConn, public net::InPlaceWriter {
 public:
  using StreamConn::StreamConn;
  Task<Result<Room>> ReserveWrite(std::size_t max) override { return sess_->Reserve(s_, room_, max); }
  void CommitWrite(std::size_t n) override { sess_->Commit(s_, room_, n); }
  bool ReservesFromAnyThread() const override { return true; }

 private:
  SessionImpl::Reservation room_;
};

net::ConnPtr SessionImpl::make_stream(std::shared_ptr<StreamState> s) {
  if (InPlace()) return std::make_shared<InPlaceStreamConn>(shared_from_this(), std::move(s));
  return std::make_shared<StreamConn>(shared_from_this(), std::move(s));
}

Task<Result<net::InPlaceWriter::Room>> SessionImpl::Reserve(const std::shared_ptr<StreamState>& s, Reservation& r,
                                                           std::size_t max) {
  auto keep = shared_from_this();
  r.ex = co_await boost::asio::this_coro::executor;
  if (max == 0) co_return net::InPlaceWriter::Room{};
  // Frames and headers make kWriteBuilt, a whole number of TLS records
  // (16 KiB each): nothing of a chunk is left over for a small record of
  // its own. The second frame's room begins behind its header.
  const std::size_t hs = header_size();
  const std::size_t first = std::min(cfg_.max_frame_size, kWriteBuilt - hs);
  const std::size_t second = first + hs >= kWriteBuilt ? 0 : std::min(cfg_.max_frame_size, kWriteBuilt - 2 * hs - first);
  std::size_t n = 0;
  // As Write, waiting for the stream's window, and for the queue to go
  // below the length a writer waits at (here before the frames, as a
  // commit cannot wait).
  for (;;) {
    auto dl = s->write_dl.Wait();
    WaitSet ws;
    {
      std::lock_guard lk(mu_);
      if (s->closed || s->write_closed || closed_) co_return Fail(kClosed);
      if (s->reset) co_return Fail(kReset);
      n = send_room_locked(*s, std::min(max, first + second));
      if (n > 0 && queued_ - written_ <= queue_limit()) break;
      if (Fired(dl)) co_return Fail(kTimeout);
      ws.Join(n == 0 ? s->writers : flushed_);
    }
    if (!dl && s->write_dl.Wait()) continue;
    if (dl && !ws.Watch(dl)) continue;
    if (!co_await ws.Wait()) co_return Fail(kCanceled);
  }
  r.first = std::min(n, first);
  r.second = n - r.first;
  const std::size_t size = hs + r.first + (r.second > 0 ? hs + r.second : 0);
  if (r.buf.empty()) r.buf = take_room_buffer(size);
  else r.buf.resize(size);
  net::InPlaceWriter::Room room{std::span<std::uint8_t>(r.buf).subspan(hs, r.first), {}};
  if (r.second > 0) room.second = std::span<std::uint8_t>(r.buf).subspan(2 * hs + r.first, r.second);
  co_return room;
}

void SessionImpl::Commit(const std::shared_ptr<StreamState>& s, Reservation& r, std::size_t n) {
  if (n == 0 || r.buf.empty()) {
    // Given back unused: an idle stream holds no buffer.
    if (!r.buf.empty()) give_back(std::move(r.buf));
    return;
  }
  n = std::min(n, r.first + r.second);
  const std::size_t hs = header_size();
  const std::size_t k1 = std::min(n, r.first), k2 = n - k1;
  put_data_header(r.buf.data(), s->id, k1);
  if (k2 > 0) put_data_header(r.buf.data() + hs + k1, s->id, k2);
  r.buf.resize(hs + k1 + (k2 > 0 ? hs + k2 : 0));
  std::uint64_t mine = 0;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (!closed_ && !s->closed && !s->write_closed && !s->reset) {
      take_window_locked(*s, n);
      open_locked(s.get());
      mine = queue_built_locked(std::move(r.buf));
      start = claim_writer_locked();
    }
  }
  // A stream or session closed since the reservation: nothing of it goes.
  if (!r.buf.empty()) give_back(std::move(r.buf));
  r.buf = {};
  if (start) write_from(r.ex, r.ex == conn_->executor() ? 0 : mine);
}

Task<Error> SessionImpl::flush(std::uint64_t upto) {
  auto keep = shared_from_this();
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        writer_ = Writer::kIdle;
        flushed_.WakeAll();
        co_return err_ ? err_ : kSessionClosed;
      }
      if (out_.empty()) {
        writer_ = Writer::kIdle;
        co_return Error();
      }
      if (upto != 0 && written_ >= upto) {
        // Ours is out and more was queued meanwhile: a task of its own on
        // the connection's executor writes it.
        writer_ = Writer::kScheduled;
        break;
      }
      sending_.clear();
      std::swap(out_, sending_);
    }
    std::size_t size = 0;
    for (const auto& b : sending_) size += b.size();
    auto err = co_await send_queued(size);
    recycle_sent();
    if (err) {
      end(err);
      std::lock_guard lk(mu_);
      writer_ = Writer::kIdle;
      flushed_.WakeAll();
      co_return err;
    }
    std::lock_guard lk(mu_);
    written_ += size;
    flushed_.WakeAll();
  }
  schedule_writer();
  co_return Error();
}

Task<Error> SessionImpl::send_queued(std::size_t size) {
  if (sending_.size() == 1) {
    auto st = co_await WriteAll(*conn_, sending_.front());
    co_return st ? Error() : st.error();
  }
  // Many buffers go to a TLS connection as parts of one write: sealed where
  // they lie, not first joined into one buffer.
  auto writer = net::InnermostWriter(conn_);
  auto* tls = dynamic_cast<tls::Conn*>(writer.get());
  if (!tls) {
    // Elsewhere a stream's frames are written as they lie and only runs of
    // small frames are joined.
    constexpr std::size_t kJoined = 16 * 1024;
    flat_.clear();
    Error err;
    for (std::size_t i = 0; i < sending_.size() && !err; ++i) {
      const auto& b = sending_[i];
      if (b.size() < kJoined) flat_.insert(flat_.end(), b.begin(), b.end());
      const bool last = i + 1 == sending_.size();
      if (!flat_.empty() && (b.size() >= kJoined || last || flat_.size() >= kJoined)) {
        if (auto st = co_await WriteAll(*conn_, flat_); !st) err = st.error();
        flat_.clear();
      }
      if (!err && b.size() >= kJoined)
        if (auto st = co_await WriteAll(*conn_, b); !st) err = st.error();
    }
    co_return err;
  }
  if (writer != last_writer_) {
    // Written past the layers above it, the payload is counted there, as
    // the relay's copy counts what it writes past layers.
    auto& hooks = writer->Hooks();
    const void* at = nullptr;
    for (net::ConnPtr c = writer; c && !at; c = c->Upstream())
      if (hooks.Claims(c.get())) at = c.get();
    if (writer != conn_) hooks.CountWritesAt(at);
    last_writer_ = writer;
  }
  parts_.clear();
  for (const auto& b : sending_) parts_.emplace_back(b);
  const auto r = co_await tls->WriteParts(parts_);
  if (r.err) co_return r.err;
  co_return r.n == size ? Error() : kShortWrite;
}

void SessionImpl::recycle_sent() {
  for (auto& b : sending_) give_back(std::move(b));
  sending_.clear();
}

std::uint64_t SessionImpl::queue_from(const Executor& ex, std::span<const std::uint8_t> head,
                                      std::span<const std::uint8_t> data, StreamState* opening,
                                      std::vector<std::uint8_t>* built) {
  std::uint64_t mine;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return 0;
    open_locked(opening);
    mine = built ? queue_built_locked(std::move(*built)) : queue_locked(head, data);
    start = claim_writer_locked();
  }
  // On another thread than the connection's, the writer stops after this
  // frame: the rest is written where the connection's writes need no hop.
  if (start) write_from(ex, ex == conn_->executor() ? 0 : mine);
  return mine;
}

Task<Error> SessionImpl::write_frame(std::span<const std::uint8_t> head, std::span<const std::uint8_t> data,
                                     StreamState* opening, bool until_written, std::vector<std::uint8_t>* built) {
  auto keep = shared_from_this();
  const auto ex = co_await boost::asio::this_coro::executor;
  const std::uint64_t mine = queue_from(ex, head, data, opening, built);
  if (mine == 0) {
    std::lock_guard lk(mu_);
    co_return err_ ? err_ : kSessionClosed;
  }
  // What the queue may hold before a writer waits for its frame to go out:
  // writers that waited whenever a few frames were queued slept and were
  // woken for every send, and the sender found the queue empty between.
  const std::uint64_t limit = until_written ? 0 : queue_limit();
  for (;;) {
    WaitSet ws;
    {
      std::lock_guard lk(mu_);
      if (written_ >= mine || (!closed_ && queued_ - written_ <= limit)) co_return Error();
      if (closed_) co_return err_ ? err_ : kSessionClosed;
      ws.Join(flushed_);
    }
    if (!co_await ws.Wait()) co_return kCanceled;
  }
}

Task<Result<net::ConnPtr>> SessionImpl::Open() {
  std::shared_ptr<StreamState> s;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(kSessionClosed);
    if (go_away_received_ || ids_exhausted_) co_return Fail(Error::New("mux: session is going away"));
    const std::uint32_t step = 2;
    std::uint32_t id = smux() ? next_id_ + step : next_id_;
    if (id < next_id_ || (!smux() && next_id_ > 0xFFFFFFFFu - step)) {
      ids_exhausted_ = true;
      co_return Fail(Error::New("mux: stream IDs exhausted"));
    }
    s = add_locked(id);
    if (!s) co_return Fail(Error::New("mux: too many streams"));
    next_id_ = smux() ? id : id + step;
    s->open_due = true;
    opens_due_.push_back(s);
  }
  // The open goes with the stream's first frame when the caller sends one
  // before this executor's next turn.
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::post(ex, [self = shared_from_this(), s] { self->send_open(*s); });
  co_return make_stream(std::move(s));
}

Task<Result<net::ConnPtr>> SessionImpl::Accept() {
  for (;;) {
    WaitSet ws;
    std::shared_ptr<StreamState> s;
    {
      std::lock_guard lk(mu_);
      if (!accept_q_.empty()) {
        s = std::move(accept_q_.front());
        accept_q_.pop_front();
      } else if (closed_) {
        co_return Fail(err_ ? err_ : kSessionClosed);
      } else {
        ws.Join(accept_waiters_);
      }
    }
    if (s) {
      if (!smux()) ack_later(s);
      co_return make_stream(std::move(s));
    }
    if (!co_await ws.Wait()) co_return Fail(kCanceled);
  }
}

void SessionImpl::end(Error why) {
  std::vector<std::shared_ptr<StreamState>> all;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = std::move(why);
    for (auto& [id, s] : streams_) all.push_back(s);
    streams_.clear();
    accept_q_.clear();
    opens_due_.clear();
    used_ = 0;
    accept_waiters_.WakeAll();
    room_.WakeAll();
    flushed_.WakeAll();
    for (auto& s : all) {
      s->readers.WakeAll();
      s->writers.WakeAll();
    }
  }
  (void)conn_->Close();
}

Task<net::IoResult> SessionImpl::Read(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> p,
                                      net::LendingReader::Lent* lent, std::size_t max) {
  auto keep = shared_from_this();
  const auto ex = co_await boost::asio::this_coro::executor;
  // A read on a stream the peer does not know yet would wait for ever; an
  // accepted one's ACK can wait for its first frame.
  if (s->open_due.load() && !s->accepted) (void)queue_from(ex, {}, {}, s.get());
  if (lent ? !lent->bufs.empty() : p.empty()) co_return net::IoResult{};
  for (;;) {
    auto dl = s->read_dl.Wait();
    WaitSet ws;
    std::vector<std::uint8_t> update;
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (s->closed) co_return net::IoResult{0, kClosed};
      if (!s->inbox.empty() && lent) {
        // Whole buffers, the first maybe part read.
        lent->skip = s->off;
        while (!s->inbox.empty() && (n == 0 || n + s->inbox.front().size() <= max)) {
          n += s->inbox.front().size() - s->off;
          s->off = 0;
          lent->bufs.push_back(std::move(s->inbox.front()));
          s->inbox.pop_front();
        }
      }
      if (!s->inbox.empty() || n > 0) {
        while (n < p.size() && !s->inbox.empty()) {
          auto& front = s->inbox.front();
          const std::size_t k = std::min(front.size() - s->off, p.size() - n);
          std::memcpy(p.data() + n, front.data() + s->off, k);
          n += k;
          s->off += k;
          if (s->off == front.size()) {
            recycle_locked(std::move(front));
            s->inbox.pop_front();
            s->off = 0;
          }
        }
        s->buffered -= n;
        if (smux()) {
          used_ -= std::min(used_, n);
          room_.WakeAll();
          if (v2() && !closed_) {
            s->num_read += static_cast<std::uint32_t>(n);
            s->incr += static_cast<std::uint32_t>(n);
            if (!s->first_upd_sent || s->incr >= cfg_.max_stream_buffer / 2) {
              s->first_upd_sent = true;
              s->incr = 0;
              std::uint8_t d[smux::kUpdSize];
              const std::uint32_t w = static_cast<std::uint32_t>(cfg_.max_stream_buffer);
              for (int i = 0; i < 4; ++i) {
                d[i] = static_cast<std::uint8_t>(s->num_read >> (8 * i));
                d[4 + i] = static_cast<std::uint8_t>(w >> (8 * i));
              }
              update = smux_frame(smux::kUPD, s->id, d);
            }
          }
        } else if (!closed_ && !s->remote_fin && !s->reset) {
          const std::uint32_t max = s->window_max;
          std::int64_t delta = static_cast<std::int64_t>(max) - static_cast<std::int64_t>(s->buffered) -
                               static_cast<std::int64_t>(s->recv_window);
          if (delta >= max / 2) {
            // The reader keeps up with what arrives: the window, not the
            // reader, holds the stream back (a window's worth takes longer
            // to come round than to read). It doubles, up to
            // max_receive_buffer, out of a budget of that size for all the
            // session's grown windows, so that unread data stays bounded.
            if (s->buffered <= max / 4 && max < cfg_.max_receive_buffer && grown_ < cfg_.max_receive_buffer) {
              const std::size_t grow = std::min(
                  {static_cast<std::size_t>(max), cfg_.max_receive_buffer - max, cfg_.max_receive_buffer - grown_});
              s->window_max += static_cast<std::uint32_t>(grow);
              grown_ += grow;
              delta += static_cast<std::int64_t>(grow);
            }
            s->recv_window += static_cast<std::uint32_t>(delta);
            update = yamux_frame(yamux::kWindowUpdate, 0, s->id, static_cast<std::uint32_t>(delta));
          }
        }
      } else if (s->reset) {
        co_return net::IoResult{0, kReset};
      } else if (s->remote_fin) {
        co_return net::IoResult{0, kEOF};
      } else if (closed_) {
        co_return net::IoResult{0, err_ ? Errorf("mux: session closed: {}", err_) : kSessionClosed};
      } else if (Fired(dl)) {
        co_return net::IoResult{0, kTimeout};
      } else {
        ws.Join(s->readers);
      }
    }
    if (n > 0) {
      // From the reader's thread at once: the peer may be waiting for it.
      if (!update.empty()) (void)queue_from(ex, update, {}, s.get());
      co_return net::IoResult{n, {}};
    }
    // A first deadline set since the look above woke the readers before
    // this one joined them: it is seen here instead.
    if (!dl && s->read_dl.Wait()) continue;
    if (dl && !ws.Watch(dl)) continue;
    if (!co_await ws.Wait()) co_return net::IoResult{0, kCanceled};
  }
}

Task<net::IoResult> SessionImpl::Write(const std::shared_ptr<StreamState>& s, std::span<const std::uint8_t> p) {
  auto keep = shared_from_this();
  std::size_t done = 0;
  while (done < p.size()) {
    auto dl = s->write_dl.Wait();
    WaitSet ws;
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (s->closed || s->write_closed || closed_) co_return net::IoResult{done, kClosed};
      if (s->reset) co_return net::IoResult{done, kReset};
      const std::size_t avail = send_room_locked(*s, std::min(p.size() - done, kWriteBuilt));
      if (avail > 0) {
        n = avail;
        take_window_locked(*s, n);
      } else if (Fired(dl)) {
        co_return net::IoResult{done, kTimeout};
      } else {
        ws.Join(s->writers);
      }
    }
    if (n == 0) {
      if (!dl && s->write_dl.Wait()) continue;
      if (dl && !ws.Watch(dl)) continue;
      if (!co_await ws.Wait()) co_return net::IoResult{done, kCanceled};
      continue;
    }
    // The frames are built here, outside the session's lock, in one buffer
    // that the writer sends as it is.
    const std::size_t hs = header_size();
    const std::size_t frames = (n + cfg_.max_frame_size - 1) / cfg_.max_frame_size;
    auto built = take_out_buffer(n + frames * hs);
    for (std::size_t at = 0; at < n;) {
      const std::size_t k = std::min(cfg_.max_frame_size, n - at);
      std::array<std::uint8_t, std::max(smux::kHeaderSize, yamux::kHeaderSize)> hb{};
      put_data_header(hb.data(), s->id, k);
      built.insert(built.end(), hb.begin(), hb.begin() + static_cast<std::ptrdiff_t>(hs));
      const auto data = p.subspan(done + at, k);
      built.insert(built.end(), data.begin(), data.end());
      at += k;
    }
    if (auto err = co_await write_frame({}, {}, s.get(), false, &built); err) co_return net::IoResult{done, err};
    done += n;
  }
  co_return net::IoResult{done, {}};
}

void SessionImpl::CloseWrite(const std::shared_ptr<StreamState>& s) {
  {
    std::lock_guard lk(mu_);
    if (s->write_closed || s->closed || closed_) return;
    s->write_closed = true;
    s->writers.WakeAll();
    if (s->remote_fin) forget_locked(s);
  }
  send_frame(fin_frame(s->id), s.get());
}

void SessionImpl::CloseStream(const std::shared_ptr<StreamState>& s) {
  bool fin = false;
  {
    std::lock_guard lk(mu_);
    if (s->closed) return;
    s->closed = true;
    if (smux()) {
      used_ -= std::min(used_, s->buffered);
      room_.WakeAll();
    }
    s->inbox.clear();
    s->buffered = 0;
    fin = !s->write_closed && !s->reset && !closed_;
    s->write_closed = true;
    forget_locked(s);
    s->readers.WakeAll();
    s->writers.WakeAll();
  }
  if (fin) send_frame(fin_frame(s->id), s.get());
}

Task<void> SessionImpl::keep_alive(std::weak_ptr<SessionImpl> weak, Executor ex, SessionConfig cfg) {
  using Clock = std::chrono::steady_clock;
  boost::asio::steady_timer timer(ex);
  const auto start = Clock::now();
  auto next_ping = cfg.keep_alive_interval.count() > 0 ? start + cfg.keep_alive_interval : Clock::time_point::max();
  auto next_check = cfg.keep_alive_timeout.count() > 0 ? start + cfg.keep_alive_timeout : Clock::time_point::max();
  auto first_by = cfg.first_frame_timeout.count() > 0 ? start + cfg.first_frame_timeout : Clock::time_point::max();
  std::uint64_t seen = 0;
  for (;;) {
    timer.expires_at(std::min({next_ping, next_check, first_by}));
    auto [ec] = co_await timer.async_wait(kAwaitTuple);
    if (ec) co_return;
    auto self = weak.lock();
    if (!self || self->IsClosed()) co_return;
    const auto now = Clock::now();
    const std::uint64_t frames = self->frames_.load(std::memory_order_relaxed);
    if (now >= first_by) {
      if (frames == 0) {
        self->end(Error::New("mux: no frame from the peer in time"));
        co_return;
      }
      first_by = Clock::time_point::max();
    }
    if (now >= next_check) {
      bool full;
      {
        std::lock_guard lk(self->mu_);
        full = self->used_ >= self->cfg_.max_receive_buffer;
      }
      if (frames == seen && !full) {
        self->end(Error::New("mux: keep-alive timeout"));
        co_return;
      }
      seen = frames;
      next_check = now + cfg.keep_alive_timeout;
    }
    if (now >= next_ping) {
      if (self->smux()) self->send_frame(self->smux_frame(smux::kNOP, 0));
      next_ping = now + cfg.keep_alive_interval;
    }
  }
}

Task<void> SessionImpl::run() {
  Error err;
  if (smux()) err = co_await run_smux();
  else err = co_await run_yamux();
  if (err && !err.is(kEOF) && !err.is(kClosed)) log::Debugln("[Mux] session ended: {}", err);
  // The connection ending between frames is the peer's way to end a session.
  end(err.is(kClosed) || err.is(kEOF) ? Error() : err);
}

Task<Error> SessionImpl::run_smux() {
  std::array<std::uint8_t, smux::kHeaderSize> hb{};
  std::vector<std::uint8_t> data;
  for (;;) {
    if (auto st = co_await ReadFull(*conn_, hb); !st) co_return st.error();
    frames_.fetch_add(1, std::memory_order_relaxed);
    const auto h = smux::Parse(hb);
    if (auto err = smux::Check(h, cfg_.smux_version); err) co_return err;
    switch (h.cmd) {
      case smux::kNOP:
        break;
      case smux::kSYN: {
        bool refuse = false;
        {
          std::lock_guard lk(mu_);
          if (!streams_.contains(h.sid)) refuse = !incoming_locked(h.sid);
        }
        // No reset in smux: a FIN at once tells the opener it is refused.
        if (refuse) send_frame(smux_frame(smux::kFIN, h.sid));
        break;
      }
      case smux::kFIN: {
        std::lock_guard lk(mu_);
        auto it = streams_.find(h.sid);
        if (it == streams_.end()) break;
        auto s = it->second;
        s->remote_fin = true;
        s->readers.WakeAll();
        if (s->write_closed) forget_locked(s);
        break;
      }
      case smux::kUPD: {
        std::array<std::uint8_t, smux::kUpdSize> d{};
        if (auto st = co_await ReadFull(*conn_, d); !st) co_return st.error();
        const std::uint32_t consumed = static_cast<std::uint32_t>(d[0] | d[1] << 8 | d[2] << 16) |
                                       static_cast<std::uint32_t>(d[3]) << 24;
        const std::uint32_t window = static_cast<std::uint32_t>(d[4] | d[5] << 8 | d[6] << 16) |
                                     static_cast<std::uint32_t>(d[7]) << 24;
        std::lock_guard lk(mu_);
        auto it = streams_.find(h.sid);
        if (it == streams_.end()) break;
        auto& s = *it->second;
        if (static_cast<std::int32_t>(s.num_written - consumed) < 0)
          co_return Error::New("smux: peer consumed more than was sent");
        s.peer_consumed = consumed;
        s.peer_window = window;
        s.writers.WakeAll();
        break;
      }
      case smux::kPSH: {
        if (h.length == 0) break;
        // Version 1: the session's budget is checked before the data is
        // read, so a full budget pushes back through the connection.
        // Version 2 has stream windows: waiting here would hold back the
        // window updates that free them, so a stream past its window is an
        // error instead.
        if (v2()) {
          std::lock_guard lk(mu_);
          auto it = streams_.find(h.sid);
          const std::size_t limit = std::max<std::size_t>(smux::kInitialPeerWindow, cfg_.max_stream_buffer);
          if (it != streams_.end() && it->second->buffered + h.length > limit)
            co_return Error::New("smux: stream window exceeded");
        }
        for (;;) {
          if (v2()) break;
          WaitSet ws;
          {
            std::lock_guard lk(mu_);
            if (closed_) co_return kSessionClosed;
            if (used_ + h.length <= cfg_.max_receive_buffer || used_ == 0) break;
            ws.Join(room_);
          }
          if (!co_await ws.Wait()) co_return kCanceled;
        }
        if (data.capacity() == 0) data = take_buffer();
        data.resize(h.length);
        if (auto st = co_await ReadFull(*conn_, data); !st) co_return st.error();
        std::lock_guard lk(mu_);
        auto it = streams_.find(h.sid);
        if (it == streams_.end() || it->second->remote_fin) break;
        push_locked(*it->second, std::move(data));
        data = {};
        break;
      }
    }
    if (h.cmd == smux::kPSH) co_await let_woken_run(h.length);
  }
}

Task<Error> SessionImpl::run_yamux() {
  std::array<std::uint8_t, yamux::kHeaderSize> hb{};
  std::vector<std::uint8_t> data;
  for (;;) {
    if (auto st = co_await ReadFull(*conn_, hb); !st) co_return st.error();
    frames_.fetch_add(1, std::memory_order_relaxed);
    const auto h = yamux::Parse(hb);
    if (auto err = yamux::Check(h); err) co_return err;
    if (h.type == yamux::kPing) {
      if (h.flags & yamux::kSYN) send_frame(yamux_frame(yamux::kPing, yamux::kACK, 0, h.length));
      continue;
    }
    if (h.type == yamux::kGoAway) {
      if (h.length != yamux::kNormal) co_return Errorf("yamux: remote end is not accepting connections ({})", h.length);
      std::lock_guard lk(mu_);
      go_away_received_ = true;
      continue;
    }
    std::shared_ptr<StreamState> s;
    bool refuse = false, dup = false, overrun = false;
    {
      std::lock_guard lk(mu_);
      if (h.flags & yamux::kSYN) {
        if (streams_.contains(h.sid)) dup = true;
        else refuse = !incoming_locked(h.sid);
      }
      if (auto it = streams_.find(h.sid); it != streams_.end()) s = it->second;
      // A peer sending past the window it was granted ends the session.
      if (s && h.type == yamux::kData && h.length > s->recv_window) overrun = true;
    }
    if (dup || overrun) {
      const auto away = yamux_frame(yamux::kGoAway, 0, 0, yamux::kProtocolError);
      (void)co_await write_frame(away, {}, nullptr, true);
      co_return Error::New(dup ? "yamux: duplicate stream" : "yamux: receive window exceeded");
    }
    if (refuse) send_frame(yamux_frame(yamux::kWindowUpdate, yamux::kRST, h.sid, 0));
    if (h.type == yamux::kData && h.length > 0) {
      if (!s) {
        // An unknown or closed stream: its data is drained, and a reset tells
        // the sender nobody reads it (else its writer waits for a window
        // update for ever).
        if (!refuse && h.sid != 0) send_frame(yamux_frame(yamux::kWindowUpdate, yamux::kRST, h.sid, 0));
        std::array<std::uint8_t, 16384> sink{};
        std::uint32_t left = h.length;
        while (left > 0) {
          const std::size_t k = std::min<std::size_t>(left, sink.size());
          if (auto st = co_await ReadFull(*conn_, std::span(sink).first(k)); !st) co_return st.error();
          left -= static_cast<std::uint32_t>(k);
        }
      } else {
        if (data.capacity() == 0) data = take_buffer();
        data.resize(h.length);
        if (auto st = co_await ReadFull(*conn_, data); !st) co_return st.error();
      }
    }
    if (!s) continue;
    {
      std::lock_guard lk(mu_);
      if (h.type == yamux::kWindowUpdate) {
        s->send_window += h.length;
        s->writers.WakeAll();
      } else if (h.length > 0) {
        s->recv_window -= h.length;
        if (!s->remote_fin && !s->reset && !s->closed) push_locked(*s, std::move(data));
        data = {};
      }
      if (h.flags & yamux::kFIN) {
        s->remote_fin = true;
        s->readers.WakeAll();
        if (s->write_closed) forget_locked(s);
      }
      if (h.flags & yamux::kRST) {
        s->reset = true;
        s->readers.WakeAll();
        s->writers.WakeAll();
        forget_locked(s);
      }
    }
    if (h.type == yamux::kData) co_await let_woken_run(h.length);
  }
}

}  // namespace

Status VerifyConfig(const SessionConfig& cfg) {
  if (cfg.protocol == Protocol::kSmux && cfg.smux_version != 1 && cfg.smux_version != 2)
    return Fail(Error::New("unsupported protocol version"));
  if (cfg.keep_alive_interval.count() <= 0) return Fail(Error::New("keep-alive interval must be positive"));
  if (cfg.keep_alive_timeout < cfg.keep_alive_interval)
    return Fail(Error::New("keep-alive timeout must be larger than keep-alive interval"));
  if (cfg.max_frame_size == 0) return Fail(Error::New("max frame size must be positive"));
  if (cfg.max_frame_size > 65535) return Fail(Error::New("max frame size must not be larger than 65535"));
  if (cfg.max_receive_buffer == 0) return Fail(Error::New("max receive buffer must be positive"));
  if (cfg.max_stream_buffer == 0) return Fail(Error::New("max stream buffer must be positive"));
  if (cfg.max_stream_buffer > cfg.max_receive_buffer)
    return Fail(Error::New("max stream buffer must not be larger than max receive buffer"));
  if (cfg.max_stream_buffer > 0x7FFFFFFF) return Fail(Error::New("max stream buffer cannot be larger than 2147483647"));
  return {};
}

SessionPtr NewSession(net::ConnPtr conn, bool client, const SessionConfig& cfg) {
  if (cfg.protocol == Protocol::kH2mux) return h2mux::NewSession(std::move(conn), client, cfg);
  auto s = std::make_shared<SessionImpl>(std::move(conn), client, cfg);
  s->Start();
  return s;
}

}  // namespace drovane::transport::mux
