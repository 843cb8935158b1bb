// HTTP/2 on the TLS listener: nghttp2 frames the connection, each complete
// request goes to the router on a task of its own, and the reply (or a
// stream's records, as they come) is handed back as the stream's data.

#include <nghttp2/nghttp2.h>

#include <charconv>
#include <deque>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "common/async/spawn.h"
#include "hub/route/internal.h"
#include "hub/route/tls.h"

namespace drovane::route {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {


// One request and its reply. The object counts itself in the session's live counter for as long as
// it exists, and both the session's map and the task serving the request hold it. A stream whose
// peer has reset it therefore still counts until its task ends.
struct H2Stream {
  explicit H2Stream(std::shared_ptr<std::size_t> live) : live_(std::move(live)) { ++*live_; }
  ~H2Stream() { --*live_; }
  // A copy would lower the counter on destruction without ever having raised it.
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  Request req;
  std::size_t header_bytes = 0;
  bool admitted = false;      // the header passed; the body goes to the route
  bool answered = false;      // a reply was submitted; what the peer still sends is dropped
  bool reset_after_reply = false;  // the peer is still sending: stop it once the reply is out
  Admission adm;
  std::string out;       // reply bytes not yet framed
  bool out_done = false;  // no more bytes after out
  // Set by Gone; the task serving the request tests it after each wait before it touches the
  // session on the stream's behalf.
  bool closed = false;
  std::shared_ptr<StreamSink> sink;  // a stream reply's records

