/*
 * Turns a TUN configuration into a running listener and sorts what the packet stack hands over.
 * Listener::New parses ranges, MAC addresses and DNS hijack entries before it acquires anything,
 * then brings up the interface monitor, routing mark, device, interface finder, stack and
 * redirection in that order. Each resource is stored in the Listener as it comes up, so a later
 * failure unwinds through Close. While running, the Handler sends hijacked DNS to the relay and
 * other flows to the tunnel, and decides how pings are answered. The dialer's routing mark and
 * interface finder are process-wide, so they are claimed and given back by compare-and-swap.
 */
#include "listener/tun/tun.h"

#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include "common/async/spawn.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/resolver.h"
#include "dns/relay.h"
#include "listener/tun/device.h"
#include "listener/redir/redir.h"
#include "listener/tun/monitor.h"
#include "listener/tun/redirect.h"
#include "listener/tun/stack.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace drovane::tun {

using namespace std::chrono_literals;

// IFNAMSIZ counts the terminating NUL, so on Linux the longest accepted name has 15 bytes. A '%'
// passes, which leaves a pattern such as tun%d for the kernel to fill in. The cast to unsigned
// char is needed because std::isspace is undefined for negative values.
bool ValidInterfaceName(std::string_view n) {
  if (n.empty() || n.size() >= IFNAMSIZ || n == "." || n == "..") return false;
  return std::none_of(n.begin(), n.end(), [](char c) {
    return c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)) || c == '\0';
  });
}

namespace {

// The default auto-redirect output mark, 0x2024.
constexpr std::uint32_t kOutputMark = 8228;

// The number of a "utun<N>" name that fits a signed 16-bit integer.
std::optional<int> utunNumber(std::string_view name) {
  // The length check leaves at least one character after the prefix, and the digit check keeps
  // from_chars from accepting a minus sign. "utun007" gives 7, while "utun", "utun-1" and
  // "utun32768" give nothing.
  if (name.size() <= 4 || name.substr(0, 4) != "utun") return std::nullopt;
  const auto rest = name.substr(4);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || p != rest.data() + rest.size() || v > 32767) return std::nullopt;
  return v;
}

// Picks the lowest number not in use: with utun0, utun2 and eth0 present the result is utun1.
// Nothing is reserved, so the name can still be taken before the device is opened.
std::string freeUtun(const std::vector<std::string>& existing) {
  std::set<int> used;
  for (const auto& n : existing)
    if (auto v = utunNumber(n)) used.insert(*v);
  int i = 0;
  while (used.count(i)) ++i;
  return "utun" + std::to_string(i);
}

// Reads an unsigned number whose prefix selects the base: "0x2A" is 42, "0b101" is 5, "0o17" and
// "017" are both 15, and "1_000" is 1000. A lone "0" stays decimal because a prefix needs a second
// character. A sign is a syntax error, since from_chars takes none for unsigned types.
Result<std::uint64_t> parseUint(std::string_view s, int bits) {
  std::string digits;
  int base = 10;
  std::string_view body = s;
  if (body.size() > 1 && body[0] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(body[1])));
    if (p == 'x') base = 16, body.remove_prefix(2);
    else if (p == 'b') base = 2, body.remove_prefix(2);
    else if (p == 'o') base = 8, body.remove_prefix(2);
    else base = 8, body.remove_prefix(1);
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '_') {
      // Underscores only between digits.
      if (i == 0 || i + 1 == body.size() || body[i + 1] == '_')
        return Fail(Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", s));
      continue;
    }
    digits += body[i];
  }
  if (digits.empty()) return Fail(Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", s));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // The value has to fit in `bits`: for 16, 65535 >> 16 is 0 and passes, while 65536 >> 16 is 1
  // and fails. Testing bits < 64 first avoids a shift by the full width, which is undefined.
  // Trailing junk is left to the syntax check below, so "70000z" is reported as bad syntax, not as
  // out of range.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && p == digits.data() + digits.size() &&
                                               bits < 64 && v >> bits))
    return Fail(Errorf("strconv.ParseUint: parsing \"{}\": value out of range", s));
  if (ec != std::errc() || p != digits.data() + digits.size())
    return Fail(Errorf("strconv.ParseUint: parsing \"{}\": invalid syntax", s));
  return v;
}

