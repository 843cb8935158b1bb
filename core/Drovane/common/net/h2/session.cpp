#include "common/net/h2/session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"

namespace drovane::net::h2 {

namespace {

using net::deadline::WaitSet;

// How long a ping may go unanswered before the connection counts as dead.
constexpr auto kPingTimeout = std::chrono::seconds(15);
// The most the writer gathers from the session for one connection write.
constexpr std::size_t kSendBatch = 256 * 1024;

nghttp2_nv headerNv(const Header& h) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.first.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.second.data())), h.first.size(),
                    h.second.size(), NGHTTP2_NV_FLAG_NONE};
}

std::vector<nghttp2_nv> headerNvs(std::span<const Header> headers) {
  std::vector<nghttp2_nv> out;
  out.reserve(headers.size());
  for (const auto& h : headers) out.push_back(headerNv(h));
  return out;
}

}  // namespace

// The callbacks run inside mem_recv or mem_send, under the session's mutex.
struct Session::Callbacks {
  // A DATA frame's payload is not copied into nghttp2's buffer: sendData,
  // called within the same mem_send, puts it behind the frame's header
  // straight into the batch the writer sends.
  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* s = static_cast<Stream*>(src->ptr);
    const std::size_t n = std::min(length, s->out.size() - s->out_off);
    if (n > 0) {
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      return static_cast<ssize_t>(n);
    }
    if (s->write_closed || s->closed) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  static int sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                      nghttp2_data_source* src, void* user) {
    auto* self = static_cast<Session*>(user);
    auto* s = static_cast<Stream*>(src->ptr);
    std::string* out = self->gathering_;
    if (!out || length > s->out.size() - s->out_off) return NGHTTP2_ERR_CALLBACK_FAILURE;
    const std::size_t pad = frame->data.padlen;
    out->append(reinterpret_cast<const char*>(framehd), 9);
    if (pad > 0) out->push_back(static_cast<char>(pad - 1));
    out->append(reinterpret_cast<const char*>(s->out.data() + s->out_off), length);
    if (pad > 1) out->append(pad - 1, '\0');
    s->out_off += length;
    if (s->out_off >= s->out.size()) s->writers.WakeAll();
    // A batch is full: the rest waits for the next.
    return out->size() >= kSendBatch ? NGHTTP2_ERR_PAUSE : 0;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (!self->opts_.Server || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;
    auto s = self->NewStream();
    s->id = frame->hd.stream_id;
    self->streams_[s->id] = s;
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (self->opts_.Server) {
      s->header_bytes += n.size() + v.size();
      if (n == ":method") s->method = v;
      else if (n == ":path") s->path = v;
      else if (n == "content-type") s->content_type = v;
    } else if (n == ":status") {
      int status = 0;
      for (char c : v) status = status * 10 + (c - '0');
      s->status = status;
      // An interim answer's fields are not the final one's.
      s->response_headers.clear();
      s->header_bytes = 0;
    } else if (!s->answered && s->header_bytes + n.size() + v.size() <= kMaxAnswerHeader) {
      s->header_bytes += n.size() + v.size();
      s->response_headers.emplace_back(n, v);
    }
    return 0;
  }

  static int onData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                    std::size_t len, void* user) {
    auto* self = static_cast<Session*>(user);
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
    auto* self = static_cast<Session*>(user);
    auto s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (self->opts_.Server && frame->headers.cat == NGHTTP2_HCAT_REQUEST) self->started_.push_back(s);
      // Interim answers (1xx) are passed over.
      if (!self->opts_.Server && s->status >= 200) s->answered = true;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      s->remote_ended = true;
    s->readers.WakeAll();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto* self = static_cast<Session*>(user);
    auto s = self->find(id);
    if (!s) return 0;
    self->streams_.erase(id);
    self->grown_ -= s->grown;
    s->stream_closed = true;
    if (code != NGHTTP2_NO_ERROR && !s->err && !s->closed && !s->remote_ended)
      s->err = Errorf("{} ({})", self->opts_.ResetText, nghttp2_http2_strerror(code));
    if (!self->opts_.Server && !s->answered && !s->err) s->err = Error::New("h2: stream closed before the answer");
    if (!s->remote_ended && !s->err) s->err = kUnexpectedEOF;
    s->remote_ended = true;
    s->readers.WakeAll();
    s->writers.WakeAll();
    return 0;
  }
};

