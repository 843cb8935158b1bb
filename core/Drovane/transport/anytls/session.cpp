#include "transport/anytls/session.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "common/async/run_on.h"
#include "common/async/spawn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/deadline/signal.h"
#include "log/log.h"
#include "transport/anytls/frame.h"
#include "transport/internal/io.h"

namespace drovane::transport::anytls {

namespace {

using net::deadline::kClosedPipe;

constexpr std::string_view kNoSettings = "client did not send its settings";
constexpr std::string_view kTooManyStreams = "too many streams";

std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// ---- Session ----

Session::Session(net::ConnPtr conn, std::shared_ptr<PaddingSlot> padding, SessionOptions options,
                 StreamHandler on_new_stream)
    : conn_(std::move(conn)),
      padding_(std::move(padding)),
      options_(options),
      on_new_stream_(std::move(on_new_stream)),
      gate_(conn_->executor(), 1),
      buffering_(options.is_client),
      send_padding_(options.is_client) {}

Session::~Session() = default;

void Session::SetDieHook(std::function<void()> f) {
  std::lock_guard lk(mu_);
  die_hook_ = std::move(f);
}

std::size_t Session::NumStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

bool Session::SynAckPending() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(synack_cancel_);
}

Task<void> Session::Run() {
  auto self = shared_from_this();
  if (options_.is_client) {
    const auto f = padding_->load();
    const StringMap settings{{"v", std::string(kProtocolVersion)},
                             {"client", std::string(kClientName)},
                             {"padding-md5", f->Md5()}};
    const auto text = ToBytes(settings);
    // Kept in the buffer until the first stream's data.
    (void)co_await write_control(kCmdSettings, 0, AsBytes(text));
    spawn(executor(), [self]() -> Task<void> {
      (void)co_await self->recv_loop();
      (void)self->Close();
    }, "anytls session");
    co_return;
  }
  (void)co_await recv_loop();
  (void)Close();
}

Status Session::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Fail(kClosedPipe);
  std::function<void()> hook;
  std::vector<StreamPtr> all;
  {
    std::lock_guard lk(mu_);
    hook = std::exchange(die_hook_, nullptr);
    for (auto& [id, w] : streams_)
      if (auto s = w.lock()) all.push_back(std::move(s));
    streams_.clear();
  }
  if (hook) hook();
  for (auto& s : all) s->close_locally();
  return conn_->Close();
}

Task<Result<StreamPtr>> Session::OpenStream() {
  auto keep = shared_from_this();
  auto op = open_stream();
  Result<StreamPtr> failed = Fail(kCanceled);
  co_return co_await RunOnExecutor(executor(), std::move(op), std::move(failed));
}

Task<Result<StreamPtr>> Session::open_stream() {
  auto self = shared_from_this();
  if (IsClosed()) co_return Fail(kClosedPipe);
  const std::uint32_t id = stream_id_.fetch_add(1) + 1;
  auto s = std::make_shared<Stream>(self, id);
  // A reused session whose server answers SYN with SYNACK: no answer in
  // time means the server is gone.
  if (id >= 2 && PeerVersion() >= 2) arm_synack_check();
  auto r = co_await write_control(kCmdSYN, id);
  if (r.err) co_return Fail(r.err);
  buffering_.store(false);
  {
    std::lock_guard lk(mu_);
    if (IsClosed()) co_return Fail(kClosedPipe);
    streams_[id] = s;
  }
  co_return s;
}

void Session::arm_synack_check() {
  auto t = std::make_shared<boost::asio::steady_timer>(executor(), options_.synack_timeout);
  std::weak_ptr<Session> w = shared_from_this();
  t->async_wait([w](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = w.lock()) {
      log::Debugln("[AnyTLS] no SYNACK within {} ms, closing the session", s->options_.synack_timeout.count());
      (void)s->Close();
    }
  });
  std::function<void()> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(synack_cancel_, [t] { t->cancel(); });
  }
  if (old) old();
}

void Session::cancel_synack_check() {
  std::function<void()> f;
  {
    std::lock_guard lk(mu_);
    f = std::exchange(synack_cancel_, nullptr);
  }
  if (f) f();
}