// Skips separators wherever they stand and decides by the number of hex digits: 12, 16 or 40, that
// is 6, 8 or 20 bytes. The address itself is not returned, just whether it is acceptable.
Status parseMac(const std::string& s) {
  std::string hex;
  for (char c : s) {
    if (c == ':' || c == '-' || c == '.') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return Fail(Errorf("address {}: invalid MAC address", s));
    hex += c;
  }
  if (hex.size() != 12 && hex.size() != 16 && hex.size() != 40)
    return Fail(Errorf("address {}: invalid MAC address", s));
  return {};
}

std::vector<std::string> systemInterfaceNames() {
  std::vector<std::string> out;
  // The array ends with an entry whose index is 0, and the names belong to it, so they are copied
  // before it is freed. If the call fails the list is empty, and a generated name then starts at
  // utun0.
  if (auto* list = ::if_nameindex()) {
    for (auto* i = list; i->if_index != 0; ++i) out.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  return out;
}

std::string prefixList(const std::vector<netip::Prefix>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i].String();
  }
  return out + "]";
}

// The address after a prefix's own: the TUN's DNS server.
netip::Addr nextOf(const netip::Addr& a) {
  auto b = a.As16();
  for (int i = 15; i >= 0 && ++b[static_cast<std::size_t>(i)] == 0; --i) {
  }
  auto n = netip::Addr::From16(b);
  return a.Is4() ? n.Unmap() : n;
}

}  // namespace

// A valid name is returned as it is, even if it appears in `existing`, which matters just for
// generated names. `warned` may be null; it is set for a name that was given but is unusable, not
// for an empty one, which simply asks for a generated name.
std::string ChooseInterfaceName(std::string_view device, const std::vector<std::string>& existing, bool* warned) {
  if (warned) *warned = false;
  if (ValidInterfaceName(device)) return std::string(device);
  if (!device.empty() && warned) *warned = true;
  return freeUtun(existing);
}

std::string CalculateInterfaceName(std::string_view) { return freeUtun(systemInterfaceNames()); }

// Appends the parsed ranges to the ones passed in, so callers can seed the list with single
// values. The first colon splits the text: "1000:2000" gives {1000, 2000}, and "1:2:3" fails
// because "2:3" is not a number. A start above its end is not an error here; Listener::New drops
// such ranges later. The casts lose nothing as long as `bits` is at most 32.
Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> ParseRanges(
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out, const std::vector<std::string>& texts, int bits) {
  for (const auto& t : texts) {
    const auto c = t.find(':');
    if (c == std::string::npos) return Fail(Error::New("missing ':' in range: " + t));
    if (c == 0) return Fail(Error::New("missing range start: " + t));
    if (c + 1 == t.size()) return Fail(Error::New("missing range end: " + t));
    auto start = parseUint(std::string_view(t).substr(0, c), bits);
    if (!start) return Fail(Errorf("parse range start: {}", start.error()));
    auto end = parseUint(std::string_view(t).substr(c + 1), bits);
    if (!end) return Fail(Errorf("parse range end: {}", end.error()));
    out.emplace_back(static_cast<std::uint32_t>(*start), static_cast<std::uint32_t>(*end));
  }
  return out;
}

std::vector<std::string_view> UnappliedOptions(const listener_config::Tun& o) {
  std::vector<std::string_view> out;
  // Keys noted with !routed have an effect once automatic routes are on; the others are reported
  // whenever they are set. The views point at string literals, so the result stays valid after the
  // options are gone.
  auto note = [&](bool set, std::string_view key) {
    if (set) out.push_back(key);
  };
  // Policy rules and redirection are parts of the device's automatic routes.
  const bool routed = o.AutoRoute;
  note(o.AutoRedirect && !routed, "auto-redirect");
  note(!o.LoopbackAddress.empty(), "loopback-address");
  note(o.StrictRoute && !routed, "strict-route");
  note(!o.RouteAddressSet.empty(), "route-address-set");
  note(!o.RouteExcludeAddressSet.empty(), "route-exclude-address-set");
  note(!o.IncludeInterface.empty() && !routed, "include-interface");
  note(!o.ExcludeInterface.empty() && !routed, "exclude-interface");
  note(!o.IncludeUID.empty() && !routed, "include-uid");
  note(!o.IncludeUIDRange.empty() && !routed, "include-uid-range");
  note(!o.ExcludeUID.empty() && !routed, "exclude-uid");
  note(!o.ExcludeUIDRange.empty() && !routed, "exclude-uid-range");
  note(!o.ExcludeSrcPort.empty() && !routed, "exclude-src-port");
  note(!o.ExcludeSrcPortRange.empty() && !routed, "exclude-src-port-range");
  note(!o.ExcludeDstPort.empty() && !routed, "exclude-dst-port");
  note(!o.ExcludeDstPortRange.empty() && !routed, "exclude-dst-port-range");
  note(!o.IncludeAndroidUser.empty(), "include-android-user");
  note(!o.IncludePackage.empty(), "include-package");
  note(!o.ExcludePackage.empty(), "exclude-package");
  note(!o.IncludeMACAddress.empty(), "include-mac-address");
  note(!o.ExcludeMACAddress.empty(), "exclude-mac-address");
  note(o.EndpointIndependentNat, "endpoint-independent-nat");
  note(o.Recvmsgx, "recvmsgx");
  note(o.Sendmsgx, "sendmsgx");
  return out;
}

