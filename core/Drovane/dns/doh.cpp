/*
 * Sends DNS queries as HTTP GET requests, with the packed message in the URL, over HTTP/1.1,
 * HTTP/2 or HTTP/3. A query takes the current client or has one created, and a reused client that
 * times out is replaced and the query repeated. Creating one may race a QUIC handshake against a
 * TLS one to choose the transport. clientMu_ is held across the suspensions of that creation,
 * while clientPtrMu_ guards the client pointer only for moments and is never held over a co_await.
 */
#include "dns/doh.h"

#include <algorithm>
#include <chrono>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/chan.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/netip/netip.h"
#include "common/netip/hostport.h"
#include "common/utils/base64.h"
#include "component/tls/client.h"
#include "dns/doh_h3.h"
#include "dns/doh_http.h"
#include "dns/doq.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace drovane::dns {

std::string shownBody(std::string_view body) {
  // Keeps an error message short when a server returns a whole page: only the first kBodyShown
  // bytes are quoted, with the count of those left out.
  if (body.size() <= kBodyShown) return std::string(body);
  return fmt::format("{}... ({} more bytes)", body.substr(0, kBodyShown), body.size() - kBodyShown);
}

// Held through a shared pointer, so a query still running on a client keeps it alive after
// resetClient has put another in its place.
struct dnsOverHTTPS::httpClient {
  std::shared_ptr<doh::Transport> transport;
  bool h3 = false;
};

namespace quic = platform::quic;
using transport::tuic::common::FromQuic;
using transport::tuic::common::isQUICRetryError;

