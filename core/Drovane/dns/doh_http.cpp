/*
 * Sends DNS queries as HTTP GETs over TCP or TLS and hands back status and body, by HTTP/2 when
 * the TLS handshake negotiated it and by HTTP/1.1 otherwise. A request tries the live HTTP/2
 * connection, then an idle HTTP/1.1 one, then takes a slot and dials, and with no slot free it
 * queues and starts over once woken. Requests share an HTTP/2 connection by submitting to one
 * nghttp2 session under its mutex; a writer and a reader task move the bytes, and the callbacks
 * hand each answer to its request through a channel. Slots are counted apart from the connections,
 * so whatever ends a connection must give its slot back once.
 */
#include "dns/doh_http.h"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include "common/async/chan.h"
#include "common/async/spawn.h"
#include "component/tls/client.h"
#include "context/guard.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace drovane::dns::doh {

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A DNS message is at most 65535 bytes long; with 1024 bytes of slack the limit on a body is 66559
// bytes, for both HTTP versions.
constexpr std::size_t kMaxBody = 65535 + 1024;
// The HTTP/2 connection ended before the request went out on it: the
// request is free to go on another one.
const Error kErrH2Gone = Error::Sentinel("http2: the connection closed before the request was sent");
// An idle connection still holds its slot, so with both limits at 2 the idle pool can take back
// whatever the slots allow.
constexpr std::size_t kMaxIdleConns = 2;
constexpr int kMaxConnsPerHost = 2;

// A view, not a copy: the string must stay alive until the write has ended. The callers keep it in
// a coroutine local that spans the co_await.
std::span<const std::uint8_t> spanOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- HTTP/1.1: one request at a time per connection, Beast's serializer
// and parser over the connection's bytes ----

struct h1Conn {
  net::ConnPtr conn;
  // When the connection went back to the pool; takeIdle measures the idle limit from here.
  std::chrono::steady_clock::time_point idleSince;
};

// The response, and whether the connection may carry another request.
Task<Result<std::pair<Response, bool>>> h1RoundTrip(net::ConnPtr conn, const std::string& target,
                                                    const RequestHead& head) {
  // 11 is how Beast writes HTTP/1.1, where a connection persists unless a side says otherwise.
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, head.authority);
  req.set(http::field::accept, "application/dns-message");
  if (!head.authorization.empty()) req.set(http::field::authorization, head.authorization);
  std::ostringstream os;
  os << req;
  const std::string wire = os.str();
  auto w = co_await conn->Write(spanOf(wire));
  if (w.err) co_return Fail(w.err);

  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  parser.header_limit(16 * 1024);
  std::string pending;
  std::vector<std::uint8_t> buf(8192);
  bool eof = false;
  // Bytes read collect in pending and leave it as the parser takes them. Each round feeds what is
  // there first and reads from the connection only when the parser can get no further.
  while (!parser.is_done()) {
    if (!pending.empty()) {
      boost::system::error_code ec;
      const auto used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      // need_more only says that pending ends in the middle of an element; the bytes not taken
      // stay and are offered again with the next ones.
      if (ec == http::error::need_more) ec = {};
      if (ec) co_return Fail(Errorf("malformed HTTP response: {}", ec.message()));
      if (parser.is_done()) break;
      // Beast's parser may stop after the header with body bytes left over. While it makes
      // progress it is fed again, since a read now could wait for bytes that have already come.
      if (used > 0 && !pending.empty()) continue;
    }
    // A response with neither a length nor chunks ends where the connection does, and put_eof
    // accepts that. If more was promised, say 100 bytes with 60 received, it reports an error and
    // the request fails.
    if (eof) {
      boost::system::error_code ec;
      parser.put_eof(ec);
      if (ec) co_return Fail(kUnexpectedEOF);
      break;
    }
    auto r = co_await conn->Read(buf);
    // Kept before the error is looked at: a read may bring the last bytes together with the end of
    // the stream.
    pending.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      if (!r.err.is(kEOF)) co_return Fail(r.err);
      eof = true;
    }
  }
  auto res = parser.release();
  Response out;
  out.status = static_cast<int>(res.result_int());
  out.body = std::move(res.body());
  out.proto = "HTTP/1.1";
  // Reusable only if the server allows it, the stream has not ended and nothing is left over;
  // stray bytes would be taken for the start of the next response.
  co_return std::pair{std::move(out), res.keep_alive() && !eof && pending.empty()};
}

