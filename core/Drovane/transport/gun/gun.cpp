/*
 * Carries byte streams as length-prefixed gRPC-style messages in HTTP/2 request and response
 * bodies, for both client and server. On the client, Pool::Open picks a Transport, and the first
 * Dial on it starts the one connection that later calls share; each call then opens its own stream
 * and wraps it in GunConn, which adds and strips the message heads. On the server, Serve runs a
 * session, turns away streams that are not tunnel requests and hands the rest to the handler
 * through the same framing. Transport::State is held by shared_ptr, so a dial in progress can
 * outlast its Transport, and State's mutex orders dialling, waiting and closing.
 */
#include "transport/gun/gun.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/deadline/signal.h"
#include "common/net/layer.h"
#include "common/pool/pool.h"
#include "component/tls/client.h"
#include "context/guard.h"
#include "common/net/h2/session.h"

namespace drovane::transport::gun {

const Error kInvalidLength = Error::Sentinel("invalid length");

namespace {

namespace asio = boost::asio;
using net::deadline::WaiterList;
using net::deadline::WaitSet;
namespace h2 = net::h2;

constexpr auto kGunDialTimeout = std::chrono::seconds(5);

// Both roles announce 1,000 concurrent streams.
std::shared_ptr<h2::Session> gunSession(net::ConnPtr conn, bool server, int ping_interval) {
  return std::make_shared<h2::Session>(
      std::move(conn),
      h2::SessionOptions{.Server = server, .Window = kWindow, .MaxConcurrentStreams = 1000, .PingInterval = ping_interval});
}

// Server: answers a request. A tunnel gets 200 and a body fed by its
// writes; anything else the status alone.
void gunRespond(h2::Session& session, const std::shared_ptr<h2::Stream>& s, int status) {
  const std::string code = std::to_string(status);
  if (status == 200) {
    const h2::Header hdrs[] = {{":status", code}, {"content-type", "application/grpc"}, {"te", "trailers"}};
    session.Respond(s, hdrs, true);
  } else {
    const h2::Header hdrs[] = {{":status", code}};
    session.Respond(s, hdrs, false);
  }
}

// ---------------------------------------------------------------------------
// The message framing.

class GunConn final : public net::CodecLayer {
 public:
  explicit GunConn(net::ConnPtr raw) : CodecLayer(std::move(raw)) {}

