// The dialer of the DNS clients: their server connections go directly,
// bound to an interface, through a named proxy or through the rules, and
// those through a proxy are listed and logged like any connection (but not
// added to the traffic counters).

#include <string>
#include <utility>
#include <vector>

#include "common/net/wrap/buffered_conn.h"
#include "common/netip/net_addr.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "tunnel/handle.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace drovane::tunnel {

namespace {

// The outbound and rule the exchange goes through (none: dial directly)
// and the options of a direct dial.
struct Route {
  std::shared_ptr<constant::ProxyAdapter> adapter;
  // Set only when the rules made the choice; it stays null for a given or named proxy.
  constant::RulePtr rule;
  // Filled only when the name is taken as an interface; connections through an adapter do not use
  // it.
  std::vector<dialer::Option> options;
};

// Stores the address in m and leaves Host in place, so both are available afterwards. On failure m
// is unchanged.
Task<Status> resolve_host(Context::Ptr ctx, constant::Metadata& m, const resolver::ResolverPtr& r) {
  auto ip = co_await resolver::ResolveIPWithResolver(std::move(ctx), m.Host, r);
  if (!ip) co_return Fail(ip.error());
  m.DstIP = *ip;
  co_return Status{};
}

// Chooses by the dialer's name; `resolveForRules` resolves the server's
// name first when the rules decide.
Task<Result<Route>> route(Context::Ptr ctx, const std::shared_ptr<constant::ProxyAdapter>& given,
                          const std::string& name, const std::shared_ptr<constant::Metadata>& metadata,
                          const resolver::ResolverPtr& r) {
  // The first match wins: a given adapter, an empty name (direct), the word RULES, a proxy of that
  // name, and last an interface of that name. An unknown name is therefore no error here; it
  // becomes an interface binding.
  Route out;
  if (given) {
    out.adapter = given;
    co_return out;
  }
  if (name.empty()) co_return out;
  if (name == "RULES") {
    // A server given as an IP address needs no lookup. When a lookup is needed and fails, the
    // whole dial fails before the rules are asked.
    if (!metadata->DstIP.IsValid()) {
      if (auto st = co_await resolve_host(ctx, *metadata, r); !st) co_return Fail(st.error());
    }
    auto selected = co_await resolveMetadata(metadata);
    if (!selected) co_return Fail(selected.error());
    out.adapter = selected->proxy;
    out.rule = selected->rule;
    co_return out;
  }
  // One snapshot is held for the whole lookup, so find, end and the entry refer to the same table.
  const auto tables = Snapshot();
  // An entry with a null adapter counts as not found and falls through to the interface case.
  if (auto it = tables->proxies.find(name); it != tables->proxies.end() && it->second) {
    out.adapter = it->second;
    metadata->SpecialProxy = name;
    co_return out;
  }
  out.options.push_back(dialer::WithInterface(name));
  co_return out;
}

// Needs rt.adapter to be set; both callers test it first. Missing UDP support is reported before
// anything is opened and is not logged, while a failed open is logged with the rule that led to
// it.
Task<Result<constant::PacketConnPtr>> listen_through(Context::Ptr ctx, const Route& rt,
                                                     const std::shared_ptr<constant::Metadata>& metadata) {
  if (!rt.adapter->SupportUDP()) {
    co_return Fail(Errorf("proxy adapter [{}] UDP is not supported", rt.adapter->Name()));
  }
  auto pc = co_await rt.adapter->ListenPacketContext(std::move(ctx), metadata);
  if (!pc) {
    logMetadataErr(*metadata, rt.rule, *rt.adapter, pc.error());
    co_return Fail(pc.error());
  }
  // Logged only after the open succeeded, because the chain of proxies is read from the
  // connection.
  logMetadata(*metadata, rt.rule, (*pc)->Chains());
  // The connection keeps its tracker.
  (void)statistic::NewUDPTracker(*pc, statistic::DefaultManager(), metadata, rt.rule, 0, 0, false);
  co_return std::move(*pc);
}

}  // namespace

DNSDialer::DNSDialer(std::shared_ptr<resolver::Resolver> r, std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                     std::string proxyName)
    : r_(std::move(r)), proxyAdapter_(std::move(proxyAdapter)), proxyName_(std::move(proxyName)) {}

// Only stores the choice; route() evaluates it anew on each dial, so a proxy name is looked up at
// that time and not here.
std::shared_ptr<DNSDialer> NewDNSDialer(std::shared_ptr<resolver::Resolver> r,
                                        std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                        std::string proxyName) {
  return std::make_shared<DNSDialer>(std::move(r), std::move(proxyAdapter), std::move(proxyName));
}

