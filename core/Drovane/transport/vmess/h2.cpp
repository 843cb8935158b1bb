#include "transport/vmess/h2.h"

#include <nghttp2/nghttp2.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"

namespace drovane::vmess {

const Error kH2NoHost = Error::Sentinel("h2: no host names");

namespace {

using net::deadline::PipeDeadline;
using net::deadline::WaiterList;
using net::deadline::WaitSet;

std::size_t h2Pick(std::size_t n) {
  std::uint32_t v = 0;
  (void)RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return n == 0 ? 0 : v % n;
}

// The nghttp2 session over one connection and the one stream it carries.
// Everything below mu_ is touched by the callers' reads and writes, by the
// two pump tasks (one feeds received bytes to the session, one writes what
// the session has to send) and by Close from any thread. Only the pump
// writer writes to the connection, only the pump reader reads from it.
class h2Session : public std::enable_shared_from_this<h2Session> {
 public:
  h2Session(net::ConnPtr conn, H2Config cfg)
      : conn_(std::move(conn)), cfg_(std::move(cfg)), read_dl_(conn_->executor()), write_dl_(conn_->executor()) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &h2Session::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &h2Session::onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &h2Session::onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &h2Session::onStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Windows open as reads consume, not as bytes arrive.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2Window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kH2Window);
  }
  ~h2Session() { nghttp2_session_del(session_); }

  void Start() {
    spawn(conn_->executor(), [self = shared_from_this()]() -> Task<void> { co_await self->pumpOut(); }, "h2 writer");
    spawn(conn_->executor(), [self = shared_from_this()]() -> Task<void> { co_await self->pumpIn(); }, "h2 reader");
  }

  const net::ConnPtr& conn() const { return conn_; }

