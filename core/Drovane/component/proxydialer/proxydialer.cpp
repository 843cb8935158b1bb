/*
 * Implements the dialers as layers over one another. The base layer turns an address into a
 * metadata record and asks an adapter for a stream or a packet connection, then registers the
 * result with the statistics manager if there is one. The by-name layer finds its proxy first and
 * hands the call to a temporary base dialer, while the back-off and endpoint layers wrap a dialer
 * of any kind. Each layer changes none of its own members during a call, so what calls share lies
 * in the proxy, the manager and the back-off object.
 */
#include "component/proxydialer/proxydialer.h"

#include <string_view>
#include <utility>

#include "common/net/wrap/buffered_conn.h"
#include "component/slowdown/slowdown.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace drovane::proxydialer {

namespace {

// Builds a fresh metadata record for each call, and the adapter, the address resolution and the
// tracker all work on that same record. The proxy must not be null, since it is dereferenced
// without a check.
class proxyDialer final : public constant::Dialer {
 public:
  proxyDialer(std::shared_ptr<constant::ProxyAdapter> proxy, statistic::ManagerPtr manager)
      : proxy_(std::move(proxy)), manager_(std::move(manager)) {}

  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) override {
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->Type = constant::Type::Inner;
    if (auto err = metadata->SetRemoteAddress(address)) co_return Fail(err);

    // A substring test: "udp", "udp4" and "udp6" go on to the packet path below, and everything
    // else, even an empty network, is dialled as TCP.
    if (network.find("udp") == std::string::npos) {
      metadata->NetWork = constant::NetWork::TCP;
      auto conn = co_await proxy_->DialContext(ctx, metadata);
      if (!conn) co_return Fail(conn.error());
      constant::ConnPtr c = std::move(*conn);
      // The connection keeps its tracker.
      if (manager_) (void)statistic::NewTCPTracker(c, manager_, metadata, nullptr, 0, 0, false);
      co_return net::ConnPtr(std::move(c));
    }

    // Both arguments are copied, not moved, because ResolveUDP and UDPAddr below still need them.
    auto pc = co_await listenPacket(ctx, metadata);
    if (!pc) co_return Fail(pc.error());
    // A record that already has a valid IP skips the resolution. The packet connection is open
    // from here on, so each failure below closes it before returning.
    if (!metadata->DstIP.IsValid()) {
      if (auto st = co_await (*pc)->ResolveUDP(ctx, metadata); !st) {
        (void)(*pc)->Close();
        co_return Fail(st.error());
      }
    }
    auto raddr = metadata->UDPAddr();
    if (!raddr) {
      // An adapter that reported success without an address: nothing to
      // send the datagrams to.
      (void)(*pc)->Close();
      co_return Fail(Errorf("can't resolve ip: {}", metadata->Host));
    }
    co_return net::NewBindPacketConn(std::move(*pc), std::make_shared<netip::UDPAddr>(*raddr));
  }

  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                netip::AddrPort remote) override {
    (void)address;
    // Stricter than DialContext, which looks for "udp" anywhere: here the network has to begin
    // with it, so "udp4" passes and an empty string fails.
    if (!network.starts_with("udp")) {
      co_return Fail(Errorf("proxyDialer only support udp network, but got: {}", network));
    }
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->Type = constant::Type::Inner;
    // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so the adapter sees one form for
    // the same host. The remote is not checked for validity here.
    metadata->DstIP = remote.Addr().Unmap();
    metadata->DstPort = remote.Port();
    auto pc = co_await listenPacket(std::move(ctx), std::move(metadata));
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(std::move(*pc));
  }

 private:
  // Shared by both public calls. It sets the network itself, so callers leave that field alone,
  // and it does so before the adapter reads the record.
  Task<Result<constant::PacketConnPtr>> listenPacket(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
    metadata->NetWork = constant::NetWork::UDP;
    auto pc = co_await proxy_->ListenPacketContext(std::move(ctx), metadata);
    if (!pc) co_return Fail(pc.error());
    constant::PacketConnPtr p = std::move(*pc);
    // The connection keeps its tracker.
    if (manager_) (void)statistic::NewUDPTracker(p, manager_, metadata, nullptr, 0, 0, false);
    co_return p;
  }

  std::shared_ptr<constant::ProxyAdapter> proxy_;
  statistic::ManagerPtr manager_;
};

