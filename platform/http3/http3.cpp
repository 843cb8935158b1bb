#include "platform/http3/http3.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/quic/buffers.h"

namespace platform::http3 {

namespace asio = boost::asio;
using quic::MonoTime;

QuicError H3Error(std::uint64_t code, std::string text) { return QuicError{code, std::move(text), true, false}; }

namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

// Wakes every coroutine waiting on it; each checks its condition again.
class Notifier {
 public:
  // False when the deadline (0: none) came first.
  Task<bool> Wait(MonoTime deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, deadline ? asio::steady_timer::time_point(std::chrono::nanoseconds(deadline))
                                      : asio::steady_timer::time_point::max());
    waiters_.push_back(&t);
    struct Unlist {
      std::vector<asio::steady_timer*>& w;
      asio::steady_timer* t;
      ~Unlist() { std::erase(w, t); }
    } unlist{waiters_, &t};
    auto [ec] = co_await t.async_wait(kAwaitTuple);
    co_return ec == asio::error::operation_aborted;
  }
  void Notify() {
    for (auto* t : waiters_) t->cancel();
  }

 private:
  std::vector<asio::steady_timer*> waiters_;
};

// Bytes read from a QUIC stream and not yet parsed.
struct InBuf {
  Bytes buf;
  std::size_t pos = 0;
  bool eof = false;
  std::size_t avail() const { return buf.size() - pos; }
  ByteView view() const { return ByteView(buf).subspan(pos); }
  void consume(std::size_t n) {
    pos += n;
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
  }
  // The bytes already there, without waiting: true when some came, false
  // at the stream's end, nullopt when none are there yet. The read goes
  // through one scratch block of the thread's, so the control and QPACK
  // streams of every idle connection keep no buffer while they wait (a
  // 16 KiB block in each waiting frame was most of an idle connection's
  // memory).
  Result<std::optional<bool>> FillReady(quic::Stream& s) {
    if (eof) return false;
    if (pos > 0) {
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
      pos = 0;
    }
    thread_local std::array<std::uint8_t, 16384> scratch;
    auto n = s.ReadReady(scratch);  // at the end, takes it (the connection then forgets the stream)
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
      buf.insert(buf.end(), scratch.data(), scratch.data() + *n);
      return true;
    }
    if (s.ReadFinished()) {
      eof = true;
      return false;
    }
    return std::nullopt;
  }
  // More bytes; false at the stream's end.
  Task<Result<bool>> Fill(quic::Stream& s) {
    for (bool ended = false;; ) {
      auto got = FillReady(s);
      if (!got) co_return std::unexpected(got.error());
      if (*got) co_return **got;
      if (ended) {
        eof = true;
        co_return false;
      }
      std::uint8_t probe = 0;
      auto ready = co_await s.Peek(std::span<std::uint8_t>(&probe, 1));  // waits: bytes, the end or an error
      if (!ready) co_return std::unexpected(ready.error());
      ended = *ready == 0;
    }
  }
};

struct FrameHead {
  std::uint64_t type = 0, len = 0;
};

// A frame header from what is buffered (taken off it), nullopt when not all there.
std::optional<FrameHead> ParseFrameHead(InBuf& in) {
  quic::Reader r(in.view());
  FrameHead h;
  if (!r.Varint(h.type) || !r.Varint(h.len)) return std::nullopt;
  in.consume(r.Pos());
  return h;
}

// The next frame header, or nullopt at a clean end; a stream that ends
// inside one is H3_FRAME_ERROR (reported as that code, without closing).
Task<Result<std::optional<FrameHead>>> ReadFrameHead(InBuf& in, quic::Stream& s) {
  for (;;) {
    if (auto h = ParseFrameHead(in)) co_return h;
    auto more = co_await in.Fill(s);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) {
      if (in.avail() == 0) co_return std::nullopt;
      co_return std::unexpected(H3Error(H3_FRAME_ERROR, "stream ended inside a frame header"));
    }
  }
}

// Waits until len bytes are buffered.
Task<Status> Need(InBuf& in, quic::Stream& s, std::uint64_t len) {
  while (in.avail() < len) {
    auto more = co_await in.Fill(s);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(H3Error(H3_FRAME_ERROR, "stream ended inside a frame"));
  }
  co_return Status{};
}

Task<Status> SkipBytes(InBuf& in, quic::Stream& s, std::uint64_t len) {
  while (len > 0) {
    if (in.avail() == 0) {
      auto more = co_await in.Fill(s);
      if (!more) co_return std::unexpected(more.error());
      if (!*more) co_return std::unexpected(H3Error(H3_FRAME_ERROR, "stream ended inside a frame"));
    }
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(len, in.avail()));
    in.consume(k);
    len -= k;
  }
  co_return Status{};
}

bool IsKnownFrame(std::uint64_t t) {
  return t == kFrameData || t == kFrameHeaders || t == kFrameCancelPush || t == kFrameSettings ||
         t == kFramePushPromise || t == kFrameGoaway || t == kFrameMaxPushId || IsReservedHttp2Frame(t);
}

bool HasUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Checks of every field section (RFC 9114 section 4.2): lower-case names,
// pseudo-fields first and once, no connection-specific fields.
std::expected<void, std::string> CheckFields(const Fields& f, bool allow_pseudo) {
  bool regular = false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const auto& [n, v] = f[i];
    if (n.empty() || HasUpper(n)) return std::unexpected("field name \"" + n + "\" is not lower-case");
    if (n[0] == ':') {
      if (!allow_pseudo) return std::unexpected("pseudo-field " + n + " in trailers");
      if (regular) return std::unexpected("pseudo-field " + n + " after a regular field");
      for (std::size_t j = 0; j < i; ++j)
        if (f[j].name == n) return std::unexpected("pseudo-field " + n + " twice");
      continue;
    }
    regular = true;
    if (n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
        n == "upgrade")
      return std::unexpected("connection-specific field " + n);
    if (n == "te" && v != "trailers") return std::unexpected("te other than trailers");
  }
  return {};
}