// ---- HTTP/2: one connection carries every request; a reader and a writer
// task on the connection's executor move nghttp2's bytes ----

class h2Conn : public std::enable_shared_from_this<h2Conn> {
 public:
  // onDead runs once, when the connection fails or is closed.
  h2Conn(net::ConnPtr conn, dohTimings timings, std::shared_ptr<std::atomic<int>> pings,
         std::function<void()> onDead)
      : conn_(std::move(conn)),
        wake_(conn_->executor(), 1),
        onDead_(std::move(onDead)),
        timings_(timings),
        pings_(std::move(pings)) {
    // The session gets this as its user pointer, which the static callbacks cast back. The
    // callback table is copied by nghttp2, so it can be deleted at once.
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &h2Conn::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &h2Conn::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &h2Conn::onStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &h2Conn::onFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &h2Conn::onFrameSent);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                   {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    // Only queued here; the writer's first round sends it, after the connection preface that
    // nghttp2 puts in front.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2);
  }
  ~h2Conn() { nghttp2_session_del(session_); }

  // Separate from the constructor because shared_from_this needs an owning shared_ptr. The writer
  // and reader keep the connection alive while they run; the keeper holds it weakly, so that its
  // long sleeps do not.
  void Start() {
    spawn(conn_->executor(), [self = shared_from_this()]() -> Task<void> { co_await self->writer(); }, "doh h2 writer");
    spawn(conn_->executor(), [self = shared_from_this()]() -> Task<void> { co_await self->reader(); }, "doh h2 reader");
    spawn(conn_->executor(), [weak = weak_from_this()]() -> Task<void> { co_await keeper(weak); }, "doh h2 keeper");
  }

  // False once the connection failed, was closed or the server said GOAWAY.
  bool Usable() {
    std::lock_guard lk(mu_);
    return !dead_ && !goaway_;
  }
  bool Idle() {
    std::lock_guard lk(mu_);
    return streams_.empty();
  }

