/*
 * Sends each request to one fixed upstream and returns the answer's status and fields, with a body
 * that is read on demand. RoundTrip checks and rewrites the request, then uses the live HTTP/2
 * session, else an idle HTTP/1.1 connection, else a new dial that may yield either kind. An
 * HTTP/1.1 connection has one owner at a time: it leaves the pool, passes into the answer's body,
 * and returns only when that body is read to its end. The HTTP/2 session is shared by requests
 * instead. One mutex guards both the pool and the session pointer.
 */
#include "component/http/reverse_proxy.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/net/h2/session.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/http/conn_stream.h"
#include "component/tls/client.h"
#include "component/tls/config.h"
#include "listener/inner/inner.h"

namespace drovane::http {

// RoundTrip tests for this value after sending a body, to tell a body that contradicts its
// declared length from a failed connection.
const Error kMalformedRequest = Error::Sentinel("malformed request");

namespace {
namespace rp {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;

// As much as an HTTP/3 or HTTP/2 answer carries onwards.
constexpr std::uint32_t kMaxResponseHeader = 64 * 1024;
// Five interim answers are skipped; the sixth fails the exchange, because the count starts at 0
// and is compared with >=.
constexpr int kMaxInformational = 5;
// Buffer size for request bodies and so the largest chunk sent: 16384 bytes, announced as "4000"
// in hex.
constexpr std::size_t kChunk = 16 * 1024;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// from 0x80 up become where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool tokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}
// Empty values, tabs and bytes from 0x80 up pass; CR, LF, NUL and DEL do not. A value such as
// "a\r\nb: c" would otherwise become two fields, since the HTTP/1.1 head is built by plain
// formatting.
bool fieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}
// A request target of visible bytes only.
bool targetText(std::string_view t) {
  // The leading slash rules out "*" and absolute URLs as targets; a space would split the request
  // line.
  return !t.empty() && t[0] == '/' && std::all_of(t.begin(), t.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c != 0x7f;
  });
}

// Fields that belong to one hop, never passed on (RFC 9110 section 7.6.1),
// and those the proxy writes itself.
bool hopByHop(std::string_view lowered) {
  // The match is exact, so the caller must lower the name first. Answers are filtered with the
  // same list, but there RoundTrip lets content-length through.
  static constexpr std::string_view kFields[] = {"connection", "keep-alive",        "proxy-connection",
                                                 "proxy-authenticate", "proxy-authorization", "te",
                                                 "trailer",    "transfer-encoding", "upgrade",
                                                 "host",       "content-length",    "http2-settings"};
  return std::find(std::begin(kFields), std::end(kFields), lowered) != std::end(kFields);
}

}  // namespace rp
}  // namespace

// The settings from tunnel to query are filled in by New and only read afterwards, which is why
// they need no lock.
struct ReverseProxy::Impl {
  std::shared_ptr<constant::Tunnel> tunnel;
  bool https = false;
  std::string host;       // as dialled and as TLS name
  std::string authority;  // host[:port] for a request without its own
  std::string address;    // host:port dialled, the only one
  std::string path, query;

  // The buffer lives as long as the connection because a read may fetch more than the parser
  // consumes; the surplus has to be there for the next parse. idle_since has a meaning only while
  // the connection sits in the pool.
  struct H1 {
    net::ConnPtr conn;
    std::optional<detail::ConnStream> stream;
    boost::beast::flat_buffer buffer;
    std::chrono::steady_clock::time_point idle_since;
  };
  // Guards idle and h2, and is not held across a co_await.
  mutable std::mutex mu;
  std::deque<std::unique_ptr<H1>> idle;  // most recent at the back
  std::shared_ptr<net::h2::Session> h2;