std::expected<Request, std::string> ParseRequest(Fields&& f, bool connect_protocol) {
  if (auto ok = CheckFields(f, true); !ok) return std::unexpected(ok.error());
  Request r;
  r.method.clear();
  r.scheme.clear();
  r.path.clear();
  bool has_scheme = false, has_path = false, has_protocol = false;
  for (auto& [n, v] : f) {
    if (n == ":method") r.method = std::move(v);
    else if (n == ":scheme") r.scheme = std::move(v), has_scheme = true;
    else if (n == ":authority") r.authority = std::move(v);
    else if (n == ":path") r.path = std::move(v), has_path = true;
    else if (n == ":protocol") r.protocol = std::move(v), has_protocol = true;
    else if (n[0] == ':') return std::unexpected("unknown pseudo-field " + n);
    else r.headers.push_back({std::move(n), std::move(v)});
  }
  if (r.method.empty()) return std::unexpected("no :method");
  if (has_protocol) {
    if (r.method != "CONNECT") return std::unexpected(":protocol without CONNECT");
    if (!connect_protocol) return std::unexpected("extended CONNECT was not enabled");
    if (!has_scheme || !has_path || r.path.empty() || r.authority.empty())
      return std::unexpected("extended CONNECT without :scheme, :path or :authority");
  } else if (r.method == "CONNECT") {
    if (has_scheme || has_path) return std::unexpected("CONNECT with :scheme or :path");
    if (r.authority.empty()) return std::unexpected("CONNECT without :authority");
  } else if (!has_scheme || !has_path || r.path.empty()) {
    return std::unexpected("no :scheme or :path");
  }
  return r;
}

std::expected<Response, std::string> ParseResponse(Fields&& f) {
  if (auto ok = CheckFields(f, true); !ok) return std::unexpected(ok.error());
  Response r;
  bool has_status = false;
  for (auto& [n, v] : f) {
    if (n == ":status") {
      if (v.size() != 3 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected("bad :status " + v);
      r.status = std::stoi(v);
      has_status = true;
    } else if (n[0] == ':') {
      return std::unexpected("unknown pseudo-field " + n);
    } else {
      r.headers.push_back({std::move(n), std::move(v)});
    }
  }
  if (!has_status) return std::unexpected("no :status");
  return r;
}

}  // namespace

struct Connection::Impl {
  quic::ConnPtr q;
  Config cfg;
  bool server;
  std::weak_ptr<Connection> self;
  Settings local;
  std::optional<Settings> peer;
  Notifier settings_ready;
  quic::StreamPtr control;
  bool peer_control = false, peer_encoder = false, peer_decoder = false;
  // By ID, in rising order: a stream is added with the highest ID so far
  // (opened or accepted in turn), so the list takes no node a stream.
  std::vector<std::pair<std::uint64_t, Stream::Impl*>> streams;
  Stream::Impl* FindStream(std::uint64_t id) const {
    auto it = std::lower_bound(streams.begin(), streams.end(), id, [](const auto& e, std::uint64_t v) { return e.first < v; });
    return it != streams.end() && it->first == id ? it->second : nullptr;
  }
  void AddStream(std::uint64_t id, Stream::Impl* st) {
    auto it = std::lower_bound(streams.begin(), streams.end(), id, [](const auto& e, std::uint64_t v) { return e.first < v; });
    streams.insert(it, {id, st});
  }
  void RemoveStream(std::uint64_t id) {
    auto it = std::lower_bound(streams.begin(), streams.end(), id, [](const auto& e, std::uint64_t v) { return e.first < v; });
    if (it != streams.end() && it->first == id) streams.erase(it);
  }
  std::optional<std::uint64_t> peer_goaway;
  std::atomic<bool> going_away{false};  // either GOAWAY; read from any thread
  bool goaway_sent = false;
  std::uint64_t goaway_id = 0;
  std::uint64_t next_request_id = 0;  // server: lowest client stream ID not yet taken
  std::size_t active = 0;
  bool closed = false;
  Notifier closed_signal;

  // A connection error: closes with code.
  QuicError Fail(std::uint64_t code, std::string text) {
    if (!closed) {
      closed = true;
      q->CloseWithError(code, text);
      settings_ready.Notify();
      closed_signal.Notify();
    }
    return H3Error(code, std::move(text));
  }
  // An error read off a stream: our own frame checks close the connection
  // with their code; transport errors pass through.
  QuicError Failed(const QuicError& e) {
    if (e.application && !e.remote && e.code == H3_FRAME_ERROR) return Fail(e.code, e.text);
    return e;
  }
  bool DatagramsOn() const { return local.h3_datagram && peer && peer->h3_datagram; }

  Task<void> UniLoop(std::shared_ptr<Connection> keep);
  Task<void> HandleUni(std::shared_ptr<Connection> keep, quic::StreamPtr s);
  Task<void> ControlLoop(InBuf& in, quic::Stream& s);
  Task<void> EncoderLoop(InBuf& in, quic::Stream& s);
  Task<void> DecoderLoop(InBuf& in, quic::Stream& s);
  Task<void> DatagramLoop(std::shared_ptr<Connection> keep);
  Task<void> SettingsWatch(std::shared_ptr<Connection> keep);
  Task<void> HandleRequest(std::shared_ptr<Connection> keep, quic::StreamPtr s, Handler handler, StreamHook hook);
};

struct Stream::Impl {
  std::shared_ptr<Connection> owner;
  Connection::Impl* c;
  quic::StreamPtr s;
  std::uint64_t id;
  InBuf in;
  enum class Phase : std::uint8_t { kHeaders, kBody, kTrailers, kEnd } phase = Phase::kHeaders;
  std::uint64_t data_left = 0, skip_left = 0;
  std::optional<FrameHead> pending_headers;  // read, its payload not yet all there
  Fields trailers;
  bool fin_sent = false, abandoned = false;
  bool writing = false;
  Notifier write_turn;
  quic::Fifo<Bytes> datagrams;  // a deque took two blocks a stream made
  Notifier datagram_ready;
  bool capsules = false, capsules_done = false;
  QuicError capsule_error;

  Impl(std::shared_ptr<Connection> o, quic::StreamPtr st) : owner(std::move(o)), c(&owner->impl()), s(std::move(st)) {
    id = s->id();
    c->AddStream(id, this);
  }
  ~Impl() { c->RemoveStream(id); }

  QuicError StreamFail(std::uint64_t code, std::string text) {
    s->CancelRead(code);
    s->CancelWrite(code);
    fin_sent = true;
    return H3Error(code, std::move(text));
  }

