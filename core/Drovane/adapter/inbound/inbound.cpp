/*
 * Turns accepted connections and received datagrams into metadata records, decides by IP who may
 * connect or skip authentication, and opens the inbound sockets. A builder parses the requested
 * destination first, then sets network and type, then the source and inbound addresses, and runs
 * the caller's additions last so they can override the rest. The IP lists and the socket settings
 * are process-wide: lists are swapped whole behind atomic pointers, settings sit behind a shared
 * mutex. Opening a TCP listener checks the address, creates and binds the socket under those
 * settings, and wraps it so that accepted connections pick up the current keep-alive options.
 */
#include "adapter/inbound/inbound.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <cerrno>
#include <shared_mutex>

#include "common/async/io_pool.h"
#include "common/atomic/shared_ptr.h"
#include "common/net/addr.h"
#include "common/netip/asio_conv.h"
#include "common/netip/hostport.h"
#include "common/netip/hosttext.h"
#include "common/pool/pool.h"
#include "component/keepalive/keepalive.h"

namespace drovane::inbound {

namespace asio = boost::asio;
using boost::system::error_code;

// ---- additions ----

Addition WithInName(std::string name) {
  // The captured string is copied into the record, not moved, so one addition can be applied to
  // many records.
  return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string rules) {
  return [rules = std::move(rules)](constant::Metadata& m) { m.SpecialRules = rules; };
}
Addition WithSpecialProxy(std::string proxy) {
  return [proxy = std::move(proxy)](constant::Metadata& m) { m.SpecialProxy = proxy; };
}

namespace {

// A plain IP and port (no raw address under it), as the destination setter
// reads one; none otherwise.
std::optional<netip::AddrPort> plainIPPort(const netip::NetAddr& addr) {
  // An address that wraps another is left to the caller, which looks one level down before using
  // the slower path.
  if (addr.RawAddr()) return std::nullopt;
  auto ap = addr.AddrPort();
  // Port 0 or an unset IP is not decided here; such an address goes on to SetRemoteAddr in
  // ipPortOf.
  if (!ap || ap->Port() == 0 || !ap->Addr().IsValid()) return std::nullopt;
  return netip::AddrPort(ap->Addr().Unmap(), ap->Port());
}

// The IP and port of an address, as the destination setter reads it; ip
// and port are left as they were when it has none.
bool ipPortOf(const net::AddrPtr& addr, netip::Addr& ip, std::uint16_t& port) {
  if (!addr) return false;
  // Every datagram reads two: a plain address, or one right under the one
  // given, is read without a scratch record.
  auto plain = plainIPPort(*addr);
  if (!plain) {
    if (auto raw = addr->RawAddr()) plain = plainIPPort(*raw);
  }
  if (plain) {
    ip = plain->Addr();
    port = plain->Port();
    return true;
  }
  // Parsing into a scratch record lets the destination setter serve for source and inbound
  // addresses too, without touching the caller's own destination fields. A truthy result from
  // SetRemoteAddr is an error.
  constant::Metadata scratch;
  if (scratch.SetRemoteAddr(addr.get())) return false;
  ip = scratch.DstIP;
  port = scratch.DstPort;
  return true;
}

// An address's IP for the filters: unmapped, without zone; unset when none.
netip::Addr filterIP(const net::AddrPtr& addr) {
  netip::Addr ip;
  std::uint16_t port = 0;
  if (!ipPortOf(addr, ip, port)) return {};
  return ip.Unmap().WithZone("");
}

// An empty list contains nothing, so the result is false.
bool anyContains(const std::vector<netip::Prefix>& list, const netip::Addr& ip) {
  for (const auto& p : list)
    if (p.Contains(ip)) return true;
  return false;
}

}  // namespace

namespace {
// What WithSrcAddr and WithInAddr do, without a function object made for
// each datagram (ipPortOf sets nothing when it fails).
void applySrcAddr(constant::Metadata& m, const net::AddrPtr& addr) { (void)ipPortOf(addr, m.SrcIP, m.SrcPort); }
void applyInAddr(constant::Metadata& m, const net::AddrPtr& addr) { (void)ipPortOf(addr, m.InIP, m.InPort); }
}  // namespace

Addition WithSrcAddr(net::AddrPtr addr) {
  // The closure shares ownership of the address and reads it each time it runs, not when the
  // addition is made.
  return [addr = std::move(addr)](constant::Metadata& m) { applySrcAddr(m, addr); };
}
Addition WithInAddr(net::AddrPtr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { applyInAddr(m, addr); };
}
Addition WithDstAddr(net::AddrPtr addr) {
  // The error is dropped, so the record is passed on even when the address gives no destination.
  return [addr = std::move(addr)](constant::Metadata& m) { (void)m.SetRemoteAddr(addr.get()); };
}
Addition Placeholder() {
  return [](constant::Metadata&) {};
}

// Additions run in span order. Empty function objects are skipped because calling one would throw
// std::bad_function_call.
void ApplyAdditions(constant::Metadata& m, std::span<const Addition> additions) {
  for (const auto& a : additions)
    if (a) a(m);
}

// ---- builders ----

namespace {

// t's destination into m, a fresh record.
void parseSocksAddrInto(constant::Metadata& m, std::span<const std::uint8_t> t) {
  if (t.empty()) return;
  // Reads a big-endian port at offset i: bytes 0x01 0xBB give 1 * 256 + 187 = 443. If the two
  // bytes do not both fit in t, the port is 0.
  auto port_at = [&](std::size_t i) -> std::uint16_t {
    if (t.size() < i + 2) return 0;
    return static_cast<std::uint16_t>((t[i] << 8) | t[i + 1]);
  };
  switch (t[0]) {
    case transport::socks5::kAtypIPv4:
      // One type byte, four address bytes and two port bytes make 7; a shorter input leaves the
      // destination unset.
      if (t.size() >= 7) {
        m.DstIP = netip::Addr::From4({t[1], t[2], t[3], t[4]});
        m.DstPort = port_at(5);
      }
      break;
    case transport::socks5::kAtypDomainName:
      // t[1] is the name's length and the name starts at t[2]. For "example.com" t[1] is 11, the
      // name takes bytes 2 to 12 and the port is read at 13. This check covers the name only; a
      // port that is cut off comes out as 0 through port_at.
      if (t.size() >= 2 && t.size() >= 2u + t[1]) {
        std::string host(reinterpret_cast<const char*>(t.data() + 2), t[1]);
        while (!host.empty() && host.back() == '.') host.pop_back();
        // A name no host has stays out: the record names no destination.
        if (!netip::HostTextAllowed(host)) break;
        m.Host = std::move(host);
        m.DstPort = port_at(2 + t[1]);
      }
      break;
    case transport::socks5::kAtypIPv6:
      // One type byte, sixteen address bytes and two port bytes make 19, with the port at offset
      // 17.
      if (t.size() >= 19) {
        std::array<std::uint8_t, 16> b{};
        std::copy_n(t.begin() + 1, 16, b.begin());
        m.DstIP = netip::Addr::From16(b);
        m.DstPort = port_at(17);
      }
      break;
    default:
      break;
  }
  // A mapped address sent in the IPv6 form ends up the same as one sent in the IPv4 form, so both
  // compare equal later.
  m.DstIP = m.DstIP.Unmap();
}

}  // namespace

constant::Metadata ParseSocksAddr(std::span<const std::uint8_t> t) {
  constant::Metadata m;
  parseSocksAddrInto(m, t);
  return m;
}

std::shared_ptr<constant::Metadata> NewSocket(const transport::socks5::Addr& target, const net::Conn& conn,
                                              constant::Type source, std::span<const Addition> additions) {
  auto m = std::make_shared<constant::Metadata>(ParseSocksAddr(target.Bytes()));
  m->NetWork = constant::NetWork::TCP;
  m->Type = source;
  applySrcAddr(*m, conn.RemoteAddr());
  applyInAddr(*m, conn.LocalAddr());
  ApplyAdditions(*m, additions);
  return m;
}

std::shared_ptr<constant::Metadata> NewHTTP(const transport::socks5::Addr& target, const net::Conn& src,
                                            std::span<const Addition> additions) {
  auto m = std::make_shared<constant::Metadata>(ParseSocksAddr(target.Bytes()));
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  // The raw addresses are stored first because the two calls below read them back from the record.
  // RawDstAddr holds the local end of the client's connection here, not the requested target,
  // which is in Host or DstIP.
  m->RawSrcAddr = src.RemoteAddr();
  m->RawDstAddr = src.LocalAddr();
  applySrcAddr(*m, m->RawSrcAddr);
  applyInAddr(*m, m->RawDstAddr);
  ApplyAdditions(*m, additions);
  return m;
}

std::optional<netip::HostPort> ParseAuthority(std::string_view authority) {
  netip::HostPort hp;
  if (auto split = netip::SplitHostPort(authority)) {
    hp = std::move(*split);
  } else {
    // No port: a name, an address or a bracketed IPv6 address alone.
    hp.host = std::string(authority);
    // The default port is set as text so that it goes through the same port check as a given one.
    hp.port = "80";
    if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
      hp.host = hp.host.substr(1, hp.host.size() - 2);
      // Brackets without a port, as in "[::1]", are stripped to "::1", and what is left must parse
      // as an IP address.
      if (!netip::Addr::Parse(hp.host)) return std::nullopt;
    } else if (hp.host.find_first_of("[]") != std::string::npos) {
      // A bracket anywhere else, as in "[::1" or "a]b", cannot belong to a host name.
      return std::nullopt;
    }
  }
  const auto port = netip::ParsePort(hp.port, netip::PortRule{.min = 1});
  if (!port) return std::nullopt;
  // Brackets are for IPv6 addresses only, and a bare colon is one too.
  const bool bracketed = !authority.empty() && authority.front() == '[';
  // This repeats the address check for hosts that came out of the split, where the brackets are
  // already gone; the authority's first character still tells that they were there.
  if ((bracketed || hp.host.find(':') != std::string::npos) && !netip::Addr::Parse(hp.host)) return std::nullopt;
  while (!hp.host.empty() && hp.host.back() == '.') hp.host.pop_back();
  // The checks come after the dots are dropped, so a host made only of dots is refused as empty,
  // and the 255-byte limit does not count trailing dots.
  if (hp.host.empty() || hp.host.size() > 255 || !netip::HostTextAllowed(hp.host)) return std::nullopt;
  hp.port = std::to_string(*port);
  return hp;
}

