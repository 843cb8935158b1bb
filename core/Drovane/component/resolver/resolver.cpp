/*
 * Turns host names into addresses by asking the hosts table, a literal parser, a given resolver
 * and the system resolver. The lookup functions return whole address lists, and the resolve
 * functions call them and pick one address at random from the preferred family. The process-wide
 * resolvers and switches sit in atomics, so a setter may run while lookups are under way; each
 * lookup works on the shared pointer it loaded. When no system resolver is installed, a built-in
 * one runs the blocking system call on another thread and waits for it under the caller's context.
 */
#include "component/resolver/resolver.h"

#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "common/async/offload.h"
#include "common/netip/hostport.h"
#include "component/resolver/hosts.h"
#include "component/resolver/system.h"
#include "context/guard.h"
#include "common/atomic/shared_ptr.h"
#include "log/log.h"
#include "common/utils/thread_random.h"

namespace drovane::resolver {

// Compared by identity through is(), which also finds them inside an Errorf wrapper, so wrapping
// one keeps it recognizable.
const Error kIPNotFound = Error::Sentinel("couldn't find ip");
const Error kIPVersion = Error::Sentinel("ip version error");
const Error kIPv6Disabled = Error::Sentinel("ipv6 disabled");

Resolver::~Resolver() = default;

Task<Result<dns::Msg>> Resolver::ExchangeContext(Context::Ptr, dns::Msg) {
  // The base versions fail, so a resolver that only knows addresses need not override them.
  co_return Fail(Errorf("dns exchange: {}", kNotSupported));
}

Task<Result<std::string>> Resolver::ResolveECH(Context::Ptr, std::string) {
  co_return Fail(Errorf("resolve ech: {}", kNotSupported));
}

namespace {

// A loaded pointer keeps its resolver alive, so replacing one of these does not pull it from under
// a running lookup.
atomic::SharedPtr<Resolver> g_default;
atomic::SharedPtr<Resolver> g_proxy_server;
atomic::SharedPtr<Resolver> g_direct;
atomic::SharedPtr<Resolver> g_system;
std::atomic<bool> g_disable_ipv6{true};
std::atomic<bool> g_ip4p{false};

struct Blacklist {
  std::mutex mu;
  std::set<std::string, std::less<>> servers;
};
// Built on first use, so it is ready even for a call made during static initialization. Every
// access to the set takes the mutex.
Blacklist& blacklist() {
  static Blacklist b;
  return b;
}

// The operating system's resolver behind the resolver contract: literals are
// answered here, names go to getaddrinfo on the blocking pool.
class systemResolver final : public Resolver {
 public:
  void ClearCache() override {}
  // True stands for usable here, as usable() below reads it.
  bool Invalid() const override { return true; }
  Task<Result<Addrs>> LookupIP(Context::Ptr ctx, std::string host) override { return lookup(std::move(ctx), std::move(host), 0); }
  Task<Result<Addrs>> LookupIPv4(Context::Ptr ctx, std::string host) override {
    return lookup(std::move(ctx), std::move(host), 4);
  }
  Task<Result<Addrs>> LookupIPv6(Context::Ptr ctx, std::string host) override {
    return lookup(std::move(ctx), std::move(host), 6);
  }
  void ResetConnection() override {}