  void PushDatagram(Bytes b) {
    if (datagrams.size() >= kMaxQueuedStreamDatagrams) datagrams.pop_front();
    datagrams.push_back(std::move(b));
    datagram_ready.Notify();
  }

  struct Frame {
    std::uint64_t type = 0, len = 0;
  };
  using FrameResult = Result<std::optional<Frame>>;
  // The next frame from what is there already, without a wait; nullopt
  // when more bytes must come first (NextFrame waits for them).
  std::optional<FrameResult> NextFrameReady() {
    // More of the stream's bytes: none when they came (go on), else the
    // answer: wait for them, or the failure (an end where `inside` says).
    auto bring = [&](const char* inside) -> std::optional<std::optional<FrameResult>> {
      auto got = in.FillReady(*s);
      if (!got) return FrameResult(std::unexpected(c->Failed(got.error())));
      if (!*got) return std::optional<FrameResult>();
      if (!**got) return FrameResult(std::unexpected(c->Fail(H3_FRAME_ERROR, inside)));
      return std::nullopt;
    };
    for (;;) {
      while (skip_left > 0) {
        if (in.avail() == 0)
          if (auto r = bring("stream ended inside a frame")) return *r;
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(skip_left, in.avail()));
        in.consume(k);
        skip_left -= k;
      }
      if (pending_headers) {
        while (in.avail() < pending_headers->len)
          if (auto r = bring("stream ended inside a frame")) return *r;
        const Frame f{kFrameHeaders, pending_headers->len};
        pending_headers.reset();
        return FrameResult(f);
      }
      auto h = ParseFrameHead(in);
      while (!h) {
        auto got = in.FillReady(*s);
        if (!got) return FrameResult(std::unexpected(c->Failed(got.error())));
        if (!*got) return std::nullopt;
        if (!**got) {
          if (in.avail() == 0) return FrameResult(std::nullopt);  // a clean end between frames
          return FrameResult(std::unexpected(c->Fail(H3_FRAME_ERROR, "stream ended inside a frame header")));
        }
        h = ParseFrameHead(in);
      }
      const auto [type, len] = *h;
      if (type == kFrameData) return FrameResult(Frame{type, len});
      if (type == kFrameHeaders) {
        if (len > c->cfg.max_field_section_size)
          return FrameResult(std::unexpected(StreamFail(H3_EXCESSIVE_LOAD, "field section too large")));
        pending_headers = *h;
        continue;
      }
      if (type == kFramePushPromise && !c->server)
        return FrameResult(std::unexpected(c->Fail(H3_ID_ERROR, "PUSH_PROMISE without MAX_PUSH_ID")));
      if (IsKnownFrame(type)) return FrameResult(std::unexpected(c->Fail(H3_FRAME_UNEXPECTED, fmt_frame(type))));
      skip_left = len;  // unknown and reserved types are ignored
    }
  }

  // The next DATA (header only) or HEADERS frame (its payload all buffered,
  // at the front of `in`: DecodeHeaders takes it), unknown frames skipped;
  // nullopt at the stream's end. Callers try NextFrameReady first: most
  // frames are there already, and this frame is made only to wait.
  Task<FrameResult> NextFrame() {
    for (bool ended = false;;) {
      if (auto r = NextFrameReady()) co_return std::move(*r);
      if (ended) {
        in.eof = true;  // the end was seen, yet no read took it
        continue;
      }
      std::uint8_t probe = 0;
      auto ready = co_await s->Peek(std::span<std::uint8_t>(&probe, 1));  // waits: bytes, the end or an error
      if (!ready) co_return std::unexpected(c->Failed(ready.error()));
      ended = *ready == 0;
    }
  }
  static std::string fmt_frame(std::uint64_t type) {
    return "frame type 0x" + [&] {
      char b[20];
      std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(type));
      return std::string(b);
    }() + " on a request stream";
  }

  // The HEADERS payload NextFrame left at the front of `in`, decoded and taken off.
  Result<Fields> DecodeHeaders(const Frame& f) {
    const auto len = static_cast<std::size_t>(f.len);
    auto d = DecodeFieldSection(in.view().first(len), DecodeLimits{c->cfg.max_field_section_size, c->cfg.max_fields});
    in.consume(len);
    if (d) return std::move(*d);
    if (d.error() == DecodeError::kDecompressionFailed)
      return std::unexpected(c->Fail(QPACK_DECOMPRESSION_FAILED, "field section refers to the dynamic table or is malformed"));
    return std::unexpected(StreamFail(H3_EXCESSIVE_LOAD, "field section past its limits"));
  }

  // The header section from the frame that came first.
  Result<Fields> TakeHeaders(FrameResult& f) {
    if (!f) return std::unexpected(f.error());
    if (!*f) return std::unexpected(StreamFail(H3_REQUEST_INCOMPLETE, "stream ended before its header"));
    if ((*f)->type == kFrameData) return std::unexpected(c->Fail(H3_FRAME_UNEXPECTED, "DATA before HEADERS"));
    auto fields = DecodeHeaders(**f);
    if (!fields) return std::unexpected(fields.error());
    phase = Phase::kBody;
    return std::move(*fields);
  }

  // ReadHeaders from what is there already, with no coroutine (a request
  // mostly comes whole in one packet); nullopt when it must wait.
  std::optional<Result<Fields>> HeadersReady() {
    if (phase != Phase::kHeaders) return Result<Fields>(std::unexpected(H3Error(H3_INTERNAL_ERROR, "header already read")));
    auto ready = NextFrameReady();
    if (!ready) return std::nullopt;
    return TakeHeaders(*ready);
  }

  Task<Result<Fields>> ReadHeaders() {
    if (auto r = HeadersReady()) co_return std::move(*r);
    auto f = co_await NextFrame();
    co_return TakeHeaders(f);
  }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) {
    if (buf.empty()) co_return 0;
    for (;;) {
      if (abandoned) co_return std::unexpected(H3Error(H3_REQUEST_CANCELLED, "stream abandoned"));
      if (phase == Phase::kEnd) co_return 0;
      if (phase == Phase::kHeaders) co_return std::unexpected(H3Error(H3_INTERNAL_ERROR, "body read before the header"));
      if (data_left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(data_left, buf.size()));
        if (in.avail() > 0) {
          const std::size_t n = std::min(want, in.avail());
          std::memcpy(buf.data(), in.view().data(), n);
          in.consume(n);
          data_left -= n;
          co_return n;
        }
        if (in.eof) co_return std::unexpected(c->Fail(H3_FRAME_ERROR, "stream ended inside DATA"));
        auto n = s->ReadReady(buf.first(want));
        if (n && *n == 0 && !s->ReadFinished()) n = co_await s->Read(buf.first(want));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return std::unexpected(c->Fail(H3_FRAME_ERROR, "stream ended inside DATA"));
        data_left -= *n;
        co_return *n;
      }
      auto ready = NextFrameReady();
      if (!ready) ready = co_await NextFrame();
      auto& f = *ready;
      if (!f) co_return std::unexpected(f.error());
      if (!*f) {
        phase = Phase::kEnd;
        co_return 0;
      }
      if (phase == Phase::kTrailers)
        co_return std::unexpected(c->Fail(H3_FRAME_UNEXPECTED, "frame after the trailers"));
      if ((*f)->type == kFrameData) {
        data_left = (*f)->len;
        continue;
      }
      auto fields = DecodeHeaders(**f);
      if (!fields) co_return std::unexpected(fields.error());
      if (auto ok = CheckFields(*fields, false); !ok) co_return std::unexpected(StreamFail(H3_MESSAGE_ERROR, ok.error()));
      trailers = std::move(*fields);
      phase = Phase::kTrailers;
    }
  }

  // A frame's type and length, kept in the writer's frame: no block a write.
  struct Head {
    std::uint8_t b[16];
    std::uint8_t n = 0;
    Head(std::uint64_t type, std::uint64_t len) {
      std::uint8_t* p = quic::PutVarint(b, type);
      n = static_cast<std::uint8_t>(quic::PutVarint(p, len) - b);
    }
    ByteView view() const { return ByteView(b, n); }
  };

  Status Finish() {
    fin_sent = true;
    return s->CloseWrite();
  }

  // A frame as Send writes it, where the stream takes it all at once (most
  // writes), with no coroutine: the outcome, or nullopt when Send is to go
  // on after the first `taken` bytes (or wait for its turn).
  std::optional<Status> SendReady(const Head& head, ByteView body, bool fin, std::size_t& taken) {
    taken = 0;
    if (writing) return std::nullopt;
    if (fin_sent) return Status(std::unexpected(H3Error(H3_INTERNAL_ERROR, "stream's sending side already ended")));
    for (ByteView part : {head.view(), body}) {
      auto n = s->WriteReady(part);
      if (!n) return Status(std::unexpected(n.error()));
      taken += *n;
      if (*n < part.size()) return std::nullopt;
    }
    if (fin) return Finish();
    return Status{};
  }

  // One turn at writing, so frames never interleave; the first `skip`
  // bytes of the frame were taken already (SendReady).
  Task<Status> Send(Head head, ByteView body, bool fin, std::size_t skip = 0) {
    while (writing) co_await write_turn.Wait(0);
    writing = true;
    struct Turn {
      Impl* i;
      ~Turn() {
        i->writing = false;
        i->write_turn.Notify();
      }
    } turn{this};
    if (fin_sent) co_return std::unexpected(H3Error(H3_INTERNAL_ERROR, "stream's sending side already ended"));
    for (ByteView part : {head.view(), body}) {
      const std::size_t k = std::min(skip, part.size());
      skip -= k;
      part = part.subspan(k);
      // What the stream takes at once goes without a wait.
      auto n = s->WriteReady(part);
      if (!n) co_return std::unexpected(n.error());
      if (*n < part.size()) {
        auto w = co_await s->Write(part.subspan(*n));
        if (!w) co_return std::unexpected(w.error());
      }
    }
    if (fin) co_return Finish();
    co_return Status{};
  }

  // The thread's block a field section is encoded in: most go out at once
  // (SendReady), so a section needs no block of its own.
  static Bytes& SectionScratch() {
    thread_local Bytes b;
    return b;
  }

  // WriteHeaders of the fields of first then rest, up to its wait, with no
  // coroutine: the outcome, or nullopt with the section in SectionScratch
  // and `taken` of its frame sent, for FinishHeaders, called next.
  std::optional<Status> HeadersReady(std::span<const Field> first, std::span<const Field> rest, bool end,
                                     std::size_t& taken) {
    taken = 0;
    std::uint64_t size = 0;
    for (auto part : {first, rest})
      for (const auto& f : part) size += FieldSize(f);
    if (c->peer && c->peer->max_field_section_size && size > c->peer->max_field_section_size)
      return Status(std::unexpected(H3Error(H3_EXCESSIVE_LOAD, "field section larger than the peer takes")));
    Bytes& section = SectionScratch();
    EncodeFieldSection(first, rest, section);
    return SendReady(Head(kFrameHeaders, section.size()), section, end, taken);
  }
  // The rest of the frame HeadersReady left, from a copy of the section:
  // the scratch block is the thread's.
  Task<Status> FinishHeaders(bool end, std::size_t taken) {
    const Bytes section = SectionScratch();
    const Head head(kFrameHeaders, section.size());  // named: g++ 12 and temporaries in co_await
    co_return co_await Send(head, section, end, taken);
  }

  Task<Status> WriteHeaders(const Fields& fields, bool end) {
    std::size_t taken = 0;
    if (auto done = HeadersReady(fields, {}, end, taken)) co_return *done;
    co_return co_await FinishHeaders(end, taken);
  }

  Task<Status> WriteData(ByteView data, bool fin) {
    const Head head(kFrameData, data.size());
    std::size_t taken = 0;
    if (auto done = SendReady(head, data, fin, taken)) co_return *done;
    co_return co_await Send(head, data, fin, taken);
  }
};

