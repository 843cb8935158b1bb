#include "transport/vmess/websocket.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "common/async/semaphore.h"
#include "common/net/layer.h"
#include "common/net/deadline/signal.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/buf/compact.h"
#include "common/net/relay/context_conn.h"
#include "common/net/relay/early.h"
#include "common/net/received.h"
#include "common/net/relay/websocket.h"
#include "common/net/wrap/buffered_conn.h"
#include "common/utils/base64.h"
#include "component/tls/client.h"
#include "common/utils/thread_random.h"

namespace drovane::transport::vmess {

namespace {

namespace asio = boost::asio;

std::span<const std::uint8_t> wsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string wsLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool wsEqualFold(std::string_view a, std::string_view b) { return wsLower(a) == wsLower(b); }

// Header names as HTTP writers send them: a capital after each dash.
std::string wsCanonical(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (auto& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

// Mask keys: fast, per thread, seeded from the system's generator.
std::uint32_t wsMaskKey() { return static_cast<std::uint32_t>(utils::ThreadRng()() >> 32); }

// Where the blank line ending an HTTP head ends, or npos.
std::size_t wsHeadEnd(std::string_view v) {
  const auto at = v.find("\r\n\r\n");
  return at == std::string_view::npos ? at : at + 4;
}

// Reads until the head's blank line, at most kMaxHandshakeHead bytes: the
// head, and what came behind it.
Task<Result<std::pair<std::string, std::vector<std::uint8_t>>>> wsReadHead(net::Conn& c) {
  std::string head;
  std::array<std::uint8_t, 4096> tmp;
  for (;;) {
    const auto end = wsHeadEnd(head);
    if (end != std::string_view::npos) {
      std::vector<std::uint8_t> rest(head.begin() + static_cast<std::ptrdiff_t>(end), head.end());
      head.resize(end);
      co_return std::pair{std::move(head), std::move(rest)};
    }
    if (head.size() >= kMaxHandshakeHead) co_return Fail(Error::New("http head too long"));
    auto r = co_await c.Read(std::span(tmp).first(std::min(tmp.size(), kMaxHandshakeHead - head.size())));
    head.append(reinterpret_cast<const char*>(tmp.data()), r.n);
    if (r.err && wsHeadEnd(head) == std::string_view::npos)
      co_return Fail(r.err.is(kEOF) && !head.empty() ? kUnexpectedEOF : r.err);
  }
}

// The lines of a head after its first: name and value pairs.
std::vector<std::pair<std::string, std::string>> wsHeaderLines(std::string_view head, std::string_view* first) {
  std::vector<std::pair<std::string, std::string>> out;
  auto at = head.find("\r\n");
  *first = head.substr(0, at);
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const auto next = head.find("\r\n", at + 2);
    const auto line = head.substr(at + 2, next - at - 2);
    at = next;
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return out;
}

std::string wsHeader(const std::vector<std::pair<std::string, std::string>>& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (wsEqualFold(k, name)) return v;
  return {};
}

// Frames up to this size are assembled in one pooled buffer.
constexpr std::size_t kPooledFrame = 64 * 1024;

// Frames come in through a buffer: one read of the wrapped connection
// brings several small frames (a peer may send a frame per 2 KiB), whose
// data goes out in one read. The rest of a large frame is read straight
// into the caller's buffer.
constexpr std::size_t kReadBuffer = 32 * 1024;
constexpr std::size_t kDirectRead = 8 * 1024;

class websocketConn final : public net::CodecLayer,
                            public net::ReceivedReader,
                            public std::enable_shared_from_this<websocketConn> {
 public:
  websocketConn(net::ConnPtr conn, WebsocketSide side)
      : CodecLayer(std::move(conn)),
        tls_(dynamic_cast<tls::Conn*>(inner_.get())),
        client_(side == WebsocketSide::kClient),
        gate_(inner_->executor(), 1) {}

  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override;
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override;
  Task<Status> WritePayloadBuffer(buf::Buffer b) override;
  Status Close() override;
  // The data of the frames in in_ and, over TLS, of the records received.
  std::size_t ReadReceived(std::span<std::uint8_t> p) override;

 private:
  // Takes the next frame header from in_; false when it has not all come.
  Result<bool> takeHeader();
  // The data of the frames in in_ into p, one after another; stops at a
  // control frame (answered by Read), at a header not all come or when p is
  // full. A bad header fails only when nothing was taken before it.
  Result<std::size_t> takeFrames(std::span<std::uint8_t> p);
  // Answers the control frame whose whole payload is in in_.
  Task<Error> handleControl();
  // Writes one frame. A frame that finds another write on the wire waits
  // whole behind it, and the writer on the wire sends all that waits in
  // one write once its own is out (one record run, one send, instead of a
  // send per frame). *queued says the frame waits to go out, also when the
  // wait ended with an error: such a frame is still sent, before anything
  // written later.
  Task<Error> writeFrame(std::uint8_t opcode, std::span<const std::uint8_t> p, bool* queued = nullptr);
  // Appends the frame to waiting_; the queued count up to its end.
  std::uint64_t queueFrame(std::uint8_t opcode, std::span<const std::uint8_t> p);
  // Under the gate: writes the frames that wait, until none does.
  Task<Error> writeWaiting();
  // After a write of ours failed: a frame cut on the wire ends the writing
  // for good (wait_err_); one that did not start leaves the stream whole.
  void failedWrite(const net::IoResult& r);
  static bool transient(const Error& e) { return e.is(kTimeout) || e.is(kCanceled); }
  // Under the gate, for a writer whose frame waited: its frame is out, or
  // the error that ended the writing.
  Task<Error> finishWaited(std::uint64_t mine);

  // inner_ when it is TLS: the records that came with a read are taken too.
  tls::Conn* tls_;
  bool client_;
  // One writer at a time: the data writer and the reader answering control
  // frames share the connection.
  AsyncSemaphore gate_;
  // The frame of a write above kPooledFrame, under gate_.
  std::vector<std::uint8_t> big_;
  // Whole frames of writers that found the gate taken, in order, and the
  // byte counts queued to it and written from it; the error that ended the
  // writing (a frame cut on the wire). Writers on other threads queue (a multiplexed session's
  // streams), so under wait_mu_.
  std::mutex wait_mu_;
  std::vector<std::uint8_t> waiting_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  Error wait_err_;
  // The frames being written by the gate's holder.
  std::vector<std::uint8_t> sending_;
  // Read state, kept here so that a cancelled read loses nothing: bytes
  // received and not yet used, and the wrapped connection's error, given
  // once what came before it is used (an end stays).
  buf::Buffer in_;
  Error read_err_;
  std::uint8_t opcode_ = 0;
  std::uint64_t remain_ = 0;  // payload left in the current frame
  std::uint64_t off_ = 0;     // payload read so far, for unmasking
  bool masked_ = false;
  std::array<std::uint8_t, 4> key_{};
  bool in_frame_ = false;
  bool closed_ = false;  // a close frame came
  std::atomic<bool> close_started_{false};
};

Result<bool> websocketConn::takeHeader() {
  auto h = net::ParseWebSocketHeader(in_.Bytes());
  if (!h) return Fail(h.error());
  if (!*h) return false;
  opcode_ = (*h)->opcode;
  masked_ = (*h)->masked;
  key_ = (*h)->key;
  in_.Advance((*h)->size);
  remain_ = (*h)->length;
  off_ = 0;
  in_frame_ = true;
  return true;
}

Task<Error> websocketConn::handleControl() {
  std::array<std::uint8_t, 125> ctrl{};
  const auto payload = std::span(ctrl).first(static_cast<std::size_t>(remain_));
  (void)in_.Read(payload);
  remain_ = 0;
  in_frame_ = false;
  if (masked_) net::UnmaskWebSocket(key_, 0, payload);
  if (opcode_ == net::kWsPing) co_return co_await writeFrame(net::kWsPong, payload);
  if (opcode_ == net::kWsClose) {
    closed_ = true;
    // Echo the status code, if any, and end the stream.
    (void)co_await writeFrame(net::kWsClose, payload.first(std::min<std::size_t>(payload.size(), 2)));
    co_return kEOF;
  }
  co_return Error{};
}

Result<std::size_t> websocketConn::takeFrames(std::span<std::uint8_t> p) {
  std::size_t n = 0;
  for (;;) {
    if (!in_frame_) {
      auto h = takeHeader();
      if (!h) {
        // Met again, with nothing before it, by the next read.
        if (n > 0) return n;
        return Fail(h.error());
      }
      if (!*h) break;
    }
    if (opcode_ >= net::kWsClose) break;
    if (remain_ == 0) {
      in_frame_ = false;
      continue;
    }
    if (in_.IsEmpty() || n == p.size()) break;
    const bool data = opcode_ == net::kWsContinuation || opcode_ == net::kWsText || opcode_ == net::kWsBinary;
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(in_.Len(), remain_));
    if (data) {
      k = std::min(k, p.size() - n);
      std::memcpy(p.data() + n, in_.data(), k);
      if (masked_) net::UnmaskWebSocket(key_, off_, p.subspan(n, k));
      n += k;
    }
    in_.Advance(k);
    off_ += k;
    remain_ -= k;
    if (remain_ == 0) in_frame_ = false;
  }
  return n;
}

std::size_t websocketConn::ReadReceived(std::span<std::uint8_t> p) {
  if (p.empty() || closed_ || in_.Cap() == 0) return 0;
  std::size_t n = 0;
  for (;;) {
    auto got = takeFrames(p.subspan(n));
    if (!got) break;
    n += *got;
    // A control frame waits for Read, which may have to answer it.
    if (n == p.size() || read_err_ || !tls_ || (in_frame_ && opcode_ >= net::kWsClose)) break;
    buf::MoveToFront(in_);
    const auto more = tls_->ReadReceived(in_.FreeBytes());
    if (!more || *more == 0) break;
    in_.Extend(*more);
  }
  return n;
}

Task<net::IoResult> websocketConn::ReadPayload(std::span<std::uint8_t> p) {
  if (p.empty()) co_return net::IoResult{};
  if (in_.Cap() == 0) in_ = buf::Buffer::New(kReadBuffer);
  for (;;) {
    if (closed_) co_return net::IoResult{0, kEOF};
    // The frames on hand: data frames one after another into p.
    auto got = takeFrames(p);
    if (!got) co_return net::IoResult{0, got.error()};
    const std::size_t n = *got;
    // Nothing may be awaited once bytes sit in p: a cancellation now would
    // lose them.
    if (n == 0 && in_frame_ && opcode_ >= net::kWsClose && in_.Len() >= remain_) {
      if (Error err = co_await handleControl()) co_return net::IoResult{0, std::move(err)};
      if (closed_) co_return net::IoResult{0, kEOF};
      continue;
    }
    if (n > 0) co_return net::IoResult{n, {}};
    if (read_err_) {
      Error e = read_err_;
      if (!e.is(kEOF)) read_err_ = Error{};
      else if (in_frame_ || !in_.IsEmpty()) e = kUnexpectedEOF;
      co_return net::IoResult{0, std::move(e)};
    }
    const bool data = in_frame_ && (opcode_ == net::kWsContinuation || opcode_ == net::kWsText || opcode_ == net::kWsBinary);
    const auto direct = static_cast<std::size_t>(std::min<std::uint64_t>(p.size(), remain_));
    if (data && in_.IsEmpty() && direct >= kDirectRead) {
      auto r = co_await inner_->Read(p.first(direct));
      if (r.n > 0) {
        if (masked_) net::UnmaskWebSocket(key_, off_, p.first(r.n));
        off_ += r.n;
        remain_ -= r.n;
        if (remain_ == 0) in_frame_ = false;
      }
      if (r.err && r.err.is(kEOF) && in_frame_) r.err = kUnexpectedEOF;
      co_return r;
    }
    // What is left is part of a header or of a control frame: to the front.
    buf::MoveToFront(in_);
    auto r = co_await inner_->Read(in_.FreeBytes());
    in_.Extend(r.n);
    if (r.err) {
      read_err_ = std::move(r.err);
    } else if (tls_) {
      // A peer may send each small frame in a record of its own.
      if (auto more = tls_->ReadReceived(in_.FreeBytes())) in_.Extend(*more);
    }
  }
}

void websocketConn::failedWrite(const net::IoResult& r) {
  if (r.n == 0 && transient(r.err)) return;
  std::lock_guard lk(wait_mu_);
  if (!wait_err_) wait_err_ = r.err;
}

std::uint64_t websocketConn::queueFrame(std::uint8_t opcode, std::span<const std::uint8_t> p) {
  const std::uint32_t key = client_ ? wsMaskKey() : 0;
  const std::size_t h = net::WebSocketHeaderLen(p.size(), client_);
  std::lock_guard lk(wait_mu_);
  const std::size_t at = waiting_.size();
  waiting_.resize(at + h + p.size());
  const auto out = std::span(waiting_).subspan(at);
  net::PutWebSocketHeader(out.data(), opcode, p.size(), client_, key);
  if (!p.empty()) std::memcpy(out.data() + h, p.data(), p.size());
  if (client_) net::MaskWebSocket(key, out.subspan(h));
  queued_ += h + p.size();
  return queued_;
}

Task<Error> websocketConn::writeWaiting() {
  for (;;) {
    {
      std::lock_guard lk(wait_mu_);
      if (wait_err_) co_return wait_err_;
      if (waiting_.empty()) break;
      sending_.clear();
      std::swap(sending_, waiting_);
    }
    auto r = co_await inner_->Write(sending_);
    std::lock_guard lk(wait_mu_);
    if (r.err) {
      // Nothing of them went out (a deadline, a cancellation): they wait
      // on for the next writer.
      if (r.n == 0 && transient(r.err)) {
        waiting_.insert(waiting_.begin(), sending_.begin(), sending_.end());
      } else {
        wait_err_ = r.err;
      }
      co_return r.err;
    }
    written_ += sending_.size();
  }
  // A burst's room is not kept for an idle connection.
  if (sending_.capacity() > 2 * kPooledFrame) std::vector<std::uint8_t>().swap(sending_);
  co_return Error{};
}

Task<Error> websocketConn::finishWaited(std::uint64_t mine) {
  {
    std::lock_guard lk(wait_mu_);
    if (written_ >= mine) co_return Error{};
    if (wait_err_) co_return wait_err_;
  }
  // The holder ended before it got to ours (cancelled): the frames that
  // wait go now.
  co_return co_await writeWaiting();
}

Task<Error> websocketConn::writeFrame(std::uint8_t opcode, std::span<const std::uint8_t> p, bool* queued) {
  if (!gate_.TryAcquire()) {
    const std::uint64_t mine = queueFrame(opcode, p);
    if (queued) *queued = true;
    // Cancelled here, the frame still goes with the next writer.
    if (Error late = co_await gate_.Acquire()) co_return late;
    SemaphoreHold hold(gate_);
    Error err = co_await finishWaited(mine);
    if (err && queued) *queued = false;  // the writing ended before it
    co_return err;
  }
  SemaphoreHold hold(gate_);
  // Frames left by a holder that ended early go first.
  if (Error err = co_await writeWaiting()) co_return err;
  const std::uint32_t key = client_ ? wsMaskKey() : 0;
  // A pooled buffer when the frame fits one, else the connection's own
  // (kept: a layer above that writes a little over 64 KiB at a time, a
  // relay's read in whole chunks, does so on every write), used under the
  // gate.
  buf::Buffer b;
  const std::size_t h = net::WebSocketHeaderLen(p.size(), client_);
  std::span<std::uint8_t> out;
  if (p.size() + kWebsocketHeadroom <= kPooledFrame) {
    b = buf::Buffer::New(p.size() + kWebsocketHeadroom);
    out = b.Extend(h + p.size());
  } else {
    if (big_.size() < h + p.size()) big_.resize(h + p.size());
    out = std::span(big_).first(h + p.size());
  }
  net::PutWebSocketHeader(out.data(), opcode, p.size(), client_, key);
  if (!p.empty()) std::memcpy(out.data() + h, p.data(), p.size());
  if (client_) net::MaskWebSocket(key, out.subspan(h));
  auto r = co_await inner_->Write(out);
  // A frame far above the usual stays no longer than its write.
  if (big_.size() > 2 * kPooledFrame) std::vector<std::uint8_t>().swap(big_);
  if (r.err) {
    failedWrite(r);
    co_return r.err;
  }
  // What came while ours was on the wire, in one write.
  co_return co_await writeWaiting();
}

Task<net::IoResult> websocketConn::WritePayload(std::span<const std::uint8_t> p) {
  // The whole slice as one final binary frame.
  bool queued = false;
  if (Error err = co_await writeFrame(net::kWsBinary, p, &queued))
    co_return net::IoResult{queued ? p.size() : 0, std::move(err)};
  co_return net::IoResult{p.size(), {}};
}

Task<Status> websocketConn::WritePayloadBuffer(buf::Buffer b) {
  const std::size_t n = b.Len();
  const std::size_t h = net::WebSocketHeaderLen(n, client_);
  if (b.FrontHeadroom() < h || !gate_.TryAcquire()) {
    auto r = co_await WritePayload(b.Bytes());
    if (r.err) co_return Fail(r.err);
    co_return Status{};
  }
  SemaphoreHold hold(gate_);
  if (Error err = co_await writeWaiting()) co_return Fail(err);
  const std::uint32_t key = client_ ? wsMaskKey() : 0;
  if (client_) net::MaskWebSocket(key, b.Bytes());
  auto head = b.ExtendHeader(h);
  net::PutWebSocketHeader(head.data(), net::kWsBinary, n, client_, key);
  auto r = co_await inner_->Write(b.Bytes());
  if (r.err) {
    failedWrite(r);
    co_return Fail(r.err);
  }
  if (Error err = co_await writeWaiting()) co_return Fail(err);
  co_return Status{};
}

Status websocketConn::Close() {
  // A close frame with status 1000, at most 5 seconds, then the socket.
  // The frame waits for a data frame being written to end, so that it
  // never lands inside one.
  if (close_started_.exchange(true)) return {};
  const auto deadline = net::Clock::now() + std::chrono::seconds(5);
  (void)inner_->SetWriteDeadline(deadline);
  spawn(
      inner_->executor(),
      [self = shared_from_this(), deadline]() -> Task<void> {
        const std::array<std::uint8_t, 2> status{0x03, 0xE8};
        const Error late = co_await self->gate_.Acquire(deadline);
        if (!late) {
          // Behind the frames that still wait, if any.
          (void)self->queueFrame(net::kWsClose, status);
          (void)co_await self->writeWaiting();
          self->gate_.Release();
        }
        (void)self->inner_->Close();
      },
      "websocket close");
  return {};
}

// The client connection whose handshake waits for its first write, to
// carry that write's first bytes. The first write may come from another
// thread than the reads (a multiplexed session writes from its streams'
// threads): the dialled stream is handed over under a lock and the waiting
// reader woken through a signal, which any thread may fire.
class websocketWithEarlyDataConn final : public net::Layer,
                                         public net::EarlyConn,
                                         public std::enable_shared_from_this<websocketWithEarlyDataConn> {
 public:
  websocketWithEarlyDataConn(net::ConnPtr underlay, WebsocketConfig cfg)
      : Layer(std::move(underlay)), cfg_(std::move(cfg)), claims_below_(inner_->Hooks().ClaimCount()) {}

  bool NeedHandshake() override { return !dialed(); }
  Status SetDeadline(net::Deadline t) override { return dialed() ? conn_->SetDeadline(t) : Status{}; }
  Status SetReadDeadline(net::Deadline t) override { return dialed() ? conn_->SetReadDeadline(t) : Status{}; }
  Status SetWriteDeadline(net::Deadline t) override { return dialed() ? conn_->SetWriteDeadline(t) : Status{}; }

  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    while (!dialed()) {
      if (closed_.load(std::memory_order_acquire)) co_return net::IoResult{0, kClosed};
      // Named: g++ 12 destroys a co_await expression's temporaries twice.
      auto wait = ready_->Wait();
      const bool woken = co_await std::move(wait);
      if (!woken) co_return net::IoResult{0, kCanceled};
    }
    co_return co_await conn_->Read(p);
  }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    if (dialed()) co_return co_await conn_->Write(p);
    if (closed_.load(std::memory_order_acquire)) co_return net::IoResult{0, kClosed};
    const std::size_t n = std::min(p.size(), static_cast<std::size_t>(std::max(cfg_.MaxEarlyData, 0)));
    auto ws = co_await streamWebsocketConn(Context::Background(), inner_, cfg_, encodeEd(p.first(n)));
    if (!ws) {
      (void)Close();
      co_return net::IoResult{0, Errorf("failed to dial WebSocket: {}", ws.error())};
    }
    {
      std::lock_guard lk(mu_);
      if (closed_.load(std::memory_order_relaxed)) {
        (void)(*ws)->Close();
        co_return net::IoResult{0, kClosed};
      }
      conn_ = std::move(*ws);
      // The WebSocket layer stands where this one was made, beneath the
      // codec layers made over it since: they count the payload.
      inner_->Hooks().ClaimAt(conn_.get(), claims_below_);
      dialed_.store(true, std::memory_order_release);
    }
    ready_->Fire();
    // The bytes that rode in the handshake are the stream layer's payload.
    inner_->Hooks().CountWritten(conn_.get(), n);
    if (n < p.size()) {
      auto r = co_await conn_->Write(p.subspan(n));
      co_return net::IoResult{n + r.n, std::move(r.err)};
    }
    co_return net::IoResult{p.size(), {}};
  }
  Status Close() override {
    net::ConnPtr c;
    {
      std::lock_guard lk(mu_);
      closed_.store(true, std::memory_order_release);
      c = dialed() ? conn_ : inner_;
    }
    ready_->Fire();
    return c->Close();
  }