  // Closes expired connections from the front, then hands out the most recently used one, which
  // the upstream is least likely to have dropped. Ownership passes to the caller; nullptr means
  // the caller has to dial.
  std::unique_ptr<H1> takeIdle() {
    std::lock_guard l(mu);
    const auto now = std::chrono::steady_clock::now();
    while (!idle.empty() && now - idle.front()->idle_since >= kProxyIdleTimeout) {
      (void)idle.front()->conn->Close();
      idle.pop_front();
    }
    if (idle.empty()) return nullptr;
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  // Expired entries go first so that they do not count towards the limit; if the pool is still
  // full, its oldest connection makes room.
  void putIdle(std::unique_ptr<H1> c) {
    c->idle_since = std::chrono::steady_clock::now();
    std::lock_guard l(mu);
    while (!idle.empty() && c->idle_since - idle.front()->idle_since >= kProxyIdleTimeout) {
      (void)idle.front()->conn->Close();
      idle.pop_front();
    }
    if (idle.size() >= kProxyMaxIdle) {
      (void)idle.front()->conn->Close();
      idle.pop_front();
    }
    idle.push_back(std::move(c));
  }
  // Forgets a dead session so that the next request dials again. The returned pointer keeps the
  // session alive even if CloseIdle takes it out of h2 meanwhile.
  std::shared_ptr<net::h2::Session> liveH2() {
    std::lock_guard l(mu);
    if (h2 && h2->Dead()) h2.reset();
    return h2;
  }

  // A configured tunnel replaces the direct dial. Both go to address, whatever Host the request
  // carries.
  Task<Result<net::ConnPtr>> dial() {
    if (tunnel) co_return inner::HandleTcp(tunnel, address, "");
    co_return co_await dialer::DialContext(Context::Background(), "tcp", address);
  }

  // A fresh connection: HTTP/1.1, or HTTP/2 when the upstream takes it
  // (then kept in h2 and nullptr returned).
  Task<Result<std::unique_ptr<H1>>> connect() {
    auto raw = co_await dial();
    if (!raw) co_return Fail(raw.error());
    net::ConnPtr conn = *raw;
    if (https) {
      tls::Config cfg;
      cfg.ServerName = host;
      cfg.RootCAs = ca::GetCertPool();
      // The protocol is settled in the TLS handshake, so a plain http upstream is spoken to in
      // HTTP/1.1 only.
      cfg.NextProtos = {"h2", "http/1.1"};
      const auto here = co_await boost::asio::this_coro::executor;
      // This limit covers the handshake alone, not the dial before it. If it has run out, the
      // timeout is reported in place of the handshake's own error.
      auto hctx = Context::WithTimeout(Context::Background(), kProxyTLSHandshakeTimeout, here);
      auto tc = co_await tls::Client(conn, cfg, hctx);
      if (!tc) co_return Fail(hctx->Err() ? Error::New("net/http: TLS handshake timeout") : tc.error());
      if ((*tc)->State().NegotiatedProtocol == "h2") {
        auto s = std::make_shared<net::h2::Session>(*tc, net::h2::SessionOptions{});
        s->Start();
        std::lock_guard l(mu);
        h2 = s;
        co_return std::unique_ptr<H1>();
      }
      conn = std::move(*tc);
    }
    auto c = std::make_unique<H1>();
    c->conn = conn;
    // Beast reads through this wrapper, while writes and Close go to conn directly; hence both are
    // kept.
    c->stream.emplace(conn);
    co_return c;
  }
};

namespace {
namespace rp {

// The answer's body over an HTTP/1.1 connection, which goes back to the
// pool once the body is all read (and both sides keep it alive).
class H1Body final : public ResponseBody {
 public:
  // Takes over the parser that read the head, since it knows how the body is framed and where it
  // ends.
  H1Body(std::shared_ptr<ReverseProxy::Impl> owner, std::unique_ptr<ReverseProxy::Impl::H1> c,
         std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser, bool reusable)
      : owner_(std::move(owner)), c_(std::move(c)), parser_(std::move(parser)), reusable_(reusable) {}
  // A body dropped before its end closes the connection: unread bytes would be taken for the start
  // of the next answer. After a complete read c_ is already null.
  ~H1Body() override {
    if (c_) (void)c_->conn->Close();
  }
  // Returns as soon as some bytes are there. The end comes as kEOF with no data, and that same
  // call gives the connection up.
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    // c_ is null after the end and after a failure; done_ tells the two apart, so reading past the
    // end keeps giving kEOF.
    if (!c_) co_return net::IoResult{0, done_ ? kEOF : Error(kClosed)};
    if (p.empty()) co_return net::IoResult{};
    while (!parser_->is_done()) {
      // The parser writes straight into the caller's span and lowers size to the room left over.
      parser_->get().body().data = p.data();
      parser_->get().body().size = p.size();
      auto [ec, used] = co_await bhttp::async_read_some(*c_->stream, c_->buffer, *parser_, kAwaitTuple);
      (void)used;
      // With a span of 4096 bytes and 1000 left over, 3096 were received.
      const std::size_t got = p.size() - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      // need_buffer only says that the span is full. With no bytes and no error, as when only
      // chunk framing arrived, the loop reads again.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (got > 0) co_return net::IoResult{got, {}};
      if (ec) {
        // The connection's own read error is preferred; without one, the body was cut short or
        // malformed and is reported as an unexpected end.
        Error e = c_->stream->read_error() ? c_->stream->read_error() : Error(kUnexpectedEOF);
        (void)c_->conn->Close();
        c_.reset();
        co_return net::IoResult{0, e};
      }
    }
    done_ = true;
    // keep_alive() is false when the upstream asked to close, or when the body's end was marked by
    // closing, so such a connection is not pooled.
    if (reusable_ && parser_->keep_alive()) owner_->putIdle(std::move(c_));
    else (void)c_->conn->Close();
    // From here on this object must not touch the connection, which another request may already
    // own.
    c_.reset();
    co_return net::IoResult{0, kEOF};
  }
  // c_ stays set, so a Read still suspended on the connection keeps its stream and buffer.
  Status Close() override {
    if (c_) (void)c_->conn->Close();
    return {};
  }