  Task<net::IoResult> Read(std::span<std::uint8_t> p) {
    auto keep = shared_from_this();
    if (auto err = co_await open(); err) co_return net::IoResult{0, err};
    if (p.empty()) co_return net::IoResult{};
    // A read whose cancellation was asked for takes nothing: whoever asked
    // (a race against a timer) drops its result.
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    for (;;) {
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return net::IoResult{0, kCanceled};
      auto dl = read_dl_.Wait();
      WaitSet ws;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return net::IoResult{0, kClosed};
        if (in_off_ < in_.size()) co_return net::IoResult{take(p), {}};
        if (err_) co_return net::IoResult{0, err_};
        if (remote_ended_) co_return net::IoResult{0, kEOF};
        if (dl->Fired()) co_return net::IoResult{0, kTimeout};
        ws.Join(readers_);
      }
      if (!ws.Watch(dl)) continue;
      if (!co_await ws.Wait()) co_return net::IoResult{0, kCanceled};
    }
  }

  Task<net::IoResult> Write(std::span<const std::uint8_t> p) {
    auto keep = shared_from_this();
    if (auto err = co_await open(); err) co_return net::IoResult{0, err};
    std::size_t total = 0;
    while (total < p.size()) {
      const auto chunk = p.subspan(total, std::min(kH2WriteChunk, p.size() - total));
      {
        std::lock_guard lk(mu_);
        if (auto err = writeError(); err) co_return net::IoResult{total, err};
        out_.assign(chunk.begin(), chunk.end());
        out_off_ = 0;
        nghttp2_session_resume_data(session_, stream_);
        pump_.WakeAll();
      }
      // Wait until the session has taken the chunk into frames; on an
      // early end the untaken rest is withdrawn, so what was counted is
      // exactly what will be sent.
      for (;;) {
        auto dl = write_dl_.Wait();
        WaitSet ws;
        Error stop;
        {
          std::lock_guard lk(mu_);
          if (out_off_ >= out_.size()) break;
          stop = writeError();
          if (!stop && dl->Fired()) stop = kTimeout;
          if (!stop) ws.Join(writers_);
        }
        if (!stop && !ws.Watch(dl)) continue;
        if (!stop && co_await ws.Wait()) continue;
        if (!stop) stop = kCanceled;
        std::lock_guard lk(mu_);
        const std::size_t taken = std::min(out_off_, chunk.size());
        out_.clear();
        out_off_ = 0;
        co_return net::IoResult{total + taken, stop};
      }
      total += chunk.size();
      std::lock_guard lk(mu_);
      out_.clear();
      out_off_ = 0;
    }
    co_return net::IoResult{total, {}};
  }

  // Ends the request body; the session goes on carrying the response.
  Status CloseWrite() {
    std::lock_guard lk(mu_);
    if (closed_ || dead_) return Fail(kClosed);
    write_closed_ = true;
    writers_.WakeAll();
    if (stream_ > 0) nghttp2_session_resume_data(session_, stream_);
    pump_.WakeAll();
    return {};
  }

  // END_STREAM (when a request was sent) goes out before the connection
  // closes; the pump writer closes it once the session has nothing more to
  // send, within a write deadline.
  Status Close() {
    bool now = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      write_closed_ = true;
      // A write in progress keeps its chunk: it sees the close and counts
      // only what the session had taken.
      now = stream_ <= 0 || dead_;
      if (!now) nghttp2_session_resume_data(session_, stream_);
      readers_.WakeAll();
      writers_.WakeAll();
      pump_.WakeAll();
    }
    if (now) {
      fail(kClosed);
    } else {
      (void)conn_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
    }
    return {};
  }

  void SetReadDeadline(net::Deadline t) { read_dl_.Set(t); }
  void SetWriteDeadline(net::Deadline t) { write_dl_.Set(t); }

 private:
  // Sends the request once (the first read or write to get here does) and
  // waits for the response headers; a cancelled wait leaves the request in
  // place for the next call.
  Task<Error> open() {
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return kClosed;
      if (stream_ == 0 && !dead_) {
        const std::string host = cfg_.Hosts[h2Pick(cfg_.Hosts.size())];
        const std::string path = cfg_.Path.empty() ? "/" : cfg_.Path;
        auto nv = [](std::string_view n, std::string_view v) {
          return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                            reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                            NGHTTP2_NV_FLAG_NONE};
        };
        const nghttp2_nv hdrs[] = {nv(":method", "PUT"),         nv(":scheme", "https"),
                                   nv(":authority", host),       nv(":path", path),
                                   nv("accept-encoding", "identity"), nv("user-agent", "Go-http-client/2.0")};
        nghttp2_data_provider body{};
        body.read_callback = &h2Session::readBody;
        const auto id = nghttp2_submit_request(session_, nullptr, hdrs, std::size(hdrs), &body, nullptr);
        if (id < 0) {
          stream_ = -1;
          err_ = Errorf("h2: cannot open a stream: {}", nghttp2_strerror(id));
        } else {
          stream_ = id;
        }
        pump_.WakeAll();
      }
    }
    for (;;) {
      WaitSet ws;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return kClosed;
        if (answered_) co_return Error{};
        if (err_) co_return err_;
        if (dead_) co_return kClosed;
        ws.Join(readers_);
      }
      if (!co_await ws.Wait()) co_return kCanceled;
    }
  }

  // Under mu_.
  Error writeError() const {
    if (closed_ || write_closed_) return kClosed;
    if (err_) return err_;
    if (dead_ || stream_closed_) return kClosed;
    return {};
  }

  // Under mu_: copies what p holds room for and opens the windows by as much.
  std::size_t take(std::span<std::uint8_t> p) {
    const std::size_t n = std::min(p.size(), in_.size() - in_off_);
    std::memcpy(p.data(), in_.data() + in_off_, n);
    in_off_ += n;
    if (in_off_ == in_.size()) {
      in_.clear();
      in_off_ = 0;
    } else if (in_off_ > in_.size() / 2) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_off_));
      in_off_ = 0;
    }
    if (!dead_ && stream_ > 0) {
      nghttp2_session_consume(session_, stream_, n);
      pump_.WakeAll();
    }
    return n;
  }

  Task<void> pumpOut() {
    auto self = shared_from_this();
    for (;;) {
      WaitSet ws;
      std::string out;
      bool done = false;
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
        done = out.empty() && (closed_ || err_);
      }
      if (!out.empty()) {
        auto w = co_await conn_->Write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
        if (w.err) {
          fail(w.err);
          co_return;
        }
        continue;
      }
      if (done) {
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
      if (got.n > 0) {
        std::lock_guard lk(mu_);
        if (dead_) co_return;
        const auto rv = nghttp2_session_mem_recv(session_, buf.data(), got.n);
        if (rv < 0) bad = Errorf("h2: {}", nghttp2_strerror(static_cast<int>(rv)));
        pump_.WakeAll();
      }
      if (!bad && got.err) bad = got.err.is(kEOF) ? kUnexpectedEOF : got.err;
      if (bad) {
        fail(bad);
        co_return;
      }
    }
  }

  // The session is over: every waiting call ends and the connection closes.
  void fail(const Error& err) {
    {
      std::lock_guard lk(mu_);
      if (dead_) return;
      dead_ = true;
      // After our own close or the response's end, a failing connection is
      // no news to the reader.
      if (!err_ && !closed_ && !remote_ended_) err_ = err;
      readers_.WakeAll();
      writers_.WakeAll();
      pump_.WakeAll();
    }
    (void)conn_->Close();
  }

  // The callbacks run inside mem_recv or mem_send, under mu_.
  static ssize_t readBodyImpl(h2Session* self, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    if (self->closed_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    const std::size_t n = std::min(length, self->out_.size() - self->out_off_);
    if (n > 0) {
      std::memcpy(buf, self->out_.data() + self->out_off_, n);
      self->out_off_ += n;
      if (self->out_off_ >= self->out_.size()) self->writers_.WakeAll();
      return static_cast<ssize_t>(n);
    }
    if (self->write_closed_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    return readBodyImpl(static_cast<h2Session*>(user), buf, length, flags);
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<h2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->stream_) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      int status = 0;
      for (std::size_t i = 0; i < valuelen; ++i) status = status * 10 + (value[i] - '0');
      self->status_ = status;
    }
    return 0;
  }
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* user) {
    auto* self = static_cast<h2Session*>(user);
    if (id != self->stream_) return 0;
    self->in_.insert(self->in_.end(), data, data + len);
    self->readers_.WakeAll();
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<h2Session*>(user);
    if (frame->hd.stream_id != self->stream_) return 0;
    // Interim answers (1xx) are passed over.
    if (frame->hd.type == NGHTTP2_HEADERS && self->status_ >= 200) self->answered_ = true;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      self->remote_ended_ = true;
    self->readers_.WakeAll();
    return 0;
  }
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto* self = static_cast<h2Session*>(user);
    if (id != self->stream_) return 0;
    self->stream_closed_ = true;
    if (code != NGHTTP2_NO_ERROR && !self->err_)
      self->err_ = Errorf("h2: stream reset by the server ({})", nghttp2_http2_strerror(code));
    if (!self->answered_ && !self->err_) self->err_ = Error::New("h2: stream closed before the answer");
    self->remote_ended_ = true;
    self->readers_.WakeAll();
    self->writers_.WakeAll();
    return 0;
  }

  net::ConnPtr conn_;
  H2Config cfg_;
  PipeDeadline read_dl_, write_dl_;
  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  std::int32_t stream_ = 0;  // 0: no request yet; -1: the request failed
  int status_ = 0;
  bool answered_ = false;       // final response headers arrived
  bool remote_ended_ = false;   // the response body ended
  bool stream_closed_ = false;  // the stream is gone both ways
  bool write_closed_ = false;   // END_STREAM asked for
  bool closed_ = false;         // Close was called
  bool dead_ = false;           // the session is over
  Error err_;
  std::vector<std::uint8_t> in_;  // received, not yet read; bounded by our window
  std::size_t in_off_ = 0;
  std::vector<std::uint8_t> out_;  // the chunk the current write hands over
  std::size_t out_off_ = 0;
  WaiterList readers_, writers_, pump_;
};