  // Returns payload bytes from at most one message per call. Progress through a head lives in
  // head_ and head_len_, and the payload still due in remain_, so a call that ends in a timeout
  // can be followed by another that resumes at the same byte.
  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    // Without this, an empty read could consume a message head.
    if (p.empty()) co_return net::IoResult{};
    while (remain_ == 0) {
      // The 6 head bytes (content ignored), then the varint a byte at a
      // time: never a payload byte.
      const std::size_t want = head_len_ < 6 ? 6 - head_len_ : 1;
      auto r = co_await inner_->Read(std::span(head_).subspan(head_len_, want));
      head_len_ += r.n;
      // An error that comes with bytes does not stop the parse, since those bytes may complete the
      // head.
      if (r.n == 0 && r.err) {
        // Errors before the six fixed bytes are in pass through unchanged, so an EOF between
        // messages reads as a normal end of stream.
        if (head_len_ < 6) co_return net::IoResult{0, r.err};
        // These two keep their identity even inside the varint, so the caller can tell a deadline
        // or cancellation from a malformed length.
        if (r.err.is(kTimeout) || r.err.is(kCanceled)) co_return net::IoResult{0, r.err};
        co_return net::IoResult{0, kInvalidLength};
      }
      // Read on while no varint byte has arrived or the latest one has its continuation bit set.
      if (head_len_ <= 6 || (head_[head_len_ - 1] & 0x80) != 0) {
        if (head_len_ >= 6 + 10) co_return net::IoResult{0, kInvalidLength};
        continue;
      }
      // Decodes seven bits per byte, lowest group first: AC 02 gives 0x2C | (2 << 7) = 300.
      std::uint64_t n = 0;
      int shift = 0;
      for (std::size_t i = 6; i < head_len_; ++i, shift += 7) {
        const std::uint64_t part = head_[i] & 0x7f;
        // Shift 63 is the tenth byte, where a single bit of the 64 is left; a larger part would
        // overflow.
        if (shift == 63 && part > 1) co_return net::IoResult{0, kInvalidLength};
        n |= part << shift;
      }
      head_len_ = 0;
      // A zero length keeps the loop going to the next head, so an empty message is skipped rather
      // than returned as a read of 0 bytes.
      remain_ = n;
    }
    // The minimum is taken in 64 bits before narrowing. Reading past remain_ would hand the next
    // message's head to the caller as payload.
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, p.size()));
    auto r = co_await inner_->Read(p.first(ask));
    remain_ -= r.n;
    // An EOF is a proper end only at a message boundary; inside a payload it means truncation.
    if (r.err && r.err.is(kEOF) && remain_ > 0) r.err = kUnexpectedEOF;
    co_return r;
  }

  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    // Head and payload go out in a single inner write. An empty p still produces a 7-byte head.
    const std::size_t head = 6 + UVarintLen(p.size());
    const std::size_t total = head + p.size();
    if (total <= static_cast<std::size_t>(pool::kMaxClassSize)) {
      auto b = buf::Buffer::New(total);
      PutHead(b.Extend(head).data(), p.size());
      (void)b.Write(p);
      auto w = co_await inner_->Write(b.Bytes());
      // The inner count includes the head, but the caller expects payload bytes. For 300 bytes the
      // head is 8, so 108 written reports 100, and 5 written reports 0.
      co_return net::IoResult{w.n > head ? w.n - head : 0, std::move(w.err)};
    }
    // Messages above the largest pool class use a plain heap buffer.
    std::vector<std::uint8_t> frame(total);
    PutHead(frame.data(), p.size());
    std::memcpy(frame.data() + head, p.data(), p.size());
    auto w = co_await inner_->Write(frame);
    co_return net::IoResult{w.n > head ? w.n - head : 0, std::move(w.err)};
  }

  Task<Status> WritePayloadBuffer(buf::Buffer b) override {
    const std::size_t head = 6 + UVarintLen(b.Len());
    // With enough free space in front, the head is written in place and the payload is not copied;
    // otherwise WritePayload builds a new buffer.
    if (b.FrontHeadroom() < head) {
      auto w = co_await WritePayload(b.Bytes());
      if (w.err) co_return Fail(w.err);
      co_return Status{};
    }
    // Taken before ExtendHeader grows the buffer, because the encoded length must cover the
    // payload alone.
    const std::size_t n = b.Len();
    PutHead(b.ExtendHeader(head).data(), n);
    co_return co_await inner_->WriteBuffer(std::move(b));
  }

 private:
  // Six fixed bytes plus a varint of up to ten, the most a 64-bit value needs at seven bits per
  // byte.
  std::array<std::uint8_t, 16> head_{};
  std::size_t head_len_ = 0;
  std::uint64_t remain_ = 0;
};

// The server's view of one tunnel request: writes stop once the handler
// has returned, even from tasks that still hold the connection.
class gunServerConn final : public net::Layer {
 public:
  explicit gunServerConn(net::ConnPtr inner) : Layer(std::move(inner)) {}

  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    if (closed_.load(std::memory_order_acquire)) co_return net::IoResult{0, kClosed};
    co_return co_await inner_->Write(p);
  }
  Task<Status> WriteBuffer(buf::Buffer b) override {
    if (closed_.load(std::memory_order_acquire)) co_return Fail(kClosed);
    co_return co_await inner_->WriteBuffer(std::move(b));
  }
  void CloseWrapper() { closed_.store(true, std::memory_order_release); }

 private:
  // Atomic because tasks still holding the connection may write while the handler's task sets it.
  // Reads are not affected by it.
  std::atomic<bool> closed_{false};
};

}  // namespace

