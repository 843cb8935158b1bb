#include "listener/http/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <future>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "common/async/io_pool.h"
#include "common/utils/base64.h"
#include "common/async/spawn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/relay/handle_listener.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "common/net/wrap/buffered_conn.h"
#include "common/netip/hostport.h"
#include "component/http/conn_stream.h"
#include "component/tls/server.h"
#include "context/context.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace drovane::http_listener {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Stream = http::detail::ConnStream;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What a refused request may still send before its connection closes.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::seconds kLingerTime{1};

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

using Request = bhttp::request<bhttp::buffer_body>;
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

// A response made here: status, its reason, the request's version, no body.
bhttp::response<bhttp::empty_body> makeResponse(bhttp::status status, unsigned version) {
  bhttp::response<bhttp::empty_body> res(status, version);
  return res;
}

struct AuthOutcome {
  std::optional<bhttp::status> refuse;
  std::string user;
};

AuthOutcome authenticate(const Request& req, const auth::AuthenticatorPtr& au, const std::string& client) {
  const auto credential = BasicCredential(req[bhttp::field::proxy_authorization]);
  if (credential.empty() && au) return {bhttp::status::proxy_authentication_required, {}};
  std::string user, pass;
  bool decoded = false;
  if (auto d = DecodeCredential(credential)) {
    user = std::move(d->first);
    pass = std::move(d->second);
    decoded = true;
  }
  if (!au || (decoded && au->Verify(user, pass))) {
    log::Debugln("Auth success from {} -> {}", client, user);
    return {std::nullopt, user};
  }
  log::Infoln("Auth failed from {}", client);
  return {bhttp::status::forbidden, user};
}

template <typename Fields>
void removeProxyHeaders(Fields& h) {
  h.erase("Proxy-Connection");
  h.erase(bhttp::field::proxy_authenticate);
  h.erase(bhttp::field::proxy_authorization);
}

