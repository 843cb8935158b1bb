/*
 * Checks how a client's request becomes routing metadata, and which clients and listen addresses
 * are accepted. The address and authority tests feed tables of literals to the parsers. The
 * builder test then sends one real loopback connection through the socket, HTTP and HTTPS builders
 * and a stub datagram through the packet builder. The allow lists, TFO and keep-alive settings are
 * shared by the whole process, so the tests that change them reset them at the end. Listeners that
 * should open bind port 0 and read back the port they were given.
 */
#include "adapter/inbound/inbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/addr.h"
#include "common/netip/net_addr.h"
#include "component/keepalive/keepalive.h"
#include "testing/task.h"

namespace drovane::inbound {
namespace {

namespace socks5 = transport::socks5;
using kalvento::testing::RunOn;

// Wraps an "ip:port" literal as the shared address the inbound functions take, so that tables can
// hold clients as text. IPv6 needs brackets and may carry a zone, as in "[fe80::1%lo]:1000".
net::AddrPtr Tcp(std::string_view ap) { return std::make_shared<netip::TCPAddr>(netip::AddrPort::Parse(ap).value()); }

// Builds a SOCKS5 address byte by byte: type, length, name, then the port with its high byte
// first, so 8080 ends in 0x1f 0x90. Working on bytes lets a test carry names with control
// characters or a NUL. The length is a single byte, so a name may have at most 255 bytes.
socks5::Addr NameTarget(std::string_view name, std::uint16_t port) {
  std::vector<std::uint8_t> b{socks5::kAtypDomainName, static_cast<std::uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return socks5::Addr(b);
}

TEST(InboundSocksAddr, DestinationFromEachAddressType) {
  // A row sets host or a valid ip but not both, and "invalid IP" is how an unset address prints.
  // Where nothing usable is found, the port is 0 as well, even though the target carried one.
  struct Case {
    socks5::Addr target;
    std::string host, ip;
    std::uint16_t port;
  };
  // 255 is the most that the length byte can state; the row using it also has the highest port, so
  // both limits are met at once.
  const std::string longest(255, 'a');
  const std::vector<Case> cases = {
      {socks5::ParseAddr("10.0.0.1:80"), "", "10.0.0.1", 80},
      {socks5::ParseAddr("[2001:db8::1]:443"), "", "2001:db8::1", 443},
      {socks5::ParseAddr("[::ffff:10.0.0.1]:53"), "", "10.0.0.1", 53},
      {NameTarget("example.com...", 8080), "example.com", "invalid IP", 8080},
      {NameTarget(longest, 65535), longest, "invalid IP", 65535},
      {socks5::Addr(std::vector<std::uint8_t>{9, 1, 2}), "", "invalid IP", 0},
      // Names no host has name no destination.
      {NameTarget("a\rb", 80), "", "invalid IP", 0},
      {NameTarget("a\nb", 80), "", "invalid IP", 0},
      {NameTarget("a b", 80), "", "invalid IP", 0},
      {NameTarget(std::string("a\0b", 3), 80), "", "invalid IP", 0},
      {NameTarget("a\x7f", 80), "", "invalid IP", 0},
  };
  for (const auto& c : cases) {
    const auto m = ParseSocksAddr(c.target.Bytes());
    EXPECT_EQ(m.Host, c.host) << c.target.String();
    EXPECT_EQ(m.DstIP.String(), c.ip) << c.target.String();
    EXPECT_EQ(m.DstPort, c.port) << c.target.String();
  }
}

// A datagram without payload and with two fixed addresses. LocalAddr stands for the sending client
// and InAddr for the listening side, so NewPacket must take SrcIP from the first and InPort from
// the second.
class FakePacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  std::span<const std::uint8_t> Data() const override { return {}; }
  void Drop() override {}
  net::AddrPtr LocalAddr() const override { return Tcp("192.168.1.9:5000"); }
  net::AddrPtr InAddr() const override { return Tcp("127.0.0.1:7890"); }
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t>, net::AddrPtr) override { co_return net::IoResult{}; }
};

// CONNECT authorities: what names a destination, and what names none.
TEST(InboundBuilders, ConnectAuthority) {
  // The bar separates host and port because an IPv6 host has colons of its own. A nullopt means
  // the authority must be refused.
  struct Case {
    std::string authority;
    std::optional<std::string> want;  // "host|port"
  };
  // Without a port the default is 80. A port comes back without leading zeros, so 08443 gives
  // 8443, while 0, 99999, a sign or an empty port is refused. Brackets must hold an IPv6 literal.
  // A name of 255 bytes passes and one of 256 does not; one made of dots alone is empty once they
  // are cut. The explicit length 7 keeps the NUL inside the string, where a plain literal would
  // end.
  const std::vector<Case> cases = {
      {"example.com:443", "example.com|443"},
      {"example.com.:443", "example.com|443"},
      {"example.com", "example.com|80"},
      {"[2001:db8::1]:443", "2001:db8::1|443"},
      {"[2001:db8::1]", "2001:db8::1|80"},
      {"10.0.0.1:08443", "10.0.0.1|8443"},
      {std::string(255, 'n') + ":1", std::string(255, 'n') + "|1"},
      {":::::", std::nullopt},
      {":99999", std::nullopt},
      {"example.com:99999", std::nullopt},
      {"example.com:0", std::nullopt},
      {"example.com:", std::nullopt},
      {"example.com:-1", std::nullopt},
      {"example.com:+80", std::nullopt},
      {"[zz::1]", std::nullopt},
      {"[zz::1]:443", std::nullopt},
      {"[example.com]:443", std::nullopt},
      {"", std::nullopt},
      {":443", std::nullopt},
      {"...:443", std::nullopt},
      {std::string(5000, 'n') + ":443", std::nullopt},
      {std::string(256, 'n') + ":443", std::nullopt},
      {"a\rb:443", std::nullopt},
      {"a\nb:443", std::nullopt},
      {"a b:443", std::nullopt},
      {std::string("a\0b:443", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto hp = ParseAuthority(c.authority);
    // Turns a refusal into nullopt, so one comparison covers both outcomes.
    const std::optional<std::string> got = hp ? std::optional(hp->host + "|" + hp->port) : std::nullopt;
    // Cut to 40 characters because one row is over 5000 long.
    EXPECT_EQ(got, c.want) << c.authority.substr(0, 40);
  }
}

TEST(InboundBuilders, SocketHttpHttpsAndPacket) {
  IoPool pool(1);
  const auto ex = pool.at(0);
  RunOn(ex, [&]() -> Task<void> {
    auto l = Listen(ex, "tcp", "127.0.0.1:0");
    // ASSERT_TRUE contains a plain return, which a coroutine may not have, so the check and the
    // early co_return are written separately.
    EXPECT_TRUE(l.has_value());
    if (!l) co_return;
    const auto at = (*l)->Addr();
    // The kernel completes the handshake from the listen backlog, so the dial can be awaited
    // before Accept on the same coroutine without a deadlock.
    auto dialed = co_await net::DialTcp(ex, net::TcpEndpointFromAddr(at).value());
    auto accepted = co_await (*l)->Accept();
    EXPECT_TRUE(dialed && accepted);
    if (!dialed || !accepted) co_return;
    // On this side the local address is the listener's and the remote one the client's; InPort and
    // SrcPort are checked against these.
    const net::Conn& server = **accepted;
    const auto client = (*dialed)->LocalAddr();

    // The caller's additions come last and override what the builder set.
    const Additions adds = {WithInName("office"), WithSrcAddr(Tcp("10.9.9.9:1")), WithInUser("ann")};
    auto s = NewSocket(socks5::ParseAddr("1.2.3.4:443"), server, constant::Type::Socks5, adds);
    EXPECT_EQ(s->Type, constant::Type::Socks5);
    EXPECT_EQ(s->SrcIP.String(), "10.9.9.9");
    // No addition touches InPort, so it is still the port of the listener.
    EXPECT_EQ(s->InPort, at->AddrPort()->Port());
    EXPECT_EQ(s->InName, "office");
    EXPECT_EQ(s->InUser, "ann");
    // Unset here, while the HTTP request below, built without additions, carries the client's
    // address in it.
    EXPECT_FALSE(s->RawSrcAddr);

    auto h = NewHTTP(NameTarget("example.com", 80), server, {});
    EXPECT_EQ(h->Type, constant::Type::HTTP);
    EXPECT_EQ(h->Host, "example.com");
    EXPECT_EQ(h->SrcPort, client->AddrPort()->Port());
    EXPECT_EQ(h->RawSrcAddr->String(), client->String());

    struct Https {
      std::string authority, host, ip;
      std::uint16_t port;
    };
    // An IP literal goes to DstIP and leaves Host empty; a name does the opposite. A refused
    // authority still yields metadata of type HTTPS, with no host, no valid IP and port 0, so a
    // caller must look at the fields and not for a null result.
    for (const auto& c : std::vector<Https>{{"[2001:db8::1]:443", "", "2001:db8::1", 443},
                                            {"example.com.", "example.com", "invalid IP", 80},
                                            {"[2001:db8::2]", "", "2001:db8::2", 80},
                                            {"10.0.0.1:8443", "", "10.0.0.1", 8443},
                                            {"a\r\nb:443", "", "invalid IP", 0},
                                            {":99999", "", "invalid IP", 0}}) {
      auto m = NewHTTPS(c.authority, server, {});
      EXPECT_EQ(m->Type, constant::Type::HTTPS) << c.authority;
      EXPECT_EQ(m->Host, c.host) << c.authority;
      EXPECT_EQ(m->DstIP.String(), c.ip) << c.authority;
      EXPECT_EQ(m->DstPort, c.port) << c.authority;
    }

    FakePacket p;
    auto byName = NewPacket(NameTarget("dns.test", 53), p, constant::Type::Socks5, {});
    EXPECT_EQ(byName->NetWork, constant::NetWork::UDP);
    // A name has no IP to build a raw destination from, so both stay unset; the IP target below
    // fills RawDstAddr.
    EXPECT_FALSE(byName->RawDstAddr);
    EXPECT_FALSE(byName->DstIP.IsValid());
    EXPECT_EQ(byName->SrcIP.String(), "192.168.1.9");
    EXPECT_EQ(byName->InPort, 7890);
    auto byIP = NewPacket(socks5::ParseAddr("8.8.8.8:53"), p, constant::Type::Tunnel, {});
    EXPECT_TRUE(byIP->RawDstAddr && byIP->RawDstAddr->String() == "8.8.8.8:53");
    (void)(*dialed)->Close();
    (void)(*accepted)->Close();
    (void)(*l)->Close();
  });
}

std::vector<netip::Prefix> Prefixes(std::initializer_list<std::string_view> l) {
  std::vector<netip::Prefix> out;
  for (auto s : l) out.push_back(netip::Prefix::Parse(s).value());
  return out;
}

TEST(InboundFilter, AllowAndDenyLists) {
  struct Case {
    std::vector<netip::Prefix> allowed, disallowed, skip;
    std::string client;
    bool allowed_want, skip_want;
  };
  const auto all = Prefixes({"0.0.0.0/0", "::/0"});
  const std::vector<Case> cases = {
      {all, Prefixes({"192.168.1.0/24"}), {}, "192.168.1.7:1000", false, false},
      {all, Prefixes({"192.168.1.0/24"}), {}, "192.168.2.7:1000", true, false},
      {all, Prefixes({"192.168.1.0/24"}), {}, "127.0.0.1:1000", true, false},
      {all, Prefixes({"192.168.1.0/24"}), Prefixes({"192.168.1.0/24"}), "[::ffff:192.168.1.7]:1000", false, true},
      {{}, {}, {}, "127.0.0.1:1000", false, false},
      {Prefixes({"127.0.0.1/32"}), {}, {}, "127.0.0.2:1000", false, false},
      {Prefixes({"127.0.0.0/8"}), {}, Prefixes({"127.0.0.2/32"}), "127.0.0.2:1000", true, true},
      {all, {}, {}, "[fe80::1%lo]:1000", true, false},
  };
  for (const auto& c : cases) {
    // All three lists are set for each row, because they would otherwise carry over from the row
    // before.
    SetAllowedIPs(c.allowed);
    SetDisAllowedIPs(c.disallowed);
    SetSkipAuthPrefixes(c.skip);
    EXPECT_EQ(IsRemoteAddrAllowed(Tcp(c.client)), c.allowed_want) << c.client;
    EXPECT_EQ(SkipAuthRemoteAddr(Tcp(c.client)), c.skip_want) << c.client;
  }
  // An address without an IP is refused and never skips authentication.
  SetAllowedIPs(all);
  // The allow list is wide open and the deny list still empty from the last row, so only the
  // missing address can cause the refusal.
  EXPECT_FALSE(IsRemoteAddrAllowed(nullptr));
  EXPECT_FALSE(SkipAuthRemoteAddr(nullptr));
  SetAllowedIPs({});
  SetDisAllowedIPs({});
  SetSkipAuthPrefixes({});
}

TEST(InboundListen, AddressCheck) {
  struct Case {
    std::string network, address, want;
  };
  for (const auto& c : std::vector<Case>{{"tcp", "localhost:7890", "127.0.0.1:7890"},
                                         {"tcp6", "localhost:7890", "[::1]:7890"},
                                         {"udp6", "localhost:53", "[::1]:53"},
                                         {"udp", "localhost:53", "127.0.0.1:53"},
                                         {"tcp", ":7890", ":7890"},
                                         {"tcp", "[::1]:7890", "[::1]:7890"},
                                         {"unix", "example.com:1", "example.com:1"},
                                         {"tcp", "example.com:7890", "error"}}) {
    auto r = PreResolve(c.network, c.address);
    // Compares the address on success and the error text on failure. The word "error" in a row
    // stands for the full message, which ends in the address.
    EXPECT_EQ(r ? *r : r.error().text(), c.want == "error" ? "invalid network address: " + c.address : c.want)
        << c.network << " " << c.address;
  }
}

TEST(InboundListen, OpensWithSettingsAndReportsErrors) {
  IoPool pool(1);
  const auto ex = pool.at(0);
  // Expects TFO to be off at the start, so a test that runs earlier in the process must leave it
  // off.
  EXPECT_FALSE(Tfo());
  SetTfo(true);
  EXPECT_TRUE(Tfo());
  auto l = Listen(ex, "tcp", "localhost:0");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ((*l)->Addr()->AddrPort()->Addr().String(), "127.0.0.1");
  // The same port again is the platform's address-in-use error.
  auto again = Listen(ex, "tcp", (*l)->Addr()->String());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_errno(EADDRINUSE)) << again.error().text();
  SetTfo(false);
  (void)(*l)->Close();

  auto v6 = Listen(ex, "tcp6", "localhost:0");
  // A host without IPv6 cannot bind ::1, so a failed open is accepted here and the address is
  // checked only on success.
  if (v6) {
    EXPECT_EQ((*v6)->Addr()->AddrPort()->Addr().String(), "::1");
    (void)(*v6)->Close();
  }
  auto any = Listen(ex, "tcp", ":0");
  ASSERT_TRUE(any) << any.error().text();
  EXPECT_TRUE((*any)->Addr()->AddrPort()->Addr().IsUnspecified());
  (void)(*any)->Close();
  auto bad = Listen(ex, "tcp", "example.com:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid network address: example.com:1");

  auto udp = ListenPacket(ex, "udp", "localhost:0");
  ASSERT_TRUE(udp) << udp.error().text();
  EXPECT_EQ((*udp)->LocalAddr()->AddrPort()->Addr().String(), "127.0.0.1");
  (void)(*udp)->Close();
}

// Returns the option's value, or -2 when the call fails. The expected values are all 0 or more, so
// a failure cannot pass for a match.
int SockOpt(int fd, int level, int option) {
  int v = -1;
  socklen_t n = sizeof v;
  if (::getsockopt(fd, level, option, &v, &n) != 0) return -2;
  return v;
}

// Accepted sockets take the keep-alive settings in force at each accept,
// across changes (the listening socket hands them on), and none when
// keep-alive is disabled; with two lanes taking turns, each lane keeps its
// own record of what the listening socket took.
TEST(InboundListen, AcceptedConnectionsTakeTheKeepAliveInForce) {
  namespace ka = keepalive;
  // Saved because these settings outlive the test; they are put back after the last round.
  const auto idle0 = ka::KeepAliveIdle(), interval0 = ka::KeepAliveInterval();
  const bool disabled0 = ka::DisableKeepAlive();
  struct Case {
    bool disabled;
    int idle, interval;
  };
  // Repeats stand for accepts without a change in between.
  const std::vector<Case> cases = {{false, 15, 15}, {false, 15, 15}, {false, 40, 7}, {false, 40, 7},
                                   {true, 40, 7},   {true, 40, 7},   {false, 21, 9}, {false, 21, 9}};
  for (const std::size_t lanes : {1u, 2u}) {
    IoPool pool(lanes);
    const auto exs = pool.executors();
    auto l = Listen(exs, "tcp", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().text();
    // The lane calls are reached through this type, and a listener given a list of executors must
    // have one lane for each.
    auto* laned = dynamic_cast<net::LanedListener*>(l->get());
    ASSERT_NE(laned, nullptr);
    ASSERT_EQ(laned->Lanes(), lanes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((*l)->Addr()->AddrPort()->Port());
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const auto& c = cases[k];
      // With two lanes the even rows go to lane 0 and the odd ones to lane 1. As the rows come in
      // equal pairs, each lane meets every change once; with one lane the second row of a pair is
      // the repeat.
      const std::size_t lane = k % lanes;
      ka::SetKeepAliveIdle(std::chrono::seconds(c.idle));
      ka::SetKeepAliveInterval(std::chrono::seconds(c.interval));
      ka::SetDisableKeepAlive(c.disabled);
      // A blocking socket outside the pool: connect returns once the kernel has queued the
      // connection, so no accept has to be pending yet.
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      auto accepted =
          RunOn(exs[lane], [&]() -> Task<Result<net::ConnPtr>> { co_return co_await laned->AcceptLane(lane); });
      ASSERT_TRUE(accepted) << accepted.error().text();
      // Borrowed from the connection, so the options must be read before the Close below.
      const int fd = (*accepted)->NativeHandle();
      const std::string what =
          fmt::format("lanes {} lane {} disabled {} idle {} interval {}", lanes, lane, c.disabled, c.idle, c.interval);
      EXPECT_EQ(SockOpt(fd, SOL_SOCKET, SO_KEEPALIVE), c.disabled ? 0 : 1) << what;
      // With SO_KEEPALIVE off the kernel ignores the timing options, so they are not compared.
      if (!c.disabled) {
        EXPECT_EQ(SockOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle) << what;
        EXPECT_EQ(SockOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval) << what;
        EXPECT_EQ(SockOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), ka::kDefaultCount) << what;
      }
      RunOn(exs[lane], [&]() -> Task<void> {
        (void)(*accepted)->Close();
        // Overwriting the result drops this reference on the lane's executor, where the connection
        // was accepted, and not later on the test thread.
        accepted = Fail(kClosed);
        co_return;
      });
      ::close(client);
    }
    (void)(*l)->Close();
    // Each executor runs one empty task to its end before the pool is destroyed, which gives
    // handlers queued earlier a turn.
    for (const auto& ex : exs) RunOn(ex, []() -> Task<void> { co_return; });
  }
  ka::SetKeepAliveIdle(idle0);
  ka::SetKeepAliveInterval(interval0);
  ka::SetDisableKeepAlive(disabled0);
}

}  // namespace
}  // namespace drovane::inbound