// A name with a leading slash is taken as the complete path; otherwise "GunService" becomes
// "/GunService/Tun".
std::string ServiceNameToPath(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  return "/" + std::string(name) + "/Tun";
}

// Seven bits fit in a byte, so 127 takes one byte, 128 takes two, and 0 still takes one.
std::size_t UVarintLen(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the head and returns its size; out must have room for 6 + UVarintLen(n) bytes. The layout
// is a zero flag byte, a 4-byte big-endian message length, the protobuf tag 0x0a and the payload
// length as a varint. For n = 300 that is 00 00 00 01 2F 0A AC 02, and the result is 8.
std::size_t PutHead(std::uint8_t* out, std::uint64_t n) {
  const std::size_t v = UVarintLen(n);
  // The outer length covers the tag byte, the varint and the payload: 1 + 2 + 300 = 303 = 0x12F.
  const std::uint64_t rest = 1 + v + n;
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(rest >> 24);
  out[2] = static_cast<std::uint8_t>(rest >> 16);
  out[3] = static_cast<std::uint8_t>(rest >> 8);
  out[4] = static_cast<std::uint8_t>(rest);
  out[5] = 0x0a;
  std::size_t i = 6;
  while (n >= 0x80) {
    // The cast keeps the low seven bits and the continuation bit, and drops the higher bits left
    // for later rounds.
    out[i++] = static_cast<std::uint8_t>(n | 0x80);
    n >>= 7;
  }
  out[i++] = static_cast<std::uint8_t>(n);
  return i;
}

net::ConnPtr NewGunConn(net::ConnPtr raw) { return std::make_shared<GunConn>(std::move(raw)); }

Error CheckALPN(const net::ConnPtr& c) {
  // A connection that is not a tls::Conn yields an empty protocol and so fails the check too.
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
  // Guards session, dialing, closed, dial_err and the use of dialed. The fields above are set in
  // the constructor and only read afterwards.
  std::mutex mu;
  std::shared_ptr<h2::Session> session;  // set once dialled
  // True from the moment an open_stream call takes on the dial until dial_shared ends, so one dial
  // runs at a time.
  bool dialing = false;
  bool closed = false;
  Error dial_err;  // the dial failed: the transport is dead
  WaiterList dialed;
  Context::Ptr ctx = Context::WithCancel(Context::Background());  // cancelled by Close
};

Transport::Transport(DialFunc dial, std::shared_ptr<const Config> cfg) : st_(std::make_shared<State>()) {
  st_->dial = std::move(dial);
  st_->path = ServiceNameToPath(cfg->ServiceName.empty() ? std::string_view("GunService") : cfg->ServiceName);
  // Moved last, because the path above is computed from it.
  st_->cfg = std::move(cfg);
}

Transport::~Transport() { Close(); }

// A transport that has not dialled yet, or is still dialling, counts as alive, so the pool keeps
// it.
bool Transport::Dead() const {
  std::lock_guard lk(st_->mu);
  if (st_->closed || st_->dial_err) return true;
  return st_->session && st_->session->Dead();
}

void Transport::Close() {
  std::shared_ptr<h2::Session> s;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    s = st_->session;
    // Woken waiters take mu again, find closed set and return kClosed.
    st_->dialed.WakeAll();
  }
  // Cancel and Shutdown run after the lock is released, so whatever they set off can take mu
  // without deadlock.
  st_->ctx->Cancel();
  if (s) s->Shutdown();
}