std::shared_ptr<constant::Metadata> NewHTTPS(std::string_view authority, const net::Conn& conn,
                                             std::span<const Addition> additions) {
  auto m = std::make_shared<constant::Metadata>();
  // An authority that does not parse leaves the destination unset.
  if (auto hp = ParseAuthority(authority)) (void)m->SetRemoteAddress(netip::JoinHostPort(hp->host, hp->port));
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTPS;
  m->RawSrcAddr = conn.RemoteAddr();
  m->RawDstAddr = conn.LocalAddr();
  applySrcAddr(*m, m->RawSrcAddr);
  applyInAddr(*m, m->RawDstAddr);
  ApplyAdditions(*m, additions);
  return m;
}

std::shared_ptr<constant::Metadata> NewPacket(const transport::socks5::Addr& target,
                                              const constant::UDPPacket& packet, constant::Type source,
                                              std::span<const Addition> additions) {
  return NewPacket(target.Bytes(), packet, source, additions);
}

std::shared_ptr<constant::Metadata> NewPacket(std::span<const std::uint8_t> target, const constant::UDPPacket& packet,
                                              constant::Type source, std::span<const Addition> additions) {
  // A record a datagram, made on the inbound's thread and dropped on its
  // session's: from the size-class pool, filled where it lies.
  auto m = std::allocate_shared<constant::Metadata>(pool::ObjectAllocator<constant::Metadata>());
  // The parser writes only the fields it finds, so it relies on this record being newly made.
  parseSocksAddrInto(*m, target);
  m->NetWork = constant::NetWork::UDP;
  m->Type = source;
  // For a packet the client's address is its LocalAddr, where the stream builders use the
  // connection's RemoteAddr.
  m->RawSrcAddr = packet.LocalAddr();
  // Only an IP target has an address to build; for a domain name RawDstAddr keeps its initial
  // value.
  if (m->DstIP.IsValid())
    m->RawDstAddr = std::allocate_shared<netip::UDPAddr>(pool::ObjectAllocator<netip::UDPAddr>(), m->DstIP, m->DstPort);
  applySrcAddr(*m, m->RawSrcAddr);
  // Not every packet type carries its inbound address. The pointer form of dynamic_cast gives null
  // for those, and InIP and InPort then stay as they were.
  if (const auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(&packet)) applyInAddr(*m, in->InAddr());
  ApplyAdditions(*m, additions);
  return m;
}

