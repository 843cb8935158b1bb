#include "transport/gun/gun.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"
#include "common/pool/pool.h"
#include "component/tls/client.h"

namespace drovane::gun {

const Error kInvalidLength = Error::Sentinel("invalid length");

namespace {

using net::deadline::PipeDeadline;
using net::deadline::WaiterList;
using net::deadline::WaitSet;

// The most a write hands to the session at once.
constexpr std::size_t kGunWriteChunk = 64 * 1024;
// How long a ping may go unanswered before the connection counts as dead.
constexpr auto kGunPingTimeout = std::chrono::seconds(15);
constexpr auto kGunDialTimeout = std::chrono::seconds(5);

// ---------------------------------------------------------------------------
// The message framing.

class GunConn final : public net::Conn {
 public:
  explicit GunConn(net::ConnPtr raw) : raw_(std::move(raw)) {}

  Executor executor() const override { return raw_->executor(); }

  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (p.empty()) co_return net::IoResult{};
    while (remain_ == 0) {
      // The 6 head bytes (content ignored), then the varint a byte at a
      // time: never a payload byte.
      const std::size_t want = head_len_ < 6 ? 6 - head_len_ : 1;
      auto r = co_await raw_->Read(std::span(head_).subspan(head_len_, want));
      head_len_ += r.n;
      if (r.n == 0 && r.err) {
        if (head_len_ < 6) co_return net::IoResult{0, r.err};
        if (r.err.is(kTimeout) || r.err.is(kCanceled)) co_return net::IoResult{0, r.err};
        co_return net::IoResult{0, kInvalidLength};
      }
      if (head_len_ <= 6 || (head_[head_len_ - 1] & 0x80) != 0) {
        if (head_len_ >= 6 + 10) co_return net::IoResult{0, kInvalidLength};
        continue;
      }
      std::uint64_t n = 0;
      int shift = 0;
      for (std::size_t i = 6; i < head_len_; ++i, shift += 7) {
        const std::uint64_t part = head_[i] & 0x7f;
        if (shift == 63 && part > 1) co_return net::IoResult{0, kInvalidLength};
        n |= part << shift;
      }
      head_len_ = 0;
      remain_ = n;
    }
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, p.size()));
    auto r = co_await raw_->Read(p.first(ask));
    remain_ -= r.n;
    if (r.err && r.err.is(kEOF) && remain_ > 0) r.err = kUnexpectedEOF;
    co_return r;
  }

  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    const std::size_t head = 6 + UVarintLen(p.size());
    const std::size_t total = head + p.size();
    if (total <= static_cast<std::size_t>(pool::kMaxClassSize)) {
      auto b = buf::Buffer::New(total);
      PutHead(b.Extend(head).data(), p.size());
      (void)b.Write(p);
      auto w = co_await raw_->Write(b.Bytes());
      co_return net::IoResult{w.n > head ? w.n - head : 0, std::move(w.err)};
    }
    std::vector<std::uint8_t> frame(total);
    PutHead(frame.data(), p.size());
    std::memcpy(frame.data() + head, p.data(), p.size());
    auto w = co_await raw_->Write(frame);
    co_return net::IoResult{w.n > head ? w.n - head : 0, std::move(w.err)};
  }

  Task<Status> WriteBuffer(buf::Buffer b) override {
    const std::size_t head = 6 + UVarintLen(b.Len());
    if (b.FrontHeadroom() < head) {
      auto w = co_await Write(b.Bytes());
      if (w.err) co_return Fail(w.err);
      co_return Status{};
    }
    const std::size_t n = b.Len();
    PutHead(b.ExtendHeader(head).data(), n);
    co_return co_await raw_->WriteBuffer(std::move(b));
  }

  Status Close() override { return raw_->Close(); }
  Status CloseWrite() override { return raw_->CloseWrite(); }
  net::AddrPtr LocalAddr() const override { return raw_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return raw_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return raw_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return raw_; }

 private:
  net::ConnPtr raw_;
  std::array<std::uint8_t, 16> head_{};
  std::size_t head_len_ = 0;
  std::uint64_t remain_ = 0;
};

// ---------------------------------------------------------------------------
// HTTP/2 over nghttp2, many streams on one connection, either role.

class gunSession;