 private:
  // Keeps the proxy and its pool alive for as long as the body exists.
  std::shared_ptr<ReverseProxy::Impl> owner_;
  std::unique_ptr<ReverseProxy::Impl::H1> c_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser_;
  bool reusable_;
  bool done_ = false;
};

// Passes reads to the stream; the session stays in Impl, so nothing is handed back at the end.
class H2Body final : public ResponseBody {
 public:
  explicit H2Body(std::shared_ptr<net::h2::StreamConn> s) : s_(std::move(s)) {}
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override { co_return co_await s_->Read(p); }
  Status Close() override { return s_->Close(); }

 private:
  std::shared_ptr<net::h2::StreamConn> s_;
};

// The request body in pieces, to a writer; kEOF at its end.
template <typename Write>
Task<Status> pump(Reader& body, std::int64_t length, bool chunked, Write& write) {
  // A negative length means unknown and turns both length checks off.
  std::vector<std::uint8_t> buf(kChunk);
  std::int64_t sent = 0;
  for (;;) {
    auto r = co_await body.Read(buf);
    // An empty read writes nothing: as a chunk it would have size 0, which marks the end of the
    // body.
    if (r.n > 0) {
      // Checked before writing, so no byte beyond the declared length goes out. With length 10 and
      // 8 sent, a read of 4 fails and none of the 4 is written.
      if (length >= 0 && sent + static_cast<std::int64_t>(r.n) > length) co_return Fail(kMalformedRequest);
      sent += static_cast<std::int64_t>(r.n);
      // A read of 26 bytes is framed as "1a\r\n", the data, then "\r\n".
      std::string head = chunked ? fmt::format("{:x}\r\n", r.n) : std::string();
      if (auto st = co_await write(head, std::span<const std::uint8_t>(buf.data(), r.n), chunked ? "\r\n" : "");
          !st)
        co_return st;
    }
    // Tested after the write, because the last bytes may arrive together with kEOF.
    if (r.err.is(kEOF)) break;
    if (r.err) co_return Fail(r.err);
  }
  // A body that ends early fails too: the upstream would go on waiting for the missing bytes.
  if (length >= 0 && sent != length) co_return Fail(kMalformedRequest);
  const std::span<const std::uint8_t> none;
  // Reached only after a proper kEOF, so a broken body does not look complete to the upstream.
  if (chunked) co_return co_await write("0\r\n\r\n", none, "");
  co_return Status{};
}

}  // namespace rp
}  // namespace