namespace {

// Parses capsules off the body until it ends.
Task<void> CapsuleLoop(std::shared_ptr<Stream::Impl> st) {
  Bytes head, value;
  enum class S : std::uint8_t { kHead, kValue, kSkip } state = S::kHead;
  std::uint64_t left = 0;
  std::array<std::uint8_t, 16384> chunk;
  for (;;) {
    auto n = co_await st->Read(chunk);
    if (!n) {
      st->capsule_error = n.error();
      break;
    }
    if (*n == 0) {
      st->capsule_error = H3Error(H3_NO_ERROR, "stream ended");
      if (state != S::kHead || !head.empty())
        st->capsule_error = st->StreamFail(H3_DATAGRAM_ERROR, "stream ended inside a capsule");
      break;
    }
    ByteView rest(chunk.data(), *n);
    bool bad = false;
    while (!rest.empty() && !bad) {
      if (state == S::kHead) {
        head.push_back(rest[0]);
        rest = rest.subspan(1);
        quic::Reader r(head);
        std::uint64_t type = 0, len = 0;
        if (!r.Varint(type) || !r.Varint(len)) continue;
        head.clear();
        left = len;
        if (type == kCapsuleDatagram) {
          if (len > kMaxCapsule) {
            st->capsule_error = st->StreamFail(H3_DATAGRAM_ERROR, "DATAGRAM capsule too large");
            bad = true;
            break;
          }
          value.clear();
          state = S::kValue;
          if (len == 0) {
            st->PushDatagram({});
            state = S::kHead;
          }
        } else {
          state = left ? S::kSkip : S::kHead;  // unknown capsules are skipped, never kept
        }
        continue;
      }
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, rest.size()));
      if (state == S::kValue) value.insert(value.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(k));
      rest = rest.subspan(k);
      left -= k;
      if (left == 0) {
        if (state == S::kValue) st->PushDatagram(std::move(value));
        value = {};
        state = S::kHead;
      }
    }
    if (bad) break;
  }
  st->capsules_done = true;
  st->datagram_ready.Notify();
}

}  // namespace

