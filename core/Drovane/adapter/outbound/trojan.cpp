/*
 * Builds an outbound of the Trojan kind and opens its streams and packet connections. NewTrojan
 * turns the option into a stream layer, a tunnel pool for gRPC and an optional Shadowsocks cipher;
 * the constructor leaves these null, so an instance can dial after NewTrojan has filled them in.
 * Streams and packet connections share one path: a raw stream to the server, then
 * StreamConnContext, which stacks transport, Shadowsocks and the Trojan request header in that
 * order.
 */
#include "adapter/outbound/trojan.h"

#include "adapter/outbound/header_first.h"

#include <utility>
#include <vector>

#include "common/net/packet/packet.h"
#include "common/net/relay/context_conn.h"
#include "constant/metadata.h"

namespace drovane::outbound {

namespace trojan = transport::trojan;

// The header key is derived from the password once, here, and each later request reuses
// hexPassword_.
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

Task<Result<net::ConnPtr>> Trojan::DialServer(Context::Ptr ctx) { return layer_->DialRaw(std::move(ctx), Dialer()); }

Status Trojan::Close() { return gunClient_ ? gunClient_->Close() : Status{}; }

Task<Result<net::ConnPtr>> Trojan::StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                     std::shared_ptr<constant::Metadata> metadata) {
  auto t = co_await layer_->Wrap(ctx, std::move(c));
  if (!t) co_return Fail(t.error());
  c = std::move(*t);
  // Applied before the header is added, so the header itself travels inside the Shadowsocks layer.
  if (ssCipher_) c = ssCipher_->StreamConn(std::move(c));
  auto target = SerializesSocksAddr(*metadata);
  if (!target) co_return Fail(target.error());
  // A stream's header goes out with its first payload (or before its
  // first read); a UDP stream's at once, as datagrams may be read and
  // written from two tasks.
  if (metadata->NetWork != constant::NetWork::UDP)
    co_return NewHeaderFirstConn(std::move(c), trojan::HeaderBytes(trojan::kCommandTCP, *target, hexPassword_), true);
  const std::uint8_t command = trojan::kCommandUDP;
  auto done = net::SetupContextForConn(ctx, c);
  auto st = co_await trojan::WriteHeader(*c, command, *target, hexPassword_);
  // err is tested after done has been given its address, so whatever done leaves there decides the
  // result, not the write's status alone.
  Error err = st ? Error{} : st.error();
  done(&err);
  if (err) co_return Fail(err);
  co_return c;
}

Task<Result<constant::ConnPtr>> Trojan::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  co_return co_await DialStream(std::move(ctx), std::move(metadata), StepErrors::kConnectError);
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(Context::Ptr ctx,
                                                                  std::shared_ptr<constant::Metadata> metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  // The copy keeps the caller's metadata unchanged. Marking it UDP makes StreamConnContext pick
  // the UDP command and send the header at once.
  auto udp = metadata->Clone();
  udp->NetWork = constant::NetWork::UDP;
  auto c = co_await OpenStream(ctx, udp, StepErrors::kConnectError);
  if (!c) co_return Fail(c.error());
  auto pc = std::make_shared<trojan::PacketConn>(std::move(*c));
  // shared_from_this needs an instance owned by a shared_ptr, which NewTrojan's make_shared
  // provides.
  auto self = std::static_pointer_cast<Trojan>(shared_from_this());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), std::move(self));
}

Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option) {
  // Filled in before the instance copies the option, so option_ and the stream layer see the same
  // name: server example.com without sni gives example.com.
  if (option.SNI.empty()) option.SNI = option.Server;
  auto t = std::make_shared<Trojan>(option);

  // TLS is always on, named by sni, which is also the WebSocket host and the
  // tunnel's authority; "h2" and other networks are plain TLS.
  StreamLayerOption so{.Server = option.Server,
                       .Port = option.Port,
                       .Network = option.Network == "ws" || option.Network == "grpc" ? option.Network : "",
                       .TLS = true,
                       .ServerName = option.SNI,
                       .TLSOpts = option.TLSOpts,
                       .WSHost = option.SNI,
                       .WSALPN = option.TLSOpts.ALPN,
                       .HTTPOpts = {},
                       .HTTP2Opts = {},
                       .GrpcOpts = option.GrpcOpts,
                       .WSOpts = option.WSOpts};
  // WSALPN was copied above, before this default, so a WebSocket without an alpn option keeps an
  // empty list there while plain TLS gets the Trojan default.
  if (so.TLSOpts.ALPN.empty()) so.TLSOpts.ALPN = trojan::DefaultALPN();
  // The pool's address is passed along so that the layer can fill it in for gRPC; for plain TLS it
  // stays null, which Close and the check below rely on.
  auto layer = NewKindStreamLayer(std::move(so), t->Dialer(), &t->gunClient_);
  if (!layer) return Fail(layer.error());
  t->layer_ = std::move(*layer);

  if (option.SSOpts.Enabled) {
    if (option.SSOpts.Password.empty()) return Fail(Error::New("empty password"));
    const std::string method = option.SSOpts.Method.empty() ? "AES-128-GCM" : option.SSOpts.Method;
    auto cipher = transport::shadowsocks::PickCipher(method, {}, option.SSOpts.Password);
    if (!cipher) return Fail(cipher.error());
    t->ssCipher_ = std::move(*cipher);
  }

  // A bad pin or key pair fails here rather than at the first dial (the
  // tunnel's pool has checked its own).
  if (!t->gunClient_) {
    if (auto built = t->layer_->TLSSettings({}).ToStdConfig(); !built) return Fail(built.error());
  }
  return t;
}

}  // namespace drovane::outbound
