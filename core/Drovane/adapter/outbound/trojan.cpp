#include "adapter/outbound/trojan.h"

#include <cctype>
#include <utility>
#include <vector>

#include "common/net/packet/packet.h"
#include "common/net/relay/context_conn.h"
#include "constant/metadata.h"

namespace drovane::outbound {

namespace trojan = transport::trojan;

namespace {

// "content-type" -> "Content-Type", as HTTP/1.1 header keys are sent.
std::string trojanCanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

std::shared_ptr<const tls::RealityConfig> trojanReality(const std::shared_ptr<const RealityConfig>& r) {
  if (!r) return nullptr;
  auto t = std::make_shared<tls::RealityConfig>();
  t->PublicKey = r->PublicKey;
  t->ShortID = r->ShortID;
  t->SupportX25519MLKEM768 = r->SupportX25519MLKEM768;
  return t;
}

}  // namespace

Trojan::Trojan(const TrojanOption& option)
    : Base(ParamsOf(option.Basic, option.Name,
                    netip::JoinHostPort(option.Server, static_cast<std::uint16_t>(option.Port)),
                    constant::AdapterType::Trojan, option.UDP)),
      option_(option),
      hexPassword_(trojan::Key(option.Password)) {
  SetDialer(NewDialer(option_.Basic, DialOptions()));
}

constant::ProxyInfo Trojan::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Status Trojan::Close() { return gunClient_ ? gunClient_->Close() : Status{}; }

Task<Result<net::ConnPtr>> Trojan::dialServer(Context::Ptr ctx) {
  if (gunClient_) co_return co_await gunClient_->Open(std::move(ctx));
  auto raw = co_await Dialer()->DialContext(ctx, "tcp", Addr());
  if (!raw) co_return Fail(raw.error());
  co_return *raw;
}

Task<Result<net::ConnPtr>> Trojan::StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                     std::shared_ptr<constant::Metadata> metadata) {
  if (ws_) {
    auto ws = co_await vmess::StreamWebsocketConn(ctx, std::move(c), *ws_);
    if (!ws) co_return Fail(ws.error());
    c = std::move(*ws);
  } else if (option_.Network != "grpc") {
    auto t = co_await vmess::StreamTLSConn(ctx, std::move(c), tls_);
    if (!t) co_return Fail(t.error());
    c = std::move(*t);
  }
  if (ssCipher_) c = ssCipher_->StreamConn(std::move(c));
  auto target = SerializesSocksAddr(*metadata);
  if (!target) co_return Fail(target.error());
  const std::uint8_t command =
      metadata->NetWork == constant::NetWork::UDP ? trojan::kCommandUDP : trojan::kCommandTCP;
  auto done = net::SetupContextForConn(ctx, c);
  auto st = co_await trojan::WriteHeader(*c, command, *target, hexPassword_);
  Error err = st ? Error{} : st.error();
  done(&err);
  if (err) co_return Fail(err);
  co_return c;
}

