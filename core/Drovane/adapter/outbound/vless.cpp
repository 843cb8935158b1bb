/*
 * Carries TCP and UDP to a VLESS server through a stack of wrapped streams. NewVless settles the
 * options and builds what later calls share: the client, the encryption instance and the stream
 * layer. StreamConnContext wraps a raw stream in the transport, then in encryption when
 * configured, then in the VLESS client with the destination DestinationOf picks.
 * ListenPacketContext opens a stream for UDP and adds packet framing on top. That framing and the
 * destination are chosen from the same XUDP and PacketAddr flags, so the two choices must stay in
 * step.
 */
#include "adapter/outbound/vless.h"

#include <utility>

#include "adapter/outbound/tls_options.h"
#include "adapter/outbound/xudp_flow.h"
#include "common/convert/converter.h"
#include "common/net/packet/packet.h"
#include "common/net/waiter.h"
#include "common/netip/hostport.h"
#include "common/utils/uuid.h"
#include "component/http/http.h"
#include "constant/metadata.h"
#include "transport/vless/encryption/common.h"
#include "transport/vless/encryption/handshake.h"
#include "transport/vmess/packetaddr.h"

namespace drovane::outbound {

namespace {

transport::vless::UUIDBytes vlessUUID(const std::string& text) {
  // The mapping has no error result here, so NewVless does not fail on the UUID text.
  const auto u = utils::UUIDMap(text);
  transport::vless::UUIDBytes out{};
  std::copy(u.bytes.begin(), u.bytes.end(), out.begin());
  return out;
}

}  // namespace

Vless::Vless(const VlessOption& option, transport::vless::Client client)
    : Base([&] {
        auto p = ParamsOf(option.Basic, option.Name,
                          netip::JoinHostPort(option.Server, static_cast<std::uint16_t>(option.Port)),
                          constant::AdapterType::Vless, option.UDP);
        p.XUDP = option.XUDP;
        return p;
      }()),
      client_(std::move(client)),
      option_(option) {
  SetDialer(NewDialer(option_.Basic, DialOptions()));
}

constant::ProxyInfo Vless::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<transport::vless::DstAddr> Vless::DestinationOf(const constant::Metadata& m) const {
  // A non-UDP request passes on both the host and the IP, and leaves the choice between them to
  // NewDstAddr.
  if (m.NetWork != constant::NetWork::UDP)
    return transport::vless::NewDstAddr(m.Host, m.DstIP, m.DstPort, false, false);
  // The request names a fixed marker address, not the real target, because one packet-address
  // stream can serve many destinations.
  if (option_.PacketAddr)
    return transport::vless::NewDstAddr(transport::vmess::kPacketAddrFqdn, netip::Addr(),
                                        transport::vmess::kPacketAddrPort, true, false);
  // UDP goes by the resolved IP only: the host name is dropped.
  return transport::vless::NewDstAddr("", m.DstIP, m.DstPort, true, option_.XUDP);
}

Task<Result<net::ConnPtr>> Vless::StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                    std::shared_ptr<constant::Metadata> metadata) {
  // Worked out before any wrapping, so a bad destination fails before the transport or encryption
  // handshake starts.
  auto dst = DestinationOf(*metadata);
  if (!dst) co_return Fail(dst.error());
  auto t = co_await layer_->Wrap(ctx, std::move(c));
  if (!t) co_return Fail(t.error());
  net::ConnPtr stream = std::move(*t);
  // Encryption sits inside the transport and outside VLESS, so the VLESS request header is itself
  // encrypted.
  if (encryption_) {
    auto enc = co_await transport::vless::encryption::ClientHandshake(encryption_, stream, std::move(ctx));
    if (!enc) co_return Fail(enc.error());
    stream = std::move(*enc);
  }
  co_return client_.StreamConn(std::move(stream), std::move(*dst));
}

