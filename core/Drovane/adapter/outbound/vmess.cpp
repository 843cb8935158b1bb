/*
 * Carries TCP streams and UDP packets to a VMess server. Each dial opens a raw connection, lets
 * layer_ wrap it in the configured transport and then starts the VMess request on top. UDP takes
 * one of three forms, XUDP, packet-address or plain, settled once in NewVmess. The layer needs the
 * adapter's dialer and the address of its pool_, so NewVmess sets layer_ after construction, and
 * no dial may come before that.
 */
#include "adapter/outbound/vmess.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "adapter/outbound/xudp_flow.h"
#include "common/net/packet/packet.h"
#include "common/net/relay/context_conn.h"
#include "common/net/relay/early.h"
#include "common/netip/hostport.h"
#include "constant/metadata.h"
#include "ntp/time.h"
#include "transport/vmess/packetaddr.h"

namespace drovane::outbound {

namespace {

// VMess requests carry the time and servers refuse those too far off, so the client is given the
// ntp clock.
std::int64_t vmessClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
}

// The name wins over the address, which leaves resolving it to the server; only one of the two is
// filled in.
transport::vmess::Destination vmessDestination(const constant::Metadata& m) {
  transport::vmess::Destination d;
  if (!m.Host.empty()) {
    d.Host = m.Host;
  } else {
    d.IP = m.DstIP;
  }
  d.Port = m.DstPort;
  return d;
}

}  // namespace

Vmess::Vmess(const VmessOption& option, transport::vmess::ClientPtr client)
    : Base([&] {
        auto p = ParamsOf(option.Basic, option.Name,
                          netip::JoinHostPort(option.Server, static_cast<std::uint16_t>(option.Port)),
                          constant::AdapterType::Vmess, option.UDP);
        p.XUDP = option.XUDP;
        return p;
      }()),
      client_(std::move(client)),
      option_(option) {
  // Waits for the body because DialOptions() needs the base to be built; the base's own
  // initialiser reads the option parameter, as option_ does not exist yet at that point.
  SetDialer(NewDialer(option_.Basic, DialOptions()));
}

constant::ProxyInfo Vmess::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Task<Result<net::ConnPtr>> Vmess::StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                    std::shared_ptr<constant::Metadata> metadata) {
  auto t = co_await layer_->Wrap(ctx, std::move(c));
  if (!t) co_return Fail(t.error());
  auto dst = vmessDestination(*metadata);
  // The length of a name travels in one byte, so 255 is the limit.
  if (dst.Host.size() > 255) co_return Fail(kHostTooLong);
  // With a handshake still pending below, the request is held to go out with the first data, so
  // nothing is awaited here.
  if (net::NeedHandshake(*t)) co_return client_->DialEarlyConn(std::move(*t), std::move(dst));
  auto done = net::SetupContextForConn(ctx, *t);
  auto r = co_await client_->DialConn(*t, std::move(dst));
  Error err = r ? Error() : r.error();
  // done may replace the error, for instance when the context ended, so err is what gets tested
  // and not r.
  done(&err);
  if (err) co_return Fail(err);
  co_return std::move(*r);
}

Task<Result<net::PacketConnPtr>> Vmess::StreamPacketConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                                std::shared_ptr<constant::Metadata> metadata) {
  auto t = co_await layer_->Wrap(ctx, std::move(c));
  if (!t) co_return Fail(t.error());
  transport::vmess::Destination dst;
  if (option_.PacketAddr) {
    // The request names only a fixed marker; the wrapper added at the end puts the real address
    // with each datagram.
    dst.Host = transport::vmess::kPacketAddrFqdn;
    dst.Port = transport::vmess::kPacketAddrPort;
  } else if (!option_.XUDP) {
    dst = vmessDestination(*metadata);
    if (dst.Host.size() > 255) co_return Fail(kHostTooLong);
  }
  const bool early = net::NeedHandshake(*t);
  // Stays unset on the early path, where no handshake runs under the context; hence the test
  // before it is called.
  net::ConnCompletion done;
  if (!early) done = net::SetupContextForConn(ctx, *t);
  Error err;
  net::PacketConnPtr pc;
  if (option_.XUDP) {
    net::ConnPtr mux;
    if (early) {
      mux = client_->DialEarlyMuxConn(std::move(*t));
    } else if (auto r = co_await client_->DialMuxConn(*t); r) {
      mux = std::move(*r);
    } else {
      err = r.error();
    }
    if (mux) pc = NewXUDPFlow(std::move(mux), *metadata);
  } else if (early) {
    pc = client_->DialEarlyPacketConn(std::move(*t), std::move(dst));
  } else if (auto r = co_await client_->DialPacketConn(*t, std::move(dst)); r) {
    pc = std::move(*r);
  } else {
    err = r.error();
  }
  if (done) done(&err);
  if (err) co_return Fail(err);
  if (option_.PacketAddr) pc = transport::vmess::NewPacketAddrConn(std::move(pc));
  co_return pc;
}

Task<Result<constant::ConnPtr>> Vmess::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  co_return co_await DialStream(std::move(ctx), std::move(metadata), StepErrors::kConnectError);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(Context::Ptr ctx,
                                                                 std::shared_ptr<constant::Metadata> metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto raw = co_await DialServer(ctx);
  if (!raw) co_return Fail(Errorf("{} connect error: {}", Addr(), raw.error()));
  auto pc = co_await StreamPacketConnContext(ctx, *raw, metadata);
  if (!pc) {
    // A connection left to the fallback is still in use there, so closing it would cut that short.
    // After other errors it is closed here.
    if (!transport::vmess::LeftToFallback(pc.error())) (void)(*raw)->Close();
    co_return Fail(Errorf("{} connect error: {}", Addr(), pc.error()));
  }
  auto self = std::static_pointer_cast<Vmess>(shared_from_this());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(*pc)), std::move(self));
}

Task<Result<net::ConnPtr>> Vmess::DialServer(Context::Ptr ctx) { return layer_->DialRaw(std::move(ctx), Dialer()); }

Status Vmess::Close() { return pool_ ? pool_->Close() : Status{}; }

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option) {
  // Lower-cased so that "AES-128-GCM" and "aes-128-gcm" choose the same cipher.
  std::string security = option.Cipher;
  std::transform(security.begin(), security.end(), security.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  auto client = transport::vmess::Client::New(option.UUID, security, option.AlterID,
                                              {.GlobalPadding = option.GlobalPadding,
                                    .AuthenticatedLength = option.AuthenticatedLength,
                                    .Now = vmessClock});
  if (!client) return Fail(client.error());
  if (option.PacketEncoding == "xudp") {
    option.XUDP = true;
  } else if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    option.PacketAddr = true;
  }
  // XUDP wins when both are asked for: the xudp flag with packet-encoding "packetaddr" ends as
  // XUDP alone, so the two never meet in StreamPacketConnContext.
  if (option.XUDP) option.PacketAddr = false;
  auto v = std::make_shared<Vmess>(option, std::move(*client));
  auto layer = NewKindStreamLayer(StreamLayerOptionOf(option), v->Dialer(), &v->pool_);
  if (!layer) return Fail(layer.error());
  v->layer_ = std::move(*layer);
  return v;
}

}  // namespace drovane::outbound