class h2Conn final : public net::Conn {
 public:
  explicit h2Conn(std::shared_ptr<h2Session> s) : s_(std::move(s)) {}
  ~h2Conn() override { (void)s_->Close(); }

  Executor executor() const override { return s_->conn()->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override { return s_->Read(p); }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { return s_->Write(p); }
  Status Close() override { return s_->Close(); }
  Status CloseWrite() override { return s_->CloseWrite(); }
  net::AddrPtr LocalAddr() const override { return s_->conn()->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return s_->conn()->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override {
    s_->SetReadDeadline(t);
    return {};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    s_->SetWriteDeadline(t);
    return {};
  }
  net::ConnPtr Upstream() const override { return s_->conn(); }

 private:
  std::shared_ptr<h2Session> s_;
};

}  // namespace

Task<Result<net::ConnPtr>> StreamH2Conn(Context::Ptr ctx, net::ConnPtr conn, H2Config cfg) {
  if (ctx && ctx->Err()) co_return Fail(ctx->Err());
  if (cfg.Hosts.empty()) co_return Fail(kH2NoHost);
  auto s = std::make_shared<h2Session>(std::move(conn), std::move(cfg));
  s->Start();
  co_return net::ConnPtr(std::make_shared<h2Conn>(std::move(s)));
}

}  // namespace drovane::vmess
