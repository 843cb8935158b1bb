#include "adapter/outbound/stream_layer.h"

#include <utility>

#include "common/netip/hostport.h"
#include "component/http/http.h"
#include "transport/vmess/h2.h"
#include "transport/vmess/http.h"
#include "transport/vmess/tls.h"
#include "transport/vmess/websocket.h"

namespace drovane::outbound {

namespace {

// The TLS layer takes its own REALITY record; the fields are the same.
std::shared_ptr<const tls::RealityConfig> streamReality(const std::shared_ptr<const RealityConfig>& r) {
  if (!r) return nullptr;
  auto out = std::make_shared<tls::RealityConfig>();
  out->PublicKey = r->PublicKey;
  out->ShortID = r->ShortID;
  out->SupportX25519MLKEM768 = r->SupportX25519MLKEM768;
  return out;
}

// ECH over the stream layer needs the TLS layer's ECH client.
const Error kStreamNoECH = Error::New("resolve ECH config error: ECH is not supported by this build yet");

}  // namespace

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
  return StreamLayerPtr(std::move(s));
}

Task<Result<net::ConnPtr>> StreamLayer::DialRaw(Context::Ptr ctx, std::shared_ptr<constant::Dialer> dialer) const {
  if (pool_) co_return co_await pool_(ctx);
  co_return co_await dialer->DialContext(std::move(ctx), "tcp", addr_);
}

Task<Result<net::ConnPtr>> StreamLayer::tls_step(Context::Ptr ctx, net::ConnPtr c,
                                                 std::vector<std::string> alpn) const {
  if (!option_.TLS) co_return c;
  if (ech_) co_return Fail(kStreamNoECH);
  vmess::TLSConfig cfg;
  cfg.Host = option_.ServerName.empty() ? host_ : option_.ServerName;
  cfg.SkipCertVerify = option_.SkipCertVerify;
  cfg.FingerPrint = option_.Fingerprint;
  cfg.Certificate = option_.Certificate;
  cfg.PrivateKey = option_.PrivateKey;
  cfg.ClientFingerprint = option_.ClientFingerprint;
  cfg.NextProtos = std::move(alpn);
  cfg.Reality = streamReality(reality_);
  co_return co_await vmess::StreamTLSConn(std::move(ctx), std::move(c), cfg);
}

Task<Result<net::ConnPtr>> StreamLayer::Wrap(Context::Ptr ctx, net::ConnPtr c) const {
  const auto& o = option_;
  if (o.Network == "ws") {
    vmess::WebsocketConfig ws;
    ws.Host = host_;
    ws.Port = std::to_string(o.Port);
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
      if (ech_) co_return Fail(kStreamNoECH);
      vmess::TLSConfig t;
      t.Host = !o.ServerName.empty() ? o.ServerName : !host_header.empty() ? host_header : host_;
      t.SkipCertVerify = o.SkipCertVerify;
      t.FingerPrint = o.Fingerprint;
      t.Certificate = o.Certificate;
      t.PrivateKey = o.PrivateKey;
      t.ClientFingerprint = o.ClientFingerprint;
      t.NextProtos = {"http/1.1"};
      // A bad pin or key pair ends the step before any byte is sent.
      if (auto std_cfg = t.ToStdConfig(); !std_cfg) co_return Fail(std_cfg.error());
      ws.TLS = true;
      ws.TLSConfig = std::move(t);
    }
    co_return co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(c), std::move(ws));
  }
  if (o.Network == "http") {
    auto t = co_await tls_step(ctx, std::move(c), o.ALPN);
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
    auto t = co_await tls_step(ctx, std::move(c), std::move(alpn));
    if (!t) co_return t;
    vmess::H2Config h;
    h.Hosts = o.HTTP2Opts.Host;
    h.Path = o.HTTP2Opts.Path;
    co_return co_await vmess::StreamH2Conn(std::move(ctx), std::move(*t), std::move(h));
  }
  if (o.Network == "grpc") co_return c;
  co_return co_await tls_step(std::move(ctx), std::move(c), o.ALPN);
}

}  // namespace drovane::outbound