// The transport's one connection: dialled within 5 s under the
// transport's own context (Close cancels it), whoever asked first.
Task<void> Transport::dial_shared(std::shared_ptr<State> st, Executor ex) {
  auto dctx = Context::WithTimeout(st->ctx, kGunDialTimeout, ex);
  auto c = co_await st->dial(dctx);
  // Taken after the last co_await, so the lock is never held across a suspension.
  std::lock_guard lk(st->mu);
  st->dialing = false;
  // Waking before the session is stored does no harm: waiters need mu to look, and it stays held
  // until the outcome is in place.
  st->dialed.WakeAll();
  if (!c) {
    st->dial_err = c.error();
    co_return;
  }
  // Close ran during the dial and found no session to shut down, so the new connection has to be
  // closed here.
  if (st->closed) {
    (void)(*c)->Close();
    co_return;
  }
  st->session = gunSession(*c, false, st->cfg->PingInterval);
  st->session->Start();
}

Task<Result<net::ConnPtr>> Transport::Dial(Context::Ptr ctx) {
  // The caller's context bounds its own wait only: the connection is
  // shared, so its dial runs on under the transport's context.
  if (!ctx) ctx = Context::Background();
  auto op = open_stream();
  auto guarded = guard(std::move(ctx), std::move(op));
  co_return co_await std::move(guarded);
}

// Loops until the shared session exists, the dial has failed or the transport is closed. The first
// caller to find neither a session nor a dial under way starts one, then waits like the others.
// Closing and dial failure are checked before the session, so no stream is opened after Close has
// been seen.
Task<Result<net::ConnPtr>> Transport::open_stream() {
  auto st = st_;
  std::shared_ptr<h2::Session> session;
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
      }
      // Joined under the same lock as the checks above. dial_shared and Close wake under it too,
      // so a wake cannot slip in between the check and the wait.
      ws.Join(st->dialed);
    }
    if (dial_now) {
      // Spawned rather than awaited, so a caller giving up does not end the dial that others wait
      // for.
      auto ex = co_await asio::this_coro::executor;
      spawn(ex, dial_shared(st, ex), "gun dial");
    }
    if (!co_await ws.Wait()) co_return Fail(kCanceled);
  }
  const std::string_view ua =
      st->cfg->UserAgent.empty() ? kDefaultUserAgent : std::string_view(st->cfg->UserAgent);
  const h2::Header hdrs[] = {{":method", "POST"}, {":scheme", "https"}, {":authority", st->cfg->Host},
                             {":path", st->path}, {"content-type", "application/grpc"}, {"user-agent", ua},
                             {"te", "trailers"}};
  auto s = session->NewStream();
  if (auto err = session->Submit(s, hdrs); err) co_return Fail(err);
  count_.fetch_add(1, std::memory_order_relaxed);
  // A weak reference, so an open stream does not keep the Transport alive, and a close after it is
  // gone is ignored. The Transport must be owned by a shared_ptr, or this reference is empty and
  // the count never drops.
  std::weak_ptr<Transport> self = weak_from_this();
  s->on_close = [self] {
    if (auto t = self.lock()) t->count_.fetch_sub(1, std::memory_order_relaxed);
  };
  co_return NewGunConn(std::make_shared<h2::StreamConn>(session, std::move(s)));
}

Pool::Pool(DialFunc dial, Config cfg, int max_connections, int min_streams, int max_streams)
    : dial_(std::move(dial)),
      cfg_(std::make_shared<const Config>(std::move(cfg))),
      max_connections_(max_connections),
      min_streams_(min_streams),
      max_streams_(max_streams) {
  // With no limits given, the pool uses a single shared connection.
  if (max_connections_ == 0 && min_streams_ == 0 && max_streams_ == 0) max_connections_ = 1;
}

Pool::~Pool() { (void)Close(); }