template <typename Fields>
void removeHopByHopHeaders(Fields& h) {
  removeProxyHeaders(h);
  h.erase(bhttp::field::te);
  h.erase(bhttp::field::trailer);
  h.erase("Trailers");
  h.erase(bhttp::field::transfer_encoding);
  h.erase(bhttp::field::upgrade);
  std::vector<std::string> named;
  for (auto it = h.find(bhttp::field::connection); it != h.end() && it->name() == bhttp::field::connection; ++it) {
    std::string_view v = it->value();
    std::size_t start = 0;
    while (start <= v.size()) {
      const auto comma = v.find(',', start);
      const auto part = v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      auto name = lowerTrim(part);
      if (!name.empty()) named.push_back(std::move(name));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  h.erase(bhttp::field::connection);
  for (const auto& n : named) h.erase(n);
}

bool isUpgrade(const Request& req) {
  for (auto it = req.find(bhttp::field::connection); it != req.end() && it->name() == bhttp::field::connection;
       ++it) {
    std::string_view v = it->value();
    std::size_t start = 0;
    for (;;) {
      const auto comma = v.find(',', start);
      if (lowerTrim(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)) ==
          "upgrade")
        return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// The target of a plain request: scheme, host (unbracketed), port text and
// the origin-form path; scheme or host empty for a request to the proxy.
struct Target {
  std::string scheme, host, port, path;
};

Target parseTarget(std::string_view target) {
  Target t;
  auto u = boost::urls::parse_uri_reference(target);
  if (!u) return t;
  t.scheme = std::string(u->scheme());
  t.host = std::string(u->encoded_host_address());
  if (u->host_type() == boost::urls::host_type::ipv6) {
    auto h = std::string(u->encoded_host());
    if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    t.host = h;
  }
  t.port = std::string(u->port());
  t.path = std::string(u->encoded_resource());
  if (t.path.empty() || t.path.front() != '/') t.path.insert(t.path.begin(), '/');
  return t;
}

// Drops a port of 80 from host; an IPv6 literal keeps its brackets.
std::string removeExtraPort(const std::string& host) {
  auto hp = netip::SplitHostPort(host);
  if (!hp || hp->port != "80") return host;
  if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]";
  return hp->host;
}

// One upstream pipe to the engine, kept between requests of a connection.
struct Upstream {
  std::string key;
  net::ConnPtr conn;
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buf;

  void Close() {
    if (conn) (void)conn->Close();
    conn.reset();
    stream.reset();
    buf.clear();
    key.clear();
  }
};

// An in-memory pipe whose other end goes to the engine with the metadata of
// a connection that the client's request made.
net::ConnPtr dialThroughTunnel(const constant::TunnelPtr& tunnel, const net::ConnPtr& client,
                               const transport::socks5::Addr& target, const inbound::Additions& additions) {
  auto [ours, theirs] = net::deadline::Pipe(client->executor());
  auto metadata = inbound::NewHTTP(target, *client, additions);
  spawn(
      client->executor(),
      [tunnel, theirs = theirs, metadata]() -> Task<void> {
        co_await tunnel->HandleTCPConn(theirs, metadata);
        (void)theirs->Close();
      },
      "http proxy upstream");
  return ours;
}

// The background read while a request is forwarded: one peek of the client
// connection; when it fails (the client closed or broke the connection) the
// forwarded request is abandoned by closing its upstream. Reading the next
// request waits for the peek, which keeps the two apart.
class ClientWatch {
 public:
  explicit ClientWatch(const Executor& ex) : wake_(ex) {}

  // Starts the peek unless one runs; upstream is what a failure closes.
  static void Start(const std::shared_ptr<ClientWatch>& self, net::BufferedConnPtr client, net::ConnPtr upstream) {
    if (self->running_) return;
    self->running_ = true;
    const auto ex = client->executor();
    spawn(
        ex,
        [](std::shared_ptr<ClientWatch> self, net::BufferedConnPtr client, net::ConnPtr upstream) -> Task<void> {
          auto r = co_await client->Peek(1);
          if (r.err || r.data.empty()) (void)upstream->Close();
          self->running_ = false;
          self->wake_.cancel();
        }(self, std::move(client), std::move(upstream)),
        "http proxy client watch");
  }

  // Until no peek runs.
  Task<void> Settled() {
    while (running_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await wake_.async_wait(kAwaitTuple);
    }
  }

 private:
  asio::steady_timer wake_;  // cancelled when the peek ends; executor only
  bool running_ = false;
};

// The in-process client's TLS to an https destination: the kernel's roots
// and clock, the URL's host as the name, HTTP/1.1, a 10 s handshake.
Task<Result<net::ConnPtr>> tlsToOrigin(net::ConnPtr pipe, const std::string& host) {
  auto cfg = tls::GetTLSConfig({});
  if (!cfg) {
    (void)pipe->Close();
    co_return Fail(cfg.error());
  }
  (*cfg)->ServerName = host;
  (*cfg)->NextProtos = {"http/1.1"};
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10), pipe->executor());
  auto secured = co_await tls::Client(pipe, **cfg, ctx);
  ctx->Cancel();
  if (!secured) co_return Fail(secured.error());
  co_return net::ConnPtr(std::move(*secured));
}

// Reads a request header into parser straight from conn, in reads of what
// has arrived (up to 64 KiB), through buf, which keeps what follows the
// header. The parser's header limit bounds what is held; the caller's
// deadline bounds the time. False when the connection ends or the header
// is refused.
Task<bool> readHeader(net::Conn& conn, beast::flat_buffer& buf, RequestParser& parser) {
  for (;;) {
    while (buf.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (parser.is_header_done()) co_return true;
      if (ec == bhttp::error::need_more) break;
      if (ec || used == 0) co_return false;
    }
    const auto room = buf.prepare(beast::read_size(buf, 65536));
    auto r = co_await conn.Read({static_cast<std::uint8_t*>(room.data()), room.size()});
    buf.commit(r.n);
    if (r.n == 0) co_return false;
  }
}

// Streams the message whose header p has read from `from` to `to`: the
// header, then the body chunk by chunk. Returns false when either side
// failed midway.
template <bool isRequest>
Task<bool> relayBody(Stream& from, beast::flat_buffer& from_buf, bhttp::parser<isRequest, bhttp::buffer_body>& p,
                     Stream& to, bhttp::serializer<isRequest, bhttp::buffer_body>& sr) {
  auto& res = p.get();
  std::array<char, 16384> chunk;
  if (auto [ec, n] = co_await bhttp::async_write_header(to, sr, kAwaitTuple); ec) co_return false;
  for (;;) {
    if (!p.is_done()) {
      res.body().data = chunk.data();
      res.body().size = chunk.size();
      auto [ec, n] = co_await bhttp::async_read(from, from_buf, p, kAwaitTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return false;
      res.body().size = chunk.size() - res.body().size;
      res.body().data = chunk.data();
      res.body().more = !p.is_done();
    } else {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    auto [wec, wn] = co_await bhttp::async_write(to, sr, kAwaitTuple);
    if (wec == bhttp::error::need_buffer) wec = {};
    if (wec) co_return false;
    if (p.is_done() && sr.is_done()) co_return true;
  }
}

Task<void> handleUpgrade(net::ConnPtr client, Stream& client_stream, beast::flat_buffer& client_buf,
                         RequestParser& parser, constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto& req = parser.get();
  removeProxyHeaders(req);
  std::string host = removeExtraPort(std::string(req[bhttp::field::host]));
  req.set(bhttp::field::host, host);
  std::string dest = host;
  if (!netip::SplitHostPort(dest)) {
    std::string bare = dest;
    if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    dest = netip::JoinHostPort(bare, "80");
  }
  const auto target = transport::socks5::ParseAddr(dest);
  if (target.empty()) {
    (void)client->Close();
    co_return;
  }
  auto up = dialThroughTunnel(tunnel, client, target, additions);
  Stream up_stream(up);
  beast::flat_buffer up_buf;
  req.target(parseTarget(req.target()).path);
  auto close_both = [&] {
    (void)up->Close();
    (void)client->Close();
  };
  bhttp::request_serializer<bhttp::buffer_body> req_sr(req);
  if (!co_await relayBody(client_stream, client_buf, parser, up_stream, req_sr)) co_return close_both();
  bhttp::response_parser<bhttp::buffer_body> p;
  p.header_limit(kHeaderLimit);
  if (auto [ec, n] = co_await bhttp::async_read_header(up_stream, up_buf, p, kAwaitTuple); ec) co_return close_both();
  auto& res = p.get();
  removeProxyHeaders(res);
  if (res.result() != bhttp::status::switching_protocols) {
    res.keep_alive(false);
    bhttp::serializer<false, bhttp::buffer_body> sr(res);
    (void)co_await relayBody(up_stream, up_buf, p, client_stream, sr);
    co_return close_both();
  }
  bhttp::serializer<false, bhttp::buffer_body> sr(res);
  if (auto [ec, n] = co_await bhttp::async_write_header(client_stream, sr, kAwaitTuple); ec) co_return close_both();
  // Bytes either side sent past the headers go first.
  auto bytesOf = [](beast::flat_buffer& b) {
    const auto d = b.data();
    return std::vector<std::uint8_t>(static_cast<const std::uint8_t*>(d.data()),
                                     static_cast<const std::uint8_t*>(d.data()) + d.size());
  };
  net::ConnPtr left = client, right = up;
  if (client_buf.size() > 0) left = net::NewCachedConn(client, bytesOf(client_buf));
  if (up_buf.size() > 0) right = net::NewCachedConn(up, bytesOf(up_buf));
  co_await net::Relay(left, right);
}

// Closes a connection whose client may still be sending what will not be
// read (a refused request's body): the sending side first, then what
// arrives is dropped for a moment, so that the kernel does not answer it
// with a reset that can destroy the reply before the client reads it.
Task<void> lingerClose(net::ConnPtr conn) {
  if (!conn->CloseWrite()) {
    (void)conn->Close();
    co_return;
  }
  (void)conn->SetReadDeadline(net::Clock::now() + kLingerTime);
  std::array<std::uint8_t, 16384> sink;
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto r = co_await conn->Read(sink);
    dropped += r.n;
    if (r.err) break;
  }
  (void)conn->Close();
}

}  // namespace

std::string_view BasicCredential(std::string_view header) {
  if (header.size() <= 5 || header.size() < 6 || !iequals(header.substr(0, 6), "Basic ")) return {};
  return header.substr(6);
}

std::optional<std::pair<std::string, std::string>> DecodeCredential(std::string_view credential) {
  auto plain = utils::Base64Decode(credential, utils::kBase64Std);
  if (!plain) return std::nullopt;
  const auto colon = plain->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(plain->substr(0, colon), plain->substr(colon + 1));
}

Handshake::~Handshake() = default;

namespace {

std::mutex g_limits_mu;
HandshakeLimits g_limits;

// The connections of one listener that have not yet shown who they are, the
// oldest first. They all have the same bound, so the oldest is always the
// next to expire: one timer for the listener closes each in turn, and a
// connection costs no deadline of its own (a flood of clients that come
// and go then costs no timer each).
class HandshakeGate : public std::enable_shared_from_this<HandshakeGate> {
 public:
  HandshakeGate(HandshakeLimits limits, const Executor& ex) : limits_(limits), ex_(ex), timer_(ex) {}

  struct Entry {
    std::weak_ptr<net::Conn> conn;
    net::Clock::time_point due;
    std::list<std::shared_ptr<Entry>>::iterator at;
    bool queued = false;
  };

  // Takes c in, to be closed at its bound; when the listener already has as
  // many waiting, the one waiting longest is closed to make room.
  HandshakePtr Admit(const net::ConnPtr& c);

  void Leave(const std::shared_ptr<Entry>& e) {
    std::lock_guard lk(mu_);
    if (!e->queued) return;
    e->queued = false;
    pending_.erase(e->at);
  }

  std::chrono::milliseconds Timeout() const { return limits_.timeout; }

 private:
  // On ex_: waits for the oldest entry's bound, unless the timer already does.
  void arm(net::Clock::time_point due) {
    timer_.expires_at(due);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->expire();
    });
  }
  // On ex_: closes every entry past its bound, then waits for the next.
  void expire() {
    std::vector<net::ConnPtr> late;
    std::optional<net::Clock::time_point> next;
    {
      std::lock_guard lk(mu_);
      const auto now = net::Clock::now();
      while (!pending_.empty() && pending_.front()->due <= now) {
        auto e = std::move(pending_.front());
        pending_.pop_front();
        e->queued = false;
        if (auto c = e->conn.lock()) late.push_back(std::move(c));
      }
      if (!pending_.empty()) next = pending_.front()->due;
      armed_ = next.has_value();
    }
    for (auto& c : late) (void)c->Close();
    if (next) arm(*next);
  }

  const HandshakeLimits limits_;
  const Executor ex_;
  asio::steady_timer timer_;  // on ex_ only
  std::mutex mu_;
  std::list<std::shared_ptr<Entry>> pending_;
  bool armed_ = false;  // a wait on timer_ runs or is being started
};