// One HTTP/2 stream's two bodies. Guarded by the session's mutex.
struct gunStream {
  gunStream(const Executor& ex) : read_dl(ex), write_dl(ex) {}

  std::int32_t id = 0;
  PipeDeadline read_dl, write_dl;
  std::vector<std::uint8_t> in;  // received, not yet read; bounded by our window
  std::size_t in_off = 0;
  std::vector<std::uint8_t> out;  // the chunk the current write hands over
  std::size_t out_off = 0;
  int status = 0;
  bool answered = false;       // client: final response headers arrived
  bool remote_ended = false;   // the peer's body ended
  bool stream_closed = false;  // gone both ways
  bool write_closed = false;   // our END_STREAM asked for
  bool closed = false;         // Close was called
  Error err;
  WaiterList readers, writers;
  // Server: the request head.
  std::string method, path, content_type;
  std::function<void()> on_close;
};

class gunSession : public std::enable_shared_from_this<gunSession> {
 public:
  using RequestFn = std::function<void(std::shared_ptr<gunStream>)>;

  gunSession(net::ConnPtr conn, bool server) : conn_(std::move(conn)), server_(server) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &gunSession::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &gunSession::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &gunSession::onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &gunSession::onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &gunSession::onStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    if (server_) nghttp2_session_server_new2(&session_, cbs, this, opt);
    else nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, server_ ? iv + 1 : iv, server_ ? 2 : 3);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);
  }
  ~gunSession() { nghttp2_session_del(session_); }

  void Start(RequestFn on_request, int ping_interval) {
    on_request_ = std::move(on_request);
    last_recv_ = net::Clock::now();
    spawn(conn_->executor(), [self = shared_from_this()]() -> Task<void> { co_await self->pumpOut(); }, "gun writer");
    spawn(conn_->executor(), [self = shared_from_this()]() -> Task<void> { co_await self->pumpIn(); }, "gun reader");
    if (ping_interval > 0) {
      spawn(conn_->executor(), [self = shared_from_this(), ping_interval]() -> Task<void> {
        co_await self->pinger(std::chrono::seconds(ping_interval));
      }, "gun pinger");
    }
  }

  const net::ConnPtr& conn() const { return conn_; }
  bool Dead() const {
    std::lock_guard lk(mu_);
    return dead_;
  }

  // Completes when the session is over.
  Task<void> Done() {
    for (;;) {
      WaitSet ws;
      {
        std::lock_guard lk(mu_);
        if (dead_) co_return;
        ws.Join(done_);
      }
      if (!co_await ws.Wait()) co_return;
    }
  }

  // Client: a POST on a new stream.
  Result<std::shared_ptr<gunStream>> OpenStream(const Config& cfg, const std::string& path) {
    auto s = std::make_shared<gunStream>(conn_->executor());
    std::lock_guard lk(mu_);
    if (dead_) return Fail(err_ ? err_ : kClosed);
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string_view ua = cfg.UserAgent.empty() ? kDefaultUserAgent : std::string_view(cfg.UserAgent);
    const nghttp2_nv hdrs[] = {nv(":method", "POST"), nv(":scheme", "https"), nv(":authority", cfg.Host),
                               nv(":path", path), nv("content-type", "application/grpc"), nv("user-agent", ua),
                               nv("te", "trailers")};
    nghttp2_data_provider body{};
    body.source.ptr = s.get();
    body.read_callback = &gunSession::readBody;
    const auto id = nghttp2_submit_request(session_, nullptr, hdrs, std::size(hdrs), &body, nullptr);
    if (id < 0) return Fail(Errorf("h2: cannot open a stream: {}", nghttp2_strerror(id)));
    s->id = id;
    streams_[id] = s;
    pump_.WakeAll();
    return s;
  }

  // Client: waits for the answer's headers.
  Task<Error> Answered(const std::shared_ptr<gunStream>& s) {
    for (;;) {
      WaitSet ws;
      {
        std::lock_guard lk(mu_);
        if (s->closed) co_return kClosed;
        if (s->answered) co_return Error{};
        if (s->err) co_return s->err;
        if (dead_) co_return err_ ? err_ : kClosed;
        ws.Join(s->readers);
      }
      if (!co_await ws.Wait()) co_return kCanceled;
    }
  }

  Task<net::IoResult> Read(std::shared_ptr<gunStream> s, std::span<std::uint8_t> p) {
    auto keep = shared_from_this();
    if (!server_) {
      if (auto err = co_await Answered(s); err) co_return net::IoResult{0, err};
    }
    if (p.empty()) co_return net::IoResult{};
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    for (;;) {
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return net::IoResult{0, kCanceled};
      auto dl = s->read_dl.Wait();
      WaitSet ws;
      {
        std::lock_guard lk(mu_);
        if (s->closed) co_return net::IoResult{0, kClosed};
        if (s->in_off < s->in.size()) co_return net::IoResult{take(*s, p), {}};
        if (s->err) co_return net::IoResult{0, s->err};
        if (s->remote_ended) co_return net::IoResult{0, kEOF};
        if (dead_) co_return net::IoResult{0, err_ ? err_ : kClosed};
        if (dl->Fired()) co_return net::IoResult{0, kTimeout};
        ws.Join(s->readers);
      }
      if (!ws.Watch(dl)) continue;
      if (!co_await ws.Wait()) co_return net::IoResult{0, kCanceled};
    }
  }

  Task<net::IoResult> Write(std::shared_ptr<gunStream> s, std::span<const std::uint8_t> p) {
    auto keep = shared_from_this();
    std::size_t total = 0;
    while (total < p.size()) {
      const auto chunk = p.subspan(total, std::min(kGunWriteChunk, p.size() - total));
      {
        std::lock_guard lk(mu_);
        if (auto err = writeError(*s); err) co_return net::IoResult{total, err};
        s->out.assign(chunk.begin(), chunk.end());
        s->out_off = 0;
        nghttp2_session_resume_data(session_, s->id);
        pump_.WakeAll();
      }
      // Until the session has taken the chunk into frames; on an early end
      // the untaken rest is withdrawn, so the count is exact.
      for (;;) {
        auto dl = s->write_dl.Wait();
        WaitSet ws;
        Error stop;
        {
          std::lock_guard lk(mu_);
          if (s->out_off >= s->out.size()) break;
          stop = writeError(*s);
          if (!stop && dl->Fired()) stop = kTimeout;
          if (!stop) ws.Join(s->writers);
        }
        if (!stop && !ws.Watch(dl)) continue;
        if (!stop && co_await ws.Wait()) continue;
        if (!stop) stop = kCanceled;
        std::lock_guard lk(mu_);
        const std::size_t taken = std::min(s->out_off, chunk.size());
        s->out.clear();
        s->out_off = 0;
        co_return net::IoResult{total + taken, stop};
      }
      total += chunk.size();
      std::lock_guard lk(mu_);
      s->out.clear();
      s->out_off = 0;
    }
    co_return net::IoResult{total, {}};
  }

  Status CloseWrite(const std::shared_ptr<gunStream>& s) {
    std::lock_guard lk(mu_);
    if (s->closed || dead_) return Fail(kClosed);
    s->write_closed = true;
    s->writers.WakeAll();
    nghttp2_session_resume_data(session_, s->id);
    pump_.WakeAll();
    return {};
  }

  // Our body ends (END_STREAM); what the peer still sends is taken and
  // dropped so that the connection's window stays open.
  Status Close(const std::shared_ptr<gunStream>& s) {
    std::function<void()> cb;
    {
      std::lock_guard lk(mu_);
      if (s->closed) return {};
      s->closed = true;
      s->write_closed = true;
      cb = std::move(s->on_close);
      if (!dead_ && !s->stream_closed) {
        const std::size_t held = s->in.size() - s->in_off;
        if (held > 0) nghttp2_session_consume(session_, s->id, held);
        nghttp2_session_resume_data(session_, s->id);
      }
      s->in.clear();
      s->in_off = 0;
      s->readers.WakeAll();
      s->writers.WakeAll();
      pump_.WakeAll();
    }
    if (cb) cb();
    return {};
  }

  // Everything ends: every stream and the connection.
  void Shutdown() { fail(kClosed); }

 private:
  // Under mu_.
  Error writeError(const gunStream& s) const {
    if (s.closed || s.write_closed) return kClosed;
    if (s.err) return s.err;
    if (dead_) return err_ ? err_ : kClosed;
    if (s.stream_closed) return kClosed;
    return {};
  }

  // Under mu_: copies what p holds room for and opens the windows by as much.
  std::size_t take(gunStream& s, std::span<std::uint8_t> p) {
    const std::size_t n = std::min(p.size(), s.in.size() - s.in_off);
    std::memcpy(p.data(), s.in.data() + s.in_off, n);
    s.in_off += n;
    if (s.in_off == s.in.size()) {
      s.in.clear();
      s.in_off = 0;
    } else if (s.in_off > s.in.size() / 2) {
      s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(s.in_off));
      s.in_off = 0;
    }
    if (!dead_ && !s.stream_closed) {
      nghttp2_session_consume(session_, s.id, n);
      pump_.WakeAll();
    } else if (!dead_) {
      nghttp2_session_consume_connection(session_, n);
      pump_.WakeAll();
    }
    return n;
  }

  Task<void> pumpOut() {
    auto self = shared_from_this();
    for (;;) {
      WaitSet ws;
      std::string out;
      bool over = false;
      {
        std::lock_guard lk(mu_);
        if (dead_) co_return;
        ws.Join(pump_);
        const std::uint8_t* data = nullptr;
        for (;;) {
          const auto n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) {
            err_ = Errorf("h2: {}", nghttp2_strerror(static_cast<int>(n)));
            break;
          }
          if (n == 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
          if (out.size() >= 256 * 1024) break;
        }
        // Nothing more to send and nothing more will come: the session is over.
        over = out.empty() &&
               (err_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)));
      }
      if (!out.empty()) {
        auto w = co_await conn_->Write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
        if (w.err) {
          fail(w.err);
          co_return;
        }
        continue;
      }
      if (over) {
        fail(kClosed);
        co_return;
      }
      (void)co_await ws.Wait();
    }
  }

  Task<void> pumpIn() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(32 * 1024);
    for (;;) {
      auto got = co_await conn_->Read(buf);
      Error bad;
      std::vector<std::shared_ptr<gunStream>> started;
      if (got.n > 0) {
        std::lock_guard lk(mu_);
        if (dead_) co_return;
        last_recv_ = net::Clock::now();
        const auto rv = nghttp2_session_mem_recv(session_, buf.data(), got.n);
        if (rv < 0) bad = Errorf("h2: {}", nghttp2_strerror(static_cast<int>(rv)));
        started.swap(started_);
        pump_.WakeAll();
      }
      // Handlers start outside the lock: a started task may run at once.
      for (auto& s : started) on_request_(std::move(s));
      if (!bad && got.err) bad = got.err.is(kEOF) ? kUnexpectedEOF : got.err;
      if (bad) {
        fail(bad);
        co_return;
      }
    }
  }

  Task<void> pinger(std::chrono::seconds interval) {
    auto self = shared_from_this();
    boost::asio::steady_timer t(conn_->executor());
    bool sent = false;
    net::Clock::time_point sent_at{};
    for (;;) {
      t.expires_after(std::min<net::Clock::duration>(interval, std::chrono::seconds(1)));
      auto [ec] = co_await t.async_wait(kAwaitTuple);
      if (ec) co_return;
      std::lock_guard lk(mu_);
      if (dead_) co_return;
      const auto now = net::Clock::now();
      if (sent && last_recv_ > sent_at) sent = false;
      if (sent && now - sent_at > kGunPingTimeout) {
        err_ = Error::New("h2: ping timeout");
        pump_.WakeAll();
        co_return;
      }
      if (!sent && now - last_recv_ >= interval) {
        nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
        sent = true;
        sent_at = now;
        pump_.WakeAll();
      }
    }
  }

  void fail(const Error& err) {
    {
      std::lock_guard lk(mu_);
      if (dead_) return;
      dead_ = true;
      if (!err_) err_ = err;
      for (auto& [id, s] : streams_) {
        if (!s->err && !s->remote_ended && !s->closed) s->err = err_;
        s->readers.WakeAll();
        s->writers.WakeAll();
      }
      pump_.WakeAll();
      done_.WakeAll();
    }
    (void)conn_->Close();
  }

  std::shared_ptr<gunStream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // The callbacks run inside mem_recv or mem_send, under mu_.
  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* src, void*) {
    auto* s = static_cast<gunStream*>(src->ptr);
    const std::size_t n = std::min(length, s->out.size() - s->out_off);
    if (n > 0) {
      std::memcpy(buf, s->out.data() + s->out_off, n);
      s->out_off += n;
      if (s->out_off >= s->out.size()) s->writers.WakeAll();
      return static_cast<ssize_t>(n);
    }
    if (s->write_closed || s->closed) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<gunSession*>(user);
    if (!self->server_ || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<gunStream>(self->conn_->executor());
    s->id = frame->hd.stream_id;
    self->streams_[s->id] = s;
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<gunSession*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (self->server_) {
      if (n == ":method") s->method = v;
      else if (n == ":path") s->path = v;
      else if (n == "content-type") s->content_type = v;
    } else if (n == ":status") {
      int status = 0;
      for (char c : v) status = status * 10 + (c - '0');
      s->status = status;
    }
    return 0;
  }
  static int onData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t len, void* user) {
    auto* self = static_cast<gunSession*>(user);
    auto s = self->find(id);
    if (!s) {
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    if (s->closed) {
      // Nobody reads it: give the window back at once.
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    s->in.insert(s->in.end(), data, data + len);
    s->readers.WakeAll();
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<gunSession*>(user);
    auto s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (self->server_ && frame->headers.cat == NGHTTP2_HCAT_REQUEST) self->started_.push_back(s);
      // Interim answers (1xx) are passed over.
      if (!self->server_ && s->status >= 200) s->answered = true;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      s->remote_ended = true;
    s->readers.WakeAll();
    return 0;
  }
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto* self = static_cast<gunSession*>(user);
    auto s = self->find(id);
    if (!s) return 0;
    self->streams_.erase(id);
    s->stream_closed = true;
    if (code != NGHTTP2_NO_ERROR && !s->err && !s->closed && !s->remote_ended)
      s->err = Errorf("h2: stream reset ({})", nghttp2_http2_strerror(code));
    if (!self->server_ && !s->answered && !s->err) s->err = Error::New("h2: stream closed before the answer");
    if (!s->remote_ended && !s->err) s->err = kUnexpectedEOF;
    s->remote_ended = true;
    s->readers.WakeAll();
    s->writers.WakeAll();
    return 0;
  }

 public:
  // Server: answers a request. A tunnel gets 200 and a body fed by its
  // writes; anything else the status alone.
  void Respond(const std::shared_ptr<gunStream>& s, int status) {
    std::lock_guard lk(mu_);
    if (dead_ || s->stream_closed) return;
    const std::string code = std::to_string(status);
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    if (status == 200) {
      const nghttp2_nv hdrs[] = {nv(":status", code), nv("content-type", "application/grpc")};
      nghttp2_data_provider body{};
      body.source.ptr = s.get();
      body.read_callback = &gunSession::readBody;
      nghttp2_submit_response(session_, s->id, hdrs, std::size(hdrs), &body);
    } else {
      s->write_closed = true;
      const nghttp2_nv hdrs[] = {nv(":status", code)};
      nghttp2_submit_response(session_, s->id, hdrs, std::size(hdrs), nullptr);
    }
    pump_.WakeAll();
  }

 private:
  net::ConnPtr conn_;
  const bool server_;
  mutable std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  bool dead_ = false;
  Error err_;
  std::map<std::int32_t, std::shared_ptr<gunStream>> streams_;
  std::vector<std::shared_ptr<gunStream>> started_;
  RequestFn on_request_;
  net::Clock::time_point last_recv_{};
  WaiterList pump_, done_;
};