 private:
  // The version is 4 or 6 for one family and 0 for both. Being static, the coroutine keeps no
  // pointer to the resolver object.
  static Task<Result<Addrs>> lookup(Context::Ptr ctx, std::string host, int version);
};

Task<Result<Addrs>> systemResolver::lookup(Context::Ptr ctx, std::string host, int version) {
  if (!ctx) ctx = Context::Background();
  if (auto ip = netip::Addr::Parse(host)) {
    const auto plain = ip->Unmap();
    if ((version == 4 && !plain.Is4()) || (version == 6 && plain.Is4())) co_return Fail(kIPVersion);
    co_return Addrs{plain};
  }
  const auto family = version == 4 ? SystemFamily::V4 : version == 6 ? SystemFamily::V6 : SystemFamily::Any;
  // The job holds references into this frame only, which outlives it: the
  // guard waits for the blocking call to come back.
  auto job = [&host, family]() { return SystemLookupBlocking(host, family); };
  auto op = offload(job);
  auto r = co_await guard(ctx, std::move(op));
  if (!r) {
    // Not found goes back as the bare sentinel, while other errors gain the host name. The host is
    // still intact here because the job only borrowed it.
    if (r.error().is(kIPNotFound)) co_return Fail(kIPNotFound);
    co_return Fail(Errorf("lookup {}: {}", host, r.error()));
  }
  // A and AAAA answers in that order.
  auto [v4, v6] = SortationAddr(*r);
  v4.insert(v4.end(), v6.begin(), v6.end());
  co_return v4;
}

ResolverPtr builtinSystemResolver() {
  static const ResolverPtr r = std::make_shared<systemResolver>();
  return r;
}

// Tests for null before asking the resolver, so callers may pass an empty pointer.
bool usable(const ResolverPtr& r) { return r && r->Invalid(); }

// The hosts table's addresses for the host, when it has them.
std::optional<Addrs> hostsAddrs(const std::string& host) {
  auto [value, found] = DefaultHosts()->Search(host, false);
  // An alias whose target is not in the table counts as no answer, and the name goes on to the
  // next source.
  if (!found || value.IsDomain) return std::nullopt;
  return value.IPs;
}

template <typename Filter>
Addrs only(const Addrs& ips, Filter keep) {
  Addrs out;
  for (const auto& ip : ips)
    if (keep(ip)) out.push_back(ip);
  return out;
}

// The list must not be empty, because size() - 1 would wrap around to the largest value. The
// resolve functions check this before calling.
netip::Addr pick(const Addrs& ips) {
  std::uniform_int_distribution<std::size_t> dist(0, ips.size() - 1);
  return ips[dist(utils::ThreadRng())];
}

// Wraps the sentinel, so the text names the host and is(kIPNotFound) still holds.
Error notFound(const std::string& host) { return Errorf("{}: {}", kIPNotFound, host); }

}  // namespace

ResolverPtr DefaultResolver() { return g_default.load(); }
void SetDefaultResolver(ResolverPtr r) { g_default.store(std::move(r)); }
ResolverPtr ProxyServerHostResolver() { return g_proxy_server.load(); }
void SetProxyServerHostResolver(ResolverPtr r) { g_proxy_server.store(std::move(r)); }
ResolverPtr DirectHostResolver() { return g_direct.load(); }
void SetDirectHostResolver(ResolverPtr r) { g_direct.store(std::move(r)); }

ResolverPtr SystemResolver() {
  auto r = g_system.load();
  // Never null, since the built-in resolver steps in; callers dereference the result without a
  // check.
  return r ? r : builtinSystemResolver();
}
void SetSystemResolver(ResolverPtr r) { g_system.store(std::move(r)); }

bool DisableIPv6() { return g_disable_ipv6.load(); }
void SetDisableIPv6(bool disable) { g_disable_ipv6.store(disable); }

Task<Result<Addrs>> LookupIPv4WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  if (auto ips = hostsAddrs(host)) {
    auto v4 = only(*ips, [](const netip::Addr& ip) { return ip.Unmap().Is4(); });
    // A table entry with only IPv6 addresses does not end the lookup; the name falls through to
    // the resolvers.
    if (!v4.empty()) co_return v4;
  }
  if (auto ip = netip::Addr::Parse(host)) {
    const auto plain = ip->Unmap();
    if (!plain.Is4()) co_return Fail(kIPVersion);
    co_return Addrs{plain};
  }
  if (usable(r)) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
  // The temporary pointer lives until the awaited lookup is done, so the resolver survives being
  // replaced meanwhile.
  co_return co_await SystemResolver()->LookupIPv4(std::move(ctx), std::move(host));
}

Task<Result<Addrs>> LookupIPv6WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  // The switch is tested before the table, so with IPv6 off even IPv6 addresses from the hosts
  // table are withheld here.
  if (DisableIPv6()) co_return Fail(kIPv6Disabled);
  if (auto ips = hostsAddrs(host)) {
    auto v6 = only(*ips, [](const netip::Addr& ip) { return !ip.Unmap().Is4(); });
    if (!v6.empty()) co_return v6;
  }
  if (auto ip = netip::Addr::Parse(host)) {
    const auto plain = ip->Unmap();
    if (plain.Is4()) co_return Fail(kIPVersion);
    co_return Addrs{plain};
  }
  if (usable(r)) co_return co_await r->LookupIPv6(std::move(ctx), std::move(host));
  co_return co_await SystemResolver()->LookupIPv6(std::move(ctx), std::move(host));
}

Task<Result<Addrs>> LookupIPWithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  // The table's answer is returned whole, whatever the IPv6 switch says.
  if (auto ips = hostsAddrs(host)) co_return *ips;
  if (usable(r)) {
    if (DisableIPv6()) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
    co_return co_await r->LookupIP(std::move(ctx), std::move(host));
  }
  // The resolver is null or unusable at this point, so this call ends at the literal check or the
  // system resolver. With IPv6 off, a literal such as 2001:db8::7 therefore fails with kIPVersion.
  if (DisableIPv6()) co_return co_await LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
  if (auto ip = netip::Addr::Parse(host)) co_return Addrs{ip->Unmap()};
  co_return co_await SystemResolver()->LookupIP(std::move(ctx), std::move(host));
}