  // Submits the request to the session, wakes the writer and waits for onStreamClose or fail to
  // put the outcome into ch. Several calls may run at once, each with its own stream and channel.
  Task<Result<Response>> RoundTrip(Context::Ptr ctx, const std::string& target, const RequestHead& head) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ch = std::make_shared<XChan<Result<Response>>>(ex, 1);
    std::int32_t id = 0;
    {
      std::lock_guard lk(mu_);
      if (dead_) {
        // The cause's text, marked as one the request may go around.
        const Error cause = err_ ? err_ : kClosed;
        // The marker lets the transport tell this case, where nothing was submitted, from a
        // failure after submission, which fail reports without it.
        co_return Fail(Error::Wrap(cause.text(), {cause, kErrH2Gone}));
      }
      auto nv = [](const char* n, const std::string& v) {
        return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                          NGHTTP2_NV_FLAG_NONE};
      };
      static const std::string kGet = "GET", kHttps = "https", kAccept = "application/dns-message";
      // HTTP/2 wants the pseudo-headers before the ordinary ones. The authorization entry is last,
      // so a count of 5 leaves it out. nghttp2 copies names and values with these flags, so the
      // strings need not outlive the call.
      nghttp2_nv hdrs[] = {nv(":method", kGet),  nv(":scheme", kHttps), nv(":authority", head.authority),
                           nv(":path", target), nv("accept", kAccept),  nv("authorization", head.authorization)};
      // The credentials' header only when the URL has them; never logged.
      if (!head.authorization.empty()) hdrs[5].flags = NGHTTP2_NV_FLAG_NO_INDEX;
      const std::size_t count = head.authorization.empty() ? 5 : 6;
      id = nghttp2_submit_request(session_, nullptr, hdrs, count, nullptr, nullptr);
      if (id < 0) co_return Fail(Errorf("http2: cannot open a stream: {}", nghttp2_strerror(id)));
      // Under the same lock as the submission: neither task can touch the session before the entry
      // exists, so an early answer finds its channel.
      streams_[id].ch = ch;
      lastActive_ = std::chrono::steady_clock::now();
    }
    // The channel holds one wake-up. If it is full, one is already pending, and the writer then
    // sends whatever is queued, so a failed try_send loses nothing.
    wake_.try_send(boost::system::error_code{}, 0);
    auto wait = [](std::shared_ptr<XChan<Result<Response>>> ch) -> Task<Result<Response>> {
      auto [ec, r] = co_await ch->async_receive(kAwaitTuple);
      if (ec) co_return Fail(kClosed);
      co_return r;
    };
    auto r = co_await guard(ctx, wait(ch));
    {
      std::lock_guard lk(mu_);
      // Abandoned: the server is told, and a late answer is dropped.
      if (!r && streams_.erase(id) && !dead_)
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      // Idle time thus counts from the end of the last request, not from its start.
      lastActive_ = std::chrono::steady_clock::now();
    }
    wake_.try_send(boost::system::error_code{}, 0);
    co_return r;
  }

  void Close() { fail(kClosed); }

 private:
  struct Stream {
    std::shared_ptr<XChan<Result<Response>>> ch;
    Response res;
  };

  // Sends what nghttp2 has to send whenever it is woken: new requests,
  // cancellations, acknowledgements and window updates.
  Task<void> writer() {
    auto self = shared_from_this();
    while (true) {
      std::string out;
      {
        std::lock_guard lk(mu_);
        if (dead_) break;
        const std::uint8_t* data = nullptr;
        // The data pointer is valid only until the next mem_send, so the pieces are copied into
        // out. The write itself happens after the lock is released, letting requests be submitted
        // meanwhile.
        while (true) {
          const auto n = nghttp2_session_mem_send(session_, &data);
          if (n <= 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
      }
      if (!out.empty()) {
        auto w = co_await conn_->Write(spanOf(out));
        if (w.err) {
          fail(w.err);
          break;
        }
        // Looks again before sleeping, as more may have been queued during the write.
        continue;
      }
      auto [ec, _] = co_await wake_.async_receive(kAwaitTuple);
      if (ec) break;  // closed
    }
  }

  // Closes the connection once it stayed without requests for the idle
  // limit, and probes it with a PING once nothing arrived for the
  // read-idle limit; an unanswered PING closes it too. It holds the
  // connection only between its sleeps.
  static Task<void> keeper(std::weak_ptr<h2Conn> weak) {
    using clock = std::chrono::steady_clock;
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    // A copy of its own keeps the channel alive while the keeper sleeps without owning the
    // connection.
    std::shared_ptr<XChan<int>> poke;
    while (true) {
      clock::time_point next;
      {
        auto self = weak.lock();
        if (!self) co_return;
        poke = self->poke_;
        Error lost;
        bool expired = false;
        {
          std::lock_guard lk(self->mu_);
          if (self->dead_) co_return;
          const auto now = clock::now();
          const auto& t = self->timings_;
          if (self->pingSentAt_) {
            // Whatever arrived after the PING counts as a sign of life, not just its
            // acknowledgement.
            if (self->lastRecv_ >= *self->pingSentAt_) {
              self->pingSentAt_.reset();
            } else if (now - *self->pingSentAt_ >= t.pingTimeout) {
              lost = Errorf("http2: client connection lost (no reply to a PING in {} ms)", t.pingTimeout.count());
            }
          }
          if (!lost && self->streams_.empty() && now - self->lastActive_ >= t.idleConnTimeout) expired = true;
          if (!lost && !expired && !self->pingSentAt_ && now - self->lastRecv_ >= t.readIdleTimeout) {
            nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr);
            self->pingSentAt_ = now;
          }
          // While busy, look again one idle limit later: a request ending
          // meanwhile runs out of idle time only after that point.
          next = (self->streams_.empty() ? self->lastActive_ : now) + t.idleConnTimeout;
          next = std::min(next, self->pingSentAt_ ? *self->pingSentAt_ + t.pingTimeout
                                                  : self->lastRecv_ + t.readIdleTimeout);
        }
        if (lost) {
          // Outside the block that holds mu_, because fail locks it again and the mutex is not
          // recursive.
          self->fail(lost);
          co_return;
        }
        if (expired) {
          self->fail(kClosed);
          co_return;
        }
        // Gets a PING queued above sent; with nothing queued the writer just goes back to sleep.
        self->wake_.try_send(boost::system::error_code{}, 0);
      }
      // Requests and frames meanwhile only move the deadlines later.
      timer.expires_at(next);
      // A reply to the PING, or the end of the connection, wakes it early.
      (void)co_await (timer.async_wait(kAwaitTuple) || poke->async_receive(kAwaitTuple));
    }
  }

  // Feeds every byte read to nghttp2 (the reader never races another
  // operation, so nothing read is ever dropped).
  Task<void> reader() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(16 * 1024);
    while (true) {
      auto got = co_await conn_->Read(buf);
      Error bad;
      if (got.n > 0) {
        std::lock_guard lk(mu_);
        lastRecv_ = std::chrono::steady_clock::now();
        // Wakes the keeper only while a PING is outstanding; otherwise new data just moves its
        // deadlines later, which it sees at its next round.
        if (pingSentAt_) poke_->try_send(boost::system::error_code{}, 0);
        const auto rv = nghttp2_session_mem_recv(session_, buf.data(), got.n);
        if (rv < 0) bad = Errorf("http2: {}", nghttp2_strerror(static_cast<int>(rv)));
      }
      // Receiving can queue replies such as SETTINGS and PING acknowledgements or window updates,
      // which the writer has to send.
      wake_.try_send(boost::system::error_code{}, 0);
      // A protocol error found in the last bytes takes precedence over the read error that came
      // with them. A plain end of stream becomes an unexpected one, so waiting requests fail with
      // it.
      if (!bad && got.err) bad = got.err.is(kEOF) ? kUnexpectedEOF : got.err;
      if (bad) {
        fail(bad);
        break;
      }
    }
  }

  // Every open stream ends with err; no new ones are opened.
  void fail(const Error& err) {
    std::map<std::int32_t, Stream> open;
    bool first = false;
    {
      std::lock_guard lk(mu_);
      if (!dead_) {
        dead_ = true;
        first = true;
        if (!err_) err_ = err;
      }
      open.swap(streams_);
    }
    if (first && onDead_) onDead_();
    for (auto& [_, s] : open) s.ch->try_send(boost::system::error_code{}, Result<Response>(Fail(err)));
    wake_.close();
    poke_->close();
    (void)conn_->Close();
  }

  // The callbacks run inside mem_recv, under mu_.
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<h2Conn*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    // No entry means the request was abandoned; what still arrives for it is ignored.
    if (it == self->streams_.end()) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      int status = 0;
      // Builds the number digit by digit: "200" gives 2, 20, 200. The status of an interim 1xx
      // response is overwritten by the final one.
      for (std::size_t i = 0; i < valuelen; ++i) status = status * 10 + (value[i] - '0');
      it->second.res.status = status;
    }
    return 0;
  }
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* user) {
    auto* self = static_cast<h2Conn*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto& body = it->second.res.body;
    // Cancels the stream rather than cutting the body short: its close then carries a code other
    // than NO_ERROR, so the request gets an error. The return value is 0 unless the reset cannot
    // be queued.
    if (body.size() + len > kMaxBody) return nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id,
                                                                       NGHTTP2_CANCEL);
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto* self = static_cast<h2Conn*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto s = std::move(it->second);
    // Removed before the result is sent, so the request, once awake, finds no entry and resets
    // nothing.
    self->streams_.erase(it);
    // A stream that closed cleanly but brought no :status has no response to hand over.
    if (code != NGHTTP2_NO_ERROR || s.res.status == 0) {
      s.ch->try_send(boost::system::error_code{},
                     Result<Response>(Fail(Errorf("http2: stream reset by the server ({})",
                                                  nghttp2_http2_strerror(code)))));
    } else {
      s.res.proto = "h2";
      s.ch->try_send(boost::system::error_code{}, Result<Response>(std::move(s.res)));
    }
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Streams already open may still finish; the flag just makes Usable false, so that the
    // transport sends new requests elsewhere.
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<h2Conn*>(user)->goaway_ = true;
    return 0;
  }
  // Runs inside mem_send, under mu_.
  static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Counts the probes the keeper asked for, not the acknowledgements of the server's own PINGs.
    if (frame->hd.type == NGHTTP2_PING && !(frame->hd.flags & NGHTTP2_FLAG_ACK))
      static_cast<h2Conn*>(user)->pings_->fetch_add(1);
    return 0;
  }

  // Must stay ahead of wake_ and poke_, whose initializers take its executor; members are
  // initialized in the order of their declaration.
  net::ConnPtr conn_;
  XChan<int> wake_;
  std::function<void()> onDead_;
  // Guards the session, which nghttp2 does not lock itself, along with the streams, the flags and
  // the time stamps below.
  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  bool dead_ = false;
  bool goaway_ = false;
  Error err_;
  dohTimings timings_;
  // Shared with the transport, so the count spans its connections and outlives each of them.
  std::shared_ptr<std::atomic<int>> pings_;
  std::chrono::steady_clock::time_point lastRecv_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastActive_ = lastRecv_;
  std::optional<std::chrono::steady_clock::time_point> pingSentAt_;
  std::shared_ptr<XChan<int>> poke_ = std::make_shared<XChan<int>>(conn_->executor(), 1);
};