Session::Session(net::ConnPtr conn, SessionOptions opts) : conn_(std::move(conn)), opts_(std::move(opts)) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &Callbacks::sendData);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows open as reads consume, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  if (opts_.Server) nghttp2_session_server_new2(&session_, cbs, this, opt);
  else nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  std::vector<nghttp2_settings_entry> iv;
  // A server may not send ENABLE_PUSH.
  if (!opts_.Server) iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  if (opts_.MaxConcurrentStreams > 0) iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts_.MaxConcurrentStreams});
  iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(opts_.Window)});
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        opts_.ConnectionWindow > 0 ? opts_.ConnectionWindow : opts_.Window);
}

Session::~Session() { nghttp2_session_del(session_); }

void Session::Start(RequestFn on_request) {
  on_request_ = std::move(on_request);
  last_recv_ = net::Clock::now();
  spawn(conn_->executor(), [self = shared_from_this()]() -> Task<void> { co_await self->pumpOut(); }, "h2 writer");
  spawn(conn_->executor(), [self = shared_from_this()]() -> Task<void> { co_await self->pumpIn(); }, "h2 reader");
  if (opts_.PingInterval > 0) {
    spawn(conn_->executor(), [self = shared_from_this()]() -> Task<void> {
      co_await self->pinger(std::chrono::seconds(self->opts_.PingInterval));
    }, "h2 pinger");
  }
}

bool Session::Dead() const {
  std::lock_guard lk(mu_);
  return dead_;
}

Error Session::Err() const {
  std::lock_guard lk(mu_);
  return dead_ ? err_ : Error{};
}

