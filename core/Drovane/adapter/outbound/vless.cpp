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
#include "transport/vmess/packetaddr.h"

namespace drovane::outbound {

namespace {

vless::UUIDBytes vlessUUID(const std::string& text) {
  const auto u = utils::UUIDMap(text);
  vless::UUIDBytes out{};
  std::copy(u.bytes.begin(), u.bytes.end(), out.begin());
  return out;
}

}  // namespace

Vless::Vless(const VlessOption& option, vless::Client client)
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

Result<vless::DstAddr> Vless::DestinationOf(const constant::Metadata& m) const {
  if (m.NetWork != constant::NetWork::UDP) return vless::NewDstAddr(m.Host, m.DstIP, m.DstPort, false, false);
  if (option_.PacketAddr)
    return vless::NewDstAddr(vmess::kPacketAddrFqdn, netip::Addr(), vmess::kPacketAddrPort, true, false);
  // UDP goes by the resolved IP only: the host name is dropped.
  return vless::NewDstAddr("", m.DstIP, m.DstPort, true, option_.XUDP);
}

Task<Result<net::ConnPtr>> Vless::StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                    std::shared_ptr<constant::Metadata> metadata) {
  auto dst = DestinationOf(*metadata);
  if (!dst) co_return Fail(dst.error());
  auto t = co_await layer_->Wrap(std::move(ctx), std::move(c));
  if (!t) co_return Fail(t.error());
  co_return client_.StreamConn(std::move(*t), std::move(*dst));
}

Task<Result<constant::ConnPtr>> Vless::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  auto raw = co_await layer_->DialRaw(ctx, Dialer());
  if (!raw) co_return Fail(Errorf("{} connect error: {}", Addr(), raw.error().text()));
  auto c = co_await StreamConnContext(std::move(ctx), *raw, std::move(metadata));
  if (!c) {
    if (!vmess::LeftToFallback(c.error())) (void)(*raw)->Close();
    co_return Fail(Errorf("{} connect error: {}", Addr(), c.error().text()));
  }
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(Context::Ptr ctx,
                                                                 std::shared_ptr<constant::Metadata> metadata) {
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto udp = metadata->Clone();
  udp->NetWork = constant::NetWork::UDP;
  auto raw = co_await layer_->DialRaw(ctx, Dialer());
  if (!raw) co_return Fail(Errorf("{} connect error: {}", Addr(), raw.error().text()));
  auto c = co_await StreamConnContext(std::move(ctx), *raw, udp);
  if (!c) {
    if (!vmess::LeftToFallback(c.error())) (void)(*raw)->Close();
    co_return Fail(Errorf("{} connect error: {}", Addr(), c.error().text()));
  }
  const auto to = udp->AddrPort();
  net::AddrPtr remote = std::make_shared<netip::UDPAddr>(to.Addr(), to.Port());
  net::PacketConnPtr pc;
  if (option_.XUDP) {
    pc = NewXUDPFlow(std::move(*c), *udp);
  } else if (option_.PacketAddr) {
    pc = vmess::NewPacketAddrConn(vless::NewPacketConn(std::move(*c), remote));
  } else {
    pc = vless::NewPacketConn(std::move(*c), remote);
  }
  auto self = std::static_pointer_cast<Vless>(shared_from_this());
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), std::move(self));
}

Status Vless::Close() { return pool_ ? pool_->Close() : Status{}; }

Result<std::shared_ptr<Vless>> NewVless(VlessOption option) {
  std::optional<vless::Addons> addons;
  if (option.Flow.size() >= 16) {
    const std::string flow = option.Flow.substr(0, 16);
    if (flow != vless::kXRV) return Fail(Errorf("unsupported xtls flow type: {}", flow));
    addons = vless::Addons{.Flow = flow, .Seed = {}};
  }
  if (option.PacketEncoding == "packetaddr" || option.PacketEncoding == "packet") {
    option.PacketAddr = true;
    option.XUDP = false;
  } else if (!option.PacketAddr) {
    option.XUDP = true;
  }
  if (option.XUDP) option.PacketAddr = false;
  vless::Client client(vlessUUID(option.UUID), std::move(addons));
  if (!option.Encryption.empty() && option.Encryption != "none")
    return Fail(Errorf("failed to use encryption: {}", kNotSupported.text()));
  auto reality = Parse(option.RealityOpts);
  if (!reality) return Fail(reality.error());
  auto ech = Parse(option.ECHOpts);
  if (!ech) return Fail(ech.error());
  if (option.Network == "xhttp") {
    std::string mode;
    if (auto it = option.XHTTPOpts.find("mode"); it != option.XHTTPOpts.end()) mode = it->second.Text();
    if (mode == "stream-one" && option.XHTTPOpts.contains("download-settings"))
      return Fail(Error::New("xhttp mode \"stream-one\" cannot be used with download-settings"));
    return Fail(Errorf("xhttp mode {} is not implemented yet", mode.empty() ? "auto" : mode));
  }
  StreamLayerOption so;
  so.Server = option.Server;
  so.Port = option.Port;
  so.Network = option.Network;
  so.TLS = option.TLS;
  so.ALPN = option.ALPN;
  so.SkipCertVerify = option.SkipCertVerify;
  so.Fingerprint = option.Fingerprint;
  so.Certificate = option.Certificate;
  so.PrivateKey = option.PrivateKey;
  so.ServerName = option.ServerName;
  so.ClientFingerprint = option.ClientFingerprint;
  so.HTTPOpts = option.HTTPOpts;
  so.HTTP2Opts = option.HTTP2Opts;
  so.GrpcOpts = option.GrpcOpts;
  so.WSOpts = option.WSOpts;
  // A WebSocket in the clear presents a random host and a browser's agent
  // unless the options give them.
  if (so.Network == "ws" && !so.TLS) {
    bool has_host = false, has_agent = false;
    for (const auto& [name, value] : so.WSOpts.Headers) {
      const auto canon = http::CanonicalHeaderKey(name);
      has_host |= canon == "Host";
      has_agent |= canon == "User-Agent";
    }
    if (!has_host) so.WSOpts.Headers["Host"] = convert::RandHost();
    if (!has_agent) so.WSOpts.Headers["User-Agent"] = convert::RandUserAgent();
  }
  auto v = std::make_shared<Vless>(option, std::move(client));
  auto layer = NewKindStreamLayer(std::move(so), std::move(*reality), std::move(*ech), v->Dialer(), &v->pool_);
  if (!layer) return Fail(layer.error());
  v->layer_ = std::move(*layer);
  return v;
}

}  // namespace drovane::outbound