// ---- filters ----

namespace {

using PrefixList = std::vector<netip::Prefix>;

// Each pointer starts with an empty list and is only ever replaced by another list, so readers
// dereference it without a null check. A reader keeps the list it loaded alive even if a setter
// replaces it meanwhile.
struct Lists {
  atomic::SharedPtr<const PrefixList> skip_auth{std::make_shared<const PrefixList>()};
  atomic::SharedPtr<const PrefixList> allowed{std::make_shared<const PrefixList>()};
  atomic::SharedPtr<const PrefixList> disallowed{std::make_shared<const PrefixList>()};
};

Lists& lists() {
  // Built on first use, which C++ makes thread-safe, so it is ready even for callers running
  // during static initialisation.
  static Lists l;
  return l;
}

}  // namespace

void SetSkipAuthPrefixes(std::vector<netip::Prefix> p) {
  lists().skip_auth.store(std::make_shared<const PrefixList>(std::move(p)));
}
// Returns a copy; changing it has no effect until it is passed back to the setter.
std::vector<netip::Prefix> SkipAuthPrefixes() { return *lists().skip_auth.load(); }
void SetAllowedIPs(std::vector<netip::Prefix> p) {
  lists().allowed.store(std::make_shared<const PrefixList>(std::move(p)));
}
std::vector<netip::Prefix> AllowedIPs() { return *lists().allowed.load(); }
void SetDisAllowedIPs(std::vector<netip::Prefix> p) {
  lists().disallowed.store(std::make_shared<const PrefixList>(std::move(p)));
}
std::vector<netip::Prefix> DisAllowedIPs() { return *lists().disallowed.load(); }

