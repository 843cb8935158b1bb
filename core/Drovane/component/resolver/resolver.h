#pragma once

// The kernel-wide front door to name resolution: the process-wide resolvers,
// the IPv6 switch and the lookup and resolve functions through which the
// tunnel, the dialer and the outbound adapters turn a host name into
// addresses. The hosts table is in hosts.h, the enhancer in enhancer.h.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/netip/netip.h"
#include "context/context.h"
#include "dns/msg.h"

namespace drovane::resolver {

// Shared with the callers, who test for them (the tunnel stops retrying on
// each), also when wrapped.
extern const Error kIPNotFound;    // "couldn't find ip"
extern const Error kIPVersion;     // "ip version error"
extern const Error kIPv6Disabled;  // "ipv6 disabled"

using Addrs = std::vector<netip::Addr>;

// A configured resolver. Every operation may be called from many tasks at
// once; lookups resume on the caller's executor.
class Resolver {
 public:
  virtual ~Resolver();

  // Drops cached answers.
  virtual void ClearCache() = 0;
  // True when the resolver can be used (it has at least one nameserver); the
  // name reads the other way.
  virtual bool Invalid() const = 0;
  // All addresses, IPv4 ones first.
  virtual Task<Result<Addrs>> LookupIP(Context::Ptr ctx, std::string host) = 0;
  virtual Task<Result<Addrs>> LookupIPv4(Context::Ptr ctx, std::string host) = 0;
  virtual Task<Result<Addrs>> LookupIPv6(Context::Ptr ctx, std::string host) = 0;
  // Drops upstream connections.
  virtual void ResetConnection() = 0;
  // The answer to a DNS query. A resolver that only knows addresses (the
  // operating system's) fails with kNotSupported inside.
  virtual Task<Result<dns::Msg>> ExchangeContext(Context::Ptr ctx, dns::Msg m);
  // The ECH configuration list of the host's HTTPS record.
  virtual Task<Result<std::string>> ResolveECH(Context::Ptr ctx, std::string host);
};

using ResolverPtr = std::shared_ptr<Resolver>;

// Process-wide resolvers, replaced whole; readers take the current value
// once per operation. Null (the initial value) means none.
ResolverPtr DefaultResolver();
void SetDefaultResolver(ResolverPtr r);
// Resolves the host names of proxy servers; the dialer's default.
ResolverPtr ProxyServerHostResolver();
void SetProxyServerHostResolver(ResolverPtr r);
// Resolves the destinations of direct connections.
ResolverPtr DirectHostResolver();
void SetDirectHostResolver(ResolverPtr r);

// The resolver used when no usable one is given. Initially one over the
// operating system's resolver (getaddrinfo on the blocking pool); the DNS
// subsystem may install its own. Setting null restores the initial one.
ResolverPtr SystemResolver();
void SetSystemResolver(ResolverPtr r);

// The IPv6-off switch (initially on: IPv6 disabled).
bool DisableIPv6();
void SetDisableIPv6(bool disable);

// Lookups: hosts table, literal address, the given resolver when it is
// present and usable, else the system resolver. The resolver's errors pass
// unchanged; literals of the wrong family give kIPVersion; IPv6 lookups with
// IPv6 off give kIPv6Disabled.
Task<Result<Addrs>> LookupIPWithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);
Task<Result<Addrs>> LookupIPv4WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);
Task<Result<Addrs>> LookupIPv6WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);

// One address of the matching lookup, chosen at random. An empty answer
// fails with "couldn't find ip: <host>" (kIPNotFound inside).
// IPv4 preferred.
Task<Result<netip::Addr>> ResolveIPWithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);
// IPv6 preferred.
Task<Result<netip::Addr>> ResolveIPPrefer6WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);
Task<Result<netip::Addr>> ResolveIPv4WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);
Task<Result<netip::Addr>> ResolveIPv6WithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);
// The same with the default resolver.
Task<Result<netip::Addr>> ResolveIP(Context::Ptr ctx, std::string host);
Task<Result<netip::Addr>> ResolveIPv4(Context::Ptr ctx, std::string host);
Task<Result<netip::Addr>> ResolveIPv6(Context::Ptr ctx, std::string host);

// The given resolver's ResolveECH when it is present and usable, else the
// system resolver's; the hosts table is not asked.
Task<Result<std::string>> ResolveECHWithResolver(Context::Ptr ctx, std::string host, ResolverPtr r);

// Drop the cached answers (upstream connections) of the default and the
// system resolver.
void ClearCache();
void ResetConnection();

// DNS servers the system DNS client must not take up (the TUN listener's own
// hijack addresses). Adding a present or removing a missing one does nothing.
void AddSystemDnsBlacklist(const std::vector<std::string>& servers);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& servers);
// True when any of them is listed.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& servers);

// Splits addresses into IPv4 and IPv6, order kept; an address counts as
// IPv4 when its unmapped form is.
std::pair<Addrs, Addrs> SortationAddr(const Addrs& ips);

// IP4P: with the switch on (initially off), an address in 2001::/32 carries
// an IPv4 address (bytes 12 to 15) and a port (bytes 10 and 11); anything
// else passes unchanged.
void SetIP4PEnable(bool enable);
std::pair<netip::Addr, std::string> LookupIP4P(const netip::Addr& ip, std::string port);

}  // namespace drovane::resolver
