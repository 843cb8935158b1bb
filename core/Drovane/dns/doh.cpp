#include "dns/doh.h"

#include <algorithm>
#include <chrono>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/netip/hostport.h"
#include "common/utils/base64.h"
#include "component/tls/client.h"
#include "dns/doh_http.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace drovane::dns {

const Error kErrNoHTTP3 = Error::Sentinel("HTTP/3 is not available in this build");

std::string shownBody(std::string_view body) {
  if (body.size() <= kBodyShown) return std::string(body);
  return fmt::format("{}... ({} more bytes)", body.substr(0, kBodyShown), body.size() - kBodyShown);
}

struct dnsOverHTTPS::httpClient {
  std::shared_ptr<doh::Transport> transport;
};

namespace {

bool dohParamOn(const std::map<std::string, std::string>& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

bool hasVersion(const std::vector<std::string>& v, std::string_view name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

bool contextEnded(const Error& e) { return e.is(kCanceled) || e.is(kDeadlineExceeded); }

// A URL the parser refused: whatever stands between "://" and the last "@"
// before the path may be credentials.
std::string redactedUnparsed(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "<REDACTED>" + url.substr(at);
}

}  // namespace

dnsOverHTTPS::dnsOverHTTPS(std::string url, std::shared_ptr<resolver::Resolver> r, bool preferH3,
                           const std::map<std::string, std::string>& params,
                           std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName,
                           dohTimings timings)
    : timings_(timings) {
  if (auto u = boost::urls::parse_uri(url)) {
    scheme_ = u->scheme();
    host_ = u->host_address();
    port_ = u->has_port() ? std::string(u->port()) : (scheme_ == "http" ? "80" : "443");
    authority_ = u->has_port() ? netip::JoinHostPort(host_, port_) : std::string(u->encoded_host());
    path_ = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (u->has_userinfo()) {
      // Sent as HTTP Basic credentials; the display text and every log line
      // and error made from it show the URL without them.
      authorization_ = "Basic " + utils::Base64Encode(u->user() + ":" + u->password());
      boost::urls::url shown(*u);
      shown.remove_userinfo();
      addr_ = fmt::format("{}://<REDACTED>@{}", scheme_, std::string_view(shown.buffer()).substr(scheme_.size() + 3));
    } else {
      addr_ = std::string(u->buffer());
    }
  } else {
    addr_ = redactedUnparsed(url);
  }
  httpVersions_ = {"http/1.1", "h2"};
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
  std::lock_guard lk(clientMu_);
  return client_ ? client_->transport->Dialled() : 0;
}

int dnsOverHTTPS::clientsMade() {
  std::lock_guard lk(clientMu_);
  return made_;
}

int dnsOverHTTPS::connectionsOpen() {
  std::lock_guard lk(clientMu_);
  return client_ ? client_->transport->Open() : 0;
}

int dnsOverHTTPS::pingsSent() {
  std::lock_guard lk(clientMu_);
  return client_ ? client_->transport->PingsSent() : 0;
}

std::string dnsOverHTTPS::lastProtocol() {
  std::lock_guard lk(statsMu_);
  return lastProto_;
}

Task<Result<Msg>> dnsOverHTTPS::ExchangeContext(Context::Ptr ctx, Msg m) {
  if (!ctx) ctx = Context::Background();
  auto self = shared_from_this();
  const std::uint16_t id = m.Id;
  m.Id = 0;  // RFC 8484 section 4.1: cache-friendly
  auto got = getClient();
  if (!got) co_return Fail(Errorf("failed to init http client: {}", got.error()));
  auto [c, cached] = std::move(*got);
  auto r = co_await exchangeHTTPS(ctx, c, m);
  for (int i = 0; cached && i < 2 && !r && r.error().is(kTimeout); ++i) {
    auto fresh = resetClient(r.error());
    if (!fresh) co_return Fail(Errorf("failed to reset http client: {}", fresh.error()));
    c = *fresh;
    r = co_await exchangeHTTPS(ctx, c, m);
  }
  if (!r) {
    if (contextEnded(r.error())) co_return r;
    auto reset = resetClient(r.error());
    co_return Fail(Errorf("{} (resErr:{})", r.error(), reset ? std::string("<nil>") : reset.error().text()));
  }
  r->Id = id;
  co_return r;
}

Task<Result<Msg>> dnsOverHTTPS::exchangeHTTPS(Context::Ptr ctx, ClientRef c, const Msg& m) {
  auto wire = m.Pack();
  if (!wire) co_return Fail(Errorf("packing message: {}", wire.error()));
  const std::string target = path_ + "?dns=" + utils::Base64Encode(*wire, utils::kBase64RawUrl);
  const std::string url = fmt::format("{}://{}{}", scheme_, authority_, target);
  // The HTTP client's own limit for the whole request; its expiry is a
  // time-out of the request, not the end of the caller's context.
  auto limited = Context::WithTimeout(ctx, std::chrono::seconds(5), co_await boost::asio::this_coro::executor);
  auto res = co_await c->transport->RoundTrip(limited, target);
  if (!res) {
    Error e = res.error();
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
  if (reply->Id != m.Id) co_return Fail(kErrIdMismatch);
  co_return reply;
}

Result<std::pair<dnsOverHTTPS::ClientRef, bool>> dnsOverHTTPS::getClient() {
  // Making a client does no I/O while HTTP/3 is not built, so the lock is
  // never held across a wait.
  std::lock_guard lk(clientMu_);
  if (client_) return std::pair{client_, true};
  log::Debugln("creating a new http client");
  auto c = createClient();
  if (!c) return Fail(c.error());
  return std::pair{*c, false};
}

Result<dnsOverHTTPS::ClientRef> dnsOverHTTPS::createClient() {
  client_.reset();
  auto t = createTransport();
  if (!t) return Fail(Errorf("[{}] initializing http transport: {}", addr_, t.error()));
  client_ = std::make_shared<httpClient>(httpClient{*t});
  ++made_;
  return client_;
}

Result<dnsOverHTTPS::ClientRef> dnsOverHTTPS::resetClient(const Error& cause) {
  std::lock_guard lk(clientMu_);
  if (client_) {
    if (auto err = client_->transport->Close()) log::Warnln("warning: failed to close the old http client: {}", err);
  }
  log::Debugln("re-creating the http client due to {}", cause);
  return createClient();
}

Result<std::shared_ptr<doh::Transport>> dnsOverHTTPS::createTransport() {
  const std::string hostport = netip::JoinHostPort(host_, port_);
  if (scheme_ == "http") return doh::NewH12Transport(dialer_, hostport, doh::RequestHead{authority_, authorization_}, nullptr, timings_);
  auto cfg = std::make_shared<tls::Config>();
  cfg->InsecureSkipVerify = skipCertVerify_;
  cfg->MinVersion = tls::VersionTLS12;
  cfg->ServerName = host_;
  tls::Option opt;
  opt.TLSConfig = cfg;
  auto full = tls::GetTLSConfig(std::move(opt));
  if (!full) return Fail(full.error());
  Error h3err;
  if (hasVersion(httpVersions_, "h3")) {
    auto h3 = createTransportH3();
    if (h3) {
      log::Debugln("[{}] using HTTP/3 for this upstream: QUIC was faster", addr_);
      return h3;
    }
    h3err = h3.error();
  }
  log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, h3err ? h3err.text() : std::string("<nil>"));
  if (!hasVersion(httpVersions_, "http/1.1") && !hasVersion(httpVersions_, "h2"))
    return Fail(Error::New("HTTP1/1 and HTTP2 are not supported by this upstream"));
  // HTTP/3 is never offered over TCP.
  for (const auto& v : httpVersions_)
    if (v != "h3") (*full)->NextProtos.push_back(v);
  return doh::NewH12Transport(dialer_, hostport, doh::RequestHead{authority_, authorization_}, *full, timings_);
}

Result<std::shared_ptr<doh::Transport>> dnsOverHTTPS::createTransportH3() {
  if (!hasVersion(httpVersions_, "h3")) return Fail(Error::New("HTTP3 support is not enabled"));
  // The QUIC race and the HTTP/3 transport go here.
  return Fail(kErrNoHTTP3);
}

void dnsOverHTTPS::ResetConnection() {
  std::lock_guard lk(clientMu_);
  if (client_) {
    (void)client_->transport->Close();
    client_.reset();
  }
}

Error dnsOverHTTPS::Close() {
  std::lock_guard lk(clientMu_);
  if (client_) return client_->transport->Close();
  return {};
}

}  // namespace drovane::dns