class byNameProxyDialer final : public constant::Dialer {
 public:
  byNameProxyDialer(std::string name, Tunnel tunnel, statistic::ManagerPtr manager)
      : name_(std::move(name)), tunnel_(std::move(tunnel)), manager_(std::move(manager)) {}

  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) override {
    auto proxy = lookup();
    if (!proxy) co_return Fail(proxy.error());
    // The temporary dialer lives in this coroutine's frame. Awaiting the inner call, instead of
    // returning its task, keeps the dialer alive until the dial has finished.
    proxyDialer d(std::move(*proxy), manager_);
    co_return co_await d.DialContext(std::move(ctx), std::move(network), std::move(address));
  }

  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                netip::AddrPort remote) override {
    auto proxy = lookup();
    if (!proxy) co_return Fail(proxy.error());
    proxyDialer d(std::move(*proxy), manager_);
    co_return co_await d.ListenPacket(std::move(ctx), std::move(network), std::move(address), remote);
  }

 private:
  // The empty function is tested first because calling it would throw std::bad_function_call. The
  // returned shared pointer keeps the proxy alive through the dial, even if the tunnel drops it
  // meanwhile.
  Result<std::shared_ptr<constant::Proxy>> lookup() const {
    if (!tunnel_) return Fail(Error::New("tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>"));
    auto proxy = tunnel_(name_);
    if (!proxy) return Fail(Errorf("proxyName[{}] not found", name_));
    return proxy;
  }

  std::string name_;
  Tunnel tunnel_;
  statistic::ManagerPtr manager_;
};

// Stream and packet calls go through the same slowdown_, so both kinds draw on one back-off state.
class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(std::shared_ptr<constant::Dialer> dialer, std::shared_ptr<slowdown::SlowDown> slowdown)
      : dialer_(std::move(dialer)), slowdown_(std::move(slowdown)) {}

  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) override {
    // Captures by reference are sound because the parameters stay in this coroutine's frame until
    // the awaited Do ends. They are passed on as copies, so the closure can run more than once
    // with the same arguments.
    auto dial = [&]() -> Task<Result<net::ConnPtr>> {
      co_return co_await dialer_->DialContext(ctx, network, address);
    };
    co_return co_await slowdown::Do(*slowdown_, ctx, dial);
  }

  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                netip::AddrPort remote) override {
    auto listen = [&]() -> Task<Result<net::PacketConnPtr>> {
      co_return co_await dialer_->ListenPacket(ctx, network, address, remote);
    };
    co_return co_await slowdown::Do(*slowdown_, ctx, listen);
  }

 private:
  std::shared_ptr<constant::Dialer> dialer_;
  std::shared_ptr<slowdown::SlowDown> slowdown_;
};

class endpointDialer final : public EndpointDialer {
 public:
  explicit endpointDialer(std::shared_ptr<constant::Dialer> dialer) : dialer_(std::move(dialer)) {}

  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, net::Socksaddr destination) override {
    co_return co_await dialer_->DialContext(std::move(ctx), std::move(network), destination.String());
  }

  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, net::Socksaddr destination) override {
    const netip::AddrPort remote(destination.addr, destination.port);
    // The fixed "udp" satisfies the prefix check in proxyDialer, which also ignores the empty
    // local address.
    co_return co_await dialer_->ListenPacket(std::move(ctx), "udp", "", remote);
  }

 private:
  std::shared_ptr<constant::Dialer> dialer_;
};

}  // namespace

// Defined out of line as the class's only virtual function that is not pure; derived destructors
// need this body even though the class is abstract.
EndpointDialer::~EndpointDialer() = default;

std::shared_ptr<constant::Dialer> NewByNameProxyDialer(std::string name, Tunnel tunnel,
                                                       statistic::ManagerPtr manager) {
  return std::make_shared<byNameProxyDialer>(std::move(name), std::move(tunnel), std::move(manager));
}

std::shared_ptr<constant::Dialer> NewProxyDialer(std::shared_ptr<constant::ProxyAdapter> proxy,
                                                 statistic::ManagerPtr manager) {
  return std::make_shared<proxyDialer>(std::move(proxy), std::move(manager));
}

std::shared_ptr<constant::Dialer> NewSlowDownDialer(std::shared_ptr<constant::Dialer> dialer,
                                                    std::shared_ptr<slowdown::SlowDown> slowdown) {
  return std::make_shared<SlowDownDialer>(std::move(dialer), std::move(slowdown));
}

std::shared_ptr<EndpointDialer> NewEndpointDialer(std::shared_ptr<constant::Dialer> dialer) {
  return std::make_shared<endpointDialer>(std::move(dialer));
}

}  // namespace drovane::proxydialer
