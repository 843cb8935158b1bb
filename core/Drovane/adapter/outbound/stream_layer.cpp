#include "adapter/outbound/stream_layer.h"

#include <optional>
#include <utility>

#include "common/netip/hostport.h"
#include "component/http/http.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/http.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"

namespace drovane::outbound {

namespace {

const std::string& tlsHost(const StreamLayerOption& o) { return o.ServerName.empty() ? o.Server : o.ServerName; }

}  // namespace

Result<std::shared_ptr<gun::Pool>> NewGrpcPool(const StreamLayerOption& o, std::shared_ptr<const RealityConfig> reality,
                                               std::shared_ptr<const ECHConfig> ech,
                                               std::shared_ptr<constant::Dialer> dialer) {
  const std::string addr = netip::JoinHostPort(o.Server, static_cast<std::uint16_t>(o.Port));
  std::optional<vmess::TLSConfig> tls_cfg;
  if (o.TLS) {
    tls_cfg = TLSSettings(o.TLSOpts, tlsHost(o), {"h2"}, std::move(ech), std::move(reality));
    tls_cfg->TransportALPN = {"h2"};
    // Once for the pool; a pair that does not load fails just below.
    (void)tls_cfg->LoadKeyPair();
    if (auto built = tls_cfg->ToStdConfig(); !built) return Fail(built.error());
  }
  auto dial = [dialer = std::move(dialer), addr, tls_cfg](Context::Ptr ctx) -> Task<Result<net::ConnPtr>> {
    auto raw = co_await dialer->DialContext(ctx, "tcp", addr);
    if (!raw) co_return Fail(Errorf("{} connect error: {}", addr, raw.error().text()));
    if (!tls_cfg) co_return *raw;
    auto c = co_await vmess::StreamTLSConn(ctx, *raw, *tls_cfg);
    if (!c) {
      if (!vmess::LeftToFallback(c.error())) (void)(*raw)->Close();
      co_return Fail(c.error());
    }
    if (!tls_cfg->Reality) {
      if (Error err = gun::CheckALPN(*c)) {
        (void)(*c)->Close();
        co_return Fail(err);
      }
    }
    co_return *c;
  };
  const auto& g = o.GrpcOpts;
  gun::Config cfg{.ServiceName = g.GrpcServiceName,
                  .UserAgent = g.GrpcUserAgent,
                  .Host = o.ServerName.empty() ? addr : o.ServerName,
                  .PingInterval = g.PingInterval};
  // The pool itself runs one connection when all three limits are 0.
  return std::make_shared<gun::Pool>(std::move(dial), std::move(cfg), g.MaxConnections, g.MinStreams, g.MaxStreams);
}

StreamPool StreamPoolOf(std::shared_ptr<gun::Pool> pool) {
  return [pool = std::move(pool)](Context::Ptr ctx) { return pool->Open(std::move(ctx)); };
}

Result<StreamLayerPtr> NewKindStreamLayer(StreamLayerOption option, std::shared_ptr<constant::Dialer> dialer,
                                          std::shared_ptr<gun::Pool>* grpc) {
  auto reality = Parse(option.TLSOpts.RealityOpts);
  if (!reality) return Fail(reality.error());
  auto ech = Parse(option.TLSOpts.ECHOpts);
  if (!ech) return Fail(ech.error());
  StreamPool pool;
  if (option.Network == "grpc") {
    auto p = NewGrpcPool(option, *reality, *ech, std::move(dialer));
    if (!p) return Fail(p.error());
    *grpc = std::move(*p);
    pool = StreamPoolOf(*grpc);
  }
  return StreamLayer::New(std::move(option), std::move(*reality), std::move(*ech), std::move(pool));
}

Result<StreamLayerPtr> StreamLayer::New(StreamLayerOption option, std::shared_ptr<const RealityConfig> reality,
                                        std::shared_ptr<const ECHConfig> ech, StreamPool pool) {
  if (option.Network == "grpc" && !pool)
    return Fail(Error::New("grpc: the gRPC transport is not available in this build"));
  if (option.Network == "h2" && option.HTTP2Opts.Host.empty()) option.HTTP2Opts.Host = {kH2PlaceholderHost};
  std::shared_ptr<StreamLayer> s(new StreamLayer());
  s->addr_ = netip::JoinHostPort(option.Server, static_cast<std::uint16_t>(option.Port));
  s->host_ = option.Server;
  s->option_ = std::move(option);
  s->reality_ = std::move(reality);
  s->ech_ = std::move(ech);
  s->pool_ = std::move(pool);
  if (s->option_.TLS) {
    // The client key pair once for every dial; one that does not load is
    // left for each dial to load and fail on.
    auto t = outbound::TLSSettings(s->option_.TLSOpts.Cert, {});
    if (t.LoadKeyPair()) s->key_pair_ = std::move(t.KeyPair);
  }
  if (s->option_.Network == "ws") s->ws_ = s->websocketSettings();
  return StreamLayerPtr(std::move(s));
}

Task<Result<net::ConnPtr>> StreamLayer::DialRaw(Context::Ptr ctx, std::shared_ptr<constant::Dialer> dialer) const {
  if (pool_) co_return co_await pool_(ctx);
  co_return co_await dialer->DialContext(std::move(ctx), "tcp", addr_);
}

vmess::TLSConfig StreamLayer::TLSSettings(std::vector<std::string> alpn) const {
  auto t = outbound::TLSSettings(option_.TLSOpts, tlsHost(option_), std::move(alpn), ech_, reality_);
  t.KeyPair = key_pair_;
  return t;
}

vmess::WebsocketConfig StreamLayer::websocketSettings() const {
  const auto& o = option_;
  vmess::WebsocketConfig ws;
  ws.Host = o.WSHost.empty() ? host_ : o.WSHost;
  if (o.Port != 0) ws.Port = std::to_string(o.Port);
  ws.Path = o.WSOpts.Path;
  ws.MaxEarlyData = o.WSOpts.MaxEarlyData;
  ws.EarlyDataHeaderName = o.WSOpts.EarlyDataHeaderName;
  ws.V2rayHttpUpgrade = o.WSOpts.V2rayHttpUpgrade;
  ws.V2rayHttpUpgradeFastOpen = o.WSOpts.V2rayHttpUpgradeFastOpen;
  std::string host_header;
  for (const auto& [name, value] : o.WSOpts.Headers) {
    const auto canon = http::CanonicalHeaderKey(name);
    if (canon == "Host") host_header = value;
    ws.Headers[canon].push_back(value);
  }
  if (o.TLS) {
    // REALITY is not used under a WebSocket.
    std::vector<std::string> alpn = o.WSALPN.empty() ? std::vector<std::string>{"http/1.1"} : o.WSALPN;
    auto t = TLSSettings(std::move(alpn));
    t.Reality = nullptr;
    t.Host = !o.ServerName.empty() ? o.ServerName : !host_header.empty() ? host_header : host_;
    ws.TLS = true;
    ws.TLSConfig = std::move(t);
  }
  return ws;
}

Task<Result<net::ConnPtr>> StreamLayer::tls_step(Context::Ptr ctx, net::ConnPtr c, std::vector<std::string> alpn,
                                                 bool h2) const {
  if (!option_.TLS) co_return c;
  auto t = TLSSettings(std::move(alpn));
  if (h2) t.TransportALPN = {"h2"};
  co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(c), t);
}