Task<net::IoResult> Session::write_conn(std::vector<std::uint8_t> b, bool control) {
  auto self = shared_from_this();
  auto op = [](std::shared_ptr<Session> s, std::vector<std::uint8_t> b, bool control) -> Task<net::IoResult> {
    if (auto err = co_await s->gate_.Acquire(); err) co_return net::IoResult{0, err};
    SemaphoreHold hold(s->gate_);
    if (control) (void)s->conn_->SetWriteDeadline(net::Clock::now() + s->options_.control_write_timeout);
    auto r = co_await s->write_locked(std::move(b));
    if (control && !r.err) (void)s->conn_->SetWriteDeadline(net::kNoDeadline);
    co_return r;
  }(self, std::move(b), control);
  // Data goes to the connection from the writer's own thread (the
  // connection's writes are safe beside its reader there, and the gate is
  // any thread's): a hop to the session's thread and back per write costs
  // more than the write. Control frames keep to the session's executor.
  if (!control) co_return co_await std::move(op);
  net::IoResult failed{0, kCanceled};
  co_return co_await RunOnExecutor(executor(), std::move(op), std::move(failed));
}

// Under gate_, on the executor. Each conn_->Write is one record when it fits.
Task<net::IoResult> Session::write_locked(std::vector<std::uint8_t> b) {
  if (buffering_) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    co_return net::IoResult{b.size(), {}};
  }
  if (!buffer_.empty()) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    b = std::exchange(buffer_, {});
  }
  if (send_padding_) {
    const std::uint32_t pkt = ++pkt_counter_;
    const auto f = padding_->load();
    if (pkt < f->Stop()) {
      const auto sizes = f->GenerateRecordPayloadSizes(pkt);
      std::span<const std::uint8_t> rest(b);
      std::size_t sent = 0;
      std::vector<std::uint8_t> out;
      for (const int l : sizes) {
        if (l == kCheckMark) {
          if (rest.empty()) break;
          continue;
        }
        const auto size = static_cast<std::size_t>(l);
        out.clear();
        std::size_t taken = 0;
        if (rest.size() > size) {
          taken = size;
          out.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(size));
          rest = rest.subspan(size);
        } else if (!rest.empty()) {
          taken = rest.size();
          out.assign(rest.begin(), rest.end());
          const auto missing = static_cast<std::ptrdiff_t>(size) - static_cast<std::ptrdiff_t>(rest.size()) -
                               static_cast<std::ptrdiff_t>(kHeaderSize);
          if (missing > 0) {
            const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(missing));
            AppendFrame(out, kCmdWaste, 0, zeros);
          }
          rest = {};
        } else {
          const std::vector<std::uint8_t> zeros(size);
          AppendFrame(out, kCmdWaste, 0, zeros);
        }
        auto r = co_await conn_->Write(out);
        if (r.err) co_return net::IoResult{0, r.err};
        sent += taken;
      }
      if (!rest.empty()) {
        auto r = co_await conn_->Write(rest);
        co_return net::IoResult{sent + r.n, r.err};
      }
      co_return net::IoResult{b.size(), {}};
    }
    send_padding_ = false;
  }
  co_return co_await conn_->Write(b);
}

Task<net::IoResult> Session::write_control(std::uint8_t cmd, std::uint32_t sid, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> f;
  f.reserve(kHeaderSize + body.size());
  AppendFrame(f, cmd, sid, body);
  auto r = co_await write_conn(std::move(f), true);
  if (r.err) {
    (void)Close();
    co_return r;
  }
  co_return net::IoResult{body.size(), {}};
}

// All frames of one write go to the connection as one write: a relay's
// 64 KiB chunk is two frames, and written apart they cost a record, a send
// and a delivery each. The frames share the bytes evenly, so that neither is
// a sliver the reader takes on its own.
Task<net::IoResult> Session::write_data(std::uint32_t sid, std::span<const std::uint8_t> p) {
  const std::size_t frames = std::max<std::size_t>(1, (p.size() + kMaxBody - 1) / kMaxBody);
  std::vector<std::uint8_t> f;
  f.reserve(frames * kHeaderSize + p.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t n = (p.size() - done) / (frames - i);
    AppendFrame(f, kCmdPSH, sid, p.subspan(done, n));
    done += n;
  }
  auto r = co_await write_conn(std::move(f), false);
  if (!r.err) co_return net::IoResult{p.size(), {}};
  // Count the data of the frames that went out whole.
  std::size_t sent = 0, at = 0;
  done = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t n = (p.size() - done) / (frames - i);
    at += kHeaderSize + n;
    if (at > r.n) break;
    sent += n;
    done += n;
  }
  co_return net::IoResult{sent, r.err};
}

void Session::stream_closed(std::uint32_t id) {
  if (IsClosed()) return;
  {
    std::lock_guard lk(mu_);
    streams_.erase(id);
  }
  auto self = shared_from_this();
  spawn(executor(), [self, id]() -> Task<void> { (void)co_await self->write_control(kCmdFIN, id); }, "anytls FIN");
}