Task<void> Session::Done() {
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

Error Session::Submit(const std::shared_ptr<Stream>& s, std::span<const Header> headers, bool wake) {
  const auto nvs = headerNvs(headers);
  std::lock_guard lk(mu_);
  if (dead_) return err_ ? err_ : kClosed;
  nghttp2_data_provider body{};
  body.source.ptr = s.get();
  body.read_callback = &Callbacks::readBody;
  const auto id = nghttp2_submit_request(session_, nullptr, nvs.data(), nvs.size(), &body, nullptr);
  if (id < 0) {
    s->err = Errorf("h2: cannot open a stream: {}", nghttp2_strerror(id));
    return s->err;
  }
  s->id = id;
  streams_[id] = s;
  if (wake) pump_.WakeAll();
  return {};
}

void Session::Respond(const std::shared_ptr<Stream>& s, std::span<const Header> headers, bool body) {
  const auto nvs = headerNvs(headers);
  std::lock_guard lk(mu_);
  if (dead_ || s->stream_closed) return;
  if (body) {
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = &Callbacks::readBody;
    nghttp2_submit_response(session_, s->id, nvs.data(), nvs.size(), &provider);
  } else {
    s->write_closed = true;
    nghttp2_submit_response(session_, s->id, nvs.data(), nvs.size(), nullptr);
  }
  pump_.WakeAll();
}

Task<Error> Session::Answered(const std::shared_ptr<Stream>& s, const net::deadline::LazyPipeDeadline* deadline) {
  for (;;) {
    auto dl = deadline ? deadline->Wait() : nullptr;
    WaitSet ws;
    {
      std::lock_guard lk(mu_);
      if (s->closed) co_return kClosed;
      if (s->answered) co_return Error{};
      if (s->err) co_return s->err;
      if (dead_) co_return err_ ? err_ : kClosed;
      if (dl && dl->Fired()) co_return kTimeout;
      ws.Join(s->readers);
      // A first write deadline wakes the writers, not the readers.
      if (deadline == &s->write_dl) ws.Join(s->writers);
    }
    // As in Read: a first deadline set since the look above is seen here.
    if (deadline && !dl && deadline->Wait()) continue;
    if (dl && !ws.Watch(dl)) continue;
    if (!co_await ws.Wait()) co_return kCanceled;
  }
}

Task<net::IoResult> Session::Read(std::shared_ptr<Stream> s, std::span<std::uint8_t> p) {
  return read(std::move(s), p, nullptr);
}

Task<net::IoResult> Session::ReadLent(std::shared_ptr<Stream> s, net::LendingReader::Lent& lent) {
  return read(std::move(s), {}, &lent);
}

void Session::GiveBack(const std::shared_ptr<Stream>& s, net::LendingReader::Lent& lent) {
  // What a burst's buffer may keep for the next.
  constexpr std::size_t kKeptSpare = 256 * 1024;
  std::lock_guard lk(mu_);
  if (!s->closed && !lent.bufs.empty() && s->in_spare.capacity() == 0 && lent.bufs.front().capacity() <= kKeptSpare) {
    s->in_spare = std::move(lent.bufs.front());
    s->in_spare.clear();
  }
  lent.bufs.clear();
  lent.skip = 0;
}

std::size_t Session::Peek(const std::shared_ptr<Stream>& s, std::span<std::uint8_t> p) {
  std::lock_guard lk(mu_);
  const std::size_t n = std::min(p.size(), s->in.size() - s->in_off);
  std::memcpy(p.data(), s->in.data() + s->in_off, n);
  return n;
}

Task<net::IoResult> Session::read(std::shared_ptr<Stream> s, std::span<std::uint8_t> p,
                                  net::LendingReader::Lent* lent) {
  auto keep = shared_from_this();
  if (!opts_.Server) {
    if (auto err = co_await Answered(s, &s->read_dl); err) co_return net::IoResult{0, err};
  }
  if (lent ? !lent->bufs.empty() : p.empty()) co_return net::IoResult{};
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  for (;;) {
    if (cs.cancelled() != boost::asio::cancellation_type::none) co_return net::IoResult{0, kCanceled};
    auto dl = s->read_dl.Wait();
    WaitSet ws;
    {
      std::lock_guard lk(mu_);
      if (s->closed) co_return net::IoResult{0, kClosed};
      if (s->in_off < s->in.size()) co_return net::IoResult{lent ? lend(*s, *lent) : take(*s, p), {}};
      if (s->err) co_return net::IoResult{0, s->err};
      if (s->remote_ended) co_return net::IoResult{0, kEOF};
      if (dead_) co_return net::IoResult{0, err_ ? err_ : kClosed};
      if (dl && dl->Fired()) co_return net::IoResult{0, kTimeout};
      ws.Join(s->readers);
    }
    // A first deadline set since the look above woke the readers before
    // this one joined them: it is seen here instead.
    if (!dl && s->read_dl.Wait()) continue;
    if (dl && !ws.Watch(dl)) continue;
    if (!co_await ws.Wait()) co_return net::IoResult{0, kCanceled};
  }
}

Task<net::IoResult> Session::Write(std::shared_ptr<Stream> s, std::span<const std::uint8_t> p) {
  auto keep = shared_from_this();
  const auto ex = co_await boost::asio::this_coro::executor;
  std::size_t total = 0;
  while (total < p.size()) {
    const auto chunk = p.subspan(total, std::min(kWriteChunk, p.size() - total));
    {
      std::lock_guard lk(mu_);
      if (auto err = writeError(*s); err) co_return net::IoResult{total, err};
      // The chunk is read in place: the write waits until it is taken or
      // withdrawn, so the caller's bytes outlive their use.
      s->out = chunk;
      s->out_off = 0;
      nghttp2_session_resume_data(session_, s->id);
    }
    // Framed and written from this thread when no write is at work (else
    // the one at work takes it): from another thread than the connection's,
    // the writer task would first have to be woken there. A task of its
    // own, which runs at once up to its first wait: a cancellation of this
    // write must not cut the connection's write short.
    spawn(ex, [self = shared_from_this()]() -> Task<void> { co_await self->sendFromCaller(); }, "h2 write");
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
        if (!stop && dl && dl->Fired()) stop = kTimeout;
        if (!stop) ws.Join(s->writers);
      }
      if (!stop && !dl && s->write_dl.Wait()) continue;
      if (!stop && dl && !ws.Watch(dl)) continue;
      if (!stop && co_await ws.Wait()) continue;
      if (!stop) stop = kCanceled;
      std::lock_guard lk(mu_);
      const std::size_t taken = std::min(s->out_off, chunk.size());
      s->out = {};
      s->out_off = 0;
      co_return net::IoResult{total + taken, stop};
    }
    total += chunk.size();
    std::lock_guard lk(mu_);
    s->out = {};
    s->out_off = 0;
  }
  co_return net::IoResult{total, {}};
}