class PendingHandshake final : public Handshake {
 public:
  PendingHandshake(std::shared_ptr<HandshakeGate> gate, std::shared_ptr<HandshakeGate::Entry> entry)
      : gate_(std::move(gate)), entry_(std::move(entry)) {}
  ~PendingHandshake() override { gate_->Leave(entry_); }

  void Done() override {
    if (done_.exchange(true)) return;
    gate_->Leave(entry_);
  }
  std::chrono::milliseconds Timeout() const override { return gate_->Timeout(); }

 private:
  std::shared_ptr<HandshakeGate> gate_;
  std::shared_ptr<HandshakeGate::Entry> entry_;
  std::atomic<bool> done_{false};
};

HandshakePtr HandshakeGate::Admit(const net::ConnPtr& c) {
  auto e = std::make_shared<Entry>();
  e->conn = c;
  net::ConnPtr evicted;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    // Taken under the lock, so the list stays in the order of the bounds.
    e->due = net::Clock::now() + limits_.timeout;
    if (limits_.pending > 0 && pending_.size() >= limits_.pending) {
      auto oldest = pending_.front();
      oldest->queued = false;
      pending_.pop_front();
      evicted = oldest->conn.lock();
    }
    e->at = pending_.insert(pending_.end(), e);
    e->queued = true;
    start = !std::exchange(armed_, true);
  }
  if (evicted) (void)evicted->Close();
  if (start) asio::dispatch(ex_, [self = shared_from_this(), due = e->due] { self->arm(due); });
  return std::make_shared<PendingHandshake>(shared_from_this(), std::move(e));
}