 private:
  // conn_ is set once, before dialed_; read without the lock after it.
  bool dialed() const { return dialed_.load(std::memory_order_acquire); }

  WebsocketConfig cfg_;
  net::ConnPtr conn_;  // the WebSocket stream over inner_, once dialled
  std::size_t claims_below_;
  std::mutex mu_;  // the handover of conn_ against Close
  std::atomic<bool> dialed_{false};
  std::atomic<bool> closed_{false};
  // Fired once dialled or closed.
  net::deadline::SignalPtr ready_ = std::make_shared<net::deadline::Signal>();
};

// The fast-open HTTP upgrade: the answer is read at the first read, and
// bytes that came behind it are delivered first.
class fastOpenConn final : public net::Layer {
 public:
  fastOpenConn(net::ConnPtr e, std::shared_ptr<net::ConnPtr> h) : Layer(std::move(e)), h_(std::move(h)) {}

  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (!*h_) {
      auto* ec = static_cast<net::earlyConn*>(inner_.get());
      if (Error err = co_await ec->Response()) co_return net::IoResult{0, std::move(err)};
    }
    if (*h_) co_return co_await (*h_)->Read(p);
    co_return co_await inner_->Read(p);
  }

 private:
  std::shared_ptr<net::ConnPtr> h_;
};

