#pragma once

// The routing engine: every inbound connection and datagram passes through
// it. It keeps the process-wide routing state (status, mode, the tables of
// proxies and rules, the sniffer), chooses an outbound for each connection,
// dials it with bounded retries and relays the traffic while it is counted.
//
// The tables are replaced whole by the configuration applier and read as an
// immutable snapshot: a selection works on the snapshot it started with and
// holds no lock while it waits (for a name resolution, a process lookup or
// a dial).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "common/utils/callback.h"
#include "component/process/process.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/rules.h"
#include "context/context.h"

namespace drovane::resolver {
class Resolver;
}

namespace drovane::sniffer {
class Dispatcher;
}

namespace drovane::tunnel {

// Which connections are handled: none, only the kernel's own, all.
enum class TunnelStatus : std::int32_t { Suspend = 0, Inner = 1, Running = 2 };

// How the outbound is chosen: always "GLOBAL", by the rules, always "DIRECT".
enum class TunnelMode : std::int32_t { Global = 0, Rule = 1, Direct = 2 };

// "global", "rule", "direct"; "Unknown" for any other value.
std::string_view String(TunnelMode mode) noexcept;
inline std::string_view MarshalText(TunnelMode mode) noexcept { return String(mode); }
// Lower-cases the text; "global", "rule" or "direct", else "invalid mode"
// and the mode keeps its value.
[[nodiscard]] Error UnmarshalText(TunnelMode& mode, std::string_view text);

// Status (atomic; initially suspend).
void OnSuspend();
void OnInnerLoading();
void OnRunning();
TunnelStatus CurrentStatus() noexcept;
// True when the status is running, or inner and the kind is Inner.
bool isHandle(constant::Type kind) noexcept;

// Mode (atomic; initially rule).
void SetMode(TunnelMode mode) noexcept;
TunnelMode Mode() noexcept;

// Process lookup mode (atomic; initially strict).
void SetFindProcessMode(process::FindProcessMode mode) noexcept;
process::FindProcessMode FindProcessMode() noexcept;

using ProxyPtr = std::shared_ptr<constant::Proxy>;
using ProxyMap = std::map<std::string, ProxyPtr>;
using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleList = std::vector<constant::RulePtr>;
using SubRuleMap = std::map<std::string, RuleList>;
using RuleProviderMap = std::map<std::string, constant::provider::RuleProviderPtr>;

// The routing tables as one immutable value. The proxy table always holds
// "DIRECT" and "GLOBAL" once a configuration is applied.
struct Tables {
  ProxyMap proxies;
  ProviderMap providers;
  RuleList rules;
  SubRuleMap subRules;
  RuleProviderMap ruleProviders;
};
using TablesPtr = std::shared_ptr<const Tables>;

// The current tables; never null (empty before the first update).
TablesPtr Snapshot();

// Replace the proxy and proxy provider tables (the rules stay).
void UpdateProxies(ProxyMap proxies, ProviderMap providers);
// Replace the rule list, the sub-rule lists and the rule providers (the
// proxies stay).
void UpdateRules(RuleList rules, SubRuleMap subRules, RuleProviderMap ruleProviders);
// Installs the dispatcher (null: none) and sets the sniffing switch to its
// Enable state (off without one).
void UpdateSniffer(std::shared_ptr<sniffer::Dispatcher> dispatcher);
// Sets the switch, only while an enabled dispatcher is installed.
void SetSniffing(bool enable);
bool IsSniffing() noexcept;
std::shared_ptr<sniffer::Dispatcher> Sniffer();

// Copies of the current tables.
ProxyMap Proxies();
ProviderMap Providers();
RuleList Rules();
SubRuleMap SubRules();
RuleProviderMap RuleProviders();
// Every proxy by name: the proxy table, then each provider's proxies under
// their own names (a provider's proxy replaces a same-named entry).
ProxyMap AllProxies();

// The engine as inbounds (constant::Tunnel) and providers
// (constant::provider::Tunnel) see it. It has no state of its own: all of
// it is the process-wide state above.
class Engine final : public constant::Tunnel, public constant::provider::Tunnel {
 public:
  // Handles one stream connection to its end on the caller's task; the
  // connection is closed when it returns.
  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata) override;
  // Never waits: queues the datagram or drops it.
  void HandleUDPPacket(constant::UDPPacketPtr packet, std::shared_ptr<constant::Metadata> metadata) override;
  constant::NatTable& NatTable() override;

  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override;
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override;
  constant::provider::RuleProviderPtr RuleProvider(const std::string& name) const override;
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override;