Task<Error> Session::handle_settings(std::span<const std::uint8_t> body) {
  const auto m = StringMapFromBytes(asText(body));
  const auto f = padding_->load();
  const auto md5 = m.find("padding-md5");
  if (md5 == m.end() || md5->second != f->Md5()) {
    auto r = co_await write_control(kCmdUpdatePaddingScheme, 0, AsBytes(f->RawScheme()));
    if (r.err) co_return r.err;
  }
  if (const auto v = m.find("v"); v != m.end()) {
    if (const auto n = ParseDecimal(v->second); n && *n > 1) {
      peer_version_.store(static_cast<std::uint8_t>(*n), std::memory_order_release);
      const auto text = ToBytes({{"v", std::string(kProtocolVersion)}});
      auto r = co_await write_control(kCmdServerSettings, 0, AsBytes(text));
      if (r.err) co_return r.err;
    }
  }
  co_return Error();
}

StreamPtr Session::find(std::uint32_t id) const {
  std::lock_guard lk(mu_);
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.lock();
}

Task<Error> Session::recv_loop() {
  auto self = shared_from_this();
  auto read_body = [this](std::size_t n) -> Task<Status> {
    body_.resize(n);
    co_return co_await ReadFull(*conn_, body_);
  };
  for (;;) {
    if (IsClosed()) co_return kClosedPipe;
    if (auto st = co_await ReadFull(*conn_, header_); !st) co_return st.error();
    const auto h = ParseHeader(header_);
    // Unknown commands carry no body, whatever their length says.
    if (h.cmd > kMaxCommand) continue;
    // SYN, FIN and the heartbeats have no body to read.
    const bool has_body = h.length > 0 && h.cmd != kCmdSYN && h.cmd != kCmdFIN && h.cmd != kCmdHeartRequest &&
                          h.cmd != kCmdHeartResponse;
    if (has_body) {
      auto st = co_await read_body(h.length);
      if (!st) co_return st.error();
    } else {
      body_.clear();
    }
    switch (h.cmd) {
      case kCmdWaste:
        break;
      case kCmdSYN: {
        if (!options_.is_client && !settings_seen_) {
          (void)co_await write_control(kCmdAlert, 0, AsBytes(kNoSettings));
          co_return Error();
        }
        StreamPtr s;
        bool refuse = false;
        {
          std::lock_guard lk(mu_);
          if (streams_.contains(h.sid)) break;
          if (streams_.size() >= options_.max_streams) {
            refuse = true;
          } else {
            s = std::make_shared<Stream>(self, h.sid);
            streams_[h.sid] = s;
          }
        }
        if (refuse) {
          log::Debugln("[AnyTLS] stream {} refused: {} open", h.sid, options_.max_streams);
          // Not a conditional of two co_awaits: g++ 12 destroys its result twice.
          net::IoResult r;
          if (PeerVersion() >= 2)
            r = co_await write_control(kCmdSYNACK, h.sid, AsBytes(kTooManyStreams));
          else
            r = co_await write_control(kCmdFIN, h.sid);
          if (r.err) co_return r.err;
          break;
        }
        if (on_new_stream_) {
          const auto ex = options_.stream_executor ? options_.stream_executor() : executor();
          spawn(ex, [h = on_new_stream_, s]() -> Task<void> { co_await h(s); }, "anytls stream");
        } else {
          (void)s->CloseWithError(kClosedPipe);
        }
        break;
      }
      case kCmdPSH: {
        if (body_.empty()) break;
        if (auto s = find(h.sid)) (void)co_await s->pipe_w_->Write(body_);
        break;
      }
      case kCmdFIN: {
        StreamPtr s;
        {
          std::lock_guard lk(mu_);
          if (auto it = streams_.find(h.sid); it != streams_.end()) {
            s = it->second.lock();
            streams_.erase(it);
          }
        }
        if (s) s->close_locally();
        break;
      }
      case kCmdSettings:
        if (body_.empty() || options_.is_client) break;
        if (auto err = co_await handle_settings(body_); err) co_return err;
        settings_seen_ = true;
        break;
      case kCmdAlert:
        if (body_.empty()) break;
        if (options_.is_client) log::Errorln("[Alert from server] {}", asText(body_));
        co_return Error();
      case kCmdUpdatePaddingScheme: {
        if (body_.empty() || !options_.is_client) break;
        const auto md5 = Md5Hex(asText(body_));
        if (UpdatePaddingScheme(std::string(asText(body_)), *padding_)) log::Debugln("[Update padding succeed] {}\n", md5);
        else log::Warnln("[Update padding failed] {}\n", md5);
        break;
      }
      case kCmdSYNACK: {
        cancel_synack_check();
        if (body_.empty()) break;
        if (auto s = find(h.sid)) (void)s->CloseWithError(Errorf("remote: {}", asText(body_)));
        break;
      }
      case kCmdHeartRequest: {
        auto r = co_await write_control(kCmdHeartResponse, h.sid);
        if (r.err) co_return r.err;
        break;
      }
      case kCmdHeartResponse:
        break;
      case kCmdServerSettings: {
        if (body_.empty() || !options_.is_client) break;
        const auto m = StringMapFromBytes(asText(body_));
        if (const auto v = m.find("v"); v != m.end())
          if (const auto n = ParseDecimal(v->second))
            peer_version_.store(static_cast<std::uint8_t>(*n), std::memory_order_release);
        break;
      }
      default:
        break;
    }
  }
}