namespace {

// Only the exact text "true" switches a parameter on; "1" or "True" leave it off.
bool dohParamOn(const std::map<std::string, std::string>& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

bool hasVersion(const std::vector<std::string>& v, std::string_view name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

// The caller gave up or ran out of time. This says nothing about the connection, so
// ExchangeContext then leaves the client as it is.
bool contextEnded(const Error& e) { return e.is(kCanceled) || e.is(kDeadlineExceeded); }

// The QUIC settings of DNS over QUIC, with a ticket cache of the one server
// besides: a resumed connection may send its GETs as 0-RTT. Both stores go
// together when the server refuses early data.
quic::ConnectionConfig newDoHQUICConfig() {
  auto c = newDNSQUICConfig();
  c.ticket_cache = std::make_shared<quic::TicketCache>(1);
  return c;
}

// A URL the parser refused: whatever stands between "://" and the last "@"
// before the path may be credentials.
std::string redactedUnparsed(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  // No @ in the authority, or only one before the scheme's "://", means there is nothing to hide.
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "<REDACTED>" + url.substr(at);
}

}  // namespace

dnsOverHTTPS::dnsOverHTTPS(std::string url, std::shared_ptr<resolver::Resolver> r, bool preferH3,
                           const std::map<std::string, std::string>& params,
                           std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName,
                           dohTimings timings)
    : clientMu_(io_pool().next(), 1), quicConfig_(newDoHQUICConfig()), timings_(timings) {
  if (auto u = boost::urls::parse_uri(url)) {
    scheme_ = u->scheme();
    host_ = u->host_address();
    port_ = u->has_port() ? std::string(u->port()) : (scheme_ == "http" ? "80" : "443");
    // What the server is told as its host: the port appears only if the URL names one. Dialling
    // uses host_ and port_ instead, where the default of 80 or 443 is filled in.
    authority_ = u->has_port() ? netip::JoinHostPort(host_, port_) : std::string(u->encoded_host());
    // Only the path is taken from the URL, since exchangeHTTPS appends its own "?dns=" to it. An
    // empty path becomes "/", as a request target needs one.
    path_ = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (u->has_userinfo()) {
      // Sent as HTTP Basic credentials; the display text and every log line
      // and error made from it show the URL without them.
      authorization_ = "Basic " + utils::Base64Encode(u->user() + ":" + u->password());
      boost::urls::url shown(*u);
      shown.remove_userinfo();
      // Cuts the scheme and its "://" off the URL before putting the marker in. For "https" that
      // is 5 + 3 = 8 characters.
      addr_ = fmt::format("{}://<REDACTED>@{}", scheme_, std::string_view(shown.buffer()).substr(scheme_.size() + 3));
    } else {
      addr_ = std::string(u->buffer());
    }
  } else {
    // A constructor cannot return an error, so for an unreadable URL only the display text is set
    // and host and port stay empty.
    addr_ = redactedUnparsed(url);
  }
  httpVersions_ = {"http/1.1", "h2"};
  // Preferring HTTP/3 adds it as a candidate that has to win the race in probeH3. The "h3"
  // parameter instead replaces the list, which leaves neither a race nor a fallback to TCP.
  if (preferH3) httpVersions_.push_back("h3");
  if (dohParamOn(params, "h3")) httpVersions_ = {"h3"};
  dialer_ = tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  skipCertVerify_ = dohParamOn(params, "skip-cert-verify");
}

dnsOverHTTPS::~dnsOverHTTPS() { (void)Close(); }

ClientPtr newDoHClient(std::string url, std::shared_ptr<resolver::Resolver> r, bool preferH3,
                       const std::map<std::string, std::string>& params,
                       std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName) {
  return std::make_shared<dnsOverHTTPS>(std::move(url), std::move(r), preferH3, params, std::move(proxyAdapter),
                                        std::move(proxyName));
}

int dnsOverHTTPS::connectionsDialled() {
  std::lock_guard lk(clientPtrMu_);
  // Counts for the current client only, so the number starts again when the client is replaced.
  // made_ runs on over the life of this object.
  return client_ ? client_->transport->Dialled() : 0;
}

int dnsOverHTTPS::clientsMade() {
  std::lock_guard lk(clientPtrMu_);
  return made_;
}

int dnsOverHTTPS::connectionsOpen() {
  std::lock_guard lk(clientPtrMu_);
  return client_ ? client_->transport->Open() : 0;
}

int dnsOverHTTPS::pingsSent() {
  std::lock_guard lk(clientPtrMu_);
  return client_ ? client_->transport->PingsSent() : 0;
}

std::string dnsOverHTTPS::lastProtocol() {
  std::lock_guard lk(statsMu_);
  return lastProto_;
}

Task<Result<Msg>> dnsOverHTTPS::ExchangeContext(Context::Ptr ctx, Msg m) {
  if (!ctx) ctx = Context::Background();
  // Keeps this object alive while the coroutine is suspended, even if the last outside owner lets
  // go.
  auto self = shared_from_this();
  const std::uint16_t id = m.Id;
  m.Id = 0;  // RFC 8484 section 4.1: cache-friendly
  auto got = co_await getClient(ctx);
  if (!got) co_return Fail(Errorf("failed to init http client: {}", got.error()));
  // cached tells whether the client already existed. Only then is a time-out worth a retry,
  // because an idle connection may have died unnoticed.
  auto [c, cached] = std::move(*got);
  auto r = co_await exchangeHTTPS(ctx, c, m);
  auto shouldRetry = [](const Error& e) { return e && (e.is(kTimeout) || isQUICRetryError(e)); };
  // Up to two repeats, so three requests in all, each repeat on a new client. Other errors, such
  // as a bad status, leave the loop at once.
  for (int i = 0; cached && i < 2 && !r && shouldRetry(r.error()); ++i) {
    auto fresh = co_await resetClient(ctx, r.error());
    if (!fresh) co_return Fail(Errorf("failed to reset http client: {}", fresh.error()));
    c = *fresh;
    r = co_await exchangeHTTPS(ctx, c, m);
  }
  if (!r) {
    if (contextEnded(r.error())) co_return r;
    // The query has failed, but the client is replaced so that the next query starts on a new one.
    // The outcome of that replacement is added to the error.
    auto reset = co_await resetClient(ctx, r.error());
    co_return Fail(Errorf("{} (resErr:{})", r.error(), reset ? std::string("<nil>") : reset.error().text()));
  }
  // The wire carried ID 0, and the caller expects the ID it sent.
  r->Id = id;
  co_return r;
}

Task<Result<Msg>> dnsOverHTTPS::exchangeHTTPS(Context::Ptr ctx, ClientRef c, const Msg& m) {
  auto wire = m.Pack();
  if (!wire) co_return Fail(Errorf("packing message: {}", wire.error()));
  // The URL-safe base64 alphabet without padding, as RFC 8484 asks, so the text needs no escaping.
  const std::string target = path_ + "?dns=" + utils::Base64Encode(*wire, utils::kBase64RawUrl);
  const std::string url = fmt::format("{}://{}{}", scheme_, authority_, target);
  // The HTTP client's own limit for the whole request; its expiry is a
  // time-out of the request, not the end of the caller's context.
  auto limited = Context::WithTimeout(ctx, std::chrono::seconds(5), co_await boost::asio::this_coro::executor);
  auto res = co_await c->transport->RoundTrip(limited, target);
  if (!res) {
    Error e = res.error();
    // If only the five-second limit ran out and the caller's context is still alive, the error
    // becomes kTimeout. ExchangeContext retries on that, whereas it would take an ended context as
    // the caller's own and stop.
    if (!ctx->Err() && limited->Err()) e = kTimeout;
    co_return Fail(Errorf("requesting {}: {}", url, e));
  }
  {
    std::lock_guard lk(statsMu_);
    lastProto_ = res->proto;
  }
  if (res->status != 200) co_return Fail(Errorf("expected status {}, got {} from {}", 200, res->status, url));
  auto reply = Msg::Unpack(res->body);
  if (!reply)
    co_return Fail(Errorf("unpacking response from {}: body is {}: {}", url, shownBody(res->body), reply.error()));
  // The caller has set the ID to 0 before packing, so a reply must carry 0 too.
  if (reply->Id != m.Id) co_return Fail(kErrIdMismatch);
  co_return reply;
}

quic::ConnectionConfig dnsOverHTTPS::getQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  // The copy still shares the ticket cache, which is held by pointer. Tickets from one connection
  // therefore serve later ones until resetQUICConfig installs a new cache.
  return quicConfig_;
}

void dnsOverHTTPS::resetQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  quicConfig_ = newDoHQUICConfig();  // fresh, empty token and ticket stores
}