// The "ed" query: early data of up to that many bytes in Sec-WebSocket-Protocol.
void wsApplyEd(WebsocketConfig& cfg) {
  auto u = boost::urls::parse_uri_reference(cfg.Path);
  if (!u) return;
  boost::urls::url url(*u);
  auto params = url.params();
  auto it = params.find("ed");
  if (it == params.end() || (*it).value.empty()) return;
  const std::string v((*it).value);
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9' || n > std::numeric_limits<int>::max() / 10 - 1) return;
    n = n * 10 + (c - '0');
  }
  cfg.MaxEarlyData = n;
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  std::vector<std::pair<std::string, std::string>> rest;
  for (auto p : url.encoded_params())
    if (p.key != "ed") rest.emplace_back(std::string(p.key), std::string(p.value));
  std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, val] : rest) query += (query.empty() ? "" : "&") + k + "=" + val;
  if (query.empty()) url.remove_query();
  else url.set_encoded_query(query);
  cfg.Path = std::string(url.buffer());
}

}  // namespace

Result<std::vector<std::uint8_t>> decodeEd(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  auto out = utils::Base64DecodeBytes(s, utils::Base64Reading{.form = utils::kBase64RawUrl, .both_alphabets = true});
  if (!out) return Fail(Error::New("illegal base64 data"));
  return out;
}