// ---- Stream ----

Stream::Stream(SessionPtr sess, std::uint32_t id)
    : sess_(std::move(sess)), id_(id), write_deadline_(sess_->executor()) {
  auto [w, r] = net::deadline::Pipe(sess_->executor());
  pipe_w_ = std::move(w);
  pipe_r_ = std::move(r);
}

// A dropped stream is closed, as a socket is.
Stream::~Stream() {
  hooks_.RunClose();
  (void)CloseWithError(kClosedPipe);
}

Executor Stream::executor() const { return sess_->executor(); }
net::AddrPtr Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
net::AddrPtr Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }

Error Stream::die_err() const {
  std::lock_guard lk(mu_);
  return die_err_;
}

bool Stream::die(Error err) {
  std::lock_guard lk(mu_);
  if (dead_) return false;
  dead_ = true;
  die_err_ = std::move(err);
  return true;
}

void Stream::SetDieHook(std::function<void()> f) {
  std::lock_guard lk(mu_);
  die_hook_ = std::move(f);
}

void Stream::run_die_hook() {
  std::function<void()> f;
  {
    std::lock_guard lk(mu_);
    f = std::exchange(die_hook_, nullptr);
  }
  if (f) f();
}

Task<net::IoResult> Stream::Read(std::span<std::uint8_t> p) {
  auto r = co_await pipe_r_->Read(p);
  if (r.n == 0 && r.err) {
    if (auto e = die_err()) r.err = std::move(e);
  }
  hooks_.CountRead(r.n);
  co_return r;
}

Task<net::IoResult> Stream::Write(std::span<const std::uint8_t> p) {
  if (write_deadline_.Wait()->Fired()) co_return net::IoResult{0, kTimeout};
  if (auto e = die_err()) co_return net::IoResult{0, std::move(e)};
  auto keep = sess_;
  auto r = co_await keep->write_data(id_, p);
  hooks_.CountWritten(r.n, r.err);
  co_return r;
}

Status Stream::Close() {
  hooks_.RunClose();
  return CloseWithError(kClosedPipe);
}

Status Stream::CloseWithError(Error err) {
  if (!die(std::move(err))) return Fail(die_err());
  (void)pipe_r_->Close();
  run_die_hook();
  sess_->stream_closed(id_);
  return {};
}

void Stream::close_locally() {
  if (!die(kClosed)) return;
  (void)pipe_r_->Close();
  run_die_hook();
}

Status Stream::SetDeadline(net::Deadline t) {
  write_deadline_.Set(t);
  return SetReadDeadline(t);
}

Status Stream::SetReadDeadline(net::Deadline t) { return pipe_r_->SetReadDeadline(t); }

Status Stream::SetWriteDeadline(net::Deadline t) {
  write_deadline_.Set(t);
  return {};
}

Task<Status> Stream::HandshakeSuccess() {
  if (reported_.exchange(true)) co_return Status{};
  if (sess_->PeerVersion() < 2) co_return Status{};
  auto r = co_await sess_->write_control(kCmdSYNACK, id_);
  if (r.err) co_return Fail(r.err);
  co_return Status{};
}

Task<Status> Stream::HandshakeFailure(Error err) {
  if (reported_.exchange(true)) co_return Status{};
  if (!err || sess_->PeerVersion() < 2) co_return Status{};
  const std::string text = err.text();
  auto r = co_await sess_->write_control(kCmdSYNACK, id_, AsBytes(text));
  if (r.err) co_return Fail(r.err);
  co_return Status{};
}

}  // namespace drovane::transport::anytls