Status Session::CloseWrite(const std::shared_ptr<Stream>& s) {
  std::lock_guard lk(mu_);
  if (s->closed || dead_) return Fail(kClosed);
  s->write_closed = true;
  s->writers.WakeAll();
  if (s->id > 0) nghttp2_session_resume_data(session_, s->id);
  pump_.WakeAll();
  return {};
}

// Under mu_; returns the close callback to run outside it.
std::function<void()> Session::closeLocked(Stream& s) {
  if (s.closed) return nullptr;
  s.closed = true;
  s.write_closed = true;
  auto cb = std::move(s.on_close);
  if (!dead_ && !s.stream_closed && s.id > 0) {
    const std::size_t held = s.in.size() - s.in_off;
    if (held > 0) nghttp2_session_consume(session_, s.id, held);
    nghttp2_session_resume_data(session_, s.id);
  }
  s.in.clear();
  s.in_off = 0;
  s.in_spare = {};
  s.readers.WakeAll();
  s.writers.WakeAll();
  pump_.WakeAll();
  return cb;
}

Status Session::Close(const std::shared_ptr<Stream>& s) {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    cb = closeLocked(*s);
  }
  if (cb) cb();
  return {};
}

void Session::CloseLast(const std::shared_ptr<Stream>& s) {
  std::function<void()> cb;
  bool now = false;
  {
    std::lock_guard lk(mu_);
    if (s->closed) return;
    cb = closeLocked(*s);
    now = dead_ || s->id <= 0;
    if (!now) closing_ = true;
  }
  if (cb) cb();
  if (now) fail(kClosed);
  else (void)conn_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
}

// Under mu_.
Error Session::writeError(const Stream& s) const {
  if (s.closed || s.write_closed) return kClosed;
  if (s.err) return s.err;
  if (dead_) return err_ ? err_ : kClosed;
  if (s.stream_closed) return kClosed;
  return {};
}

// Under mu_: copies what p holds room for and opens the windows by as much.
std::size_t Session::take(Stream& s, std::span<std::uint8_t> p) {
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
  consumed(s, n);
  return n;
}

// Under mu_: hands over all s holds, in its buffer; the spare one takes
// what comes next.
std::size_t Session::lend(Stream& s, net::LendingReader::Lent& lent) {
  const std::size_t n = s.in.size() - s.in_off;
  lent.skip = s.in_off;
  lent.bufs.push_back(std::move(s.in));
  s.in = std::move(s.in_spare);
  s.in.clear();
  s.in_spare = {};
  s.in_off = 0;
  consumed(s, n);
  return n;
}

// Under mu_: the reader took n bytes; the windows open by as much.
void Session::consumed(Stream& s, std::size_t n) {
  // The writer is woken only for a window update that is due: most reads
  // free too little for one, and the writer may be on another thread.
  if (!dead_ && !s.stream_closed) {
    const std::int32_t unacked = nghttp2_session_get_stream_effective_recv_data_length(session_, s.id);
    nghttp2_session_consume(session_, s.id, n);
    growWindow(s, unacked);
    if (nghttp2_session_want_write(session_)) pump_.WakeAll();
  } else if (!dead_) {
    nghttp2_session_consume_connection(session_, n);
    if (nghttp2_session_want_write(session_)) pump_.WakeAll();
  }
}