ReverseProxy::ReverseProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// HTTP/1.1 bodies hold a share of the proxy, so this runs only after the last of them is gone.
ReverseProxy::~ReverseProxy() { CloseIdle(); }

Result<std::shared_ptr<ReverseProxy>> ReverseProxy::New(std::string_view upstream,
                                                        std::shared_ptr<constant::Tunnel> tunnel) {
  auto parsed = boost::urls::parse_absolute_uri(upstream);
  if (!parsed) return Fail(Error::New(parsed.error().message()));
  const boost::urls::url_view u = *parsed;
  auto impl = std::make_unique<Impl>();
  impl->tunnel = std::move(tunnel);
  const std::string scheme = rp::lower(u.scheme());
  if (scheme != "http" && scheme != "https") return Fail(Errorf("unsupported scheme: {}", scheme));
  impl->https = scheme == "https";
  if (u.host_type() == boost::urls::host_type::ipv6) impl->host = u.host_ipv6_address().to_string();
  else impl->host = rp::lower(u.encoded_host());
  if (impl->host.empty()) return Fail(Error::New("missing host"));
  // A colon with no digits after it counts as no port and gives the scheme's default.
  const std::uint16_t port = u.has_port() && !u.port().empty() ? u.port_number() : (impl->https ? 443 : 80);
  const bool v6 = u.host_type() == boost::urls::host_type::ipv6;
  impl->address = v6 ? fmt::format("[{}]:{}", impl->host, port) : fmt::format("{}:{}", impl->host, port);
  impl->authority = std::string(u.encoded_host_and_port());
  impl->path = std::string(u.encoded_path());
  impl->query = std::string(u.encoded_query());
  // RoundTrip calls shared_from_this, which needs the proxy to be owned by a shared_ptr.
  return std::make_shared<ReverseProxy>(std::move(impl));
}

// Puts the upstream's path and query before those of the request. With path "/api/" and query
// "k=1", the target "/v1?x=2" becomes "/api/v1?k=1&x=2".
std::string ReverseProxy::Rewrite(std::string_view target) const {
  const auto q = target.find('?');
  std::string_view path = target.substr(0, q), query = q == std::string_view::npos ? "" : target.substr(q + 1);
  const std::string& base = impl_->path;
  std::string out;
  // The three cases leave exactly one slash at the joint: drop one, add one, or join as is.
  const bool a = !base.empty() && base.back() == '/', b = !path.empty() && path.front() == '/';
  if (a && b) out = base + std::string(path.substr(1));
  else if (!a && !b) out = base + "/" + std::string(path);
  else out = base + std::string(path);
  // "&" appears only between two non-empty queries. If both are empty the "?" goes as well, so
  // "/a?" ends in "/a".
  std::string joined = impl_->query.empty() || query.empty() ? impl_->query + std::string(query)
                                                             : impl_->query + "&" + std::string(query);
  if (!joined.empty()) out += "?" + joined;
  return out;
}

// May count expired connections, since they are removed only when one is taken or put back.
std::size_t ReverseProxy::Idle() const {
  std::lock_guard l(impl_->mu);
  return impl_->idle.size();
}

// Empties the pool under the lock but closes outside it, so other requests do not wait for that.
// The proxy stays usable: the next request dials again, and HTTP/1.1 connections in use can still
// return to the pool.
void ReverseProxy::CloseIdle() {
  std::deque<std::unique_ptr<Impl::H1>> idle;
  std::shared_ptr<net::h2::Session> h2;
  {
    std::lock_guard l(impl_->mu);
    idle.swap(impl_->idle);
    h2.swap(impl_->h2);
  }
  for (auto& c : idle) (void)c->conn->Close();
  if (h2) h2->Shutdown();
}