void dnsOverHTTPS::setClient(ClientRef c) {
  std::lock_guard lk(clientPtrMu_);
  client_ = std::move(c);
  // Clearing the pointer with null is not counted as making a client.
  if (client_) ++made_;
}

Task<Result<std::pair<dnsOverHTTPS::ClientRef, bool>>> dnsOverHTTPS::getClient(Context::Ptr ctx) {
  constexpr auto kLockWait = std::chrono::seconds(30);
  // Waits at most 30 seconds for another query that is creating a client. A semaphore is used
  // because the holder suspends, possibly resuming on another thread, which a mutex does not
  // allow.
  if (auto e = co_await clientMu_.Acquire(std::chrono::steady_clock::now() + kLockWait))
    co_return Fail(e.is(kTimeout) ? Errorf("timeout exceeded: {}", std::string("30s")) : e);
  SemaphoreHold hold(clientMu_);
  {
    // Looked up only after the wait: the query that held the semaphore has usually left a client
    // here, and creating a second one would waste it.
    std::lock_guard lk(clientPtrMu_);
    if (client_) co_return std::pair{client_, true};
  }
  log::Debugln("creating a new http client");
  auto c = co_await createClient(ctx);
  if (!c) co_return Fail(c.error());
  co_return std::pair{*c, false};
}

Task<Result<dnsOverHTTPS::ClientRef>> dnsOverHTTPS::createClient(Context::Ptr ctx) {
  // Callers hold clientMu_. The pointer is cleared first, so if creation fails the next getClient
  // finds nothing and tries again instead of returning the old client.
  setClient(nullptr);
  auto t = co_await createTransport(ctx);
  if (!t) co_return Fail(Errorf("[{}] initializing http transport: {}", addr_, t.error()));
  auto c = std::make_shared<httpClient>(httpClient{*t});
  setClient(c);
  co_return c;
}