Task<Result<netip::Addr>> ResolveIPv4WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  // The host is copied and not moved, because the not-found error below still needs it.
  auto ips = co_await LookupIPv4WithResolver(std::move(ctx), host, std::move(r));
  if (!ips) co_return Fail(ips.error());
  if (ips->empty()) co_return Fail(notFound(host));
  co_return pick(*ips);
}

Task<Result<netip::Addr>> ResolveIPv6WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv6WithResolver(std::move(ctx), host, std::move(r));
  if (!ips) co_return Fail(ips.error());
  if (ips->empty()) co_return Fail(notFound(host));
  co_return pick(*ips);
}

Task<Result<netip::Addr>> ResolveIPWithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(std::move(ctx), host, std::move(r));
  if (!ips) co_return Fail(ips.error());
  if (ips->empty()) co_return Fail(notFound(host));
  // Splitting by family makes the preference independent of the answer's order. The list is not
  // empty, so if one half is empty the other has an address to pick.
  auto [v4, v6] = SortationAddr(*ips);
  if (!v4.empty()) co_return pick(v4);
  co_return pick(v6);
}

Task<Result<netip::Addr>> ResolveIPPrefer6WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(std::move(ctx), host, std::move(r));
  if (!ips) co_return Fail(ips.error());
  if (ips->empty()) co_return Fail(notFound(host));
  auto [v4, v6] = SortationAddr(*ips);
  if (!v6.empty()) co_return pick(v6);
  co_return pick(v4);
}

Task<Result<netip::Addr>> ResolveIP(Context::Ptr ctx, std::string host) {
  // A plain function and not a coroutine: the default resolver is read when the call is made, not
  // when the task is awaited.
  return ResolveIPWithResolver(std::move(ctx), std::move(host), DefaultResolver());
}
Task<Result<netip::Addr>> ResolveIPv4(Context::Ptr ctx, std::string host) {
  return ResolveIPv4WithResolver(std::move(ctx), std::move(host), DefaultResolver());
}
Task<Result<netip::Addr>> ResolveIPv6(Context::Ptr ctx, std::string host) {
  return ResolveIPv6WithResolver(std::move(ctx), std::move(host), DefaultResolver());
}

Task<Result<std::string>> ResolveECHWithResolver(Context::Ptr ctx, std::string host, ResolverPtr r) {
  if (usable(r)) co_return co_await r->ResolveECH(std::move(ctx), std::move(host));
  co_return co_await SystemResolver()->ResolveECH(std::move(ctx), std::move(host));
}

// Cache clears and connection resets are cheap calls here (a lock and a
// swap), so they run on the caller's thread.
void ClearCache() {
  // The default resolver may be null, the system one may not. The proxy server and direct
  // resolvers are left alone.
  if (auto r = DefaultResolver()) r->ClearCache();
  SystemResolver()->ClearCache();
}

void ResetConnection() {
  if (auto r = DefaultResolver()) r->ResetConnection();
  SystemResolver()->ResetConnection();
}

void AddSystemDnsBlacklist(const std::vector<std::string>& servers) {
  auto& b = blacklist();
  std::lock_guard lk(b.mu);
  b.servers.insert(servers.begin(), servers.end());
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& servers) {
  auto& b = blacklist();
  std::lock_guard lk(b.mu);
  for (const auto& s : servers) b.servers.erase(s);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& servers) {
  auto& b = blacklist();
  // One lock covers the whole scan, so the answer reflects a single state of the set.
  std::lock_guard lk(b.mu);
  for (const auto& s : servers)
    if (b.servers.contains(s)) return true;
  return false;
}

std::pair<Addrs, Addrs> SortationAddr(const Addrs& ips) {
  std::pair<Addrs, Addrs> out;
  // Only the test uses the unmapped form; the address is stored as given, so a mapped IPv4 address
  // lands in the first list still mapped.
  for (const auto& ip : ips) (ip.Unmap().Is4() ? out.first : out.second).push_back(ip);
  return out;
}

void SetIP4PEnable(bool enable) { g_ip4p.store(enable); }

std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& ip, std::string port) {
  if (!g_ip4p.load() || !ip.Is6()) return {ip, std::move(port)};
  const auto b = ip.As16();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0x00 || b[3] != 0x00) return {ip, std::move(port)};
  // The port is big-endian: bytes 0x1f and 0x90 give 0x1f00 + 0x90 = 8080. The widening to
  // unsigned keeps the shift out of signed arithmetic.
  const unsigned p = (unsigned(b[10]) << 8) | b[11];
  auto v4 = netip::Addr::From4({b[12], b[13], b[14], b[15]});
  auto text = std::to_string(p);
  log::Debugln("Convert IP4P address {} to {}", ip.String(), netip::JoinHostPort(v4.String(), text));
  return {std::move(v4), std::move(text)};
}

}  // namespace drovane::resolver
