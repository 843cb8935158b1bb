#include "component/proxydialer/proxydialer.h"

#include <string_view>
#include <utility>

#include "constant/adapters.h"
#include "constant/metadata.h"

namespace drovane::proxydialer {

namespace {

bool IsNetwork(std::string_view network, std::string_view base) {
  return network == base ||
         (network.size() == base.size() + 1 && network.starts_with(base) && (network.back() == '4' || network.back() == '6'));
}

class byNameProxyDialer final : public constant::Dialer {
 public:
  byNameProxyDialer(std::string name, Tunnel tunnel) : name_(std::move(name)), tunnel_(std::move(tunnel)) {}

  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) override {
    auto proxy = lookup();
    if (!proxy) co_return Fail(proxy.error());
    if (!IsNetwork(network, "tcp")) co_return Fail(Errorf("dial {} {}: unknown network {}", network, address, network));
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->Type = constant::Type::Inner;
    metadata->NetWork = constant::NetWork::TCP;
    if (auto err = metadata->SetRemoteAddress(address)) co_return Fail(err);
    auto conn = co_await (*proxy)->DialContext(std::move(ctx), std::move(metadata));
    if (!conn) co_return Fail(conn.error());
    co_return net::ConnPtr(std::move(*conn));
  }

  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                netip::AddrPort remote) override {
    auto proxy = lookup();
    if (!proxy) co_return Fail(proxy.error());
    if (!IsNetwork(network, "udp")) co_return Fail(Errorf("listen {} {}: unknown network {}", network, address, network));
    // The proxy chooses its own local end; what it needs is where the
    // datagrams go.
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->Type = constant::Type::Inner;
    metadata->NetWork = constant::NetWork::UDP;
    metadata->DstIP = remote.Addr().Unmap();
    metadata->DstPort = remote.Port();
    auto pc = co_await (*proxy)->ListenPacketContext(std::move(ctx), std::move(metadata));
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(std::move(*pc));
  }

 private:
  Result<std::shared_ptr<constant::Proxy>> lookup() const {
    if (!tunnel_) return Fail(Error::New("tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>"));
    auto proxy = tunnel_(name_);
    if (!proxy) return Fail(Errorf("proxyName[{}] not found", name_));
    return proxy;
  }

  std::string name_;
  Tunnel tunnel_;
};

}  // namespace

std::shared_ptr<constant::Dialer> NewByNameProxyDialer(std::string name, Tunnel tunnel) {
  return std::make_shared<byNameProxyDialer>(std::move(name), std::move(tunnel));
}

}  // namespace drovane::proxydialer