Task<Result<dnsOverHTTPS::ClientRef>> dnsOverHTTPS::resetClient(Context::Ptr ctx, Error cause) {
  if (auto e = co_await clientMu_.Acquire()) co_return Fail(e);
  SemaphoreHold hold(clientMu_);
  // The server refused early data, so the tickets that allowed it are dropped before the new
  // client copies the settings.
  if (cause.is(transport::tuic::common::Err0RTTRejected)) resetQUICConfig();
  ClientRef old;
  {
    std::lock_guard lk(clientPtrMu_);
    // Copied out so that Close runs without clientPtrMu_ held.
    old = client_;
  }
  if (old) {
    if (auto err = old->transport->Close()) log::Warnln("warning: failed to close the old http client: {}", err);
  }
  log::Debugln("re-creating the http client due to {}", cause);
  co_return co_await createClient(ctx);
}

Task<Result<std::shared_ptr<doh::Transport>>> dnsOverHTTPS::createTransport(Context::Ptr ctx) {
  const std::string hostport = netip::JoinHostPort(host_, port_);
  // Plain HTTP has no TLS settings and no HTTP/3, so there is nothing to probe.
  if (scheme_ == "http")
    co_return doh::NewH12Transport(dialer_, hostport, doh::RequestHead{authority_, authorization_}, nullptr, timings_);
  auto cfg = std::make_shared<tls::Config>();
  cfg->InsecureSkipVerify = skipCertVerify_;
  cfg->MinVersion = tls::VersionTLS12;
  cfg->ServerName = host_;
  tls::Option opt;
  opt.TLSConfig = cfg;
  auto full = tls::GetTLSConfig(std::move(opt));
  if (!full) co_return Fail(full.error());
  Error h3err;
  // A failure here is not final. The error is kept for the log, and the code goes on to TCP if
  // HTTP/1.1 or HTTP/2 is allowed.
  if (hasVersion(httpVersions_, "h3")) {
    auto h3 = co_await createTransportH3(ctx, *full);
    if (h3) {
      log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", addr_);
      co_return *h3;
    }
    h3err = h3.error();
  }
  log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, h3err ? h3err.text() : std::string("<nil>"));
  if (!hasVersion(httpVersions_, "http/1.1") && !hasVersion(httpVersions_, "h2"))
    co_return Fail(Error::New("HTTP1/1 and HTTP2 are not supported by this upstream"));
  // HTTP/3 is never offered over TCP.
  for (const auto& v : httpVersions_)
    if (v != "h3") (*full)->NextProtos.push_back(v);
  co_return doh::NewH12Transport(dialer_, hostport, doh::RequestHead{authority_, authorization_}, *full, timings_);
}

Task<Result<std::shared_ptr<doh::Transport>>> dnsOverHTTPS::createTransportH3(Context::Ptr ctx,
                                                                               tls::ConfigPtr tlsConfig) {
  if (!hasVersion(httpVersions_, "h3")) co_return Fail(Error::New("HTTP3 support is not enabled"));
  auto addr = co_await probeH3(ctx, tlsConfig);
  if (!addr) co_return Fail(addr.error());
  // The dial ignores what the transport would ask for: always the probed address.
  std::weak_ptr<dnsOverHTTPS> weak = weak_from_this();
  // Taken once per transport, so settings renewed by resetQUICConfig reach the client created
  // after it, not one already running.
  const quic::ConnectionConfig quicConfig = getQUICConfig();
  doh::QuicDial dial = [weak, address = *addr, tlsConfig, quicConfig](Context::Ptr c) -> Task<Result<quic::ConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return Fail(kClosed);
    co_return co_await self->dialQuic(c, address, tlsConfig, quicConfig);
  };
  co_return doh::NewH3Transport(std::move(dial), doh::RequestHead{authority_, authorization_});
}