bool IsRemoteAddrAllowed(const net::AddrPtr& addr) {
  const auto ip = filterIP(addr);
  if (!ip.IsValid()) return false;
  if (!anyContains(*lists().allowed.load(), ip)) return false;
  // The two lists are loaded separately, so a check running during an update may see one new list
  // and one old.
  return !anyContains(*lists().disallowed.load(), ip);
}

bool SkipAuthRemoteAddr(const net::AddrPtr& addr) {
  const auto ip = filterIP(addr);
  // Without a usable IP the client has to authenticate.
  if (!ip.IsValid()) return false;
  return anyContains(*lists().skip_auth.load(), ip);
}

// ---- listen ----

namespace {

// Only kEnabled makes Listen ask for multipath; kDefault and kDisabled both lead to plain TCP.
enum class MultipathSetting { kDefault, kEnabled, kDisabled };

// mu guards both fields: setters take it exclusively, readers and the listen functions take it
// shared. Fast Open is off until SetTfo(true).
struct ListenSettings {
  std::shared_mutex mu;
  bool disable_tfo = true;
  MultipathSetting mptcp = MultipathSetting::kDefault;
};

ListenSettings& listenSettings() {
  static ListenSettings s;
  return s;
}

#ifndef IPPROTO_MPTCP
// Lets the code build with system headers that lack the constant; whether multipath works is
// decided by the running kernel.
constexpr int kIpprotoMptcp = 262;
#else
constexpr int kIpprotoMptcp = IPPROTO_MPTCP;
#endif

// Gives every accepted connection the keep-alive settings in force when it
// is accepted. Each lane (io thread) accepts on its own and keeps what it
// accepted.
class InboundTcpListener final : public net::LanedListener {
 public:
  // applied_ is sized through l_, since l has been moved from by then. This needs l_ to be
  // declared before applied_, because members are initialised in declaration order.
  explicit InboundTcpListener(std::shared_ptr<net::TcpListener> l) : l_(std::move(l)), applied_(l_->Lanes()) {}