Result<netip::AddrPort> ParseDnsHijack(std::string_view entry) {
  std::string s(entry);
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (auto p = s.find("any"); p != std::string::npos) s.replace(p, 3, "0.0.0.0");
  auto ap = netip::AddrPort::Parse(s);
  if (!ap) return Fail(Errorf("parse dns-hijack url error: {}", ap.error()));
  return netip::AddrPort(ap->Addr().Unmap(), ap->Port());
}

// ---- the traffic handler ----

namespace {

// One client datagram on its way through the tunnel, together with the means to answer it. It owns
// the payload until Drop, and shares the reply writer so that answers can still be sent after the
// payload has been released.
class TunPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  TunPacket(netip::AddrPort src, netip::AddrPort dst, buf::Buffer data, std::shared_ptr<UdpReply> reply,
            std::chrono::milliseconds idle)
      : src_(std::move(src)), dst_(std::move(dst)), data_(std::move(data)), reply_(std::move(reply)), idle_(idle) {}
  std::span<const std::uint8_t> Data() const override { return data_.Bytes(); }
  // Counts the buffer's capacity, not the payload length, because a small datagram keeps its whole
  // buffer occupied.
  std::size_t Footprint() const override { return data_.Cap() + sizeof(*this); }
  std::chrono::milliseconds IdleTimeout() const override { return idle_; }
  // The lock covers competing calls of Drop, but Data() does not take it, so readers of the
  // payload must be done before Drop runs.
  void Drop() override {
    std::lock_guard lk(mu_);
    data_.Release();
  }
  net::AddrPtr LocalAddr() const override { return std::make_shared<netip::UDPAddr>(src_); }
  net::AddrPtr InAddr() const override { return std::make_shared<netip::UDPAddr>(dst_); }
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) override {
    // By default the answer appears to come from the address the client sent to. When `addr`
    // carries a usable address, that one is shown instead, so a client talking to several peers
    // through one socket can tell them apart.
    netip::AddrPort from = dst_;
    if (addr && addr->AddrPort()) from = *addr->AddrPort();
    if (!reply_->Write(b, from)) co_return net::IoResult{0, kClosed};
    co_return net::IoResult{b.size(), {}};
  }

 private:
  netip::AddrPort src_, dst_;
  std::mutex mu_;
  buf::Buffer data_;
  std::shared_ptr<UdpReply> reply_;
  const std::chrono::milliseconds idle_;
};

}  // namespace

// Sorts the stack's traffic between the DNS relay and the tunnel. Its methods run on several
// executors without a lock: after construction the configuration is just read, and the relay
// counters are atomic. New mutable state would need its own protection.
class Handler final : public StackHandler {
 public:
  Handler(constant::TunnelPtr tunnel, inbound::Additions additions, std::vector<netip::AddrPort> dns,
          std::vector<netip::Prefix> v4, std::vector<netip::Prefix> v6, bool disable_icmp_forwarding,
          std::chrono::milliseconds udp_timeout)
      : tunnel_(std::move(tunnel)), additions_(std::move(additions)), udpTimeout_(udp_timeout),
        DnsAddrPorts(std::move(dns)), Inet4Address(std::move(v4)), Inet6Address(std::move(v6)),
        DisableICMPForwarding(disable_icmp_forwarding) {}

  bool ShouldHijackDns(const netip::AddrPort& dst) const {
    for (const auto& e : DnsAddrPorts) {
      if (e == dst) return true;
      if (e.Addr().IsUnspecified() && dst.Port() == 53) return true;
    }
    return false;
  }