// A stream's raw bodies as a connection.
class gunStreamConn final : public net::Conn {
 public:
  gunStreamConn(std::shared_ptr<gunSession> session, std::shared_ptr<gunStream> s)
      : session_(std::move(session)), s_(std::move(s)) {}
  ~gunStreamConn() override { (void)session_->Close(s_); }

  Executor executor() const override { return session_->conn()->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override { return session_->Read(s_, p); }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { return session_->Write(s_, p); }
  Status Close() override { return session_->Close(s_); }
  Status CloseWrite() override { return session_->CloseWrite(s_); }
  net::AddrPtr LocalAddr() const override { return session_->conn()->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return session_->conn()->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override {
    s_->read_dl.Set(t);
    return {};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    s_->write_dl.Set(t);
    return {};
  }

 private:
  std::shared_ptr<gunSession> session_;
  std::shared_ptr<gunStream> s_;
};

// The server's view of one tunnel request: writes stop once the handler
// has returned, even from tasks that still hold the connection.
class gunServerConn final : public net::Conn {
 public:
  explicit gunServerConn(net::ConnPtr inner) : inner_(std::move(inner)) {}

  Executor executor() const override { return inner_->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override { return inner_->Read(p); }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    if (closed_.load(std::memory_order_acquire)) co_return net::IoResult{0, kClosed};
    co_return co_await inner_->Write(p);
  }
  Task<Status> WriteBuffer(buf::Buffer b) override {
    if (closed_.load(std::memory_order_acquire)) co_return Fail(kClosed);
    co_return co_await inner_->WriteBuffer(std::move(b));
  }
  void CloseWrapper() { closed_.store(true, std::memory_order_release); }
  Status Close() override { return inner_->Close(); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return inner_; }

 private:
  net::ConnPtr inner_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string ServiceNameToPath(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  return "/" + std::string(name) + "/Tun";
}

std::size_t UVarintLen(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

std::size_t PutHead(std::uint8_t* out, std::uint64_t n) {
  const std::size_t v = UVarintLen(n);
  const std::uint64_t rest = 1 + v + n;
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(rest >> 24);
  out[2] = static_cast<std::uint8_t>(rest >> 16);
  out[3] = static_cast<std::uint8_t>(rest >> 8);
  out[4] = static_cast<std::uint8_t>(rest);
  out[5] = 0x0a;
  std::size_t i = 6;
  while (n >= 0x80) {
    out[i++] = static_cast<std::uint8_t>(n | 0x80);
    n >>= 7;
  }
  out[i++] = static_cast<std::uint8_t>(n);
  return i;
}

net::ConnPtr NewGunConn(net::ConnPtr raw) { return std::make_shared<GunConn>(std::move(raw)); }

Error CheckALPN(const net::ConnPtr& c) {
  auto t = std::dynamic_pointer_cast<tls::Conn>(c);
  const std::string proto = t ? t->State().NegotiatedProtocol : std::string();
  if (proto == "h2") return {};
  return Errorf("http2: unexpected ALPN protocol {}, want {}", proto, "h2");
}

// ---------------------------------------------------------------------------
// The client.

struct Transport::State {
  DialFunc dial;
  std::shared_ptr<const Config> cfg;
  std::string path;
  std::mutex mu;
  std::shared_ptr<gunSession> session;  // set once dialled
  bool dialing = false;
  bool closed = false;
  Error dial_err;  // the dial failed: the transport is dead
  WaiterList dialed;
};

Transport::Transport(DialFunc dial, std::shared_ptr<const Config> cfg) : st_(std::make_shared<State>()) {
  st_->dial = std::move(dial);
  st_->path = ServiceNameToPath(cfg->ServiceName.empty() ? std::string_view("GunService") : cfg->ServiceName);
  st_->cfg = std::move(cfg);
}

Transport::~Transport() { Close(); }

bool Transport::Dead() const {
  std::lock_guard lk(st_->mu);
  if (st_->closed || st_->dial_err) return true;
  return st_->session && st_->session->Dead();
}

void Transport::Close() {
  std::shared_ptr<gunSession> s;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    s = st_->session;
    st_->dialed.WakeAll();
  }
  if (s) s->Shutdown();
}

Task<Result<net::ConnPtr>> Transport::Dial(Context::Ptr ctx) {
  auto st = st_;
  std::shared_ptr<gunSession> session;
  for (;;) {
    WaitSet ws;
    bool dial_now = false;
    {
      std::lock_guard lk(st->mu);
      if (st->closed) co_return Fail(kClosed);
      if (st->dial_err) co_return Fail(st->dial_err);
      if (st->session) {
        session = st->session;
        break;
      }
      if (!st->dialing) {
        st->dialing = true;
        dial_now = true;
      } else {
        ws.Join(st->dialed);
      }
    }
    if (dial_now) {
      // The caller's context bounds the dial, and never more than 5 s.
      auto dctx = Context::WithTimeout(ctx ? ctx : Context::Background(), kGunDialTimeout);
      auto c = co_await st->dial(dctx);
      std::lock_guard lk(st->mu);
      st->dialing = false;
      st->dialed.WakeAll();
      if (!c) {
        st->dial_err = c.error();
        co_return Fail(c.error());
      }
      if (st->closed) {
        (void)(*c)->Close();
        co_return Fail(kClosed);
      }
      st->session = std::make_shared<gunSession>(*c, false);
      st->session->Start(nullptr, st->cfg->PingInterval);
      session = st->session;
      break;
    }
    if (!co_await ws.Wait()) co_return Fail(kCanceled);
  }
  auto s = session->OpenStream(*st->cfg, st->path);
  if (!s) co_return Fail(s.error());
  count_.fetch_add(1, std::memory_order_relaxed);
  std::weak_ptr<Transport> self = weak_from_this();
  (*s)->on_close = [self] {
    if (auto t = self.lock()) t->count_.fetch_sub(1, std::memory_order_relaxed);
  };
  co_return NewGunConn(std::make_shared<gunStreamConn>(session, std::move(*s)));
}

Pool::Pool(DialFunc dial, Config cfg, int max_connections, int min_streams, int max_streams)
    : dial_(std::move(dial)),
      cfg_(std::make_shared<const Config>(std::move(cfg))),
      max_connections_(max_connections),
      min_streams_(min_streams),
      max_streams_(max_streams) {
  if (max_connections_ == 0 && min_streams_ == 0 && max_streams_ == 0) max_connections_ = 1;
}

Pool::~Pool() { (void)Close(); }

std::shared_ptr<Transport> Pool::pick() {
  std::lock_guard lk(mu_);
  // A transport whose connection died is never picked again.
  std::erase_if(transports_, [](const std::shared_ptr<Transport>& t) { return t->Dead(); });
  auto make = [&] {
    transports_.push_back(std::make_shared<Transport>(dial_, cfg_));
    return transports_.back();
  };
  if (transports_.empty()) return make();
  auto least = transports_.front();
  for (const auto& t : transports_)
    if (t->Count() < least->Count()) least = t;
  if (least->Count() == 0) return least;
  if (max_connections_ > 0) {
    if (static_cast<int>(transports_.size()) >= max_connections_) return least;
    if (least->Count() >= min_streams_) return make();
    return least;
  }
  if (max_streams_ > 0 && least->Count() < max_streams_) return least;
  return make();
}

Task<Result<net::ConnPtr>> Pool::Open(Context::Ptr ctx) {
  auto t = pick();
  co_return co_await t->Dial(std::move(ctx));
}

Status Pool::Close() {
  std::vector<std::shared_ptr<Transport>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(transports_);
  }
  for (auto& t : all) t->Close();
  return {};
}

std::vector<std::int64_t> Pool::Counts() const {
  std::lock_guard lk(mu_);
  std::vector<std::int64_t> out;
  for (const auto& t : transports_) out.push_back(t->Count());
  return out;
}

// ---------------------------------------------------------------------------
// The server.

Task<void> Serve(net::ConnPtr conn, std::shared_ptr<const ServerOptions> options) {
  const std::string path = ServiceNameToPath(options->ServiceName);
  auto session = std::make_shared<gunSession>(std::move(conn), true);
  std::weak_ptr<gunSession> weak = session;
  session->Start(
      [weak, options, path](std::shared_ptr<gunStream> s) {
        auto session = weak.lock();
        if (!session) return;
        const bool tunnel =
            s->path == path && s->method == "POST" && s->content_type.starts_with("application/grpc");
        if (!tunnel) {
          ServerRequest req{s->method, s->path, s->content_type};
          session->Respond(s, options->Fallback ? options->Fallback(req) : 404);
          (void)session->Close(s);
          return;
        }
        session->Respond(s, 200);
        auto raw = std::make_shared<gunStreamConn>(session, s);
        auto wrapper = std::make_shared<gunServerConn>(NewGunConn(raw));
        spawn(session->conn()->executor(), [wrapper, raw, options]() -> Task<void> {
          co_await options->Handler(wrapper);
          wrapper->CloseWrapper();
          // Returning ends the response.
          (void)raw->CloseWrite();
        }, "gun handler");
      },
      0);
  co_await session->Done();
}

}  // namespace drovane::gun