  ProxyMap Proxies() const;
};

// The process-wide engine.
const std::shared_ptr<Engine>& Tunnel();

// The datagram road with the NAT table its sessions live in (the engine's
// HandleUDPPacket passes its own). The table outlives the sessions in it.
void HandleUDPPacketIn(constant::NatTable& table, constant::UDPPacketPtr packet,
                       std::shared_ptr<constant::Metadata> metadata);

// How long a UDP session lives without a datagram either way (60 s); tests
// shorten it.
void SetUDPTimeout(std::chrono::milliseconds timeout);
// The clock by which UDP sessions go idle: the steady clock by default; a
// test installs one it moves by hand. Sessions started while a clock is
// installed keep it to their end.
class UDPClock {
 public:
  virtual ~UDPClock() = default;
  virtual net::Deadline Now() const = 0;
  // Returns once Now() has reached `at` or `stop` is true (it is set on the
  // caller's executor).
  virtual Task<void> WaitUntil(net::Deadline at, const bool& stop) = 0;
};
// Null puts the steady clock back.
void SetUDPClock(std::shared_ptr<UDPClock> clock);
// The UDP road's queues are bounded in bytes: a queued datagram is charged
// what it holds (its packet's Footprint: the buffer it pins, not only its
// payload) and kUDPDatagramCharge; a worker queue holds up to
// kUDPWorkerQueueBytes of charges, a session's queue up to
// kUDPSessionQueueBytes, and a datagram that does not fit is dropped. All
// queued datagrams together, and kUDPSessionCharge for each live session,
// stay within kUDPTotalQueueBytes: a datagram or a new session that does not
// fit is dropped, so a flood from many client ports is bounded as well.
inline constexpr std::size_t kUDPDatagramCharge = 256;
inline constexpr std::size_t kUDPSessionCharge = 4096;
inline constexpr std::size_t kUDPWorkerQueueBytes = std::size_t{1} << 20;
inline constexpr std::size_t kUDPSessionQueueBytes = std::size_t{512} << 10;
inline constexpr std::size_t kUDPTotalQueueBytes = std::size_t{64} << 20;
// Replaces the limits (tests shrink them); queues made before take the new
// limits too.
void SetUDPQueueBytes(std::size_t worker, std::size_t session, std::size_t total = kUDPTotalQueueBytes);
// What the queued datagrams and live sessions hold of the road's budget.
std::size_t UDPBudgetUsed();
// Datagrams dropped so far because their worker queue or their session's
// queue was full (since the process started).
struct UDPQueueDrops {
  std::uint64_t worker = 0;
  std::uint64_t session = 0;
};
UDPQueueDrops UDPDrops();
// The number of UDP worker queues (made on first use): the processor count,
// at least 4.
std::size_t UDPWorkerCount();

// The dialer through which DNS clients reach their servers: directly (bound
// to an interface when proxyName names no proxy), through the given
// adapter, through the proxy named proxyName, or through the rules when
// proxyName is "RULES". Names of DNS servers are resolved with r.
class DNSDialer final : public constant::Dialer {
 public:
  DNSDialer(std::shared_ptr<resolver::Resolver> r, std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
            std::string proxyName);

  // network "tcp"/"udp" (and their 4/6 forms); address "host:port" of the
  // DNS server. A udp network gives a stream whose writes and reads are
  // single datagrams.
  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) override;
  // A packet connection towards the DNS server at address ("host:port").
  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address);
  // The Dialer contract's form: the server is remote when it is valid, else
  // address is taken as the server's "host:port".
  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                netip::AddrPort remote) override;

 private:
  std::shared_ptr<resolver::Resolver> r_;
  std::shared_ptr<constant::ProxyAdapter> proxyAdapter_;
  std::string proxyName_;
};

std::shared_ptr<DNSDialer> NewDNSDialer(std::shared_ptr<resolver::Resolver> r,
                                        std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                        std::string proxyName);

}  // namespace drovane::tunnel