Stream::~Stream() {
  auto& i = *impl_;
  i.abandoned = true;
  i.datagram_ready.Notify();
  if (!i.fin_sent) i.s->CancelWrite(H3_REQUEST_CANCELLED);
  if (i.phase != Impl::Phase::kEnd) i.s->CancelRead(i.fin_sent ? H3_NO_ERROR : H3_REQUEST_CANCELLED);
}

std::uint64_t Stream::id() const { return impl_->id; }

Task<Result<Response>> Stream::ReadResponse() {
  auto& i = *impl_;
  for (;;) {
    // The response mostly comes after the request went: the wait for it is
    // here, with no ReadHeaders and NextFrame frames around it (as NextFrame).
    auto f = i.HeadersReady();
    for (bool ended = false; !f; f = i.HeadersReady()) {
      if (ended) {
        i.in.eof = true;  // the end was seen, yet no read took it
        continue;
      }
      std::uint8_t probe = 0;
      auto ready = co_await i.s->Peek(std::span<std::uint8_t>(&probe, 1));  // waits: bytes, the end or an error
      if (!ready) co_return std::unexpected(i.c->Failed(ready.error()));
      ended = *ready == 0;
    }
    if (!*f) co_return std::unexpected(f->error());
    auto r = ParseResponse(std::move(**f));
    if (!r) co_return std::unexpected(impl_->StreamFail(H3_MESSAGE_ERROR, r.error()));
    if (r->status == 101) co_return std::unexpected(impl_->StreamFail(H3_MESSAGE_ERROR, "101 in HTTP/3"));
    if (r->status >= 100 && r->status < 200) {
      impl_->phase = Impl::Phase::kHeaders;  // an informational response; the final one follows
      continue;
    }
    co_return std::move(*r);
  }
}

Task<Status> Stream::Respond(const Response& r, bool end_stream) {
  // WriteHeaders' work here, the status before the caller's fields: the
  // frame mostly goes with no further coroutine and no copy of them.
  const Field status{":status", std::to_string(r.status)};
  std::size_t taken = 0;
  if (auto done = impl_->HeadersReady(std::span(&status, 1), r.headers, end_stream, taken)) co_return *done;
  co_return co_await impl_->FinishHeaders(end_stream, taken);
}

// The forwarding calls hand back the inner task: no frame of their own.
Task<Status> Stream::WriteHeaders(const Fields& fields, bool end_stream) {
  return impl_->WriteHeaders(fields, end_stream);
}

Task<Result<std::size_t>> Stream::Read(std::span<std::uint8_t> buf) { return impl_->Read(buf); }
const Fields& Stream::Trailers() const { return impl_->trailers; }
Task<Status> Stream::Write(ByteView data) { return impl_->WriteData(data, false); }
Task<Status> Stream::WriteTrailers(const Fields& fields) { return impl_->WriteHeaders(fields, true); }

Status Stream::CloseWrite() {
  if (impl_->fin_sent) return {};
  if (impl_->writing) return std::unexpected(H3Error(H3_INTERNAL_ERROR, "a write is in progress"));
  impl_->fin_sent = true;
  return impl_->s->CloseWrite();
}

void Stream::Reset(std::uint64_t code) { (void)impl_->StreamFail(code, ""); }
void Stream::SetReadDeadline(quic::MonoTime t) { impl_->s->SetReadDeadline(t); }
bool Stream::QuicDatagrams() const { return impl_->c->DatagramsOn(); }

Task<Status> Stream::SendDatagram(ByteView payload) {
  if (impl_->c->DatagramsOn()) {
    auto r = impl_->c->q->SendDatagram(EncodeHttpDatagram(impl_->id, payload));
    if (!r) co_return std::unexpected(r.error());
    co_return Status{};
  }
  if (payload.size() > kMaxCapsule) co_return std::unexpected(H3Error(H3_DATAGRAM_ERROR, "datagram too large for a capsule"));
  co_return co_await WriteCapsule(kCapsuleDatagram, payload);
}

Task<Status> Stream::WriteCapsule(std::uint64_t type, ByteView value) {
  Bytes cap;
  AppendCapsule(cap, type, value);
  co_return co_await impl_->WriteData(cap, false);
}

void Stream::ReadCapsules() {
  if (impl_->capsules) return;
  impl_->capsules = true;
  asio::co_spawn(impl_->c->q->executor(), CapsuleLoop(impl_), asio::detached);
}