Task<Result<ProxyResponse>> ReverseProxy::RoundTrip(ProxyRequest r) {
  namespace bhttp = boost::beast::http;
  // Checked before any connection is used, since these strings go into the HTTP/1.1 head
  // unescaped. An empty Host passes and is replaced by the upstream's authority below.
  if (!rp::token(r.Method) || !rp::targetText(r.Target) || !rp::fieldValue(r.Host)) co_return Fail(kMalformedRequest);
  Fields fields;
  for (auto& [name, value] : r.Header) {
    // Names are lowered for the hop-by-hop lookup and because HTTP/2 requires lower-case field
    // names.
    std::string n = rp::lower(name);
    if (!rp::token(n) || !rp::fieldValue(value)) co_return Fail(kMalformedRequest);
    if (rp::hopByHop(n)) continue;
    fields.emplace_back(std::move(n), value);
  }
  const std::string target = Rewrite(r.Target);
  const std::string host = r.Host.empty() ? impl_->authority : r.Host;
  // Length 0 means no body even if a reader is given; a negative length means a body of unknown
  // size.
  const bool hasBody = r.Body && r.ContentLength != 0;
  // Points at Impl but shares ownership of the whole proxy, so a body that outlives the caller's
  // handle still has a pool to return to.
  std::shared_ptr<Impl> impl(shared_from_this(), impl_.get());

  // A second pass comes only from the continue further down, and attempt limits it to one.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Impl::H1> c;
    auto h2 = impl_->liveH2();
    bool reused = false;
    if (!h2) {
      c = impl_->takeIdle();
      reused = c != nullptr;
      if (!c) {
        auto fresh = co_await impl_->connect();
        if (!fresh) co_return Fail(fresh.error());
        c = std::move(*fresh);
        // connect returns null when HTTP/2 was agreed, so the session is fetched from h2; it may
        // have died already, which the next line reports.
        if (!c) h2 = impl_->liveH2();
        if (!c && !h2) co_return Fail(Error::New("http2: the session ended at once"));
      }
    }

    if (h2) {
      // HTTP/2 requires the names starting with a colon to come before the ordinary fields.
      std::vector<net::h2::Header> head = {{":method", r.Method},
                                           {":scheme", impl_->https ? "https" : "http"},
                                           {":authority", host},
                                           {":path", target}};
      const std::string length = std::to_string(r.ContentLength);
      if (hasBody && r.ContentLength > 0) head.emplace_back("content-length", length);
      for (const auto& [n, v] : fields) head.emplace_back(n, v);
      auto stream = h2->NewStream();
      if (Error e = h2->Submit(stream, head)) co_return Fail(e);
      auto sc = std::make_shared<net::h2::StreamConn>(h2, stream);
      if (hasBody) {
        // The prefix and suffix are ignored, because HTTP/2 frames already delimit the data.
        auto write = [&](std::string_view, std::span<const std::uint8_t> p, std::string_view) -> Task<Status> {
          auto w = co_await sc->Write(p);
          if (w.err) co_return Fail(w.err);
          co_return Status{};
        };
        auto st = co_await rp::pump(*r.Body, r.ContentLength, false, write);
        if (!st) co_return Fail(st.error());
      }
      (void)sc->CloseWrite();
      if (Error e = co_await h2->Answered(stream)) co_return Fail(e);
      ProxyResponse out;
      out.StatusCode = stream->status;
      for (const auto& [n, v] : stream->response_headers) {
        if (rp::hopByHop(n) && n != "content-length") continue;
        if (n == "content-length") {
          std::int64_t len = 0;
          // At most 18 digits are converted; the largest std::int64_t has 19, so std::stoll cannot
          // overflow.
          if (!v.empty() && v.size() < 19 && std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            len = std::stoll(v);
          out.ContentLength = len;
        }
        out.Header.emplace_back(n, v);
      }
      out.Body = std::make_shared<rp::H2Body>(std::move(sc));
      co_return out;
    }

    // HTTP/1.1: the head as text (every byte checked above), then the body.
    const bool chunked = hasBody && r.ContentLength < 0;
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", r.Method, target, host);
    for (const auto& [n, v] : fields) head += fmt::format("{}: {}\r\n", n, v);
    // Exactly one framing field is written for a body; the caller's own were filtered out above.
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    else if (hasBody) head += fmt::format("Content-Length: {}\r\n", r.ContentLength);
    head += "\r\n";
    // A write may take only part of the bytes, so it repeats with the rest.
    auto writeAll = [&](std::span<const std::uint8_t> p) -> Task<Status> {
      while (!p.empty()) {
        auto w = co_await c->conn->Write(p);
        if (w.err) co_return Fail(w.err);
        p = p.subspan(w.n);
      }
      co_return Status{};
    };
    const std::span<const std::uint8_t> headBytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    auto st = co_await writeAll(headBytes);
    // Stays false only on a pooled connection until the body is touched. The body's reader cannot
    // be rewound, so after that a retry would send a truncated body.
    bool started = !reused;
    if (st && hasBody) {
      started = true;
      auto write = [&](std::string_view pre, std::span<const std::uint8_t> p, std::string_view post) -> Task<Status> {
        // Size line, data and line end are joined so that a chunk is handed to the connection in
        // one piece.
        std::vector<std::uint8_t> all(pre.begin(), pre.end());
        all.insert(all.end(), p.begin(), p.end());
        all.insert(all.end(), post.begin(), post.end());
        co_return co_await writeAll(all);
      };
      st = co_await rp::pump(*r.Body, r.ContentLength, chunked, write);
      // The request itself is at fault here, so neither waiting for an answer nor retrying would
      // help.
      if (!st && st.error().is(kMalformedRequest)) co_return Fail(st.error());
    }
    auto parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
    Error failed = st ? Error{} : st.error();
    for (int informational = 0; !failed; ++informational) {
      // A Beast parser handles one message, so each interim answer needs a new one; bytes already
      // read ahead wait in c->buffer.
      parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
      parser->header_limit(rp::kMaxResponseHeader);
      // Beast limits body size by default; the body is streamed here, so its total size needs no
      // bound.
      parser->body_limit(boost::none);
      // An answer to HEAD may state a length but has no body; without this the parser would wait
      // for one.
      if (r.Method == "HEAD") parser->skip(true);
      auto [ec, n] = co_await bhttp::async_read_header(*c->stream, c->buffer, *parser, kAwaitTuple);
      (void)n;
      if (ec) {
        failed = c->stream->read_error() ? c->stream->read_error() : Error::New(ec.message());
        break;
      }
      const int code = parser->get().result_int();
      // 101 also ends the loop, as it is the final answer to an upgrade and is refused below.
      if (code >= 200 || code == 101) break;
      if (informational >= kMaxInformational) failed = Error::New("net/http: too many 1xx informational responses");
    }
    if (failed) {
      (void)c->conn->Close();
      // A kept connection the upstream had closed: once more on a fresh one
      // when nothing of the body was taken.
      if (reused && !started && attempt == 0) continue;
      co_return Fail(failed);
    }
    ProxyResponse out;
    const auto& msg = parser->get();
    out.StatusCode = msg.result_int();
    // Repeated fields are visited one by one, so two Set-Cookie lines stay separate.
    for (const auto& f : msg) {
      std::string n = rp::lower(f.name_string());
      if (rp::hopByHop(n) && n != "content-length") continue;
      out.Header.emplace_back(std::move(n), std::string(f.value()));
    }
    if (auto n = parser->content_length()) out.ContentLength = static_cast<std::int64_t>(*n);
    if (out.StatusCode == 101) {
      // An upgrade is not passed through.
      (void)c->conn->Close();
      co_return Fail(Error::New("net/http: upgrade not supported"));
    }
    // Everything needed from the head is copied before this, as parser and c are empty after the
    // move. Even an answer without a body must be read to kEOF once before its connection returns
    // to the pool.
    out.Body = std::make_shared<rp::H1Body>(impl, std::move(c), std::move(parser), true);
    co_return out;
  }
}

}  // namespace drovane::http