  void NewConnection(net::ConnPtr conn, netip::AddrPort src, netip::AddrPort dst) override {
    // Fetched first because `conn` is moved away in the same call that needs its executor.
    const auto ex = conn->executor();
    if (ShouldHijackDns(dst)) {
      log::Debugln("[DNS] hijack tcp:{}", dst.String());
      spawn(ex, relayDns(std::move(conn)), "tun dns tcp");
      return;
    }
    // The metadata is built from *conn while this function still owns it, so this has to come
    // before the move into HandleTCPConn. The additions are left empty here and applied after the
    // address fields are set, so that a field changed by an addition is not overwritten.
    auto m = inbound::NewSocket(transport::socks5::AddrFromStdAddrPort(dst.Addr(), dst.Port()), *conn,
                                constant::Type::Tun, {});
    m->SrcIP = src.Addr();
    m->SrcPort = src.Port();
    m->InIP = dst.Addr();
    m->InPort = dst.Port();
    m->RawSrcAddr = std::make_shared<netip::TCPAddr>(src);
    m->RawDstAddr = std::make_shared<netip::TCPAddr>(dst);
    inbound::ApplyAdditions(*m, additions_);
    spawn(ex, tunnel_->HandleTCPConn(std::move(conn), std::move(m)), "tun tcp connection");
  }

