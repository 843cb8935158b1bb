/*
 * Dials, listens and resolves for outbounds that carry traffic through a tunnel's stack device.
 * DialContext and ListenPacketContext first await the derived class's start, which has to leave
 * tunDevice_ set, and then work on that device. When resolver_ is set, host names are looked up
 * through it even if a destination IP is already known. remoteResolver builds such a resolver,
 * using a parser installed process-wide by SetTunnelNameServerParser and sending its queries back
 * through this adapter.
 */
#include "adapter/outbound/tunnel_device.h"

#include <mutex>

#include "common/netip/hostport.h"
#include "component/dialer/dialer.h"
#include "dns/resolver.h"

namespace drovane::outbound {

namespace {

// Dials inside the tunnel: the kernel dialer's per-address step.
class WgNetDialer final : public dialer::NetDialer {
 public:
  explicit WgNetDialer(std::shared_ptr<stackdevice::Device> d) : tunDevice(std::move(d)) {}
  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) override {
    // The address must already hold an IP literal, since name lookup belongs to the resolver
    // passed alongside this dialer. A host name fails here with "no address".
    auto hp = netip::ParseHostPort(address);
    if (!hp) co_return Fail(hp.error());
    auto ip = netip::Addr::Parse(hp->host);
    if (!ip) co_return Fail(Errorf("dial {}: no address", address));
    co_return co_await tunDevice->DialContext(ctx, network, netip::AddrPort(ip->Unmap(), hp->port));
  }
  std::shared_ptr<stackdevice::Device> tunDevice;
};

// Function-local statics are built on first use, so the parser can be installed during static
// initialization whatever order the source files are initialized in.
std::mutex& ParserMu() {
  static std::mutex mu;
  return mu;
}
TunnelNameServerParser& Parser() {
  static TunnelNameServerParser p;
  return p;
}

// The tunnel's resolver without IPv6 answers when the tunnel has no IPv6.
class FamilyResolver final : public resolver::Resolver {
 public:
  FamilyResolver(resolver::ResolverPtr inner, bool ipv6) : inner_(std::move(inner)), ipv6_(ipv6) {}
  void ClearCache() override { inner_->ClearCache(); }
  bool Invalid() const override { return inner_->Invalid(); }
  Task<Result<resolver::Addrs>> LookupIP(Context::Ptr ctx, std::string host) override {
    // Narrowed to an IPv4 query, so callers do not get addresses the tunnel cannot carry.
    if (!ipv6_) co_return co_await inner_->LookupIPv4(ctx, std::move(host));
    co_return co_await inner_->LookupIP(ctx, std::move(host));
  }
  Task<Result<resolver::Addrs>> LookupIPv4(Context::Ptr ctx, std::string host) override {
    co_return co_await inner_->LookupIPv4(ctx, std::move(host));
  }
  Task<Result<resolver::Addrs>> LookupIPv6(Context::Ptr ctx, std::string host) override {
    // An empty list without an error: the lookup succeeds and simply finds no address.
    if (!ipv6_) co_return resolver::Addrs{};
    co_return co_await inner_->LookupIPv6(ctx, std::move(host));
  }
  void ResetConnection() override { inner_->ResetConnection(); }
  Task<Result<dns::Msg>> ExchangeContext(Context::Ptr ctx, dns::Msg m) override {
    co_return co_await inner_->ExchangeContext(ctx, std::move(m));
  }

 private:
  resolver::ResolverPtr inner_;
  bool ipv6_;
};

}  // namespace

// Replaces any earlier parser. Resolvers already built are unaffected, because the parser is used
// only while one is being built.
bool SetTunnelNameServerParser(TunnelNameServerParser parse) {
  std::lock_guard lock(ParserMu());
  Parser() = std::move(parse);
  return true;
}

Result<resolver::ResolverPtr> TunnelDeviceBase::remoteResolver(const std::vector<std::string>& dns,
                                                               const std::vector<netip::Prefix>& prefixes) {
  // The parser is copied under the lock and called outside it, so a slow parser, or one that
  // installs another, does not block on this mutex.
  TunnelNameServerParser parse;
  {
    std::lock_guard lock(ParserMu());
    parse = Parser();
  }
  if (!parse) return Fail(Error::New("no name-server parser installed"));
  auto servers = parse(dns);
  if (!servers) return Fail(servers.error());
  // Every query of this resolver travels through the tunnel. The servers
  // hold the adapter; its Close lets go of them.
  const auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  for (auto& ns : *servers) ns.ProxyAdapter = self;
  dns::Config cfg;
  cfg.NameServer = std::move(*servers);
  auto r = dns::NewResolver(cfg);
  if (!r) return Fail(r.error());
  // One IPv6 prefix is enough to allow IPv6 answers; an empty list leaves them off.
  bool v6 = false;
  for (const auto& p : prefixes) v6 = v6 || IsV6Prefix(p);
  return resolver::ResolverPtr(std::make_shared<FamilyResolver>(std::make_shared<dns::Resolvers>(std::move(*r)), v6));
}

Task<Result<constant::ConnPtr>> TunnelDeviceBase::DialContext(Context::Ptr ctx,
                                                              std::shared_ptr<constant::Metadata> metadata) {
  if (auto st = co_await start(ctx); !st) co_return Fail(st.error());
  // A placeholder failure, overwritten by whichever branch runs.
  Result<net::ConnPtr> c = Fail(Error());
  // With a resolver set, the dial goes by RemoteAddress even when DstIP is valid. The direct
  // branch therefore needs both a known IP and no resolver.
  if (!metadata->DstIP.IsValid() || resolver_) {
    auto opts = DialOptions();
    opts.push_back(dialer::WithResolver(resolver_ ? resolver_ : resolver::DefaultResolver()));
    opts.push_back(dialer::WithNetDialer(std::make_shared<WgNetDialer>(tunDevice_)));
    c = co_await dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), std::move(opts));
  } else {
    c = co_await tunDevice_->DialContext(ctx, "tcp", netip::AddrPort(metadata->DstIP.Unmap(), metadata->DstPort));
  }
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail(Error::New("conn is nil"));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> TunnelDeviceBase::ListenPacketContext(
    Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  if (auto st = co_await start(ctx); !st) co_return Fail(st.error());
  // Must come after start, which may set resolver_, and before the listen, which reads the DstIP
  // this writes.
  if (auto st = co_await ResolveUDP(ctx, metadata); !st) co_return Fail(st.error());
  auto pc = co_await tunDevice_->ListenPacket(ctx, netip::AddrPort(metadata->DstIP.Unmap(), metadata->DstPort));
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error::New("packetConn is nil"));
  co_return NewPacketConn(std::move(*pc), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Status> TunnelDeviceBase::ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  // A valid DstIP is looked up again and overwritten when resolver_ is set and there is a host.
  // Without a host, DstIP stays as it is and the call succeeds.
  if ((!metadata->DstIP.IsValid() || resolver_) && !metadata->Host.empty()) {
    // A local, not a conditional inside the co_await: g++ 12 destroys such a
    // temporary twice, one release too many of the resolver.
    resolver::ResolverPtr r = resolver_ ? resolver_ : resolver::DefaultResolver();
    auto ip = co_await ResolveIPWithResolver(ctx, metadata->Host, Prefer(), std::move(r));
    if (!ip) co_return Fail(Errorf("can't resolve ip: {}", ip.error()));
    metadata->DstIP = *ip;
  }
  co_return Status{};
}

constant::ProxyInfo TunnelDeviceBase::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.SMUX = false;
  info.DialerProxy = dialerProxy_;
  return info;
}

}  // namespace drovane::outbound