// ---- HTTP/1.1 and HTTP/2 over TLS (or cleartext HTTP/1.1) ----

// The connections to the host, dialling, busy or idle: at most
// kMaxConnsPerHost at a time; requests beyond wait for one to come free.
struct connSlots {
  std::mutex mu;
  int live = 0;
  bool closed = false;
  // Woken by closing the channel; no value is ever sent. A channel leaves the queue as it is
  // woken, so a request that must wait again queues a new one at the back.
  std::deque<std::shared_ptr<XChan<int>>> waiters;

  // A connection ended: its slot goes to the first waiter.
  void release() {
    {
      std::lock_guard lk(mu);
      --live;
    }
    wakeOne();
  }
  // A wake-up is a hint, not a reservation: the woken request starts over, and another one may
  // have taken the slot first.
  void wakeOne() {
    std::shared_ptr<XChan<int>> w;
    {
      std::lock_guard lk(mu);
      if (waiters.empty()) return;
      w = std::move(waiters.front());
      waiters.pop_front();
    }
    w->close();
  }
  void wakeAll() {
    std::deque<std::shared_ptr<XChan<int>>> all;
    {
      std::lock_guard lk(mu);
      all.swap(waiters);
    }
    for (auto& w : all) w->close();
  }
};

// Owns the connections to one host. mu_ guards the pool and the shared HTTP/2 connection, while
// the slots have a mutex of their own, which may be taken while mu_ is held but not the other way
// round.
class h12Transport final : public Transport {
 public:
  h12Transport(std::shared_ptr<tunnel::DNSDialer> dialer, std::string hostport, RequestHead head,
               tls::ConfigPtr tlsConfig, dohTimings timings)
      : dialer_(std::move(dialer)),
        hostport_(std::move(hostport)),
        head_(std::move(head)),
        tls_(std::move(tlsConfig)),
        timings_(timings) {}
  ~h12Transport() override { (void)Close(); }