// Under mu_, after s's reader took bytes; unacked is what nghttp2 counted
// received and not yet given back before that. When the read made it send
// the window's update (it does once half the window was read) and the
// reader left at most a quarter of the window unread, the window, not the
// reader, holds the stream back: it doubles, within the session's budget.
void Session::growWindow(Stream& s, std::int32_t unacked) {
  if (opts_.MaxWindow <= opts_.Window) return;
  if (nghttp2_session_get_stream_effective_recv_data_length(session_, s.id) >= unacked) return;
  const std::int32_t window = nghttp2_session_get_stream_effective_local_window_size(session_, s.id);
  const std::size_t held = s.in.size() - s.in_off;
  if (window <= 0 || held > static_cast<std::size_t>(window) / 4 || window >= opts_.MaxWindow ||
      grown_ >= opts_.MaxWindow)
    return;
  const std::int64_t grow =
      std::min<std::int64_t>({window, static_cast<std::int64_t>(opts_.MaxWindow) - window, opts_.MaxWindow - grown_});
  if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, s.id, static_cast<std::int32_t>(window + grow)) != 0)
    return;
  // What nghttp2 made of it.
  const std::int32_t now = nghttp2_session_get_stream_effective_local_window_size(session_, s.id);
  if (now > window) {
    grown_ += now - window;
    s.grown += now - window;
  }
}

std::shared_ptr<Stream> Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// Under mu_: the frames the session has to send now, up to kSendBatch; a
// failure goes to err_.
void Session::gatherLocked(std::string& out) {
  const std::uint8_t* data = nullptr;
  gathering_ = &out;
  struct Done {
    std::string*& at;
    ~Done() { at = nullptr; }
  } done{gathering_};
  for (;;) {
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      err_ = Errorf("h2: {}", nghttp2_strerror(static_cast<int>(n)));
      break;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (out.size() >= kSendBatch) break;
  }
}

Task<void> Session::sendFromCaller() {
  auto self = shared_from_this();
  std::string out;
  {
    std::lock_guard lk(mu_);
    if (dead_ || writing_) co_return;
    gatherLocked(out);
    if (err_) pump_.WakeAll();
    if (out.empty()) co_return;
    writing_ = true;
  }
  auto w = co_await conn_->Write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  bool more = false;
  {
    std::lock_guard lk(mu_);
    writing_ = false;
    more = !dead_ && (err_ || closing_ || nghttp2_session_want_write(session_) || !nghttp2_session_want_read(session_));
  }
  if (w.err) {
    fail(w.err);
    co_return;
  }
  // What came meanwhile (or a batch's rest) is the writer task's.
  if (more) pump_.WakeAll();
}

Task<void> Session::pumpOut() {
  auto self = shared_from_this();
  // Kept through a burst so that a batch does not grow a new string from
  // nothing, copying it at each step; let go while idle.
  std::string out;
  for (;;) {
    WaitSet ws;
    out.clear();
    bool over = false;
    {
      std::lock_guard lk(mu_);
      if (dead_) co_return;
      ws.Join(pump_);
      // A caller writing now wakes this task when it is done.
      if (!writing_) {
        gatherLocked(out);
        // Nothing more to send and nothing more will come (or the last
        // stream is closed and gone out): the session is over.
        over = out.empty() && (err_ || closing_ ||
                               (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)));
        if (!out.empty()) writing_ = true;
      }
    }
    if (!out.empty()) {
      auto w = co_await conn_->Write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
      {
        std::lock_guard lk(mu_);
        writing_ = false;
      }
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
    out = {};
    (void)co_await ws.Wait();
  }
}

Task<void> Session::pumpIn() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(32 * 1024);
  for (;;) {
    auto got = co_await conn_->Read(buf);
    Error bad;
    std::vector<std::shared_ptr<Stream>> started;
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
    for (auto& s : started)
      if (on_request_) on_request_(std::move(s));
    if (!bad && got.err) bad = got.err.is(kEOF) ? kUnexpectedEOF : got.err;
    if (bad) {
      fail(bad);
      co_return;
    }
  }
}

Task<void> Session::pinger(std::chrono::seconds interval) {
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
    if (sent && now - sent_at > kPingTimeout) {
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

// The session is over: every waiting call ends and the connection closes.
void Session::fail(const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (dead_) return;
    dead_ = true;
    if (!err_) err_ = err;
    // After our own close or the peer's end, a failing connection is no
    // news to the stream's reader.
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

}  // namespace drovane::net::h2