 private:
  std::shared_ptr<std::size_t> live_;
};

// Ties one nghttp2 session to a TLS stream. ReadLoop feeds received bytes in, the callbacks build
// up requests, Early or Dispatch submits replies, and Flush writes out whatever nghttp2 has
// framed. The fields have no lock, so the read loop, the writer and the request tasks must run on
// ex_ without overlapping.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(std::shared_ptr<TlsStream> s, std::shared_ptr<const Router> router, bool loopback, std::string addr,
            Executor ex, Deadline& deadline)
      : s_(std::move(s)),
        router_(std::move(router)),
        loopback_(loopback),
        addr_(std::move(addr)),
        ex_(std::move(ex)),
        deadline_(deadline) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  // Must succeed once before ReadLoop. The session pointer is passed as user data, which Self
  // turns back in each callback. The settings are only queued here and leave with the first Flush.
  bool Init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Session::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Session::OnFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &H2Session::OnFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::OnClose);
    int rv = nghttp2_session_server_new(&session_, cb, this);
    // nghttp2 keeps its own copy of the callback table, so this one can be freed whether or not
    // the session was created.
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    const Limits& lim = RouterLimits(*router_);
    // Announces at least one stream even when the limit is 0, the same floor OnBeginHeaders
    // enforces, and clamps the header limit to the 32 bits a setting can carry.
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, std::max<std::uint32_t>(1, lim.MaxStreams)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(std::min<std::size_t>(lim.HeaderBytes, UINT32_MAX))}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
  }

  // Runs for the life of the connection and holds a reference to the session throughout. The Flush
  // before the first read sends the settings queued by Init without waiting for the peer to speak.
  Task<void> ReadLoop() {
    auto self = shared_from_this();
    Flush();
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf), kAwaitTuple);
      if (ec) break;
      // The callbacks run inside this call. They only queue frames or start tasks, so a Flush has
      // to follow to get the answers moving; a negative result is fatal for the whole connection.
      if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;
      Flush();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      WatchIdle();
    }
    // Set before the streams are told, so request tasks that wake up later submit nothing more.
    // Closing the sinks ends stream replies that would otherwise keep waiting for records.
    dead_ = true;
    for (auto& [_, st] : streams_) Gone(*st);
    error_code ec;
    // Closes the socket beneath the TLS layer directly, without a TLS shutdown exchange; a write
    // still in progress then fails.
    s_->next_layer().close(ec);
  }

  // Frames what is pending and writes it, one writer at a time.
  void Flush() {
    // A call made during a write can return at once: the running writer asks nghttp2 for more
    // after each chunk and so picks up frames queued in the meantime. Two writers would interleave
    // bytes on the TLS stream.
    if (writing_ || dead_) return;
    writing_ = true;
    auto self = shared_from_this();
    spawn(ex_, [self]() -> Task<void> {
      for (;;) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(self->session_, &data);
        if (n <= 0) break;
        // Copied because nghttp2's pointer holds only until the next send call, while the write
        // below suspends and lets other work use the session.
        std::string chunk(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        auto [ec, w] = co_await asio::async_write(*self->s_, asio::buffer(chunk), kAwaitTuple);
        if (ec) {
          self->dead_ = true;
          break;
        }
      }
      self->writing_ = false;
    }, "controller h2 write");
  }

 private:
  static H2Session* Self(void* p) { return static_cast<H2Session*>(p); }
  const Limits& limits() const { return RouterLimits(*router_); }

  // The first request's header is due by the deadline set at accept; after
  // that a session with no stream in progress has the idle time.
  void WatchIdle() {
    if (!started_) return;
    const bool idle = *live_ == 0;
    // Acts only when the state changes, so frames such as pings on an idle session do not extend
    // its idle time.
    if (idle == idle_armed_) return;
    idle_armed_ = idle;
    if (idle) deadline_.Arm(limits().IdleTimeout);
    else deadline_.Disarm();
  }

  // The stream's peer is gone: its records stop at once.
  static void Gone(H2Stream& st) {
    st.closed = true;
    if (st.sink) st.sink->Close();
  }

  // Opens a stream for a new request; a trailer block has another category and is passed over.
  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* self = Self(p);
    // Streams still being served count too, even when their peer reset
    // them: resetting streams at once does not buy more of them.
    if (*self->live_ >= std::max<std::uint32_t>(1, self->limits().MaxStreams)) {
      // REFUSED_STREAM tells the client that the request was not processed and may be retried. No
      // map entry is made, so later callbacks for this id find nothing and return.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    if (!self->started_) {
      self->started_ = true;
      self->deadline_.Disarm();
    }
    auto st = std::make_shared<H2Stream>(self->live_);
    st->req.Version = 20;
    st->req.LoopbackPeer = self->loopback_;
    st->req.RemoteAddr = self->addr_;
    self->streams_[frame->hd.stream_id] = st;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    auto it = Self(p)->streams_.find(frame->hd.stream_id);
    if (it == Self(p)->streams_.end()) return 0;
    auto& st = *it->second;
    st.header_bytes += namelen + valuelen + 32;
    // Resets this stream alone; the connection and its other requests go on.
    if (st.header_bytes > Self(p)->limits().HeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    auto& r = st.req;
    // Turns the pseudo-headers into the fields an HTTP/1 request would have, with the authority as
    // Host. Others, such as :scheme, are dropped.
    if (n == ":method") r.Method = v;
    else if (n == ":path") r.Target = v;
    else if (n == ":authority") r.Header.emplace_back("Host", v);
    else if (!n.starts_with(':')) r.Header.emplace_back(std::move(n), std::move(v));
    return 0;
  }

  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* p) {
    auto it = Self(p)->streams_.find(id);
    if (it == Self(p)->streams_.end()) return 0;
    auto& st = it->second;
    if (st->answered || !st->admitted) return 0;
    // Tested before the append, so Body never grows past the limit: with a limit of 1000 and 900
    // bytes held, a chunk of 200 is refused and the held part discarded.
    if (st->req.Body.size() + len > st->adm.BodyLimit) {
      st->req.Body.clear();
      Self(p)->Early(id, st, TooLarge(st->adm), true);
      return 0;
    }
    st->req.Body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // Called once a frame is complete, so at HEADERS all fields are already in st->req. The first
  // HEADERS decides admission; a later frame matters only if it ends the request.
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto* self = Self(p);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    auto st = it->second;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->admitted && !st->answered) {
      // Decided from the header alone, before any of the body is taken.
      st->adm = Admit(*self->router_, st->req);
      std::optional<Response> early = std::move(st->adm.Reply);
      // A declared length over the limit is refused before any body arrives. A length that is
      // missing or not wholly a number is let through, since OnData counts the real bytes.
      if (!early && !end) {
        auto length = HeaderValue(st->req.Header, "content-length");
        std::uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
        if (!length.empty() && ec == std::errc() && ptr == length.data() + length.size() && n > st->adm.BodyLimit)
          early = TooLarge(st->adm);
      }
      if (early) {
        self->Early(frame->hd.stream_id, st, std::move(*early), !end);
        return 0;
      }
      st->admitted = true;
    }
    // The end flag may sit on the HEADERS of a request without a body, on the last DATA frame or
    // on trailers; all three lead here.
    if (end && st->admitted && !st->answered) self->Dispatch(frame->hd.stream_id, st);
    return 0;
  }

  // Once a reply to a request whose body is still coming is out, the peer
  // is asked to stop sending it.
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto it = Self(p)->streams_.find(frame->hd.stream_id);
    if (it != Self(p)->streams_.end() && it->second->reset_after_reply) {
      it->second->reset_after_reply = false;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // Erasing the entry does not end the stream's task. Dispatch holds its own reference, sees
  // closed after its next wait and stops.
  static int OnClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* p) {
    auto it = Self(p)->streams_.find(id);
    if (it != Self(p)->streams_.end()) {
      Gone(*it->second);
      Self(p)->streams_.erase(it);
    }
    return 0;
  }

  // Hands nghttp2 up to length bytes of the reply. With 20000 bytes in out and a length of 16384,
  // the first call leaves 3616 and the second sends those with the end flag. Empty but unfinished
  // output returns DEFERRED, after which nghttp2 does not ask again until the stream is resumed.
  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    if (st->out.empty()) {
      if (st->out_done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, st->out.size());
    std::memcpy(buf, st->out.data(), n);
    st->out.erase(0, n);
    if (st->out.empty() && st->out_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Queues the reply's header and, if with_body, its data source; nothing is written until Flush.
  // HTTP/2 requires lowercase names and forbids the connection-level fields, so these are
  // converted or dropped and the length is taken from the body.
  void Submit(std::int32_t id, const std::shared_ptr<H2Stream>& st, const Response& resp, bool with_body) {
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back(":status", std::to_string(resp.Status));
    for (const auto& [k, v] : resp.Header) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "connection" || lower == "transfer-encoding" || lower == "content-length") continue;
      headers.emplace_back(std::move(lower), v);
    }
    if (!resp.Stream) headers.emplace_back("content-length", std::to_string(resp.Body.size()));
    std::vector<nghttp2_nv> nva;
    // Built only once headers is complete, because the entries point into its strings and growing
    // the vector could move them. nghttp2 copies names and values on submit, so both may be
    // locals.
    for (auto& [k, v] : headers)
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                               k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider prd;
    // A raw pointer: the stream has to stay in streams_ for as long as nghttp2 may call ReadBody,
    // and OnClose is what removes it.
    prd.source.ptr = st.get();
    prd.read_callback = &H2Session::ReadBody;
    if (!resp.Stream) {
      st->out = resp.Body;
      st->out_done = true;
    }
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), with_body ? &prd : nullptr);
  }

  // A reply made without the route: the request is done with, whatever of
  // its body still arrives is dropped.
  void Early(std::int32_t id, const std::shared_ptr<H2Stream>& st, Response resp, bool body_pending) {
    st->answered = true;
    st->reset_after_reply = body_pending;
    // HEAD, 204 and 304 replies carry no body, so the header frame ends the stream.
    Submit(id, st, resp, st->req.Method != "HEAD" && resp.Status != 204 && resp.Status != 304);
    Flush();
  }

  void Dispatch(std::int32_t id, std::shared_ptr<H2Stream> st) {
    // Set before the task starts, so later frames of this stream can neither add to the body being
    // served nor dispatch it again.
    st->answered = true;
    auto self = shared_from_this();
    spawn(ex_, [self, id, st]() -> Task<void> {
      Response resp = co_await Handle(*self->router_, st->adm, st->req);
      if (st->closed || self->dead_) co_return;
      if (resp.Stream && resp.Stream->WebSocket) {
        // A stream of HTTP/2 cannot be taken over for a WebSocket.
        Response refused;
        Text(refused, 500, "handshake error: the connection cannot be taken over on HTTP/2");
        resp = std::move(refused);
      }
      if (!resp.Stream) {
        // Framed from st->out once submitted; the length is the body's.
        self->Submit(id, st, resp, st->req.Method != "HEAD" && resp.Status != 204 && resp.Status != 304);
        self->Flush();
        // Runs after the reply has been queued and handed to Flush, not after the peer has
        // received it.
        if (resp.After) resp.After();
        co_return;
      }
      self->Submit(id, st, resp, true);
      self->Flush();
      auto sink = std::make_shared<StreamSink>(self->ex_, kStreamQueue);
      st->sink = sink;
      if (st->closed) sink->Close();
      auto writer = [self, id, st, sink]() -> Task<void> {
        while (auto record = co_await sink->Next()) {
          if (st->closed || self->dead_) break;
          st->out += *record;
          // ReadBody has deferred the stream if it ran dry, so each record must wake it before
          // Flush can frame the new bytes.
          nghttp2_session_resume_data(self->session_, id);
          self->Flush();
        }
      };
      // The lambda is a named variable because its coroutine reads the captures from the lambda
      // object, which must outlive it.
      auto w = writer();
      auto p = resp.Stream->Produce(sink);
      // Ends when either side does and cancels the other: a closed sink stops the producer, and a
      // finished producer stops the writer.
      co_await (std::move(w) || std::move(p));
      sink->Close();
    }, "controller h2 request");
  }

  std::shared_ptr<TlsStream> s_;
  std::shared_ptr<const Router> router_;
  bool loopback_;
  std::string addr_;
  Executor ex_;
  Deadline& deadline_;
  nghttp2_session* session_ = nullptr;
  // Streams alive (open, or still served after their peer reset them);
  // before streams_, which holds some of them.
  std::shared_ptr<std::size_t> live_ = std::make_shared<std::size_t>(0);
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  bool writing_ = false;
  bool dead_ = false;
  bool started_ = false;
  bool idle_armed_ = false;
};

}  // namespace

// Returns when the connection ends, though request tasks may keep the session object alive longer.
// The deadline is held by reference and used only under ReadLoop, so it has to last as long as
// this coroutine.
Task<void> ServeH2(std::shared_ptr<TlsStream> stream, std::shared_ptr<const Router> router, bool loopback,
                   std::string peer_addr, Deadline& deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<H2Session>(std::move(stream), std::move(router), loopback, std::move(peer_addr),
                                             std::move(ex), deadline);
  if (!session->Init()) co_return;
  co_await session->ReadLoop();
}

}  // namespace drovane::route