  // A caller that knows nothing of lanes accepts on the first one only.
  Task<Result<net::ConnPtr>> Accept() override { return AcceptLane(0); }
  Task<Result<net::ConnPtr>> AcceptLane(std::size_t i) override {
    auto r = co_await l_->AcceptLane(i);
    // Errors and null connections are passed on untouched, so keepAlive can dereference its
    // connection.
    if (!r || !*r) co_return r;
    keepAlive(i, **r);
    co_return std::move(*r);
  }
  std::size_t Lanes() const override { return l_->Lanes(); }
  Executor LaneExecutor(std::size_t i) const override { return l_->LaneExecutor(i); }
  Status Close() override { return l_->Close(); }
  net::AddrPtr Addr() const override { return l_->Addr(); }

 private:
  // Compared as a whole, so a change in any one field makes a lane write its options again.
  struct Settings {
    bool disabled = false;
    std::int64_t idle = 0, interval = 0;
    bool operator==(const Settings&) const = default;
  };
  // A lane's own record, on a cache line of its own: lanes run on threads
  // of their own.
  struct alignas(64) Applied {
    std::optional<Settings> settings;
  };

  // An accepted socket inherits the listening socket's keep-alive options,
  // so they are written to the listening socket once per change of the
  // settings, and to a connection only when the settings changed since the
  // lane's last one (it may have been queued before the listening socket
  // took them). Each lane keeps its own record, written through its own
  // descriptor, on its own thread.
  void keepAlive(std::size_t lane, const net::Conn& c) {
    const Settings now{keepalive::DisableKeepAlive(), keepalive::KeepAliveIdle().count(),
                       keepalive::KeepAliveInterval().count()};
    auto& applied = applied_[lane].settings;
    // A lane's first accept finds no record and so writes the options.
    if (applied && *applied == now) return;
    auto apply = [&now](int fd) {
      const keepalive::TCPConn tc(fd);
      if (now.disabled) return tc.SetKeepAlive(false);
      return tc.SetKeepAliveConfig(keepalive::KeepAliveConfig{true, std::chrono::nanoseconds(now.idle),
                                                              std::chrono::nanoseconds(now.interval), 0});
    };
    // The listening socket is written before the connection, so that connections arriving from
    // here on already inherit the new options.
    const bool listenerTook = static_cast<bool>(apply(l_->NativeHandle(lane)));
    if (const int fd = c.NativeHandle(); fd >= 0) (void)apply(fd);
    // The settings are recorded only if the listening socket accepted them. Otherwise the next
    // accept tries again, and until that works each connection gets the options directly.
    if (listenerTook) applied = now;
  }

  std::shared_ptr<net::TcpListener> l_;
  std::vector<Applied> applied_;
};

bool isIPNetwork(std::string_view network) {
  for (std::string_view n : {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "ip", "ip4", "ip6"})
    if (network == n) return true;
  return false;
}

// The endpoint of a checked address; an empty host is the any-address of the
// network's family.
template <typename Endpoint>
Result<Endpoint> endpointOf(std::string_view network, std::string_view address) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = netip::ParsePort(hp->port, netip::PortRule{.empty_is_zero = true});
  if (!port) return Fail(port.error());
  boost::asio::ip::address ip;
  if (hp->host.empty()) {
    if (network.ends_with('4'))
      ip = boost::asio::ip::address_v4::any();
    else
      ip = boost::asio::ip::address_v6::any();
  } else {
    auto a = netip::Addr::Parse(hp->host);
    if (!a) return Fail(Errorf("invalid network address: {}", address));
    ip = netip::ToAsio(*a);
  }
  return Endpoint(ip, *port);
}

}  // namespace