Task<Result<net::ConnPtr>> StreamLayer::Wrap(Context::Ptr ctx, net::ConnPtr c) const {
  const auto& o = option_;
  if (ws_) {
    // A bad pin or key pair ends the step before any byte is sent.
    if (ws_->TLSConfig) {
      if (auto std_cfg = ws_->TLSConfig->ToStdConfig(); !std_cfg) co_return Fail(std_cfg.error());
    }
    co_return co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(c), *ws_);
  }
  if (o.Network == "http") {
    auto t = co_await tls_step(ctx, std::move(c), o.TLSOpts.ALPN);
    if (!t) co_return t;
    vmess::HTTPConfig h;
    h.Method = o.HTTPOpts.Method;
    h.Host = host_;
    h.Path = o.HTTPOpts.Path;
    h.Headers = o.HTTPOpts.Headers;
    co_return vmess::StreamHTTPConn(std::move(*t), std::move(h));
  }
  if (o.Network == "h2") {
    std::vector<std::string> alpn{"h2"};
    auto t = co_await tls_step(ctx, std::move(c), std::move(alpn), true);
    if (!t) co_return t;
    vmess::H2Config h;
    h.Hosts = o.HTTP2Opts.Host;
    h.Path = o.HTTP2Opts.Path;
    co_return co_await vmess::StreamH2Conn(std::move(ctx), std::move(*t), std::move(h));
  }
  if (o.Network == "grpc") co_return c;
  co_return co_await tls_step(std::move(ctx), std::move(c), o.TLSOpts.ALPN);
}

}  // namespace drovane::outbound