  Task<Result<Response>> RoundTrip(Context::Ptr ctx, std::string target) override {
    auto ex = co_await boost::asio::this_coro::executor;
    while (true) {
      if (auto h2 = liveH2()) {
        // One that expired or was found dead just now: dial afresh.
        auto r = co_await h2->RoundTrip(ctx, target, head_);
        if (!r && r.error().is(kErrH2Gone)) continue;
        co_return r;
      }
      // An idle HTTP/1.1 connection may have been closed by the server: a
      // GET that fails on one goes again on another (or a fresh) one.
      if (auto idle = takeIdle()) {
        auto r = co_await guard(ctx, h1(idle, target));
        // With the context ended another try is pointless. Otherwise the failed connection has
        // left the pool, so the next round cannot pick it again.
        if (r || ctx->Err()) co_return r;
        continue;
      }
      std::shared_ptr<XChan<int>> wait;
      {
        std::lock_guard lk(slots_->mu);
        if (slots_->closed) co_return Fail(kClosed);
        if (slots_->live < kMaxConnsPerHost) {
          // Taken before the dial and under the lock, so two requests cannot both get the last
          // slot. A failed dial returns it below; afterwards h1 or the end of the HTTP/2
          // connection does.
          ++slots_->live;
        } else {
          wait = std::make_shared<XChan<int>>(ex, 0);
          slots_->waiters.push_back(wait);
        }
      }
      if (wait) {
        auto woken = co_await guard(ctx, waitFor(wait));
        if (!woken) {
          slots_->wakeOne();  // a wake-up meant for this request goes on
          co_return Fail(woken.error());
        }
        // The wake-up may stand for a free slot, an idle connection, a shared HTTP/2 connection or
        // Close, so the whole choice is made again.
        continue;
      }
      auto conn = co_await dial(ctx);
      if (!conn) {
        slots_->release();
        co_return Fail(conn.error());
      }
      ++dialled_;
      if (conn->second) {
        // The slots are held weakly: a connection that outlives them has nothing left to release.
        auto h2 = std::make_shared<h2Conn>(conn->first, timings_, pings_, [slots = std::weak_ptr(slots_)] {
          if (auto s = slots.lock()) s->release();
        });
        bool closed = false, spare = false;
        {
          std::lock_guard lk(mu_);
          // Reading closed_ and storing h2_ under one lock leaves no gap: a Close running at the
          // same time either finds the connection in h2_ or is noticed here.
          closed = closed_;
          // Another request's HTTP/2 connection came up first: that one is
          // kept, this one serves only its own request.
          spare = h2_ && h2_->Usable();
          if (!closed && !spare) h2_ = h2;
        }
        h2->Start();
        if (closed) {
          h2->Close();
          co_return Fail(kClosed);
        }
        // Requests waiting for a connection share this one.
        slots_->wakeAll();
        auto r = co_await h2->RoundTrip(ctx, target, head_);
        if (spare) h2->Close();
        co_return r;
      }
      // A failure on a fresh connection goes to the caller, unlike one on a reused connection
      // above.
      co_return co_await guard(ctx, h1(conn->first, target));
    }
  }