// How long an accepted client has for its TLS handshake.
constexpr std::chrono::seconds kTlsHandshakeTimeout{10};

}  // namespace

Result<Security> ListenerSecurity(const InboundTLS& cfg) {
  const bool certificate = !cfg.Certificate.empty() && !cfg.PrivateKey.empty();
  if (!cfg.RealityPrivateKey.empty()) {
    if (certificate) return Fail(Error::New("certificate is unavailable in reality"));
    const auto& t = cfg.ClientAuthType;
    if (t == "request" || t == "require-any" || t == "verify-if-given" || t == "require-and-verify" ||
        !cfg.ClientAuthCert.empty())
      return Fail(Error::New("client-auth is unavailable in reality"));
    reality_server::Config r = cfg.Reality ? *cfg.Reality : reality_server::Config{};
    r.PrivateKey = cfg.RealityPrivateKey;
    auto built = reality_server::Build(r, cfg.Tunnel, cfg.ALPN);
    if (!built) return Fail(built.error());
    return Security{nullptr, std::move(*built)};
  }
  if (!certificate) return Security{};
  if (!cfg.EchKey.empty()) return Fail(Error::New("ECH keys on inbound TLS are not available in this build"));
  auto tls = tls::NewServerConfig({cfg.Certificate, cfg.PrivateKey, cfg.ClientAuthType, cfg.ClientAuthCert, cfg.ALPN});
  if (!tls) return Fail(tls.error());
  return Security{std::move(*tls), nullptr};
}

