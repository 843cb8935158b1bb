#pragma once

// The dialer's inner pieces: the address-racing strategies, socket control
// steps and the TCP Fast Open connection. Used by dialer.cpp and the tests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/dialer/dialer.h"

namespace drovane::net {
class TcpConn;
}

namespace drovane::dialer::detail {

using Addrs = std::vector<netip::Addr>;

// A dial's network, parsed from its text once at the entry.
struct Network {
  bool udp = false;
  Family family = Family::Any;

  // "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6"; none for any other text.
  static std::optional<Network> Parse(std::string_view text);
  // The same transport in the family of an address.
  Network For(bool v4) const noexcept { return {udp, v4 ? Family::V4 : Family::V6}; }
  std::string_view Name() const noexcept;
  bool operator==(const Network&) const = default;
};

// What one racing task reports.
struct dialResult {
  netip::Addr ip;
  net::ConnPtr Conn;
  Error error;
  bool isPrimary = false;
};

// Dials a list of addresses of one family.
using FamilyDialFn = std::function<Task<Result<net::ConnPtr>>(Context::Ptr ctx, Addrs ips)>;
// Dials one address.
using AddrDialFn = std::function<Task<Result<net::ConnPtr>>(Context::Ptr ctx, netip::Addr ip)>;

// Starts calling tick on every tick of the dual-stack race and gives the
// function that stops it.
using StartTicker = std::function<std::function<void()>(const Executor& ex, std::function<void()> tick)>;

inline constexpr std::chrono::milliseconds kDualStackTick{300};

struct RaceHooks {
  // Null: a tick every 300 ms from the start of the race.
  StartTicker ticker;
  // Told "result", "tick" or "done" after the race has handled such an event
  // without returning.
  std::function<void(std::string_view event)> observe;
};

// Both families at once, the preferred one primary; a non-primary
// connection is used at the next tick, or once both families are done.
Task<Result<net::ConnPtr>> dualStackDial(Context::Ptr ctx, FamilyDialFn dialFn, Addrs ips, int prefer,
                                         RaceHooks hooks = {});
// All addresses at once; the first connection wins.
Task<Result<net::ConnPtr>> parallelDial(Context::Ptr ctx, Addrs ips, AddrDialFn dial);
// One address after another.
Task<Result<net::ConnPtr>> serialDial(Context::Ptr ctx, Addrs ips, AddrDialFn dial);

// The errors one per line; a single error is itself.
Error joinErrors(std::vector<Error> errs);

// Unicast outside loopback and link-local, not unspecified, not the IPv4
// broadcast address; IPv4-mapped addresses judged as IPv4.
bool isGlobalUnicast(const netip::Addr& ip);

// Runs first, then (when it succeeded) then.
ControlFn chainControl(ControlFn first, ControlFn then);

// Adds to control the step that binds sockets to the named interface, left
// out for destinations (dialing) or local addresses (listening) that are
// not global unicast. "interface not found" when no interface has the name.
Status bindIfaceToControl(std::string_view ifaceName, ControlFn& control);
// Adds the step that sets the routing mark (SO_MARK).
void markToControl(int mark, ControlFn& control);

// A decimal port, 0 to 65535; "invalid port <text>" otherwise.
Result<std::uint16_t> parsePort(std::string_view text);

// A socket of the family (AF_INET, AF_INET6), close-on-exec; a stream
// socket is multipath TCP when asked and the system has it.
Result<int> openSocket(int family, bool udp, bool mptcp, bool nonblocking = false);

// A connection that dials only at its first Write, with the written bytes
// sent in the SYN (TCP Fast Open). Making it touches no network; its dial
// has 5 seconds from then.
net::ConnPtr newTfoConn(const Executor& ex, SocketDialer dialer, std::string network, netip::AddrPort to);

// The platform dial of one IP address, as SocketDialer::DialContext gives it
// for the address text (its "dial <network> <address>" errors), without
// parsing the network or the address again.
Task<Result<net::ConnPtr>> dialIP(Context::Ptr ctx, const SocketDialer& d, Network network, netip::Addr ip,
                                  std::string_view port);

}  // namespace drovane::dialer::detail