  int Dialled() const override { return dialled_.load(); }
  int Open() const override {
    std::lock_guard lk(slots_->mu);
    return slots_->live;
  }
  int PingsSent() const override { return pings_->load(); }

  void CloseIdleConnections() override {
    std::deque<net::ConnPtr> idle;
    std::shared_ptr<h2Conn> h2;
    {
      std::lock_guard lk(mu_);
      for (auto& c : idle_) idle.push_back(std::move(c.conn));
      idle_.clear();
      // A connection still carrying requests stays in place. Its slot, unlike those of the
      // HTTP/1.1 connections below, comes back through its onDead callback.
      if (h2_ && h2_->Idle()) h2 = std::move(h2_);
    }
    for (auto& c : idle) {
      (void)c->Close();
      slots_->release();
    }
    if (h2) h2->Close();
  }

  Error Close() override {
    std::deque<net::ConnPtr> idle;
    std::shared_ptr<h2Conn> h2;
    std::set<net::ConnPtr> busy;
    {
      std::lock_guard lk(mu_);
      // Set before the pool is emptied and under the same lock h1 takes, so a request ending later
      // closes its connection instead of putting it back.
      closed_ = true;
      for (auto& c : idle_) idle.push_back(std::move(c.conn));
      idle_.clear();
      h2 = std::move(h2_);
      busy.swap(busy_);
    }
    {
      std::lock_guard lk(slots_->mu);
      slots_->closed = true;
    }
    slots_->wakeAll();
    for (auto& c : idle) {
      (void)c->Close();
      slots_->release();
    }
    // No release here: the h1 call using the connection gives the slot back when it ends.
    for (auto& c : busy) (void)c->Close();
    if (h2) h2->Close();
    return {};
  }