Result<tls::ServerConfigPtr> ListenerTLS(const InboundTLS& cfg) {
  auto s = ListenerSecurity(cfg);
  if (!s) return Fail(s.error());
  return s->Tls;
}

Task<net::ConnPtr> Secure(const Security& s, net::ConnPtr raw, std::string_view tag,
                          std::function<void()> relaying) {
  if (s.Reality) {
    auto op = s.Reality->Accept(std::move(raw), std::move(relaying));
    co_return co_await std::move(op);
  }
  if (!s.Tls) co_return raw;
  auto ctx = Context::WithTimeout(Context::Background(), kTlsHandshakeTimeout, raw->executor());
  auto secured = co_await tls::Server(raw, s.Tls, ctx);
  ctx->Cancel();
  if (!secured) {
    log::Debugln("[{}] TLS handshake from {} failed: {}", tag, raw->RemoteAddr() ? raw->RemoteAddr()->String() : "",
                 secured.error());
    (void)raw->Close();
    co_return nullptr;
  }
  co_return net::ConnPtr(std::move(*secured));
}

namespace {

Result<Security> listenerSecurity(const AuthServer& cfg, const constant::TunnelPtr& tunnel) {
  return ListenerSecurity({cfg.Certificate, cfg.PrivateKey, cfg.ClientAuthType, cfg.ClientAuthCert, cfg.EchKey,
                           cfg.RealityPrivateKey, {}, &cfg.Reality, tunnel});
}

}  // namespace

void SetHandshakeLimits(HandshakeLimits limits) {
  std::lock_guard lk(g_limits_mu);
  g_limits = limits;
}

HandshakeLimits GetHandshakeLimits() {
  std::lock_guard lk(g_limits_mu);
  return g_limits;
}