Task<Result<constant::ConnPtr>> Vless::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  co_return co_await DialStream(std::move(ctx), std::move(metadata), StepErrors::kConnectError);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(Context::Ptr ctx,
                                                                 std::shared_ptr<constant::Metadata> metadata) {
  // Resolving has to come before the clone, which then carries the resolved IP that DestinationOf
  // and the remote address use.
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto udp = metadata->Clone();
  // Set on the clone so that DestinationOf takes its UDP path, without changing the caller's
  // metadata.
  udp->NetWork = constant::NetWork::UDP;
  auto c = co_await OpenStream(std::move(ctx), udp, StepErrors::kConnectError);
  if (!c) co_return Fail(c.error());
  const auto to = udp->AddrPort();
  net::AddrPtr remote = std::make_shared<netip::UDPAddr>(to.Addr(), to.Port());
  net::PacketConnPtr pc;
  // XUDP is tested first here and PacketAddr first in DestinationOf. The results agree because
  // NewVless never leaves both flags set.
  if (option_.XUDP) {
    pc = NewXUDPFlow(std::move(*c), *udp);
  } else if (option_.PacketAddr) {
    pc = transport::vmess::NewPacketAddrConn(transport::vless::NewPacketConn(std::move(*c), remote));
  } else {
    pc = transport::vless::NewPacketConn(std::move(*c), remote);
  }
  auto self = std::static_pointer_cast<Vless>(shared_from_this());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), std::move(self));
}

Task<Result<net::ConnPtr>> Vless::DialServer(Context::Ptr ctx) { return layer_->DialRaw(std::move(ctx), Dialer()); }

// pool_ stays null for transports other than grpc, and closing then succeeds with nothing to do.
Status Vless::Close() { return pool_ ? pool_->Close() : Status{}; }

Result<std::shared_ptr<Vless>> NewVless(VlessOption option) {
  std::optional<transport::vless::Addons> addons;
  // Only the first 16 characters are compared and kept, so a longer flow with the right prefix is
  // accepted and its tail dropped. A shorter one leaves addons unset and is not an error.
  if (option.Flow.size() >= 16) {
    const std::string flow = option.Flow.substr(0, 16);
    if (flow != transport::vless::kXRV) return Fail(Errorf("unsupported xtls flow type: {}", flow));
    addons = transport::vless::Addons{.Flow = flow, .Seed = {}};
  }
  // Exactly one of XUDP and PacketAddr is true after these steps. A packetaddr encoding turns XUDP
  // off; with neither flag given XUDP is turned on; with both given and no such encoding, XUDP
  // wins.
  if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    option.PacketAddr = true;
    option.XUDP = false;
  } else if (!option.PacketAddr) {
    option.XUDP = true;
  }
  if (option.XUDP) option.PacketAddr = false;
  transport::vless::Client client(vlessUUID(option.UUID), std::move(addons));
  auto encryption = transport::vless::encryption::NewClient(option.Encryption);
  if (!encryption) return Fail(encryption.error());
  auto so = StreamLayerOptionOf(option);
  // A WebSocket in the clear presents a random host and a browser's agent
  // unless the options give them.
  if (so.Network == "ws" && !so.TLS) {
    bool has_host = false, has_agent = false;
    for (const auto& [name, value] : so.WSOpts.Headers) {
      // Header names are compared in canonical form, so a configured "host" or "USER-AGENT" counts
      // and is not joined by a random one.
      const auto canon = http::CanonicalHeaderKey(name);
      has_host |= canon == "Host";
      has_agent |= canon == "User-Agent";
    }
    if (!has_host) so.WSOpts.Headers["Host"] = convert::RandHost();
    if (!has_agent) so.WSOpts.Headers["User-Agent"] = convert::RandUserAgent();
  }
  // The adapter has to exist before the layer, which is built with its dialer and a pointer to its
  // pool_.
  auto v = std::make_shared<Vless>(option, std::move(client));
  v->encryption_ = std::move(*encryption);
  // Bad reality-opts or ech-opts are reported before the xhttp transport.
  auto layer = NewKindStreamLayer(std::move(so), v->Dialer(), &v->pool_);
  if (!layer) return Fail(layer.error());
  // Refused only now, so errors in the flow, encryption and layer options are reported first. An
  // empty mode is shown as "auto".
  if (option.Network == "xhttp") {
    std::string mode;
    if (auto it = option.XHTTPOpts.find("mode"); it != option.XHTTPOpts.end()) mode = it->second.Text();
    if (mode == "stream-one" && option.XHTTPOpts.contains("download-settings"))
      return Fail(Error::New("xhttp mode \"stream-one\" cannot be used with download-settings"));
    return Fail(Errorf("xhttp mode {} is not implemented yet", mode.empty() ? "auto" : mode));
  }
  // Set on the one path that returns an adapter, which is why the methods use layer_ without a
  // null check.
  v->layer_ = std::move(*layer);
  return v;
}

}  // namespace drovane::outbound