  void NewPacket(netip::AddrPort src, netip::AddrPort dst, buf::Buffer payload,
                 std::shared_ptr<UdpReply> reply) override {
    if (ShouldHijackDns(dst)) {
      log::Debugln("[DNS] hijack udp:{} from {}", dst.String(), src.String());
      // The relay outlives this call, so it gets its own copy of the query. An oversized query is
      // dropped before a slot is counted, which is why that return has nothing to give back.
      std::string query(payload.String());
      if (query.size() > dns::kRelayPacketCap) return;
      // A query flood must not hold tasks and buffers without limit: the
      // slot is given back when the relay drops its reply callback.
      if (dnsRelays_->in_flight.fetch_add(1, std::memory_order_relaxed) >= kMaxDnsRelaysInFlight) {
        // fetch_add returns the count before this query. If that was already at the limit, this
        // query is one too many and must undo its own increment, since no RelaySlot exists yet to
        // do it.
        dnsRelays_->in_flight.fetch_sub(1, std::memory_order_relaxed);
        dnsRelays_->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      auto slot = std::make_shared<RelaySlot>(dnsRelays_);
      auto ctx = Context::WithTimeout(Context::Background(), 5s);
      // The callback holds the slot and the reply writer for as long as the relay keeps it, so the
      // slot is freed even if no answer arrives. Answers are written with `dst` as their source,
      // so the client sees them coming from the server it asked.
      dns::StartRelayDnsPacket(io_pool().next(), ctx, std::move(query), [reply, dst, slot](std::string answer) {
        reply->Write({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()}, dst);
      });
      return;
    }
    auto packet = std::make_shared<TunPacket>(src, dst, std::move(payload), std::move(reply), udpTimeout_);
    auto m = inbound::NewPacket(transport::socks5::AddrFromStdAddrPort(dst.Addr(), dst.Port()), *packet,
                                constant::Type::Tun, additions_);
    tunnel_->HandleUDPPacket(std::move(packet), std::move(m));
  }

  PingAction PreparePing(const netip::Addr& src, const netip::Addr& dst) override {
    bool local = DisableICMPForwarding || resolver::IsFakeIP(dst);
    for (const auto* l : {&Inet4Address, &Inet6Address})
      for (const auto& p : *l) local = local || p.Contains(dst);
    if (local) {
      log::Infoln("[ICMP] {} {} --> {} using fake ping echo", dst.Is4() ? "icmp" : "icmpv6", src.String(),
                  dst.String());
      return PingAction::LocalEcho;
    }
    log::Infoln("[ICMP] {} {} --> {} using DIRECT", dst.Is4() ? "icmp" : "icmpv6", src.String(), dst.String());
    return PingAction::Forward;
  }

  Status ControlPingSocket(const netip::Addr& dst, int fd) override {
    auto control = dialer::ICMPControl(dst);
    // The control function takes an address with a port, and ICMP has none, so 0 fills the place.
    return control(dst.Is4() ? "ip4:icmp" : "ip6:ipv6-icmp", netip::AddrPort(dst, 0).String(), fd);
  }

 private:
  // Held through a shared_ptr so that relays still running when the Handler is destroyed can count
  // down safely.
  struct RelayCount {
    std::atomic<int> in_flight{0};
    std::atomic<std::uint64_t> dropped{0};
  };
  // Gives one place back when destroyed. The constructor does not count up, as the caller has
  // already done so. It is held by shared_ptr because copying the slot itself would give the place
  // back twice.
  struct RelaySlot {
    explicit RelaySlot(std::shared_ptr<RelayCount> c) : count(std::move(c)) {}
    ~RelaySlot() { count->in_flight.fetch_sub(1, std::memory_order_relaxed); }
    std::shared_ptr<RelayCount> count;
  };

 public:
  std::uint64_t DnsRelaysDropped() const noexcept { return dnsRelays_->dropped.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<RelayCount> dnsRelays_ = std::make_shared<RelayCount>();

  static Task<void> relayDns(net::ConnPtr conn) {
    (void)co_await dns::RelayDnsConn(Context::Background(), std::move(conn), 10s);
  }

  constant::TunnelPtr tunnel_;
  inbound::Additions additions_;
  // How long a UDP session of the TUN's lives without a datagram.
  const std::chrono::milliseconds udpTimeout_;

 public:
  const std::vector<netip::AddrPort> DnsAddrPorts;
  const std::vector<netip::Prefix> Inet4Address;
  const std::vector<netip::Prefix> Inet6Address;
  const bool DisableICMPForwarding;
};

// ---- the listener ----

Listener::~Listener() { (void)Close(); }

std::uint64_t Listener::DnsRelaysDropped() const noexcept { return handler_ ? handler_->DnsRelaysDropped() : 0; }

Result<std::shared_ptr<Listener>> Listener::New(listener_config::Tun options, constant::TunnelPtr tunnel,
                                                inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUN"), inbound::WithSpecialRules("")};
  if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
  // Has to run before AutoRedirect is cleared below; otherwise auto-redirect without auto-route
  // would go unreported.
  const auto unapplied = UnappliedOptions(options);
  // Redirection needs the device's routes to select the traffic.
  if (!options.AutoRoute) options.AutoRedirect = false;

  std::string name;
  if (options.FileDescriptor == 0) {
    bool warned = false;
    name = ChooseInterfaceName(options.Device, systemInterfaceNames(), &warned);
    if (warned) log::Warnln("[TUN] Unsupported tunName({}) in {}, force regenerate by ourselves.", options.Device, "linux");
  } else {
    // A descriptor of another process's device is not adopted here.
    name = options.Device;
    if (options.FileDescriptor > 0)
      log::Warnln("[TUN] get tun name failed for fd {}, fallback to use tun interface name {}",
                  options.FileDescriptor, options.Device);
  }

  // The general and the per-family lists are merged here and split again by each prefix's real
  // family when the device options are filled. An IPv6 prefix written under an IPv4 key therefore
  // still reaches the IPv6 list.
  auto routes = options.RouteAddress;
  routes.insert(routes.end(), options.Inet4RouteAddress.begin(), options.Inet4RouteAddress.end());
  routes.insert(routes.end(), options.Inet6RouteAddress.begin(), options.Inet6RouteAddress.end());
  auto excludes = options.RouteExcludeAddress;
  excludes.insert(excludes.end(), options.Inet4RouteExcludeAddress.begin(), options.Inet4RouteExcludeAddress.end());
  excludes.insert(excludes.end(), options.Inet6RouteExcludeAddress.begin(), options.Inet6RouteExcludeAddress.end());

  using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Turns each single value into a range of one, so UID 1000 becomes 1000 to 1000 and takes the
  // same path as the written ranges.
  auto single = [](const auto& v) {
    Ranges r;
    for (auto x : v) r.emplace_back(x, x);
    return r;
  };
  struct RangeSpec {
    const char* what;
    Ranges singles;
    const std::vector<std::string>* texts;
    int bits;
  };
  // The order here fixes the meaning of parsed[0] to parsed[3] further down, so both must change
  // together. `texts` points into `options`, which has to stay in place until the loop is done.
  // UIDs are parsed as 32 bits, ports as 16.
  const RangeSpec specs[] = {
      {"parse include_uid_range", single(options.IncludeUID), &options.IncludeUIDRange, 32},
      {"parse exclude_uid_range", single(options.ExcludeUID), &options.ExcludeUIDRange, 32},
      {"parse exclude_src_port_range", single(options.ExcludeSrcPort), &options.ExcludeSrcPortRange, 16},
      {"parse exclude_dst_port_range", single(options.ExcludeDstPort), &options.ExcludeDstPortRange, 16},
  };
  Ranges parsed[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto r = ParseRanges(specs[i].singles, *specs[i].texts, specs[i].bits);
    if (!r) return Fail(Errorf("{}: {}", specs[i].what, r.error()));
    parsed[i] = std::move(*r);
  }
  // Interface names reach the policy rules as they are written.
  for (const auto* list : {&options.IncludeInterface, &options.ExcludeInterface})
    for (const auto& n : *list)
      if (!SafeRulesetName(n)) return Fail(Errorf("invalid interface name {:?}", n));
  // MAC addresses are just checked: a malformed one refuses the configuration, although the
  // filters themselves are among the options reported as not applied.
  for (const auto& m : options.IncludeMACAddress)
    if (auto st = parseMac(m); !st) return Fail(Errorf("parse include_mac_address: {}", st.error()));
  for (const auto& m : options.ExcludeMACAddress)
    if (auto st = parseMac(m); !st) return Fail(Errorf("parse exclude_mac_address: {}", st.error()));

  std::vector<netip::AddrPort> hijack;
  for (const auto& e : options.DNSHijack) {
    auto ap = ParseDnsHijack(e);
    if (!ap) return Fail(ap.error());
    hijack.push_back(*ap);
  }
  std::vector<std::string> dnsServers;
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address})
    for (const auto& p : *list) {
      const auto a = nextOf(p.Addr());
      dnsServers.push_back(a.String());
      hijack.emplace_back(a, 53);
    }