Result<listener::ListenerPtr> NewListener(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                          inbound::Additions additions, std::string_view default_name,
                                          ConnHandler handler) {
  const bool is_default = additions.empty();
  if (is_default) additions = {inbound::WithInName(std::string(default_name)), inbound::WithSpecialRules("")};
  const auto lanes = io_pool().executors();
  const auto ex = lanes.front();
  auto l = inbound::Listen(lanes, "tcp", cfg.Listen);
  if (!l) return Fail(l.error());
  auto tls = listenerSecurity(cfg, tunnel);
  if (!tls) {
    // The close runs on each lane's executor: wait for them, so the port is
    // free when the error reaches the caller.
    (void)(*l)->Close();
    for (const auto& lane : lanes) listener::WaitQueued(lane);
    return Fail(tls.error());
  }
  auto gate = std::make_shared<HandshakeGate>(GetHandshakeLimits(), ex);
  auto serve = [store = cfg.AuthStore, tunnel = std::move(tunnel), additions = std::move(additions), is_default,
                handler = std::move(handler), tls = std::move(*tls), gate](net::ConnPtr c) {
    auto conn_store = store;
    if (is_default || conn_store == listener_auth::Default()) {
      const auto remote = c->RemoteAddr();
      if (!inbound::IsRemoteAddrAllowed(remote)) {
        (void)c->Close();
        return;
      }
      if (inbound::SkipAuthRemoteAddr(remote)) conn_store = listener_auth::Nil();
    }
    const auto conn_ex = c->executor();
    auto handshake = gate->Admit(c);
    if (!tls) {
      spawn(conn_ex, handler(std::move(c), tunnel, std::move(conn_store), additions, std::move(handshake)),
            "proxy connection");
      return;
    }
    // The handshake runs on the connection's own task, so a slow client
    // holds up nobody else.
    spawn(
        conn_ex,
        [](net::ConnPtr raw, Security tls, ConnHandler handler, constant::TunnelPtr tunnel,
           listener_auth::StorePtr store, inbound::Additions additions, HandshakePtr handshake) -> Task<void> {
          // A relayed client has no greeting to bound.
          std::function<void()> relaying = [handshake] {
            if (handshake) handshake->Done();
          };
          auto op = Secure(tls, std::move(raw), "Inbound", std::move(relaying));
          auto secured = co_await std::move(op);
          if (!secured) co_return;
          co_await handler(std::move(secured), std::move(tunnel), std::move(store), std::move(additions),
                           std::move(handshake));
        }(std::move(c), tls, handler, tunnel, std::move(conn_store), additions, std::move(handshake)),
        "proxy TLS connection");
  };
  return listener::ServeAccepts(std::move(*l), cfg.Listen, ex, std::move(serve), "proxy accept loop");
}

Result<listener::ListenerPtr> NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                            inbound::Additions additions) {
  return NewListener(cfg, std::move(tunnel), std::move(additions), "DEFAULT-HTTP", HandleConn);
}

Result<listener::ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel) {
  AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = std::string(address);
  cfg.AuthStore = listener_auth::Default();
  return http_listener::NewWithConfig(cfg, std::move(tunnel), {});
}

