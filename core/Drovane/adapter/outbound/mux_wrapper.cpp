/*
 * Wraps a proxy adapter so that its connections become streams of a multiplexer client.
 * NewMuxWrapper gives that client a dial function which goes back through the wrapped adapter to
 * the multiplexer's reserved destination, so the adapter carries the shared connections and the
 * client the streams inside them. TCP dials go to the client; UDP does too unless only-tcp is set,
 * in which case the adapter handles it directly. Most other questions are passed on to the
 * adapter, so the wrapper keeps its name, type and address.
 */
#include "adapter/outbound/mux_wrapper.h"

#include "common/net/packet/packet.h"
#include "common/utils/bandwidth.h"
#include "component/proxydialer/proxydialer.h"
#include "transport/mux/service.h"
#include "tunnel/statistic/manager.h"

namespace drovane::outbound {

namespace {

namespace mux = transport::mux;

// The host name wins over the IP when both are set. A colon marks an IPv6 literal, which needs
// brackets: "::1" with port 443 becomes "[::1]:443".
std::string destination(const constant::Metadata& m) {
  const std::string host = m.Host.empty() ? m.DstIP.String() : m.Host;
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, m.DstPort);
  return fmt::format("{}:{}", host, m.DstPort);
}

// Must be owned by a shared_ptr, as NewMuxWrapper arranges, because ListenPacketContext calls
// shared_from_this.
class MuxWrapper final : public ProxyAdapter, public std::enable_shared_from_this<MuxWrapper> {
 public:
  MuxWrapper(ProxyAdapterPtr adapter, std::shared_ptr<mux::Client> client, bool only_tcp)
      : adapter_(std::move(adapter)), client_(std::move(client)), onlyTcp_(only_tcp) {}

  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr, std::shared_ptr<constant::Metadata> metadata) override {
    auto s = co_await client_->DialContext(transport::socks5::ParseAddr(destination(*metadata)));
    if (!s) co_return Fail(s.error());
    co_return NewConn(*s, *this);
  }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override {
    if (onlyTcp_) co_return co_await adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
    // The target below is built from DstIP alone, so a host name must be resolved first. The
    // metadata is passed as a copy of the pointer because it is read again afterwards.
    if (auto st = co_await adapter_->ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
    const auto to = transport::socks5::AddrFromStdAddrPort(metadata->DstIP, metadata->DstPort);
    auto pc = co_await client_->ListenPacket(to);
    if (!pc) co_return Fail(pc.error());
    // A successful result can still hold a null pointer, so both are checked before use.
    if (!*pc) co_return Fail(Error::New("packetConn is nil"));
    co_return NewPacketConn(net::packet::NewThreadSafePacketConn(*pc), shared_from_this());
  }
  // Datagrams travel inside multiplexer streams, so UDP works even where the adapter has none of
  // its own; with only-tcp the adapter's answer counts.
  bool SupportUDP() const override { return onlyTcp_ ? adapter_->SupportUDP() : true; }
  bool SupportUOT() const override { return onlyTcp_ ? adapter_->SupportUOT() : true; }
  constant::ProxyInfo ProxyInfo() const override {
    auto info = adapter_->ProxyInfo();
    info.SMUX = true;
    return info;
  }
  Status Close() override {
    // The sessions run over connections dialled through the adapter, so they are reset before it
    // is closed.
    client_->Reset();
    return adapter_->Close();
  }

  std::string Addr() const override { return adapter_->Addr(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& m, bool touch) override {
    return adapter_->Unwrap(m, touch);
  }
  std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  Task<Status> ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override {
    return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  std::string Id() const override { return adapter_->Id(); }

  const mux::ClientOptions& Options() const { return client_->Options(); }

 private:
  ProxyAdapterPtr adapter_;
  std::shared_ptr<mux::Client> client_;
  bool onlyTcp_;
};

}  // namespace

Result<ProxyAdapterPtr> NewMuxWrapper(const MuxWrapperOption& option, ProxyAdapterPtr adapter) {
  auto protocol = mux::ParseProtocol(option.Protocol);
  if (!protocol) return Fail(protocol.error());
  // Without a manager the underlying connections stay out of the statistics. The adapter is copied
  // here since it is moved into the wrapper at the end.
  auto dialer = proxydialer::NewProxyDialer(adapter, option.Statistic ? statistic::DefaultManager() : nullptr);
  const std::string target = fmt::format("{}:{}", mux::kDestinationHost, mux::kDestinationPort);
  // Captures by value, as the client keeps this function after NewMuxWrapper has returned. The
  // background context fits a connection shared by many streams, which should not end with one
  // caller's request.
  mux::MuxDialer dial = [dialer, target]() -> Task<Result<net::ConnPtr>> {
    co_return co_await dialer->DialContext(Context::Background(), "tcp", target);
  };
  mux::ClientOptions o;
  o.protocol = *protocol;
  o.max_connections = option.MaxConnections;
  o.min_streams = option.MinStreams;
  o.max_streams = option.MaxStreams;
  o.padding = option.Padding;
  o.brutal.enabled = option.BrutalOpts.Enabled;
  o.brutal.send_bps = utils::StringToBps(option.BrutalOpts.Up);
  o.brutal.receive_bps = utils::StringToBps(option.BrutalOpts.Down);
  o.tcp_timeout = std::chrono::seconds(5);
  auto client = mux::Client::New(std::move(dial), o);
  if (!client) return Fail(client.error());
  const bool only_tcp = option.OnlyTcp;
  return ProxyAdapterPtr(std::make_shared<MuxWrapper>(std::move(adapter), std::move(*client), only_tcp));
}

// Returns null for an adapter that is not wrapped. The pointer is good only while the adapter
// lives.
const transport::mux::ClientOptions* MuxClientOptions(const ProxyAdapter& adapter) {
  const auto* w = dynamic_cast<const MuxWrapper*>(&adapter);
  return w ? &w->Options() : nullptr;
}

}  // namespace drovane::outbound
