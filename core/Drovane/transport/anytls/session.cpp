#include "transport/anytls/session.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "common/async/run_on.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/deadline/pipe.h"
#include "common/net/deadline/signal.h"
#include "component/tls/client.h"
#include "log/log.h"
#include "transport/anytls/frame.h"
#include "transport/internal/io.h"

namespace drovane::transport::anytls {

namespace {

namespace asio = boost::asio;
using net::deadline::kClosedPipe;

Error readTimeout() { return Errorf("read pipe: {}", kTimeout); }

constexpr std::string_view kNoSettings = "client did not send its settings";
// A stream whose reads are at least this large has the loop wait for its
// next read when a frame comes for it with no read waiting, so that the
// frame goes from the connection straight into that read's buffer.
constexpr std::size_t kDirectReadSize = 16384;
constexpr std::string_view kTooManyStreams = "too many streams";
// The data of a full TLS record.
constexpr std::size_t kRecordData = 16384;

std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// c when it is a TLS connection that can hand over what it has received
// (our own engine cannot: every take would come back empty and the loop
// would read a byte at a time).
tls::Conn* receivedReader(tls::Conn* t) {
  // An empty take only says whether the connection can.
  return t && t->ReadReceived({}) ? t : nullptr;
}

}  // namespace

// ---- Session ----

Session::Session(net::ConnPtr conn, std::shared_ptr<PaddingSlot> padding, SessionOptions options,
                 StreamHandler on_new_stream)
    : conn_(std::move(conn)),
      tls_(receivedReader(dynamic_cast<tls::Conn*>(conn_.get()))),
      tls_writer_(dynamic_cast<tls::Conn*>(net::InnermostWriter(conn_).get())),
      tls_later_(tls_ ? nullptr : receivedReader(tls_writer_)),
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
    // Taken at once when free: Acquire would complete through the executor.
    if (!s->gate_.TryAcquire())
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

namespace {
// Calls f with each frame's share of p in order: the rest, then full
// frames; stops where f returns false.
template <typename F>
void eachFrame(std::span<const std::uint8_t> p, std::size_t frames, F&& f) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t n = i == 0 ? p.size() - (frames - 1) * kMaxBody : kMaxBody;
    if (!f(p.subspan(done, n))) return;
    done += n;
  }
}
}  // namespace