std::string encodeEd(std::span<const std::uint8_t> p) { return utils::Base64Encode(p, utils::kBase64RawUrl); }

net::ConnPtr newWebsocketConn(net::ConnPtr conn, WebsocketSide side) {
  return std::make_shared<websocketConn>(std::move(conn), side);
}

Task<Result<net::ConnPtr>> streamWebsocketConn(Context::Ptr ctx, net::ConnPtr conn, const WebsocketConfig& cfg,
                                               std::optional<std::string> early) {
  auto parsed = boost::urls::parse_uri_reference(cfg.Path);
  if (!parsed) co_return Fail(Errorf("parse url {} error: {}", cfg.Path, parsed.error().message()));
  std::string target(parsed->encoded_path());
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  if (cfg.TLS) {
    transport::vmess::TLSConfig tls = cfg.TLSConfig.value_or(transport::vmess::TLSConfig{});
    if (!cfg.TLSConfig) tls.NextProtos = {"http/1.1"};
    // A browser's hello would offer h2 too, which a server may take.
    tls.TransportALPN = {"http/1.1"};
    if (tls.Host.empty() && !tls.SkipCertVerify) tls.Host = cfg.Host;
    auto tc = co_await StreamTLSConn(ctx, conn, tls);
    if (!tc) co_return Fail(tc.error());
    conn = std::move(*tc);
  }
  std::string host = cfg.Host;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string agent;
  for (const auto& [name, values] : cfg.Headers) {
    if (values.empty()) continue;
    const auto canon = wsCanonical(name);
    if (canon == "Host") {
      if (!values.front().empty()) host = values.front();
      continue;
    }
    if (canon == "User-Agent") {
      agent = values.front();
      continue;
    }
    if (canon == "Connection" || canon == "Upgrade") continue;
    for (const auto& v : values) headers.emplace_back(canon, v);
  }
  std::string key;
  if (!cfg.V2rayHttpUpgrade) {
    std::array<std::uint8_t, 16> raw;
    if (RAND_bytes(raw.data(), raw.size()) != 1) co_return Fail(Errorf("rand read error: {}", Error::New("no entropy")));
    key = utils::Base64Encode(raw);
    headers.emplace_back("Sec-Websocket-Key", key);
    headers.emplace_back("Sec-Websocket-Version", "13");
  }
  if (early) {
    if (!cfg.EarlyDataHeaderName.empty()) headers.emplace_back(wsCanonical(cfg.EarlyDataHeaderName), *early);
    else target += *early;
  }
  if (!parsed->encoded_query().empty() || parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n",
                                target, host, agent.empty() ? "Go-http-client/1.1" : agent);
  for (const auto& [k, v] : headers) req += fmt::format("{}: {}\r\n", k, v);
  req += "\r\n";

  net::ConnCompletion done = ctx ? net::SetupContextForConn(ctx, conn) : net::ConnCompletion([](Error*) {});
  auto w = co_await conn->Write(wsBytes(req));
  if (w.err) {
    Error err = std::move(w.err);
    done(&err);
    co_return Fail(err);
  }
  // Checks the 101 answer; the bytes behind it belong to the stream.
  auto check = [](const std::string& head, const std::string& key) -> Error {
    std::string_view first;
    auto h = wsHeaderLines(head, &first);
    const auto sp = first.find(' ');
    const std::string status(sp == std::string_view::npos ? std::string_view{} : first.substr(sp + 1));
    if (!status.starts_with("101") || !wsEqualFold(wsHeader(h, "Connection"), "upgrade") ||
        !wsEqualFold(wsHeader(h, "Upgrade"), "websocket"))
      return Errorf("unexpected status: {}", status);
    if (key.empty()) return {};
    const auto accept = wsHeader(h, "Sec-WebSocket-Accept");
    if (accept.size() != 28) return Errorf("unexpected Sec-Websocket-Accept length: {}", accept.size());
    if (accept != net::GetWebSocketSecAccept(key)) return Error::New("unexpected Sec-Websocket-Accept");
    return {};
  };
  if (cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen) {
    done(nullptr);
    // The answer is read and checked at the first read.
    auto holder = std::make_shared<net::ConnPtr>();
    auto early_conn = net::NewEarlyConn(conn, [conn, holder, check]() -> Task<Error> {
      auto head = co_await wsReadHead(*conn);
      if (!head) co_return head.error();
      if (Error err = check(head->first, {})) co_return err;
      if (!head->second.empty()) *holder = net::NewCachedConn(conn, std::move(head->second));
      co_return Error{};
    });
    co_return std::make_shared<fastOpenConn>(std::move(early_conn), std::move(holder));
  }
  auto head = co_await wsReadHead(*conn);
  Error err = head ? check(head->first, key) : head.error();
  done(&err);
  if (err) co_return Fail(err);
  net::ConnPtr stream = head->second.empty() ? conn : net::ConnPtr(net::NewCachedConn(conn, std::move(head->second)));
  if (cfg.V2rayHttpUpgrade) co_return stream;
  co_return newWebsocketConn(std::move(stream), WebsocketSide::kClient);
}

