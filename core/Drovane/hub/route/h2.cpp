// HTTP/2 on the TLS listener: nghttp2 frames the connection, each complete
// request goes to the router on a task of its own, and the reply (or a
// stream's records, as they come) is handed back as the stream's data.

#include <nghttp2/nghttp2.h>

#include <deque>
#include <map>

#include <boost/asio/as_tuple.hpp>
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

constexpr auto kH2Tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

struct H2Stream {
  Request req;
  std::string out;       // reply bytes not yet framed
  bool out_done = false;  // no more bytes after out
  bool closed = false;
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(std::shared_ptr<TlsStream> s, std::shared_ptr<const Router> router, bool loopback, Executor ex)
      : s_(std::move(s)), router_(std::move(router)), loopback_(loopback), ex_(std::move(ex)) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }

  bool Init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Session::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Session::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Session::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Session::OnClose);
    int rv = nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  Task<void> ReadLoop() {
    auto self = shared_from_this();
    Flush();
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf), kH2Tuple);
      if (ec) break;
      if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;
      Flush();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
    dead_ = true;
    for (auto& [_, st] : streams_) st->closed = true;
    error_code ec;
    s_->next_layer().close(ec);
  }

  // Frames what is pending and writes it, one writer at a time.
  void Flush() {
    if (writing_ || dead_) return;
    writing_ = true;
    auto self = shared_from_this();
    spawn(ex_, [self]() -> Task<void> {
      for (;;) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(self->session_, &data);
        if (n <= 0) break;
        std::string chunk(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        auto [ec, w] = co_await asio::async_write(*self->s_, asio::buffer(chunk), kH2Tuple);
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

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto st = std::make_shared<H2Stream>();
      st->req.Version = 20;
      st->req.LoopbackPeer = Self(p)->loopback_;
      Self(p)->streams_[frame->hd.stream_id] = st;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    auto it = Self(p)->streams_.find(frame->hd.stream_id);
    if (it == Self(p)->streams_.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    auto& r = it->second->req;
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
    auto& body = it->second->req.Body;
    if (body.size() + len > kBodyLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = Self(p)->streams_.find(frame->hd.stream_id);
      if (it != Self(p)->streams_.end()) Self(p)->Dispatch(frame->hd.stream_id, it->second);
    }
    return 0;
  }

  static int OnClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* p) {
    auto it = Self(p)->streams_.find(id);
    if (it != Self(p)->streams_.end()) {
      it->second->closed = true;
      Self(p)->streams_.erase(it);
    }
    return 0;
  }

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
    for (auto& [k, v] : headers)
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                               k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider prd;
    prd.source.ptr = st.get();
    prd.read_callback = &H2Session::ReadBody;
    if (!resp.Stream) {
      st->out = resp.Body;
      st->out_done = true;
    }
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), with_body ? &prd : nullptr);
  }

  void Dispatch(std::int32_t id, std::shared_ptr<H2Stream> st) {
    auto self = shared_from_this();
    spawn(ex_, [self, id, st]() -> Task<void> {
      Response resp = co_await Handle(*self->router_, st->req);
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
        if (resp.After) resp.After();
        co_return;
      }
      self->Submit(id, st, resp, true);
      self->Flush();
      auto sink = std::make_shared<StreamSink>(self->ex_, kStreamQueue);
      auto writer = [self, id, st, sink]() -> Task<void> {
        while (auto record = co_await sink->Next()) {
          if (st->closed || self->dead_) break;
          st->out += *record;
          nghttp2_session_resume_data(self->session_, id);
          self->Flush();
        }
      };
      auto w = writer();
      auto p = resp.Stream->Produce(sink);
      co_await (std::move(w) || std::move(p));
      sink->Close();
    }, "controller h2 request");
  }

  std::shared_ptr<TlsStream> s_;
  std::shared_ptr<const Router> router_;
  bool loopback_;
  Executor ex_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  bool writing_ = false;
  bool dead_ = false;
};

}  // namespace

Task<void> ServeH2(std::shared_ptr<TlsStream> stream, std::shared_ptr<const Router> router, bool loopback) {
  auto session = std::make_shared<H2Session>(std::move(stream), std::move(router), loopback,
                                             co_await asio::this_coro::executor);
  if (!session->Init()) co_return;
  co_await session->ReadLoop();
}

}  // namespace drovane::route