Task<Result<net::ConnPtr>> DNSDialer::DialContext(Context::Ptr ctx, std::string network, std::string address) {
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->Type = constant::Type::Inner;
  if (auto err = metadata->SetRemoteAddress(address)) co_return Fail(err);

  // A network without "tcp" in its name counts as UDP, so "udp" and "udp4" do, and so does an
  // empty string.
  const bool udp = network.find("tcp") == std::string::npos;
  if (udp) {
    metadata->NetWork = constant::NetWork::UDP;
    // UDP needs an IP address in every branch below, for the bound remote address or the direct
    // target, so the name is resolved before routing. TCP keeps the name as long as it can.
    if (!metadata->DstIP.IsValid()) {
      if (auto st = co_await resolve_host(ctx, *metadata, r_); !st) co_return Fail(st.error());
    }
  }

  // route() also writes to the shared metadata: it may fill in DstIP and SpecialProxy, which the
  // steps below then pass on.
  auto rt = co_await route(ctx, proxyAdapter_, proxyName_, metadata, r_);
  if (!rt) co_return Fail(rt.error());

  if (udp) {
    if (rt->adapter) {
      auto pc = co_await listen_through(ctx, *rt, metadata);
      if (!pc) co_return Fail(pc.error());
      net::AddrPtr raddr;
      if (auto a = metadata->UDPAddr()) raddr = std::make_shared<const netip::UDPAddr>(*a);
      // Binds the packet connection to the one server, so that the caller gets an ordinary
      // connection. The address is copied into its own shared object; it stays null if the
      // metadata yields none.
      co_return net::NewBindPacketConn(std::move(*pc), std::move(raddr));
    }
    // Dials the resolved IP and port rather than the original text, so the lookup made above is
    // the one that counts.
    const std::string target = metadata->AddrPort().String();
    co_return co_await dialer::DialContext(std::move(ctx), std::move(network), target, std::move(rt->options));
  }

  if (rt->adapter) {
    // Such an adapter gets an IP address only. The lookup must come before Host is cleared, since
    // resolve_host reads the name from there.
    if (rt->adapter->IsL3Protocol(*metadata)) {
      if (!metadata->DstIP.IsValid()) {
        if (auto st = co_await resolve_host(ctx, *metadata, r_); !st) co_return Fail(st.error());
      }
      metadata->Host.clear();
    }
    auto c = co_await rt->adapter->DialContext(std::move(ctx), metadata);
    if (!c) {
      logMetadataErr(*metadata, rt->rule, *rt->adapter, c.error());
      co_return Fail(c.error());
    }
    logMetadata(*metadata, rt->rule, (*c)->Chains());
    // The connection keeps its tracker.
    (void)statistic::NewTCPTracker(*c, statistic::DefaultManager(), metadata, rt->rule, 0, 0, false);
    co_return std::move(*c);
  }

  auto options = std::move(rt->options);
  // The address may still hold a name here, so the direct dial is given the dialer's own resolver
  // for it.
  options.push_back(dialer::WithResolver(r_));
  co_return co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address), std::move(options));
}

Task<Result<net::PacketConnPtr>> DNSDialer::ListenPacket(Context::Ptr ctx, std::string network, std::string address) {
  auto metadata = std::make_shared<constant::Metadata>();
  metadata->NetWork = constant::NetWork::UDP;
  metadata->Type = constant::Type::Inner;
  if (auto err = metadata->SetRemoteAddress(address)) co_return Fail(err);
  // Resolved before routing for both outcomes: the direct branch passes AddrPort() on as the
  // remote, and an adapter gets metadata with the IP filled in.
  if (!metadata->DstIP.IsValid()) {
    if (auto st = co_await resolve_host(ctx, *metadata, r_); !st) co_return Fail(st.error());
  }

  auto rt = co_await route(ctx, proxyAdapter_, proxyName_, metadata, r_);
  if (!rt) co_return Fail(rt.error());

  if (rt->adapter) {
    auto pc = co_await listen_through(std::move(ctx), *rt, metadata);
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(std::move(*pc));
  }
  co_return co_await dialer::ListenPacket(std::move(ctx), std::move(network), "", metadata->AddrPort(),
                                          std::move(rt->options));
}

Task<Result<net::PacketConnPtr>> DNSDialer::ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                         netip::AddrPort remote) {
  // A valid remote replaces address entirely. As it is already an IP and port, the other overload
  // then skips the lookup; otherwise address is used and may be resolved there.
  std::string server = remote.IsValid() ? remote.String() : std::move(address);
  co_return co_await ListenPacket(std::move(ctx), std::move(network), std::move(server));
}

}  // namespace drovane::tunnel