  // Accepted, so that a configuration naming them still loads, but said
  // once per listener: the TUN does not behave as they ask.
  for (const auto key : unapplied) log::Warnln("[TUN] {} is not applied on this platform", key);

  // Zero or a negative value means 300 seconds. The cap of 1'000'000'000 seconds keeps the
  // conversion to milliseconds well inside 64 bits.
  const auto udpTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(options.UDPTimeout > 0 ? std::min<std::int64_t>(options.UDPTimeout, 1'000'000'000) : 300));
  auto handler = std::make_shared<Handler>(tunnel, additions, hijack, options.Inet4Address, options.Inet6Address,
                                           options.DisableICMPForwarding, udpTimeout);
  std::shared_ptr<Listener> l(new Listener());
  l->options_ = options;
  l->handler_ = handler;
  l->tunName_ = name;

  // Returns must go through this once resources are attached to `l`. Close skips what was not set
  // up, and its own status is dropped so that the first error is the one reported.
  auto fail = [&](Error e) -> Result<std::shared_ptr<Listener>> {
    (void)l->Close();
    return Fail(std::move(e));
  };

  if (options.AutoRoute || options.AutoDetectInterface) {
    auto mon = StartDefaultInterfaceMonitor();
    if (!mon) return fail(Errorf("start DefaultInterfaceMonitor: {}", mon.error()));
    l->defaultInterfaceMonitor_ = *mon;
    l->defaultInterfaceMonitor_->RegisterCallback(OnDefaultInterfaceChanged);
    // Refused before a device is made; the finder itself waits for the
    // device's real name (the kernel fills in a pattern such as tun%d).
    if (options.AutoDetectInterface && dialer::GlobalInterfaceFinder())
      return fail(Error::New("not allowed two tun listener using auto-detect-interface"));
  }

  DeviceOptions d;
  d.Name = name;
  d.Inet4Address = options.Inet4Address;
  d.Inet6Address = options.Inet6Address;
  d.MTU = options.MTU == 0 ? 9000 : options.MTU;
  d.GSO = options.GSO;
  d.AutoRoute = options.AutoRoute;
  d.TableIndex = options.IPRoute2TableIndex == 0 ? 2022 : static_cast<int>(options.IPRoute2TableIndex);
  d.RuleIndex = options.IPRoute2RuleIndex == 0 ? 9000 : static_cast<int>(options.IPRoute2RuleIndex);
  // Numbers left to their defaults move aside for another TUN of this
  // process; numbers the user wrote are refused when taken.
  d.MoveTable = options.IPRoute2TableIndex == 0;
  d.MoveRule = options.IPRoute2RuleIndex == 0;
  for (const auto& p : routes) (p.Addr().Is4() ? d.Inet4RouteAddress : d.Inet6RouteAddress).push_back(p);
  for (const auto& p : excludes) (p.Addr().Is4() ? d.Inet4RouteExcludeAddress : d.Inet6RouteExcludeAddress).push_back(p);
  d.StrictRoute = options.StrictRoute;
  // A range whose start lies above its end selects nothing: the kernel
  // refuses such rules.
  for (const auto& [a, b] : parsed[0])
    if (a <= b) d.IncludeUID.emplace_back(a, b);
  for (const auto& [a, b] : parsed[1])
    if (a <= b) d.ExcludeUID.emplace_back(a, b);
  for (const auto& [a, b] : parsed[2])
    if (a <= b) d.ExcludeSrcPort.emplace_back(a, b);
  for (const auto& [a, b] : parsed[3])
    if (a <= b) d.ExcludeDstPort.emplace_back(a, b);
  d.IncludeInterface = options.IncludeInterface;
  d.ExcludeInterface = options.ExcludeInterface;
  if (options.AutoRoute && (!options.AutoDetectInterface || options.StrictRoute)) {
    // Without interface binding the core's own connections would follow
    // the device's default route back into it, and strict routing refuses
    // bound sockets too: they carry a routing mark instead (the user's
    // routing-mark when one is set, else the output mark), and a rule sends
    // marked packets to the main table.
    const auto want = static_cast<std::int32_t>(options.AutoRedirectOutputMark == 0 ? kOutputMark
                                                                                    : options.AutoRedirectOutputMark);
    // Remembered even when the global mark is already taken, because FollowRoutingMark falls back
    // to it if the user's mark goes away. routingMark_ is set just when the swap succeeds, as that
    // marks the value as ours to give back. If the user had set 0x10, the swap fails and the rule
    // below is made for 0x10.
    l->ownMark_ = want;
    if (dialer::CompareAndSwapGlobalRoutingMark(0, want)) l->routingMark_ = want;
    d.OutputMark = static_cast<std::uint32_t>(dialer::GlobalRoutingMark());
  }
  auto dev = Device::Open(d);
  if (!dev) return fail(Errorf("configure tun interface: {}", dev.error()));
  l->tunIf_ = std::move(*dev);
  // The kernel may have completed a name pattern, so the real name is read back here. The index
  // too is known just now, and the monitor is told to skip it so that the TUN is not taken for the
  // default interface.
  l->tunName_ = l->tunIf_->Name();
  if (l->defaultInterfaceMonitor_) l->defaultInterfaceMonitor_->SetSkipIndex(l->tunIf_->Index());
  if (options.AutoDetectInterface) {
    auto finder = std::make_shared<DialerInterfaceFinder>(l->tunName_, l->defaultInterfaceMonitor_);
    // Checked again because another listener may have claimed the finder since the early test. The
    // member is set after the swap succeeds, so Close does not release a finder that belongs to
    // someone else.
    if (!dialer::CompareAndSwapGlobalInterfaceFinder(nullptr, finder))
      return fail(Error::New("not allowed two tun listener using auto-detect-interface"));
    l->cDialerInterfaceFinder_ = finder;
  }

  l->dnsServerIp_ = dnsServers;
  resolver::AddSystemDnsBlacklist(l->dnsServerIp_);

  const auto stackName = constant::String(options.Stack);
  if (stackName == "unknown") return fail(Errorf("unknown stack: {}", stackName));
  StackOptions so;
  so.Kind = options.Stack == constant::TUNStack::GVisor  ? StackKind::kGVisor
            : options.Stack == constant::TUNStack::Mixed ? StackKind::kMixed
                                                         : StackKind::kSystem;
  so.UDPTimeout = udpTimeout;
  // The stack borrows the descriptor, so tunIf_ must stay open until the stack is closed. Of each
  // family, just the first configured prefix is passed on.
  so.Fd = l->tunIf_->Fd();
  so.MTU = d.MTU;
  so.VnetHdr = l->tunIf_->VnetHdr();
  if (!options.Inet4Address.empty()) so.Inet4Address = options.Inet4Address.front();
  if (!options.Inet6Address.empty()) so.Inet6Address = options.Inet6Address.front();
  so.Handler = handler;
  auto stack = StartSystemStack(std::move(so));
  if (!stack) return fail(stack.error());
  l->tunStack_ = *stack;

  if (options.AutoRoute) {
    // A crashed run's redirection under this table number goes first.
    const int table = l->tunIf_->TableIndex();
    if (options.AutoRedirect) {
      // Port 0 lets the system choose a free port, which is then read back from the listener's
      // address for the redirect rules.
      auto redir = redir_listener::New("[::]:0", tunnel, additions, constant::Type::Tun);
      if (!redir) return fail(Errorf("start auto-redirect listener: {}", redir.error()));
      l->redirListener_ = *redir;
      auto bound = netip::AddrPort::Parse(l->redirListener_->Address());
      if (!bound) return fail(Errorf("auto-redirect listener address: {}", bound.error()));
      // Set before the rules are installed, so that Close also removes what a failed installation
      // may have left.
      l->redirectTable_ = table;
      RedirectOptions ro;
      ro.TunName = l->tunName_;
      ro.TableIndex = table;
      ro.Port = bound->Port();
      ro.ExcludeInterface = d.ExcludeInterface;
      ro.ExcludeSrcPort = d.ExcludeSrcPort;
      ro.ExcludeDstPort = d.ExcludeDstPort;
      if (auto st = InstallRedirect(ro); !st) return fail(st.error());
    } else if (auto st = RemoveRedirect(table); !st) {
      // Unlike a failed installation, this does not stop the listener from starting.
      log::Debugln("[TUN] remove stale auto-redirect table: {}", st.error());
    }
  }

  if (!options.AutoDetectInterface) resolver::ResetConnection();

  std::string shown = l->tunName_;
  if (options.FileDescriptor != 0) shown = fmt::format("{}(fd={})", shown, options.FileDescriptor);
  l->addrStr_ = fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", shown,
                            prefixList(options.Inet4Address), prefixList(options.Inet6Address), d.MTU,
                            options.AutoRoute, options.AutoRedirect, stackName);
  return l;
}

// Moves the device's rule to the mark that sockets are to carry, and returns that mark; the global
// mark is left to the caller, who must use the returned value. With an own mark of 0x2024, a user
// mark of 0x10 moves the rule to 0x10, and a later 0 brings it back to 0x2024. A listener that
// keeps no mark returns the user's value unchanged.
std::int32_t Listener::FollowRoutingMark(std::int32_t user) {
  if (ownMark_ == 0 || !tunIf_) return user;
  std::int32_t mark = user != 0 ? user : ownMark_;
  if (auto st = tunIf_->SetOutputMark(static_cast<std::uint32_t>(mark)); !st) {
    // The sockets keep the mark the rule names: a mismatch would loop.
    log::Errorln("[TUN] move the rule for the routing mark to {:#x}: {}", mark, st.error());
    mark = static_cast<std::int32_t>(tunIf_->OutputMark());
  }
  // Given back on Close only when it is this listener's own.
  routingMark_ = mark == ownMark_ && user == 0 ? ownMark_ : 0;
  return mark;
}

// Puts this listener's finder and mark back if the global places are empty. The swap expects an
// empty place, so a value set by the user or by another listener stays.
void Listener::OnReload() {
  if (cDialerInterfaceFinder_) (void)dialer::CompareAndSwapGlobalInterfaceFinder(nullptr, cDialerInterfaceFinder_);
  if (routingMark_ != 0) (void)dialer::CompareAndSwapGlobalRoutingMark(0, routingMark_);
}

// Runs every step even after one has failed and returns the last error. The flag is set first, so
// a second call, such as the destructor's, does nothing and reports success.
Status Listener::Close() {
  if (closed_) return {};
  closed_ = true;
  if (!dnsServerIp_.empty()) resolver::RemoveSystemDnsBlacklist(dnsServerIp_);
  if (cDialerInterfaceFinder_)
    (void)dialer::CompareAndSwapGlobalInterfaceFinder(cDialerInterfaceFinder_, nullptr);
  Error last;
  // Redirected connections stop coming before the listener goes.
  if (redirectTable_ != 0)
    if (auto st = RemoveRedirect(redirectTable_); !st) last = st.error();
  if (redirListener_)
    if (auto st = redirListener_->Close(); !st) last = st.error();
  // The stack goes before the device because it reads and writes through the device's descriptor.
  if (tunStack_)
    if (auto st = tunStack_->Close(); !st) last = st.error();
  if (tunIf_)
    if (auto st = tunIf_->Close(); !st) last = st.error();
  // Given back once its rule is gone, so no unmarked socket meets it.
  if (routingMark_ != 0) (void)dialer::CompareAndSwapGlobalRoutingMark(routingMark_, 0);
  if (defaultInterfaceMonitor_)
    if (auto st = defaultInterfaceMonitor_->Close(); !st) last = st.error();
  if (last) return Fail(last);
  return {};
}

}  // namespace drovane::tun