namespace {

// A time span as the logs show it ("12.345ms").
std::string fmtDuration(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

// A probe's outcome: which probe, and its error (none: it connected).
struct probeOutcome {
  bool quic = false;
  Error err;
};

}  // namespace

Task<Result<std::string>> dnsOverHTTPS::probeH3(Context::Ptr ctx, tls::ConfigPtr tlsConfig) {
  // Resolves the host and fixes the address; sends nothing.
  auto probe = co_await dialer_->DialContext(ctx, "udp", netip::JoinHostPort(host_, port_));
  if (!probe) co_return Fail(Errorf("failed to dial: {}", probe.error()));
  auto remote = (*probe)->RemoteAddr();
  (void)(*probe)->Close();
  const std::string address = remote ? remote->String() : std::string();
  // With HTTP/3 as the only version there is no rival to race, so the address is returned untested
  // and the first request will show whether it works.
  if (!hasVersion(httpVersions_, "http/1.1") && !hasVersion(httpVersions_, "h2")) co_return address;
  // The probes only measure which handshake finishes first. Their changes go into a copy, and the
  // real connection is dialled with the original settings and its callbacks.
  auto probeCfg = std::make_shared<tls::Config>(*tlsConfig);
  probeCfg->VerifyPeerCertificate = nullptr;
  probeCfg->VerifyConnection = nullptr;
  // Each probe task owns what it uses (the client, its settings and the
  // channel it delivers into), so the slower one, finishing alone after
  // the race is decided, touches nothing freed; a late QUIC success still
  // closes its connection.
  const auto ex = co_await boost::asio::this_coro::executor;
  // Room for both outcomes, so the slower probe can deliver and finish although only the first
  // result is read.
  auto results = std::make_shared<Chan<probeOutcome>>(ex, 2);
  auto self = shared_from_this();
  const quic::ConnectionConfig quicConfig = getQUICConfig();
  spawn(ex, [self, ctx, address, probeCfg, quicConfig, results]() -> Task<void> {
    const auto start = std::chrono::steady_clock::now();
    auto c = co_await self->dialQuic(ctx, address, probeCfg, quicConfig);
    probeOutcome out{true, {}};
    if (c) {
      auto conn = *c;
      // An early dial with a ticket returns before the handshake: only a
      // completed one shows that QUIC gets through.
      auto hs = co_await boost::asio::co_spawn(conn->executor(), conn->HandshakeComplete(),
                                               boost::asio::use_awaitable_t<Executor>{});
      // Posted to the connection's own executor, and the lambda's copy of the pointer keeps the
      // connection alive until the close has run.
      boost::asio::post(conn->executor(), [conn] { conn->CloseWithError(0, ""); });
      if (hs) {
        log::Debugln("elapsed on establishing a QUIC connection: {}",
                     fmtDuration(std::chrono::steady_clock::now() - start));
      } else {
        out.err = Errorf("opening QUIC connection to {}: {}", self->addr_, FromQuic(hs.error()));
      }
    } else {
      out.err = Errorf("opening QUIC connection to {}: {}", self->addr_, c.error());
    }
    results->try_send(boost::system::error_code{}, std::move(out));
  }, "doh quic probe");
  spawn(ex, [self, ctx, probeCfg, results]() -> Task<void> {
    // Named first: a braced value around a co_await is destroyed twice by g++ 12.
    Error err = co_await self->probeTLS(ctx, probeCfg);
    probeOutcome out;
    out.err = std::move(err);
    results->try_send(boost::system::error_code{}, std::move(out));
  }, "doh tls probe");
  // The first probe to finish decides, whether it succeeded or failed.
  auto got = co_await results->async_receive(kAwaitTuple);
  auto& [ec, first] = got;
  if (ec) co_return Fail(kCanceled);
  if (first.quic) {
    // QUIC finishing first with an error counts as a loss at once, without waiting for TLS.
    // createTransport then goes on to TCP.
    if (first.err) co_return Fail(first.err);
    co_return address;
  }
  // TLS failed first, so QUIC is chosen even though its own probe is still running.
  if (first.err) {
    log::Debugln("probing TLS: {}", first.err);
    co_return address;
  }
  // A working TLS connection that came first is reported as an error, because that is how
  // createTransport learns to use TCP.
  co_return Fail(Error::New("TLS was faster than QUIC, prefer it"));
}

Task<Error> dnsOverHTTPS::probeTLS(Context::Ptr ctx, tls::ConfigPtr tlsConfig) {
  const auto start = std::chrono::steady_clock::now();
  // The ten seconds cover both the TCP dial and the handshake. An empty Error at the end means the
  // connection was made.
  auto limited = Context::WithTimeout(ctx, std::chrono::seconds(10), co_await boost::asio::this_coro::executor);
  auto raw = co_await dialer_->DialContext(limited, "tcp", netip::JoinHostPort(host_, port_));
  if (!raw) co_return Errorf("opening TLS connection: {}", raw.error());
  auto cfg = std::make_shared<tls::Config>(*tlsConfig);
  cfg->ServerName = host_;
  auto c = co_await tls::Client(*raw, *cfg, limited);
  if (!c) {
    (void)(*raw)->Close();
    co_return Errorf("opening TLS connection: {}", c.error());
  }
  (void)(*c)->Close();
  log::Debugln("elapsed on establishing a TLS connection: {}", fmtDuration(std::chrono::steady_clock::now() - start));
  co_return Error{};
}

Task<Result<quic::ConnPtr>> dnsOverHTTPS::dialQuic(Context::Ptr ctx, std::string address, tls::ConfigPtr tlsConfig,
                                                   quic::ConnectionConfig quicConfig) {
  // Expects an IP address with a port, as probeH3 returns it, so that no name is looked up again
  // here.
  auto ap = netip::AddrPort::Parse(address);
  if (!ap) co_return Fail(ap.error());
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", address);
  if (!pc) co_return Fail(pc.error());
  net::PacketConnPtr packet = *pc;
  // A copy, because the TCP path uses the same settings and must not offer h3.
  auto cfg = std::make_shared<tls::Config>(*tlsConfig);
  cfg->ServerName = host_;
  cfg->NextProtos = {"h3"};
  auto qc = transport::tuic::common::ClientConfigFor(cfg, quicConfig);
  // Until the path below takes over the socket, each failure has to close it here.
  if (!qc) {
    (void)packet->Close();
    co_return Fail(qc.error());
  }
  auto peer = quic::PeerAddress::Parse(ap->Addr().Unmap().String(), ap->Port());
  if (!peer) {
    (void)packet->Close();
    co_return Fail(Error::New("unusable address " + address));
  }
  // The connection owns the path and the socket: closing one closes all.
  // Early: with a ticket of the server at hand it is usable at once.
  quic::DatagramPathPtr path = transport::tuic::common::PathOf(packet);
  // The dial runs on the executor of the path, and this coroutine resumes on its own when it is
  // done.
  auto conn = co_await boost::asio::co_spawn(path->executor(), quic::DialEarly(path, *peer, std::move(*qc)),
                                             boost::asio::use_awaitable_t<Executor>{});
  if (!conn) co_return Fail(FromQuic(conn.error()));
  co_return *conn;
}

// Closes the connections and forgets the client, so the next query creates a new one. It cannot
// wait for clientMu_, being no coroutine, and so takes only the pointer lock.
void dnsOverHTTPS::ResetConnection() {
  std::lock_guard lk(clientPtrMu_);
  if (client_) {
    (void)client_->transport->Close();
    client_.reset();
  }
}

// The client stays in place, unlike in ResetConnection. The destructor calls this as well, so a
// transport may be asked to close more than once.
Error dnsOverHTTPS::Close() {
  std::lock_guard lk(clientPtrMu_);
  if (client_) return client_->transport->Close();
  return {};
}

}  // namespace drovane::dns