Task<Result<net::ConnPtr>> StreamWebsocketConn(Context::Ptr ctx, net::ConnPtr conn, WebsocketConfig cfg) {
  wsApplyEd(cfg);
  if (cfg.MaxEarlyData > 0) co_return std::make_shared<websocketWithEarlyDataConn>(std::move(conn), std::move(cfg));
  co_return co_await streamWebsocketConn(std::move(ctx), std::move(conn), cfg, std::nullopt);
}

std::string UpgradeRequest::Get(std::string_view name) const { return wsHeader(Headers, name); }
bool UpgradeRequest::Has(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& h) { return wsEqualFold(h.first, name); });
}

bool IsV2rayHttpUpdate(const UpgradeRequest& req) {
  return req.Get("Upgrade") == "websocket" && !req.Has("Sec-WebSocket-Key");
}

Result<UpgradeRequest> ParseRequestHead(std::string_view head) {
  std::string_view first;
  UpgradeRequest req;
  req.Headers = wsHeaderLines(head, &first);
  const auto a = first.find(' '), b = first.rfind(' ');
  if (a == std::string_view::npos || b == a || !first.substr(b + 1).starts_with("HTTP/1."))
    return Fail(Error::New("malformed HTTP request"));
  req.Method = std::string(first.substr(0, a));
  req.Target = std::string(first.substr(a + 1, b - a - 1));
  return req;
}