Task<Result<Bytes>> Stream::ReceiveDatagram() {
  auto& i = *impl_;
  for (;;) {
    if (!i.datagrams.empty()) {
      Bytes b = std::move(i.datagrams.front());
      i.datagrams.pop_front();
      co_return b;
    }
    if (i.abandoned) co_return std::unexpected(H3Error(H3_REQUEST_CANCELLED, "stream abandoned"));
    if (i.c->closed || i.c->q->IsClosed())
      co_return std::unexpected(i.c->q->Error().value_or(H3Error(H3_NO_ERROR, "connection closed")));
    if (i.capsules_done && !i.c->DatagramsOn()) co_return std::unexpected(i.capsule_error);
    co_await i.datagram_ready.Wait(0);
  }
}

// Connection.

std::shared_ptr<Connection> Connection::New(quic::ConnPtr conn, Config cfg, bool server) {
  auto impl = std::make_unique<Impl>();
  impl->q = std::move(conn);
  impl->cfg = std::move(cfg);
  impl->server = server;
  auto c = std::make_shared<Connection>(std::move(impl));
  c->impl_->self = c;
  return c;
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;
Connection::Impl& Connection::impl() { return *impl_; }
const Settings& Connection::LocalSettings() const { return impl_->local; }
std::optional<std::uint64_t> Connection::PeerGoAway() const { return impl_->peer_goaway; }
bool Connection::IsClosed() const { return impl_->closed || impl_->q->IsClosed(); }
const quic::ConnPtr& Connection::Quic() const { return impl_->q; }
bool Connection::GoingAway() const { return impl_->going_away.load(std::memory_order_relaxed); }
std::size_t Connection::ActiveRequests() const { return impl_->server ? impl_->active : impl_->streams.size(); }

void Connection::Close(std::uint64_t code, std::string_view reason) { (void)impl_->Fail(code, std::string(reason)); }

Task<Status> Connection::Start() {
  auto& i = *impl_;
  i.local.max_field_section_size = i.cfg.max_field_section_size;
  i.local.h3_datagram = i.cfg.datagrams && i.q->MaxDatagramSize() > 0;
  i.local.enable_connect_protocol = i.cfg.enable_connect_protocol;
  i.local.extra = i.cfg.extra_settings;
  auto keep = shared_from_this();
  auto ctl = co_await i.q->OpenStreamSync(false);
  if (!ctl) co_return std::unexpected(ctl.error());
  i.control = *ctl;
  Bytes b;
  AppendVarint(b, kStreamControl);
  AppendFrame(b, kFrameSettings, EncodeSettings(i.local, true));
  const std::uint8_t grease_payload[] = {0x67, 0x72};
  AppendFrame(b, RandomGrease(), grease_payload);  // peers must ignore unknown frames
  if (auto w = co_await i.control->Write(b); !w) co_return std::unexpected(w.error());
  for (std::uint64_t type : {kStreamQpackEncoder, kStreamQpackDecoder}) {
    auto s = co_await i.q->OpenStreamSync(false);
    if (!s) co_return std::unexpected(s.error());
    Bytes t;
    AppendVarint(t, type);
    if (auto w = co_await (*s)->Write(t); !w) co_return std::unexpected(w.error());
  }
  const auto ex = i.q->executor();
  asio::co_spawn(ex, i.UniLoop(keep), asio::detached);
  if (!i.cfg.caller_datagrams) asio::co_spawn(ex, i.DatagramLoop(keep), asio::detached);
  asio::co_spawn(ex, i.SettingsWatch(keep), asio::detached);
  co_return Status{};
}

Task<void> Connection::Impl::SettingsWatch(std::shared_ptr<Connection> /*keep: alive while it runs*/) {
  const MonoTime deadline = quic::Now() + cfg.settings_timeout;
  while (!peer && !closed)
    if (!co_await settings_ready.Wait(deadline)) break;
  if (!peer && !closed) (void)Fail(H3_MISSING_SETTINGS, "no SETTINGS from the peer in time");
}

Task<Result<Settings>> Connection::PeerSettings() {
  auto& i = *impl_;
  const MonoTime deadline = quic::Now() + i.cfg.settings_timeout;
  while (!i.peer) {
    if (IsClosed()) co_return std::unexpected(i.q->Error().value_or(H3Error(H3_NO_ERROR, "connection closed")));
    if (!co_await i.settings_ready.Wait(deadline))
      co_return std::unexpected(H3Error(H3_MISSING_SETTINGS, "timed out waiting for the peer's SETTINGS"));
  }
  co_return *i.peer;
}

Task<void> Connection::Impl::UniLoop(std::shared_ptr<Connection> keep) {
  for (;;) {
    auto s = co_await q->AcceptStream(false);
    if (!s) break;
    asio::co_spawn(q->executor(), HandleUni(keep, *s), asio::detached);
  }
  closed = true;
  settings_ready.Notify();
  closed_signal.Notify();
  for (auto& [id, st] : streams) st->datagram_ready.Notify();
}

Task<void> Connection::Impl::HandleUni(std::shared_ptr<Connection> /*keep*/, quic::StreamPtr s) {
  InBuf in;
  std::uint64_t type = 0;
  for (;;) {
    quic::Reader r(in.view());
    if (r.Varint(type)) {
      in.consume(r.Pos());
      break;
    }
    auto more = co_await in.Fill(*s);
    if (!more || !*more) co_return;  // a stream that ends before its type is ignored
  }
  switch (type) {
    case kStreamControl:
      if (peer_control) {
        (void)Fail(H3_STREAM_CREATION_ERROR, "second control stream");
        co_return;
      }
      peer_control = true;
      co_await ControlLoop(in, *s);
      break;
    case kStreamQpackEncoder:
      if (peer_encoder) {
        (void)Fail(H3_STREAM_CREATION_ERROR, "second QPACK encoder stream");
        co_return;
      }
      peer_encoder = true;
      co_await EncoderLoop(in, *s);
      break;
    case kStreamQpackDecoder:
      if (peer_decoder) {
        (void)Fail(H3_STREAM_CREATION_ERROR, "second QPACK decoder stream");
        co_return;
      }
      peer_decoder = true;
      co_await DecoderLoop(in, *s);
      break;
    case kStreamPush:
      (void)Fail(server ? H3_STREAM_CREATION_ERROR : H3_ID_ERROR, "push stream, push never enabled");
      break;
    default:
      s->CancelRead(H3_STREAM_CREATION_ERROR);  // unknown and reserved types
  }
}

Task<void> Connection::Impl::ControlLoop(InBuf& in, quic::Stream& s) {
  bool first = true;
  for (;;) {
    auto h = co_await ReadFrameHead(in, s);
    if (closed) co_return;
    if (!h || !*h) {
      (void)Fail(h ? H3_CLOSED_CRITICAL_STREAM : (h.error().code == H3_FRAME_ERROR ? H3_FRAME_ERROR : H3_CLOSED_CRITICAL_STREAM),
                 "control stream ended");
      co_return;
    }
    const auto [type, len] = **h;
    if (first && type != kFrameSettings) {
      (void)Fail(H3_MISSING_SETTINGS, "control stream does not begin with SETTINGS");
      co_return;
    }
    if (type == kFrameSettings || type == kFrameGoaway || type == kFrameMaxPushId || type == kFrameCancelPush) {
      const std::uint64_t max = type == kFrameSettings ? kMaxFieldSectionSize : 8;
      if (len > max) {
        (void)Fail(type == kFrameSettings ? H3_EXCESSIVE_LOAD : H3_FRAME_ERROR, "control frame too large");
        co_return;
      }
      if (auto ok = co_await Need(in, s, len); !ok) {
        if (!closed) (void)Fail(ok.error().code == H3_FRAME_ERROR ? H3_FRAME_ERROR : H3_CLOSED_CRITICAL_STREAM, "control stream ended");
        co_return;
      }
      ByteView payload = in.view().first(static_cast<std::size_t>(len));
      std::uint64_t v = 0;
      if (type != kFrameSettings) {
        quic::Reader r(payload);
        if (!r.Varint(v) || !r.Empty()) {
          (void)Fail(H3_FRAME_ERROR, "malformed control frame");
          co_return;
        }
      }
      if (type == kFrameSettings) {
        if (!first) {
          (void)Fail(H3_FRAME_UNEXPECTED, "second SETTINGS");
          co_return;
        }
        auto st = DecodeSettings(payload);
        if (!st) {
          (void)Fail(st.error(), "malformed SETTINGS");
          co_return;
        }
        peer = std::move(*st);
        settings_ready.Notify();
      } else if (type == kFrameGoaway) {
        if (!server && (v % 4 != 0 || (peer_goaway && v > *peer_goaway))) {
          (void)Fail(H3_ID_ERROR, "GOAWAY with a bad stream ID");
          co_return;
        }
        peer_goaway = v;
        going_away.store(true, std::memory_order_relaxed);
      } else if (type == kFrameMaxPushId) {
        if (!server) {
          (void)Fail(H3_FRAME_UNEXPECTED, "MAX_PUSH_ID from a server");
          co_return;
        }
      } else {
        (void)Fail(H3_ID_ERROR, "CANCEL_PUSH, push never enabled");
        co_return;
      }
      in.consume(static_cast<std::size_t>(len));
    } else if (IsKnownFrame(type)) {
      (void)Fail(H3_FRAME_UNEXPECTED, "frame not allowed on the control stream");
      co_return;
    } else if (auto ok = co_await SkipBytes(in, s, len); !ok) {
      if (!closed) (void)Fail(H3_CLOSED_CRITICAL_STREAM, "control stream ended");
      co_return;
    }
    first = false;
  }
}

Task<void> Connection::Impl::EncoderLoop(InBuf& in, quic::Stream& s) {
  for (;;) {
    while (in.avail() > 0) {
      quic::Reader r(in.view());
      const std::uint8_t b = in.view()[0];
      if ((b & 0xe0) != 0x20) {
        (void)Fail(QPACK_ENCODER_STREAM_ERROR, "insertion into a dynamic table of capacity 0");
        co_return;
      }
      std::uint8_t first = 0;
      std::uint64_t cap = 0;
      if (!ReadPrefixInt(r, 5, first, cap)) {
        if (r.Left() == 0 && in.avail() < 10) break;  // wait for the rest
        (void)Fail(QPACK_ENCODER_STREAM_ERROR, "malformed encoder instruction");
        co_return;
      }
      if (cap != 0) {
        (void)Fail(QPACK_ENCODER_STREAM_ERROR, "dynamic table capacity above our maximum of 0");
        co_return;
      }
      in.consume(r.Pos());
    }
    auto more = co_await in.Fill(s);
    if (closed) co_return;
    if (!more || !*more) {
      (void)Fail(H3_CLOSED_CRITICAL_STREAM, "QPACK encoder stream ended");
      co_return;
    }
  }
}

Task<void> Connection::Impl::DecoderLoop(InBuf& in, quic::Stream& s) {
  for (;;) {
    while (in.avail() > 0) {
      quic::Reader r(in.view());
      const std::uint8_t b = in.view()[0];
      if ((b & 0xc0) != 0x40) {
        (void)Fail(QPACK_DECODER_STREAM_ERROR, "acknowledgement of dynamic entries we never sent");
        co_return;
      }
      std::uint8_t first = 0;
      std::uint64_t stream = 0;
      if (!ReadPrefixInt(r, 6, first, stream)) {
        if (in.avail() < 10) break;
        (void)Fail(QPACK_DECODER_STREAM_ERROR, "malformed decoder instruction");
        co_return;
      }
      in.consume(r.Pos());  // a stream cancellation: nothing of ours to drop
    }
    auto more = co_await in.Fill(s);
    if (closed) co_return;
    if (!more || !*more) {
      (void)Fail(H3_CLOSED_CRITICAL_STREAM, "QPACK decoder stream ended");
      co_return;
    }
  }
}

Task<void> Connection::Impl::DatagramLoop(std::shared_ptr<Connection> /*keep*/) {
  for (;;) {
    auto d = co_await q->ReceiveDatagram();
    if (!d) break;
    if (!local.h3_datagram) {
      (void)Fail(H3_DATAGRAM_ERROR, "HTTP datagram without SETTINGS_H3_DATAGRAM");
      break;
    }
    auto h = DecodeHttpDatagram(*d);
    if (!h) {
      (void)Fail(H3_DATAGRAM_ERROR, "malformed HTTP datagram");
      break;
    }
    Stream::Impl* st = FindStream(h->stream_id);
    if (!st) continue;  // a stream gone or not yet there: dropped, as datagrams may be
    st->PushDatagram(Bytes(h->payload.begin(), h->payload.end()));
  }
}

Task<Result<StreamPtr>> Connection::OpenRequest(const Request& req, bool end_stream) {
  auto& i = *impl_;
  if (IsClosed()) co_return std::unexpected(i.q->Error().value_or(H3Error(H3_NO_ERROR, "connection closed")));
  if (i.peer_goaway || i.goaway_sent) co_return std::unexpected(H3Error(H3_REQUEST_REJECTED, "connection is going away"));
  // The pseudo-fields here, the caller's after them as they are: no list
  // of copies a request.
  std::array<Field, 5> pseudo;
  std::size_t np = 0;
  auto put = [&](const char* name, const std::string& value) {
    pseudo[np].name = name;
    pseudo[np++].value = value;
  };
  put(":method", req.method);
  if (req.method == "CONNECT" && !req.protocol.empty()) {
    auto ps = co_await PeerSettings();
    if (!ps) co_return std::unexpected(ps.error());
    if (!ps->enable_connect_protocol)
      co_return std::unexpected(H3Error(H3_CONNECT_ERROR, "the server does not take extended CONNECT"));
    put(":protocol", req.protocol);
    put(":scheme", req.scheme);
    put(":authority", req.authority);
    put(":path", req.path);
  } else if (req.method == "CONNECT") {
    put(":authority", req.authority);
  } else {
    put(":scheme", req.scheme);
    put(":authority", req.authority);
    put(":path", req.path);
  }
  // A stream and its HEADERS without a wait while the peer's limit and the
  // stream take them (most requests).
  auto s = i.q->OpenStream(true);
  if (!s && s.error().code == quic::kErrStreamLimit) s = co_await i.q->OpenStreamSync(true);
  if (!s) co_return std::unexpected(s.error());
  auto si = std::make_shared<Stream::Impl>(shared_from_this(), *s);
  auto st = std::make_shared<Stream>(si);
  std::size_t taken = 0;
  auto done = si->HeadersReady(std::span<const Field>(pseudo.data(), np), req.headers, end_stream, taken);
  if (!done) done = co_await si->FinishHeaders(end_stream, taken);
  if (!*done) co_return std::unexpected(done->error());
  co_return st;
}

Task<void> Connection::Serve(Handler handler, StreamHook hook) {
  auto& i = *impl_;
  auto keep = shared_from_this();
  for (;;) {
    // Streams already there are taken without a coroutine each.
    Result<quic::StreamPtr> s = i.q->AcceptStreamReady(true);
    if (!*s) s = co_await i.q->AcceptStream(true);
    if (!s) break;
    const std::uint64_t id = (*s)->id();
    if ((i.goaway_sent && id >= i.goaway_id) || i.active >= i.cfg.max_request_streams) {
      (*s)->CancelRead(H3_REQUEST_REJECTED);
      (*s)->CancelWrite(H3_REQUEST_REJECTED);
      continue;
    }
    i.next_request_id = std::max(i.next_request_id, id + 4);
    ++i.active;
    asio::co_spawn(i.q->executor(), i.HandleRequest(keep, *s, handler, hook), asio::detached);
  }
}

Task<void> Connection::Impl::HandleRequest(std::shared_ptr<Connection> keep, quic::StreamPtr s, Handler handler,
                                           StreamHook hook) {
  struct Count {
    std::size_t& n;
    ~Count() { --n; }
  } count{active};
  s->SetReadDeadline(quic::Now() + cfg.header_timeout);
  // The first frame's type, read byte by byte so a hook gets the rest untouched.
  Bytes pre;
  pre.reserve(256);  // becomes the stream's buffer: most requests' HEADERS fit
  std::uint8_t b = 0;
  const std::span<std::uint8_t> one(&b, 1);
  // The first byte gives the type's length. What is there already is read
  // without a wait. A stream that ends before its first byte asked for
  // nothing; one that fails, or ends inside the type, is incomplete.
  std::size_t len = 1;
  while (pre.size() < len) {
    auto n = s->ReadReady(one);
    if (n && *n == 0 && !s->ReadFinished()) n = co_await s->Read(one);
    if (!n || *n == 0) {
      if (!n || !pre.empty()) {
        s->CancelRead(H3_REQUEST_INCOMPLETE);
        s->CancelWrite(H3_REQUEST_INCOMPLETE);
      }
      co_return;
    }
    if (pre.empty()) len = std::size_t{1} << (b >> 6);
    pre.push_back(b);
  }
  std::uint64_t type = 0;
  quic::Reader(pre).Varint(type);
  if (hook && !IsKnownFrame(type)) {
    s->SetReadDeadline(0);
    hook(type, std::move(s));
    co_return;
  }
  auto impl = std::make_shared<Stream::Impl>(keep, s);
  auto& si = *impl;
  si.in.buf = std::move(pre);
  auto st = std::make_shared<Stream>(std::move(impl));
  auto ready = si.HeadersReady();
  if (!ready) ready = co_await si.ReadHeaders();
  auto& fields = *ready;
  if (!fields) {
    if (fields.error().code == quic::kErrDeadline)
      (void)si.StreamFail(H3_REQUEST_INCOMPLETE, "request header not in time");
    co_return;
  }
  auto req = ParseRequest(std::move(*fields), local.enable_connect_protocol);
  if (!req) {
    (void)si.StreamFail(H3_MESSAGE_ERROR, req.error());
    co_return;
  }
  s->SetReadDeadline(0);
  co_await handler(std::move(st), std::move(*req));
}

Task<Status> Connection::GoAway() {
  auto& i = *impl_;
  if (!i.control) co_return std::unexpected(H3Error(H3_INTERNAL_ERROR, "not started"));
  i.goaway_sent = true;
  i.going_away.store(true, std::memory_order_relaxed);
  i.goaway_id = i.server ? i.next_request_id : 0;
  Bytes payload, frame;
  AppendVarint(payload, i.goaway_id);
  AppendFrame(frame, kFrameGoaway, payload);
  auto w = co_await i.control->Write(frame);
  if (!w) co_return std::unexpected(w.error());
  co_return Status{};
}

}  // namespace platform::http3
