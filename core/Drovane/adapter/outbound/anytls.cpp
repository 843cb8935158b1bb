/*
 * Carries TCP streams and UDP flows as streams of one pooled session client. An adapter is ready
 * only when it comes from NewAnyTLS: the constructor sets up the server dialer, and the factory
 * then adds the TLS settings and the client on which the dial methods rely. The client calls back
 * into the dial function for a new session, which connects to the server and wraps that connection
 * in TLS.
 */
#include "adapter/outbound/anytls.h"

#include "adapter/outbound/tls_options.h"
#include "common/async/io_pool.h"
#include "common/async/run_on.h"
#include "common/net/deadline/pipe.h"
#include "common/net/packet/packet.h"
#include "common/netip/hostport.h"
#include "constant/metadata.h"
#include "transport/uot/uot.h"

namespace drovane::outbound {

AnyTLS::AnyTLS(const AnyTLSOption& option)
    : Base(ParamsOf(option.Basic, option.Name,
                    netip::JoinHostPort(option.Server, static_cast<std::uint16_t>(option.Port)),
                    constant::AdapterType::AnyTLS, option.UDP)),
      option_(option) {
  SetDialer(NewDialer(option_.Basic, DialOptions()));
}

AnyTLS::~AnyTLS() {
  // The client is still null when NewAnyTLS gave up early on the key pair or the TLS settings.
  if (client_) (void)client_->Close();
}

constant::ProxyInfo AnyTLS::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Status AnyTLS::Close() { return client_->Close(); }

Task<Result<constant::ConnPtr>> AnyTLS::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  auto c = co_await client_->CreateProxy(std::move(ctx), metadata->RemoteAddress());
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(Context::Ptr ctx,
                                                                  std::shared_ptr<constant::Metadata> metadata) {
  // Must come first: the AddrPort() taken below needs DstIP, which this fills in for a host name.
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  // The stream is opened to a marker name with port 0; the real destination goes to NewPacketConn
  // instead.
  const auto marker = fmt::format("{}:0", transport::uot::kMagicAddress);
  auto c = co_await client_->CreateProxy(std::move(ctx), marker);
  if (!c) co_return Fail(c.error());
  auto pc = transport::uot::NewPacketConn(std::move(*c), transport::uot::kVersion, metadata->AddrPort());
  auto self = std::static_pointer_cast<AnyTLS>(shared_from_this());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), std::move(self));
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(AnyTLSOption option) {
  auto ech = Parse(option.ECHOpts);
  if (!ech) return Fail(ech.error());
  auto a = std::make_shared<AnyTLS>(option);
  // No REALITY on this kind.
  const StreamTLSOption group{option.Cert, option.ALPN, option.ECHOpts, {}, option.ClientFingerprint};
  a->tls_ = TLSSettings(group, option.SNI.empty() ? option.Server : option.SNI, option.ALPN, *ech, nullptr);
  // This and the next step run here so that a bad key pair or certificate pin fails at setup and
  // not at the first dial. The built config itself is dropped.
  if (auto st = a->tls_.LoadKeyPair(); !st) return Fail(st.error());
  if (auto built = a->tls_.ToStdConfig(); !built) return Fail(built.error());

  namespace anytls = transport::anytls;
  // The adapter owns the client, which owns this function. A shared pointer here would close the
  // circle, and the adapter would never be destroyed.
  std::weak_ptr<AnyTLS> weak = a;
  auto connect = [weak](Context::Ptr ctx) -> Task<Result<net::ConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return Fail(net::deadline::kClosedPipe);
    auto raw = co_await self->DialServer(ctx);
    if (!raw) co_return Fail(raw.error());
    auto secured = co_await transport::vmess::StreamTLSConn(ctx, *raw, self->tls_);
    if (!secured) {
      (void)(*raw)->Close();
      co_return Fail(secured.error());
    }
    co_return std::move(*secured);
  };
  // A session outlives the stream that asked for it, and its socket, TLS and
  // receive loop stay on the thread it was dialled on: each takes the next io
  // thread, not the asker's. A burst of streams that arrived on one thread
  // (as accepted bursts do) would otherwise queue all its handshakes there,
  // while the server's limit on each runs from its accept.
  auto dial = [connect](Context::Ptr ctx) -> Task<Result<net::ConnPtr>> {
    auto op = connect(std::move(ctx));
    Result<net::ConnPtr> failed = Fail(kCanceled);
    co_return co_await RunOnExecutor(io_pool().next(), std::move(op), std::move(failed));
  };
  anytls::PoolOptions pool;
  pool.check_interval = std::chrono::seconds(option.IdleSessionCheckInterval);
  pool.idle_timeout = std::chrono::seconds(option.IdleSessionTimeout);
  pool.min_idle_session = option.MinIdleSession;
  a->client_ = std::make_unique<anytls::Client>(
      io_pool().next(), anytls::ClientOptions{.password = option.Password, .dial_tls = std::move(dial), .pool = pool});
  return a;
}

}  // namespace drovane::outbound