Task<Result<std::pair<UpgradeRequest, net::ConnPtr>>> ReadUpgradeRequest(net::ConnPtr conn) {
  auto head = co_await wsReadHead(*conn);
  if (!head) co_return Fail(head.error());
  auto parsed = ParseRequestHead(head->first);
  if (!parsed) co_return Fail(parsed.error());
  UpgradeRequest req = std::move(*parsed);
  net::ConnPtr stream = head->second.empty() ? conn : net::ConnPtr(net::NewCachedConn(conn, std::move(head->second)));
  co_return std::pair{std::move(req), std::move(stream)};
}

Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(net::ConnPtr conn, const UpgradeRequest& req) {
  const bool plain = IsV2rayHttpUpdate(req);
  if (!plain) {
    if (!wsEqualFold(req.Get("Upgrade"), "websocket"))
      co_return Fail(Error::New("websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header"));
    if (req.Get("Sec-WebSocket-Key").empty())
      co_return Fail(Error::New("websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank"));
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n";
  if (!plain) answer += fmt::format("Sec-Websocket-Accept: {}\r\n", net::GetWebSocketSecAccept(req.Get("Sec-WebSocket-Key")));
  answer += "\r\n";
  auto w = co_await conn->Write(wsBytes(answer));
  if (w.err) co_return Fail(Errorf("flush response: {}", w.err));
  net::ConnPtr stream = plain ? conn : newWebsocketConn(conn, WebsocketSide::kServer);
  // Early data rides in Sec-WebSocket-Protocol; the answer never names it.
  if (const auto proto = req.Get("Sec-WebSocket-Protocol"); !proto.empty()) {
    auto first = std::string_view(proto).substr(0, std::string_view(proto).find(','));
    if (auto ed = decodeEd(first); ed && !ed->empty()) stream = net::NewCachedConn(std::move(stream), std::move(*ed));
  }
  co_return stream;
}

}  // namespace drovane::transport::vmess