Task<Result<constant::ConnPtr>> Trojan::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  auto raw = co_await dialServer(ctx);
  if (!raw) co_return Fail(Errorf("{} connect error: {}", Addr(), raw.error()));
  auto c = co_await StreamConnContext(std::move(ctx), *raw, std::move(metadata));
  if (!c) {
    if (!vmess::LeftToFallback(c.error())) (void)(*raw)->Close();
    co_return Fail(Errorf("{} connect error: {}", Addr(), c.error()));
  }
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(Context::Ptr ctx,
                                                                  std::shared_ptr<constant::Metadata> metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto udp = metadata->Clone();
  udp->NetWork = constant::NetWork::UDP;
  auto raw = co_await dialServer(ctx);
  if (!raw) co_return Fail(Errorf("{} connect error: {}", Addr(), raw.error()));
  auto c = co_await StreamConnContext(ctx, *raw, udp);
  if (!c) {
    if (!vmess::LeftToFallback(c.error())) (void)(*raw)->Close();
    co_return Fail(Errorf("{} connect error: {}", Addr(), c.error()));
  }
  auto pc = std::make_shared<trojan::PacketConn>(std::move(*c));
  auto self = std::static_pointer_cast<Trojan>(shared_from_this());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), std::move(self));
}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option) {
  if (option.SNI.empty()) option.SNI = option.Server;
  auto t = std::make_shared<Trojan>(option);

  auto reality = Parse(option.RealityOpts);
  if (!reality) return Fail(reality.error());
  auto ech = Parse(option.ECHOpts);
  if (!ech) return Fail(ech.error());
  t->realityConfig_ = std::move(*reality);
  t->echConfig_ = std::move(*ech);

  if (option.SSOpts.Enabled) {
    if (option.SSOpts.Password.empty()) return Fail(Error::New("empty password"));
    const std::string method = option.SSOpts.Method.empty() ? "AES-128-GCM" : option.SSOpts.Method;
    auto cipher = transport::shadowsocks::PickCipher(method, {}, option.SSOpts.Password);
    if (!cipher) return Fail(cipher.error());
    t->ssCipher_ = std::move(*cipher);
  }

  auto& tls = t->tls_;
  tls.Host = option.SNI;
  tls.SkipCertVerify = option.SkipCertVerify;
  tls.FingerPrint = option.Fingerprint;
  tls.Certificate = option.Certificate;
  tls.PrivateKey = option.PrivateKey;
  tls.ClientFingerprint = option.ClientFingerprint;
  tls.NextProtos = option.ALPN.empty() ? trojan::DefaultALPN() : option.ALPN;
  tls.ECH = t->echConfig_;
  tls.Reality = trojanReality(t->realityConfig_);
  // Once for the proxy; a pair that does not load fails below, as the
  // settings are built.
  (void)tls.LoadKeyPair();

  if (option.Network == "ws") {
    const auto& wo = option.WSOpts;
    vmess::WebsocketConfig ws;
    ws.Host = option.Server;
    ws.Port = std::to_string(option.Port);
    if (!option.SNI.empty()) ws.Host = option.SNI;
    ws.Path = wo.Path;
    ws.MaxEarlyData = wo.MaxEarlyData;
    ws.EarlyDataHeaderName = wo.EarlyDataHeaderName;
    ws.V2rayHttpUpgrade = wo.V2rayHttpUpgrade;
    ws.V2rayHttpUpgradeFastOpen = wo.V2rayHttpUpgradeFastOpen;
    for (const auto& [k, v] : wo.Headers) ws.Headers[trojanCanonicalHeader(k)].push_back(v);
    ws.TLS = true;
    vmess::TLSConfig wtls;
    wtls.Host = option.SNI;
    wtls.SkipCertVerify = option.SkipCertVerify;
    wtls.FingerPrint = option.Fingerprint;
    wtls.Certificate = option.Certificate;
    wtls.PrivateKey = option.PrivateKey;
    wtls.KeyPair = tls.KeyPair;
    wtls.ClientFingerprint = option.ClientFingerprint;
    wtls.ECH = t->echConfig_;
    wtls.NextProtos = option.ALPN.empty() ? trojan::DefaultWebsocketALPN() : option.ALPN;
    // A bad pin or key pair fails here, as the settings are built.
    if (auto built = wtls.ToStdConfig(); !built) return Fail(built.error());
    ws.TLSConfig = std::move(wtls);
    t->ws_ = std::move(ws);
  } else if (option.Network == "grpc") {
    const auto& go = option.GrpcOpts;
    // The tunnel always offers h2 alone.
    vmess::TLSConfig gtls = tls;
    gtls.NextProtos = {"h2"};
    gtls.TransportALPN = {"h2"};
    if (auto built = gtls.ToStdConfig(); !built) return Fail(built.error());
    auto dial = [dialer = t->Dialer(), addr = t->Addr(), gtls](Context::Ptr ctx) -> Task<Result<net::ConnPtr>> {
      auto raw = co_await dialer->DialContext(ctx, "tcp", addr);
      if (!raw) co_return Fail(Error::New(fmt::format("{} connect error: {}", addr, raw.error().text())));
      auto c = co_await vmess::StreamTLSConn(ctx, *raw, gtls);
      if (!c) {
        if (!vmess::LeftToFallback(c.error())) (void)(*raw)->Close();
        co_return Fail(c.error());
      }
      if (!gtls.Reality) {
        if (Error err = gun::CheckALPN(*c)) {
          (void)(*c)->Close();
          co_return Fail(err);
        }
      }
      co_return *c;
    };
    gun::Config cfg{.ServiceName = go.GrpcServiceName,
                    .UserAgent = go.GrpcUserAgent,
                    .Host = option.SNI,
                    .PingInterval = go.PingInterval};
    t->gunClient_ = std::make_shared<gun::Pool>(std::move(dial), std::move(cfg), go.MaxConnections, go.MinStreams,
                                                go.MaxStreams);
  } else {
    if (auto built = tls.ToStdConfig(); !built) return Fail(built.error());
  }
  return t;
}

}  // namespace drovane::outbound