// All frames of one write go to the connection as one write: a relay's
// 64 KiB chunk is two frames, and written apart they cost a record, a send
// and a delivery each. The short rest first: TLS seals a record of the
// headers and that rest alone and then the full frame's data from where it
// lies, record by record (a record holding a header and the start of the
// data would be a whole record copied here and opened apart and copied by
// the peer's reader); the peer's waiting reader takes the full frame in the
// same read as the short one, each record opened straight into its buffer.
Task<net::IoResult> Session::write_data(std::uint32_t sid, std::span<const std::uint8_t> p, std::uint8_t* room) {
  const std::size_t frames = std::max<std::size_t>(1, (p.size() + kMaxBody - 1) / kMaxBody);
  auto build = [&] {
    std::vector<std::uint8_t> f;
    f.reserve(frames * kHeaderSize + p.size());
    eachFrame(p, frames, [&](std::span<const std::uint8_t> body) {
      AppendFrame(f, kCmdPSH, sid, body);
      return true;
    });
    return f;
  };
  net::IoResult r;
  if (tls_writer_) {
    // As write_conn does for data.
    if (!gate_.TryAcquire())
      if (auto err = co_await gate_.Acquire(); err) co_return net::IoResult{0, err};
    SemaphoreHold hold(gate_);
    const bool same_stream = std::exchange(last_data_out_, sid) == sid;
    if (!buffering_ && buffer_.empty() && !send_padding_ && room && frames == 1 && same_stream) {
      // The header in the caller's room: the frame is one piece, and a
      // relay's chunk short of 64 KiB by the header fills whole records.
      const auto h = Header(kCmdPSH, sid, p.size());
      std::memcpy(room, h.data(), kHeaderSize);
      const std::span<const std::uint8_t> whole[] = {std::span<const std::uint8_t>(room, kHeaderSize + p.size())};
      r = co_await tls_writer_->WriteParts(whole);
    } else if (!buffering_ && buffer_.empty() && !send_padding_) {
      // Past the padding walk, with nothing kept back: the headers and the
      // caller's bytes go to TLS as they are, not copied into one buffer.
      // A relay's chunk is one or two frames: those take no allocation.
      constexpr std::size_t kInline = 2;
      std::array<std::array<std::uint8_t, kHeaderSize>, kInline> head_here;
      std::array<std::span<const std::uint8_t>, 2 * kInline> parts_here;
      std::vector<std::array<std::uint8_t, kHeaderSize>> head_more;
      std::vector<std::span<const std::uint8_t>> parts_more;
      if (frames > kInline) {
        head_more.resize(frames);
        parts_more.resize(2 * frames);
      }
      const std::span<std::array<std::uint8_t, kHeaderSize>> headers =
          frames > kInline ? std::span(head_more) : std::span(head_here).first(frames);
      const std::span<std::span<const std::uint8_t>> parts =
          frames > kInline ? std::span(parts_more) : std::span(parts_here).first(2 * frames);
      std::size_t i = 0;
      eachFrame(p, frames, [&](std::span<const std::uint8_t> body) {
        headers[i] = Header(kCmdPSH, sid, body.size());
        parts[2 * i] = headers[i];
        parts[2 * i + 1] = body;
        ++i;
        return true;
      });
      r = co_await tls_writer_->WriteParts(parts);
    } else {
      r = co_await write_locked(build());
    }
  } else {
    r = co_await write_conn(build(), false);
  }
  if (!r.err) co_return net::IoResult{p.size(), {}};
  // Count the data of the frames that went out whole.
  std::size_t sent = 0, at = 0;
  eachFrame(p, frames, [&](std::span<const std::uint8_t> body) {
    at += kHeaderSize + body.size();
    if (at > r.n) return false;
    sent += body.size();
    return true;
  });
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

void Session::flush_later(StreamPtr s) {
  std::lock_guard lk(flush_mu_);
  to_flush_.push_back(std::move(s));
}

void Session::flush_before_wait() {
  std::vector<StreamPtr> all;
  {
    std::lock_guard lk(flush_mu_);
    if (to_flush_.empty()) return;
    all.swap(to_flush_);
  }
  for (auto& s : all) s->flush();
}

void Session::flush_once_idle() {
  {
    std::lock_guard lk(flush_mu_);
    // A reader that a later frame filled has nothing left to wake for: the
    // common case, as a 64 KiB chunk's short frame comes before its full
    // one, and no trip through the executor is paid for it.
    std::erase_if(to_flush_, [](const StreamPtr& s) { return !s->flush_needed(); });
    if (to_flush_.empty() || std::exchange(flush_posted_, true)) return;
  }
  asio::post(executor(), [self = shared_from_this()] {
    {
      std::lock_guard lk(self->flush_mu_);
      self->flush_posted_ = false;
    }
    self->flush_before_wait();
  });
}

void Session::count_received(std::size_t n) {
  if (n > 0) conn_->Hooks().CountRead(static_cast<const net::CodecLayer*>(tls_), n);
}

void Session::settle_reader() {
  if (tls_later_ && net::InnermostReader(conn_).get() == tls_later_) tls_ = std::exchange(tls_later_, nullptr);
}

Task<Status> Session::read_full(std::span<std::uint8_t> p) {
  settle_reader();
  std::size_t got = 0;
  if (tls_) {
    got = tls_->ReadReceived(p).value_or(0);
    count_received(got);
    if (got == p.size()) co_return Status{};
  }
  // The read may yet find bytes at hand, in the socket or a layer.
  flush_once_idle();
  auto st = co_await ReadFull(*conn_, p.subspan(got));
  if (!st && got > 0 && st.error().is(kEOF)) co_return Fail(kUnexpectedEOF);
  co_return st;
}

Task<Status> Session::read_header(std::size_t& taken) {
  taken = 0;
  settle_reader();
  std::size_t got = 0;
  // Each turn that does not end the search waits for something new: a
  // whole record, or a reader.
  if (const auto s = tls_ && last_data_in_ != 0 ? find(last_data_in_) : nullptr) {
    for (bool awaited = false;;) {
      std::size_t data = 0;
      const auto a = s->take_apart(*tls_, header_, got, data);
      if (a == Stream::Apart::kTaken) {
        count_received(got + data);
        taken = data;
        break;
      }
      if (a == Stream::Apart::kNo) break;
      if (a == Stream::Apart::kNoReader) {
        const auto n = tls_->PeekReceived(header_);
        if (!n) break;
        if (*n > 0) {
          const auto h = ParseHeader(header_);
          if (*n < kHeaderSize || h.cmd != kCmdPSH || h.sid != s->ID()) break;
          // Only when the stream's reads are large, as the data's own
          // wait; readers that hold data are woken first.
          flush_before_wait();
          if (!co_await s->wait_reader()) break;
          continue;
        }
      }
      // No whole record yet: readers that hold data are woken first.
      if (std::exchange(awaited, true)) break;
      flush_before_wait();
      if (!co_await tls_->AwaitReceived()) break;
    }
  }
  if (got == kHeaderSize) co_return Status{};
  co_return co_await read_full(std::span(header_).subspan(got));
}

// A PSH frame's n bytes of data. What the connection has received goes
// straight into the buffers of the stream's waiting readers, and while no
// reader waits the loop waits for one; the rest comes through body_. While
// a reader waits with room, the loop waits for records to come, and where
// the connection cannot say, the read that waits for more takes one byte
// only and the rest of the records it brings go straight to the reader too.
Task<Error> Session::recv_data(std::uint32_t sid, std::size_t n, std::size_t taken) {
  const auto s = find(sid);
  n -= taken;
  bool awaited = false;  // the last turn waited for records
  while (n > 0) {
    bool waiting = false;
    settle_reader();
    if (s && tls_) {
      const std::size_t got = s->take_received(*tls_, n, waiting);
      count_received(got);
      n -= got;
      if (n == 0) break;
      // No reader: the data waits in the connection for the next one, to
      // go straight into its buffer too.
      if (!waiting) flush_before_wait();
      else flush_once_idle();
      if (!waiting && co_await s->wait_reader()) {
        awaited = false;
        continue;
      }
      // A reader waits with room: the records still to come are opened
      // straight into its buffer once they are here (the read of a byte
      // below would open the next one apart, to be copied). Again only
      // after a turn that took something.
      if (waiting && (got > 0 || !awaited)) {
        awaited = true;
        if (co_await tls_->AwaitReceived()) continue;
      }
    }
    awaited = false;
    flush_once_idle();
    // Grown only: a resize down and up again would clear the bytes anew.
    const std::size_t want = waiting ? 1 : n;
    if (body_.size() < want) body_.resize(want);
    auto r = co_await conn_->Read(std::span(body_).first(want));
    n -= r.n;
    if (s && r.n > 0) co_await s->deliver(std::span(body_).first(r.n), n == 0);
    if (r.err && n > 0) co_return r.err.is(kEOF) ? Error(kUnexpectedEOF) : r.err;
  }
  co_return Error();
}

Task<Error> Session::recv_loop() {
  auto self = shared_from_this();
  auto read_body = [this](std::size_t n) -> Task<Status> {
    body_.resize(n);
    co_return co_await read_full(body_);
  };
  for (;;) {
    if (IsClosed()) co_return kClosedPipe;
    std::size_t taken = 0;
    if (auto st = co_await read_header(taken); !st) co_return st.error();
    const auto h = ParseHeader(header_);
    // Unknown commands carry no body, whatever their length says.
    if (h.cmd > kMaxCommand) continue;
    if (h.cmd == kCmdPSH) {
      last_data_in_ = h.sid;
      if (auto err = co_await recv_data(h.sid, h.length, taken); err) co_return err;
      continue;
    }
    // SYN, FIN and the heartbeats have no body to read.
    const bool has_body = h.length > 0 && h.cmd != kCmdSYN && h.cmd != kCmdFIN && h.cmd != kCmdHeartRequest &&
                          h.cmd != kCmdHeartResponse;
    if (has_body) {
      auto st = co_await read_body(h.length);
      if (!st) co_return st.error();
    } else {
      body_.clear();
    }
    // What follows may write, and a write may wait.
    flush_once_idle();
    switch (h.cmd) {
      case kCmdWaste:
        break;
      case kCmdSYN: {
        if (!options_.is_client && !settings_seen_) {
          (void)co_await write_control(kCmdAlert, 0, AsBytes(kNoSettings));
          co_return Error();
        }
        StreamPtr s;
        bool refuse = false, alone = false;
        {
          std::lock_guard lk(mu_);
          if (streams_.contains(h.sid)) break;
          if (streams_.size() >= options_.max_streams) {
            refuse = true;
          } else {
            s = std::make_shared<Stream>(self, h.sid);
            streams_[h.sid] = s;
            alone = streams_.size() == 1;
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
          // The session's only stream stays on its thread, where the
          // connection's socket is: its relay's writes and their waits for
          // room then cost no other thread's wake-up. Streams beside
          // others go to the executor the options give.
          const auto ex = options_.stream_executor && !alone ? options_.stream_executor() : executor();
          spawn(ex, [h = on_new_stream_, s]() -> Task<void> { co_await h(s); }, "anytls stream");
        } else {
          (void)s->CloseWithError(kClosedPipe);
        }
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
    : sess_(std::move(sess)),
      id_(id),
      write_deadline_(sess_->executor()),
      read_deadline_(std::make_shared<ReadDeadline>(sess_->executor())) {}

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

Error Stream::read_error() const {
  if (auto e = die_err()) return e;
  return kClosedPipe;
}

namespace {

// Posted: the caller holds the stream's lock or runs on another thread.
template <typename Sig, typename... Args>
void complete(std::optional<asio::any_completion_handler<Sig>>& h, Executor& work, Args... args) {
  // Moved out by construction: the move assignment of any_completion_handler
  // in Boost 1.81 copies from an lvalue and recurses.
  asio::any_completion_handler<Sig> done(std::move(*h));
  h.reset();
  Executor ex = std::exchange(work, Executor{});
  asio::post(ex, [done = std::move(done), args...]() mutable { std::move(done)(std::move(args)...); });
}

}  // namespace

void Stream::finish_reader_locked(std::size_t i, Error err) {
  auto& r = readers_[i];
  net::IoResult res{r.filled, r.filled > 0 ? Error{} : std::move(err)};
  complete(r.done.h, r.done.work, std::move(res));
  readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Stream::finish_first_reader_ready_locked() {
  auto& r = readers_.front();
  // Moved out by construction, as complete does.
  ready_.push_back(Ready{asio::any_completion_handler<void(net::IoResult)>(std::move(*r.done.h)),
                         std::exchange(r.done.work, Executor{}), net::IoResult{r.filled, {}}});
  readers_.erase(readers_.begin());
}

void Stream::run_ready() {
  // The loop holds the stream, so a reader that drops it meanwhile does not
  // free it under the loop.
  for (std::size_t i = 0; i < ready_.size(); ++i) {
    auto done = std::move(ready_[i].h);
    auto ex = std::move(ready_[i].work);
    const auto r = ready_[i].r;
    asio::dispatch(ex, [done = std::move(done), r]() mutable { std::move(done)(r); });
  }
  ready_.clear();
}

void Stream::finish_loop_locked() {
  wants_reader_ = false;
  if (loop_.h) complete(loop_.h, loop_.work);
}

auto Stream::wait_loop(bool for_reader) {
  auto init = [this, for_reader](auto handler) {
    Executor ex = asio::get_associated_executor(handler);
    std::unique_lock lk(in_mu_);
    if (for_reader ? !readers_.empty() || reads_closed_ : offer_.empty() || reads_closed_) {
      offer_ = {};
      lk.unlock();
      asio::post(ex, std::move(handler));
      return;
    }
    wants_reader_ = for_reader;
    loop_.work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    loop_.h.emplace(std::move(handler));
    // The type-erased handler took over the waiter's cancellation slot.
    if (auto slot = loop_.h->get_cancellation_slot(); slot.is_connected())
      slot.assign([w = weak_from_this()](asio::cancellation_type) {
        if (auto s = w.lock()) s->cancel_loop();
      });
  };
  return asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(std::move(init),
                                                                               asio::use_awaitable_t<Executor>{});
}

void Stream::cancel_loop() {
  std::lock_guard lk(in_mu_);
  // Nobody may copy out of the loop's buffer once it goes on.
  offer_ = {};
  wants_reader_ = false;
  finish_loop_locked();
}

Task<void> Stream::deliver(std::span<const std::uint8_t> body, bool frame_end) {
  bool flush = false;
  {
    std::lock_guard lk(in_mu_);
    if (reads_closed_) co_return;
    // Straight into the buffers of the readers that wait; a full one goes.
    while (!body.empty() && !readers_.empty()) {
      auto& r = readers_.front();
      const std::size_t n = std::min(r.buf.size() - r.filled, body.size());
      std::memcpy(r.buf.data() + r.filled, body.data(), n);
      r.filled += n;
      body = body.subspan(n);
      if (r.filled == r.buf.size()) finish_first_reader_ready_locked();
    }
    if (!body.empty()) {
      offer_ = body;
    } else if (frame_end) {
      // Woken before the frame's end a reader would get a part of it.
      flush = frame_end_locked();
    }
  }
  run_ready();
  if (flush) sess_->flush_later(shared_from_this());
  if (body.empty()) co_return;
  sess_->flush_before_wait();
  co_await wait_loop(false);
}

Task<bool> Stream::wait_reader() {
  {
    std::lock_guard lk(in_mu_);
    // Small reads take a frame on offer one after another without the loop;
    // waiting for each of them would cost a hand-over per read.
    if (reads_closed_ || last_read_size_ < kDirectReadSize) co_return false;
  }
  co_await wait_loop(true);
  std::lock_guard lk(in_mu_);
  co_return !reads_closed_;
}

std::size_t Stream::take_received(tls::Conn& c, std::size_t n, bool& waiting) {
  std::size_t taken = 0;
  bool flush = false;
  for (;;) {
    bool more = false;
    {
      std::lock_guard lk(in_mu_);
      // While kept_ holds bytes no reader waits, so nothing overtakes them.
      while (taken < n && !reads_closed_ && !readers_.empty()) {
        auto& r = readers_.front();
        const std::size_t room = std::min(r.buf.size() - r.filled, n - taken);
        const std::size_t got = c.ReadReceived(r.buf.subspan(r.filled, room)).value_or(0);
        r.filled += got;
        taken += got;
        if (r.filled == r.buf.size()) {
          finish_first_reader_ready_locked();
          // A reader resumed here may read again at once.
          more = true;
          break;
        }
        if (got < room) break;
      }
      // As after a delivery. Woken before the frame's end a reader would
      // get a part of it.
      if (taken == n && frame_end_locked()) flush = true;
      waiting = !reads_closed_ && !readers_.empty();
    }
    if (ready_.empty()) break;
    run_ready();
    if (!more || taken == n) {
      std::lock_guard lk(in_mu_);
      waiting = !reads_closed_ && !readers_.empty();
      break;
    }
  }
  if (flush) sess_->flush_later(shared_from_this());
  return taken;
}

bool Stream::frame_end_locked() {
  if (reads_closed_ || readers_.empty() || readers_.front().filled == 0) return false;
  const auto& r = readers_.front();
  // A small buffer never takes a full record whole anyway.
  if (r.buf.size() > kRecordData && r.buf.size() - r.filled < kRecordData) {
    finish_first_reader_ready_locked();
    return false;
  }
  return !std::exchange(flush_queued_, true);
}

Stream::Apart Stream::take_apart(tls::Conn& c, std::span<std::uint8_t> head, std::size_t& head_n,
                                 std::size_t& data_n) {
  head_n = data_n = 0;
  bool flush = false;
  {
    std::lock_guard lk(in_mu_);
    if (reads_closed_) return Apart::kNo;
    if (readers_.empty()) return Apart::kNoReader;
    auto& r = readers_.front();
    const auto room = r.buf.subspan(r.filled);
    const auto got = c.ReadReceivedApart(head, room);
    if (!got) return Apart::kNo;
    if (got->head == 0) return Apart::kNoRecord;
    head_n = got->head;
    std::size_t keep = 0;
    std::size_t frame = 0;
    // A record whose plaintext is shorter than a header has nothing in room.
    if (head_n == kHeaderSize) {
      const auto h = ParseHeader(head.first<kHeaderSize>());
      frame = h.length;
      if (h.cmd == kCmdPSH && h.sid == id_) keep = std::min(got->rest, frame);
    }
    if (keep < got->rest) c.GiveBackReceived(room.subspan(keep, got->rest - keep));
    data_n = keep;
    r.filled += keep;
    if (r.filled == r.buf.size()) finish_first_reader_ready_locked();
    else if (keep > 0 && keep == frame) flush = frame_end_locked();
  }
  run_ready();
  if (flush) sess_->flush_later(shared_from_this());
  return Apart::kTaken;
}

bool Stream::flush_needed() {
  std::lock_guard lk(in_mu_);
  if (!readers_.empty() && readers_.front().filled > 0) return true;
  flush_queued_ = false;
  return false;
}

void Stream::flush() {
  std::lock_guard lk(in_mu_);
  flush_queued_ = false;
  if (!readers_.empty() && readers_.front().filled > 0) finish_reader_locked(0, {});
}

bool Stream::try_read_locked(std::span<std::uint8_t> p, net::IoResult& r) {
  if (!kept_.empty()) {
    r.n = std::min(p.size(), kept_.size());
    std::memcpy(p.data(), kept_.data(), r.n);
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (kept_.empty()) kept_.shrink_to_fit();
  } else if (!offer_.empty()) {
    // The loop waits for this frame: take what fits, and let it go on once
    // all is taken.
    r.n = std::min(p.size(), offer_.size());
    std::memcpy(p.data(), offer_.data(), r.n);
    offer_ = offer_.subspan(r.n);
    if (offer_.empty()) finish_loop_locked();
  } else if (reads_closed_) {
    r.err = read_error();
  } else if (read_deadline_->dl.Wait()->Fired()) {
    r.err = readTimeout();
  } else {
    return false;
  }
  return true;
}

auto Stream::park_reader(std::span<std::uint8_t> p) {
  auto init = [this, p](auto handler) {
    Executor ex = asio::get_associated_executor(handler);
    std::unique_lock lk(in_mu_);
    net::IoResult now;
    if (try_read_locked(p, now)) {
      lk.unlock();
      asio::post(ex, [h = std::move(handler), now]() mutable { std::move(h)(std::move(now)); });
      return;
    }
    const std::uint64_t seq = ++reader_seq_;
    auto& r = readers_.emplace_back();
    r.buf = p;
    r.seq = seq;
    r.done.work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    r.done.h.emplace(std::move(handler));
    if (auto slot = r.done.h->get_cancellation_slot(); slot.is_connected())
      slot.assign([w = weak_from_this(), seq](asio::cancellation_type) {
        if (auto s = w.lock()) s->cancel_reader(seq);
      });
    // The loop waits with a frame for this reader.
    if (std::exchange(wants_reader_, false)) finish_loop_locked();
  };
  return asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(net::IoResult)>(
      std::move(init), asio::use_awaitable_t<Executor>{});
}

// A cancelled read's result may be dropped (a race against a timer), so
// what it held is kept for the next reads, ahead of anything later.
void Stream::cancel_reader(std::uint64_t seq) {
  std::lock_guard lk(in_mu_);
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    if (readers_[i].seq != seq) continue;
    auto& r = readers_[i];
    kept_.insert(kept_.end(), r.buf.begin(), r.buf.begin() + static_cast<std::ptrdiff_t>(r.filled));
    r.filled = 0;
    finish_reader_locked(i, Errorf("read pipe: {}", kCanceled));
    // Only the first reader holds data: those behind it take what it held.
    while (!kept_.empty() && !readers_.empty()) {
      auto& next = readers_.front();
      const std::size_t n = std::min(next.buf.size(), kept_.size());
      std::memcpy(next.buf.data(), kept_.data(), n);
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
      next.filled = n;
      finish_reader_locked(0, {});
    }
    return;
  }
}

void Stream::expire_readers() {
  std::lock_guard lk(in_mu_);
  while (!readers_.empty()) finish_reader_locked(0, readTimeout());
}

void Stream::close_reads() {
  {
    std::lock_guard lk(in_mu_);
    if (reads_closed_) return;
    reads_closed_ = true;
    offer_ = {};
    finish_loop_locked();
    const auto err = read_error();
    while (!readers_.empty()) finish_reader_locked(0, err);
  }
  auto& rd = *read_deadline_;
  rd.gen.fetch_add(1);
  rd.moved.WakeAll();
}

Task<net::IoResult> Stream::Read(std::span<std::uint8_t> p) {
  auto keep = shared_from_this();
  net::IoResult r;
  bool wait = false;
  {
    std::lock_guard lk(in_mu_);
    last_read_size_ = p.size();
    wait = !try_read_locked(p, r) && !p.empty();
  }
  if (wait) r = co_await park_reader(p);
  hooks_.CountRead(r.n);
  co_return r;
}

// Ends the reads that wait when the deadline passes; the readers that come
// later look at the deadline themselves.
void Stream::start_deadline_watch() {
  if (read_deadline_->watched.exchange(true)) return;
  std::weak_ptr<Stream> w = weak_from_this();
  spawn(executor(), [](std::weak_ptr<Stream> w, std::shared_ptr<ReadDeadline> rd) -> Task<void> {
    for (;;) {
      const auto gen = rd->gen.load();
      auto sig = rd->dl.Wait();
      {
        auto s = w.lock();
        if (!s) co_return;
        {
          std::lock_guard lk(s->in_mu_);
          if (s->reads_closed_) co_return;
        }
        if (sig->Fired()) s->expire_readers();
      }
      net::deadline::WaitSet ws;
      // A passed deadline stays so until it is moved.
      const bool pending = !sig->Fired() && ws.Watch(sig);
      ws.Join(rd->moved);
      if (rd->gen.load() != gen) continue;
      if (!pending && !sig->Fired()) continue;
      if (!co_await ws.Wait()) co_return;
    }
  }(std::move(w), read_deadline_), "anytls read deadline");
}

Task<net::IoResult> Stream::Write(std::span<const std::uint8_t> p) { return send(p, nullptr); }

Task<Status> Stream::WriteBuffer(buf::Buffer b) {
  if (b.IsEmpty() || b.FrontHeadroom() < kHeaderSize || b.Len() > kMaxBody)
    co_return co_await net::Conn::WriteBuffer(std::move(b));
  auto r = co_await send(b.Bytes(), b.data() - kHeaderSize);
  if (r.err) co_return Fail(r.err);
  co_return Status{};
}

std::size_t Stream::WriteHeadroom() const noexcept { return kHeaderSize; }

Task<net::IoResult> Stream::send(std::span<const std::uint8_t> p, std::uint8_t* room) {
  if (write_deadline_.Wait()->Fired()) co_return net::IoResult{0, kTimeout};
  if (auto e = die_err()) co_return net::IoResult{0, std::move(e)};
  auto keep = sess_;
  auto r = co_await keep->write_data(id_, p, room);
  hooks_.CountWritten(r.n, r.err);
  co_return r;
}

Status Stream::Close() {
  hooks_.RunClose();
  return CloseWithError(kClosedPipe);
}

Status Stream::CloseWithError(Error err) {
  if (!die(std::move(err))) return Fail(die_err());
  close_reads();
  run_die_hook();
  sess_->stream_closed(id_);
  return {};
}

void Stream::close_locally() {
  if (!die(kClosed)) return;
  close_reads();
  run_die_hook();
}

Status Stream::SetDeadline(net::Deadline t) {
  write_deadline_.Set(t);
  return SetReadDeadline(t);
}

Status Stream::SetReadDeadline(net::Deadline t) {
  {
    std::lock_guard lk(in_mu_);
    if (reads_closed_) return Fail(kClosedPipe);
  }
  auto& rd = *read_deadline_;
  rd.dl.Set(t);
  if (t != net::kNoDeadline) start_deadline_watch();
  rd.gen.fetch_add(1);
  rd.moved.WakeAll();
  return {};
}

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