// Chooses the transport for a new stream: an idle one first, then whatever the limits allow. A new
// Transport is only constructed here; its connection is dialled by the first Dial, outside mu_.
std::shared_ptr<Transport> Pool::pick() {
  std::lock_guard lk(mu_);
  // A transport whose connection died is never picked again.
  std::erase_if(transports_, [](const std::shared_ptr<Transport>& t) { return t->Dead(); });
  // Call only with mu_ held, since it appends to transports_.
  auto make = [&] {
    transports_.push_back(std::make_shared<Transport>(dial_, cfg_));
    return transports_.back();
  };
  if (transports_.empty()) return make();
  auto least = transports_.front();
  // The strict comparison keeps the earliest transport on a tie.
  for (const auto& t : transports_)
    if (t->Count() < least->Count()) least = t;
  if (least->Count() == 0) return least;
  if (max_connections_ > 0) {
    // At the connection limit the least loaded one is shared, however many streams it has.
    if (static_cast<int>(transports_.size()) >= max_connections_) return least;
    // With max_connections_ 4, min_streams_ 5 and two transports at 5 and 7 streams, a third is
    // made; at 3 and 7, the one with 3 is reused.
    if (least->Count() >= min_streams_) return make();
    return least;
  }
  // With max_streams_ 8, a least count of 7 is reused and 8 leads to a new transport.
  if (max_streams_ > 0 && least->Count() < max_streams_) return least;
  return make();
}

Task<Result<net::ConnPtr>> Pool::Open(Context::Ptr ctx) {
  // This reference keeps the transport alive across the await, even if Close or another pick drops
  // it from the list.
  auto t = pick();
  co_return co_await t->Dial(std::move(ctx));
}

Status Pool::Close() {
  std::vector<std::shared_ptr<Transport>> all;
  {
    std::lock_guard lk(mu_);
    // The list is emptied under the lock and closed outside it, so shutting down does not hold up
    // pick or Counts.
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

bool IsTunnelRequest(const ServerRequest& req, std::string_view path) {
  // The path must match exactly, while the content type is a prefix match, so
  // "application/grpc+proto" passes too.
  return req.Path == path && req.Method == "POST" && req.ContentType.starts_with("application/grpc");
}

void ServeTunnel(const std::shared_ptr<net::h2::Session>& session, const std::shared_ptr<net::h2::Stream>& s,
                 std::function<Task<void>(net::ConnPtr)> handler) {
  // The 200 goes out before the handler starts, so the response headers precede any data it
  // writes.
  gunRespond(*session, s, 200);
  auto raw = std::make_shared<h2::StreamConn>(session, s);
  // The closing check sits outside the framing, so a refused write produces no message head.
  auto wrapper = std::make_shared<gunServerConn>(NewGunConn(raw));
  spawn(session->conn()->executor(), [wrapper, raw, handler = std::move(handler)]() -> Task<void> {
    co_await handler(wrapper);
    // Set before CloseWrite, so writes started later by leftover tasks get kClosed instead of
    // reaching an ended response.
    wrapper->CloseWrapper();
    // Returning ends the response.
    (void)raw->CloseWrite();
  }, "gun handler");
}

Task<void> Serve(net::ConnPtr conn, std::shared_ptr<const ServerOptions> options) {
  const std::string path = ServiceNameToPath(options->ServiceName);
  auto session = gunSession(std::move(conn), true, 0);
  // The callback is handed to the session itself; a strong reference in it could keep the session
  // alive through its own callback.
  std::weak_ptr<h2::Session> weak = session;
  session->Start(
      [weak, options, path](std::shared_ptr<h2::Stream> s) {
        auto session = weak.lock();
        if (!session) return;
        const ServerRequest req{s->method, s->path, s->content_type};
        if (!IsTunnelRequest(req, path)) {
          // Without a Fallback the answer is 404.
          gunRespond(*session, s, options->Fallback ? options->Fallback(req) : 404);
          (void)session->Close(s);
          return;
        }
        ServeTunnel(session, s, options->Handler);
      });
  // The local shared_ptr keeps the session alive until it is done, so the callback's weak
  // reference can be locked while Serve waits here.
  co_await session->Done();
}

}  // namespace drovane::transport::gun
