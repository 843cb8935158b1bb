#pragma once

// The TUN listener: one TUN interface with its device layer, the system
// packet stack behind it, the handler that answers hijacked DNS and pings
// and hands everything else to the engine as Tun inbound traffic, and the
// default-interface tracking that keeps the core's own traffic off the TUN.
// The stack "system" serves TCP with the kernel's own; "gvisor" terminates
// TCP and UDP in the user-space stack (platform/netstack); "mixed" keeps the
// kernel's TCP and carries UDP through the user-space stack.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/error/error.h"
#include "common/netip/netip.h"
#include "constant/rules.h"
#include "listener/config/tun.h"

namespace drovane::listener {
class Listener;
}

namespace drovane::tun {

class Device;
class SystemStack;
class DefaultInterfaceMonitor;
class DialerInterfaceFinder;
class Handler;

// Linux interface names: 1 to 15 bytes without '/', ':' or white space,
// and not "." or "..".
bool ValidInterfaceName(std::string_view name);
// The name the listener uses for `device` given the machine's interface
// names: a valid name as written, else "utun" with the smallest number no
// interface of that form uses. warned tells whether a non-empty name was
// refused.
std::string ChooseInterfaceName(std::string_view device, const std::vector<std::string>& existing,
                                bool* warned = nullptr);
// "utun" with the smallest free number among the system's interfaces.
std::string CalculateInterfaceName(std::string_view name);

// "start:end" texts after the single values; errors as the listener reports
// them ("missing ':' in range: ...", "parse range start: ...").
Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> ParseRanges(
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out, const std::vector<std::string>& texts, int bits);

// The keys of settings that are accepted but not applied here, in the
// settings' order; New warns once for each. Policy rules, strict routing
// and redirection are applied with auto-route only.
std::vector<std::string_view> UnappliedOptions(const listener_config::Tun& options);

// A dns-hijack entry: an optional scheme up to "://" dropped, "any" read
// as 0.0.0.0, then an address with a port.
Result<netip::AddrPort> ParseDnsHijack(std::string_view entry);

// Hijacked DNS datagrams answered at once per listener; beyond, they are dropped.
inline constexpr int kMaxDnsRelaysInFlight = 256;

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // A running listener, or an error and nothing left behind. Without
  // additions the connections are named "DEFAULT-TUN".
  static Result<std::shared_ptr<Listener>> New(listener_config::Tun options, constant::TunnelPtr tunnel,
                                               inbound::Additions additions = {});
  // Puts the outbound interface finder and the routing mark back when
  // another part emptied their slots; nothing else changes.
  void OnReload();
  // Stops and releases everything; the last error of a closed part.
  Status Close();
  listener_config::Tun Config() const { return options_; }
  const std::string& Address() const noexcept { return addrStr_; }
  const std::string& InterfaceName() const noexcept { return tunName_; }
  // The stack, for the counters of tests.
  const std::shared_ptr<SystemStack>& Stack() const noexcept { return tunStack_; }
  const std::vector<std::string>& DnsServers() const noexcept { return dnsServerIp_; }
  // Hijacked DNS datagrams dropped because kMaxDnsRelaysInFlight were in flight.
  std::uint64_t DnsRelaysDropped() const noexcept;
  // The routing mark this listener took for its auto-route rule; 0 when
  // it needs none or the user's routing-mark served.
  std::int32_t OutputMark() const noexcept { return routingMark_; }
  // The mark the core's own sockets must carry with the user's
  // routing-mark `user` (0: none): the user's when set, else this
  // listener's own; the rule for marked sockets is moved to it, and the
  // listener takes the process-wide mark as its own when the user sets none.
  // Without an auto-route rule for marks, `user` itself.
  std::int32_t FollowRoutingMark(std::int32_t user);

 private:
  Listener() = default;

  bool closed_ = false;
  listener_config::Tun options_;
  std::shared_ptr<Handler> handler_;
  std::string tunName_;
  std::string addrStr_;
  std::unique_ptr<Device> tunIf_;
  std::shared_ptr<SystemStack> tunStack_;
  std::shared_ptr<DefaultInterfaceMonitor> defaultInterfaceMonitor_;
  std::shared_ptr<DialerInterfaceFinder> cDialerInterfaceFinder_;
  std::vector<std::string> dnsServerIp_;
  // Automatic redirection: the listener TCP goes to, and the table number
  // of its nftables table (0: none installed).
  std::shared_ptr<listener::Listener> redirListener_;
  int redirectTable_ = 0;
  // The process-wide routing mark this listener put in place for its
  // auto-route rules; 0 when it took none.
  std::int32_t routingMark_ = 0;
  // Its own mark for the core's sockets when the user sets none; 0 when it
  // needs no mark (no auto-route, or interface binding).
  std::int32_t ownMark_ = 0;
};

}  // namespace drovane::tun