void SetTfo(bool enabled) {
  std::unique_lock lk(listenSettings().mu);
  // The flag is stored inverted, and Tfo() inverts it back.
  listenSettings().disable_tfo = !enabled;
}
bool Tfo() {
  std::shared_lock lk(listenSettings().mu);
  return !listenSettings().disable_tfo;
}
void SetMPTCP(bool enabled) {
  std::unique_lock lk(listenSettings().mu);
  listenSettings().mptcp = enabled ? MultipathSetting::kEnabled : MultipathSetting::kDisabled;
}
bool MPTCP() {
  std::shared_lock lk(listenSettings().mu);
  return listenSettings().mptcp == MultipathSetting::kEnabled;
}

Result<std::string> PreResolve(std::string_view network, std::string_view address) {
  if (!isIPNetwork(network)) return std::string(address);
  auto hp = netip::SplitHostPort(address);
  // An address that does not split is returned as it is; endpointOf splits it again and reports
  // the error.
  if (!hp || hp->host.empty()) return std::string(address);
  if (hp->host == "localhost") {
    const bool v6 = network == "ip6" || network == "tcp6" || network == "udp6";
    return netip::JoinHostPort(v6 ? "::1" : "127.0.0.1", hp->port);
  }
  // Names are not looked up: any host other than "localhost" that is not an IP literal fails here.
  if (!netip::Addr::Parse(hp->host)) return Fail(Errorf("invalid network address: {}", address));
  return std::string(address);
}

Result<net::ListenerPtr> Listen(std::span<const Executor> lanes, std::string_view network, std::string_view address) {
  auto checked = PreResolve(network, address);
  if (!checked) return Fail(checked.error());
  auto ep = endpointOf<asio::ip::tcp::endpoint>(network, *checked);
  if (!ep) return Fail(ep.error());

  // Held until return, so both settings stay fixed while the socket is set up, and setters wait.
  // Read the fields directly below: Tfo() and MPTCP() would lock mu again on the same thread,
  // which std::shared_mutex does not permit.
  std::shared_lock lk(listenSettings().mu);
  auto fail = [&](const Error& e) {
    return Fail(Errorf("listen tcp {}: {}", net::TcpAddrFromEndpoint(*ep)->String(), e));
  };
  const int family = ep->protocol().family();
  int fd = -1;
  if (listenSettings().mptcp == MultipathSetting::kEnabled)
    fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, kIpprotoMptcp);
  // A kernel without multipath support refuses the protocol: plain TCP then.
  if (fd < 0) fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(Error::FromErrno(errno));
  // Address reuse and the IPv6-only option must be set before bind to affect it. Reuse lets a
  // restarted listener take its port while old connections are still in TIME_WAIT.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Only "tcp6" asks to keep IPv4 clients out; with "tcp" on the any-address the system's default
  // decides.
  if (family == AF_INET6 && network == "tcp6") (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, ep->data(), static_cast<socklen_t>(ep->size())) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(Error::FromErrno(e));
  }
  if (!listenSettings().disable_tfo) {
    // The value is the limit on pending Fast Open requests. The result is ignored, so a kernel
    // that refuses the option still gives a working listener.
    const int qlen = 256;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
  }
  auto l = net::ListenTcpOn(fd, ep->protocol(), lanes);
  if (!l) return fail(l.error());
  return std::make_shared<InboundTcpListener>(std::move(*l));
}

Result<net::ListenerPtr> Listen(const Executor& ex, std::string_view network, std::string_view address) {
  // The span points at the caller's executor itself, making a list of one lane without a copy.
  return Listen(std::span<const Executor>(&ex, 1), network, address);
}

Result<std::shared_ptr<net::UdpConn>> ListenPacket(const Executor& ex, std::string_view network,
                                                   std::string_view address) {
  auto checked = PreResolve(network, address);
  if (!checked) return Fail(checked.error());
  auto ep = endpointOf<asio::ip::udp::endpoint>(network, *checked);
  if (!ep) return Fail(ep.error());
  std::shared_lock lk(listenSettings().mu);
  return net::ListenUdp(ex, *ep);
}

}  // namespace drovane::inbound