 private:
  std::shared_ptr<h2Conn> liveH2() {
    std::lock_guard lk(mu_);
    // Lets go of a connection that takes no new requests; its own tasks keep it alive until it
    // ends.
    if (h2_ && !h2_->Usable()) h2_.reset();
    return h2_;
  }

  net::ConnPtr takeIdle() {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      // The back is the freshest, so once it is too old the rest are too and the loop closes them
      // as well. With a limit of 300 s, one returned at second 100 is still used at 399 but closed
      // at 400.
      if (now - c.idleSince < timings_.idleConnTimeout) return c.conn;
      (void)c.conn->Close();
      slots_->release();
    }
    return nullptr;
  }

  // A connection, and whether it speaks HTTP/2.
  Task<Result<std::pair<net::ConnPtr, bool>>> dial(Context::Ptr ctx) {
    auto raw = co_await dialer_->DialContext(ctx, "tcp", hostport_);
    if (!raw) co_return Fail(raw.error());
    // Without TLS there is no ALPN answer, so the connection speaks HTTP/1.1.
    if (!tls_) co_return std::pair{*raw, false};
    auto c = co_await tls::Client(*raw, *tls_, ctx);
    if (!c) co_return Fail(c.error());
    const bool h2 = (*c)->State().NegotiatedProtocol == "h2";
    co_return std::pair{net::ConnPtr(*c), h2};
  }

  Task<Result<Response>> h1(net::ConnPtr conn, std::string target) {
    {
      std::lock_guard lk(mu_);
      // Listed while in use so that Close can reach the connection and break off the request.
      busy_.insert(conn);
    }
    auto r = co_await h1RoundTrip(conn, target, head_);
    bool keep = false;
    {
      std::lock_guard lk(mu_);
      busy_.erase(conn);
      if (r && r->second && !closed_ && idle_.size() < kMaxIdleConns) {
        idle_.push_back({conn, std::chrono::steady_clock::now()});
        keep = true;
      }
    }
    if (keep) {
      // A kept connection keeps its slot, so live stays as it is; a waiter is still woken, because
      // it can now take this connection from the pool.
      slots_->wakeOne();
    } else {
      (void)conn->Close();
      slots_->release();
    }
    if (!r) co_return Fail(r.error());
    co_return std::move(r->first);
  }

  // The receive ends when the channel is closed, so its error code is the expected signal and is
  // ignored. The bool only gives guard a result to pass on.
  static Task<Result<bool>> waitFor(std::shared_ptr<XChan<int>> w) {
    (void)co_await w->async_receive(kAwaitTuple);
    co_return true;
  }

  std::shared_ptr<tunnel::DNSDialer> dialer_;
  std::string hostport_;
  RequestHead head_;
  tls::ConfigPtr tls_;  // null for cleartext
  dohTimings timings_;
  std::shared_ptr<std::atomic<int>> pings_ = std::make_shared<std::atomic<int>>(0);
  std::mutex mu_;
  bool closed_ = false;
  std::deque<h1Conn> idle_;  // the back is the most recently returned
  std::set<net::ConnPtr> busy_;
  std::shared_ptr<h2Conn> h2_;
  std::shared_ptr<connSlots> slots_ = std::make_shared<connSlots>();
  std::atomic<int> dialled_{0};
};

}  // namespace
// Makes the transport without dialling; the first RoundTrip does that. A null tlsConfig selects
// cleartext HTTP/1.1.
std::shared_ptr<Transport> NewH12Transport(std::shared_ptr<tunnel::DNSDialer> dialer, std::string hostport,
                                           RequestHead head, tls::ConfigPtr tlsConfig, dohTimings timings) {
  return std::make_shared<h12Transport>(std::move(dialer), std::move(hostport), std::move(head), std::move(tlsConfig),
                                        timings);
}

}  // namespace drovane::dns::doh