Task<void> HandleConn(net::ConnPtr raw, constant::TunnelPtr tunnel, listener_auth::StorePtr store,
                      inbound::Additions additions, HandshakePtr handshake) {
  const auto buffered = net::NewBufferedConn(raw);
  net::ConnPtr conn = buffered;
  Stream stream(conn);
  // Made with the first forwarded request: most clients never need one.
  std::shared_ptr<ClientWatch> watch;
  beast::flat_buffer buf;
  additions.push_back(inbound::Placeholder());
  const std::size_t slot = additions.size() - 1;
  const auto au = store ? store->Authenticator() : nullptr;
  bool trusted = !au;
  const auto remote = conn->RemoteAddr();
  const std::string client = remote ? remote->String() : std::string();
  std::optional<std::string> last_user;
  Upstream upstream;
  // Until the first request is authenticated the handshake's bound runs;
  // after that each request header has a bound of its own.
  bool shaken = false;

  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    // Bodies are streamed, never held: no bound on their size is needed.
    parser.body_limit(boost::none);
    if (watch) co_await watch->Settled();
    const bool bounded = shaken && handshake;
    if (bounded) (void)conn->SetReadDeadline(net::Clock::now() + handshake->Timeout());
    const bool read = co_await readHeader(*conn, buf, parser);
    if (bounded) (void)conn->SetReadDeadline(net::kNoDeadline);
    if (!read) break;
    auto& req = parser.get();
    const bool keep_alive = lowerTrim(req["Proxy-Connection"]) == "keep-alive";
    auto outcome = authenticate(req, au, client);
    if (!outcome.refuse) trusted = true;
    if (trusted && !shaken) {
      shaken = true;
      if (handshake) handshake->Done();
    }
    additions[slot] = inbound::WithInUser(outcome.user);

    std::optional<bhttp::response<bhttp::empty_body>> made;
    // Credentials that fail are refused also on a trusted connection, so a
    // request never carries a user name that did not verify.
    if (!trusted || outcome.refuse == bhttp::status::forbidden) {
      made = makeResponse(*outcome.refuse, req.version());
      if (*outcome.refuse == bhttp::status::proxy_authentication_required)
        made->set(bhttp::field::proxy_authenticate, "Basic");
    } else if (req.method_string() == "CONNECT") {
      if (!inbound::ParseAuthority(req.target())) {
        // No destination to answer for.
        made = makeResponse(bhttp::status::bad_request, req.version());
      } else {
        const std::string answer =
            fmt::format("HTTP/{}.{} 200 Connection established\r\n\r\n", req.version() / 10, req.version() % 10);
        auto w = co_await conn->Write({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
        if (w.err) break;
        upstream.Close();
        net::ConnPtr handed = conn;
        if (buf.size() > 0) {
          const auto d = buf.data();
          handed = net::NewCachedConn(conn, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(d.data()),
                                                                          d.size()));
        }
        auto metadata = inbound::NewHTTPS(req.target(), *raw, additions);
        co_await tunnel->HandleTCPConn(std::move(handed), std::move(metadata));
        co_return;
      }
    } else {
      auto target = parseTarget(req.target());
      const bool secure = iequals(target.scheme, "https");
      const std::string default_port = secure ? "443" : "80";
      if (req.count(bhttp::field::host) == 0 && !target.host.empty()) {
        if (target.port.empty() && secure)
          req.set(bhttp::field::host, target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host);
        else
          req.set(bhttp::field::host, netip::JoinHostPort(target.host, target.port.empty() ? "80" : target.port));
      }
      if (isUpgrade(req)) {
        upstream.Close();
        co_await handleUpgrade(conn, stream, buf, parser, tunnel, additions);
        co_return;
      }
      if (!last_user || *last_user != outcome.user) {
        upstream.Close();
        last_user = outcome.user;
      }
      // The body's framing, read before the hop-by-hop headers go.
      const auto length = parser.content_length();
      const bool chunked_body = parser.chunked();
      const bool expects = iequals(req[bhttp::field::expect], "100-continue");
      removeHopByHopHeaders(req);
      const std::string host = removeExtraPort(std::string(req[bhttp::field::host]));
      req.set(bhttp::field::host, host);
      if (target.scheme.empty() || target.host.empty()) {
        made = makeResponse(bhttp::status::bad_request, req.version());
      } else if (!secure && !iequals(target.scheme, "http")) {
        // The in-process client speaks HTTP and HTTPS only.
        made = makeResponse(bhttp::status::bad_gateway, req.version());
      } else {
        const std::string dest = netip::JoinHostPort(target.host, target.port.empty() ? default_port : target.port);
        const std::string key = (secure ? "https://" : "http://") + dest;
        const auto socks_target = transport::socks5::ParseAddr(dest);
        std::optional<bool> forwarded;
        if (!socks_target.empty() && upstream.key != key) {
          upstream.Close();
          net::ConnPtr pipe = dialThroughTunnel(tunnel, raw, socks_target, additions);
          if (secure) {
            // TLS to the destination over the pipe, verified against the
            // kernel's roots.
            auto secured = co_await tlsToOrigin(std::move(pipe), target.host);
            if (secured) {
              upstream.conn = std::move(*secured);
            } else {
              log::Debugln("[HTTP] TLS to {} failed: {}", dest, secured.error());
            }
          } else {
            upstream.conn = std::move(pipe);
          }
          if (upstream.conn) {
            upstream.stream = std::make_unique<Stream>(upstream.conn);
            upstream.key = key;
          }
        }
        if (socks_target.empty() || !upstream.conn) {
          made = makeResponse(bhttp::status::bad_gateway, req.version());
        } else {
          const bool head = req.method() == bhttp::verb::head;
          req.target(target.path);
          const unsigned client_version = req.version();
          req.version(11);
          req.keep_alive(true);
          // The client waits for our go-ahead before its body; the origin
          // gets the body without being asked.
          req.erase(bhttp::field::expect);
          if (chunked_body)
            req.chunked(true);
          else if (length)
            req.content_length(*length);
          if (expects && !parser.is_done() && client_version >= 11) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto w = co_await conn->Write(
                {reinterpret_cast<const std::uint8_t*>(kContinue.data()), kContinue.size()});
            if (w.err) break;
          }
          bhttp::response_parser<bhttp::buffer_body> p;
          p.header_limit(kHeaderLimit);
          p.body_limit(boost::none);
          if (head) p.skip(true);
          bhttp::request_serializer<bhttp::buffer_body> req_sr(req);
          // A body that breaks off midway ends the connection after the 502.
          bool ok = co_await relayBody(stream, buf, parser, *upstream.stream, req_sr);
          // The body is through, so the watch starts now; bytes already read
          // past it show the client is there.
          if (ok && buf.size() == 0) {
            if (!watch) watch = std::make_shared<ClientWatch>(conn->executor());
            ClientWatch::Start(watch, buffered, upstream.conn);
          }
          if (ok) ok = !std::get<0>(co_await bhttp::async_read_header(*upstream.stream, upstream.buf, p, kAwaitTuple));
          if (!ok) {
            upstream.Close();
            made = makeResponse(bhttp::status::bad_gateway, client_version);
          } else {
            auto& res = p.get();
            const bool upstream_close = !res.keep_alive() || p.need_eof();
            const bool chunked = p.chunked();
            removeHopByHopHeaders(res);
            res.version(req.version());
            const auto res_length = p.content_length();
            bool close = upstream_close;
            if (!keep_alive)
              close = true;
            else if (res_length && *res_length > 0)
              close = false;
            if (!res_length && chunked && !close) res.chunked(true);
            if (!res_length && !chunked && !head) close = true;
            if (!close) {
              res.set("Proxy-Connection", "keep-alive");
              res.set(bhttp::field::connection, "keep-alive");
              res.set(bhttp::field::keep_alive, "timeout=4");
            } else {
              res.keep_alive(false);
            }
            bhttp::serializer<false, bhttp::buffer_body> sr(res);
            const bool done = co_await relayBody(*upstream.stream, upstream.buf, p, stream, sr);
            if (upstream_close || !done) upstream.Close();
            forwarded = done && !close;
          }
        }
        if (forwarded) {
          if (!*forwarded) break;
          continue;
        }
      }
    }
    // A response made here. A body the request announced is never read, so
    // the connection cannot carry another request after it.
    const bool unread = !parser.is_done();
    const bool keep = keep_alive && !unread;
    if (!keep) {
      made->keep_alive(false);
    } else {
      made->set("Proxy-Connection", "keep-alive");
      made->set(bhttp::field::connection, "keep-alive");
      made->set(bhttp::field::keep_alive, "timeout=4");
    }
    made->content_length(0);
    if (auto [wec, wn] = co_await bhttp::async_write(stream, *made, kAwaitTuple); wec) break;
    if (!keep) {
      if (unread) co_await lingerClose(conn);
      break;
    }
  }
  upstream.Close();
  (void)conn->Close();
}

}  // namespace drovane::http_listener
