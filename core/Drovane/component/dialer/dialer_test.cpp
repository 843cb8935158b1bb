/*
 * Checks dialing, packet sockets, name lookup and the dial options, from the public entry points
 * down to the options set on the socket. Real sockets talk over loopback, while the choice and
 * order of addresses is tested with fake resolvers and dial functions that record or delay their
 * calls. A test runs its coroutine through RunOn on the fixture's executor and checks the result
 * on its own thread. Interface, finder, routing mark and similar settings are process-wide, so
 * fixtures reset them before and after each test; a test without such a fixture has to do that
 * itself.
 */
#include "component/dialer/dialer.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/packet/packet.h"
#include "common/net/socket.h"
#include "common/netip/asio_conv.h"
#include "common/netip/hostport.h"
#include "common/netip/net_addr.h"
#include "constant/adapters.h"
#include "component/dialer/testutil.h"
#include "component/iface/iface.h"
#include "component/keepalive/keepalive.h"

namespace drovane::dialer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using testing::RunOn;

// The length comes from size(), so no terminating zero is sent: "ping" goes out as 4 bytes. The
// span does not own them, so s has to live until the write is done.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The address must be non-null and hold an IP and port, as those of TCP and UDP sockets do; the
// result is dereferenced directly.
std::uint16_t PortOf(const net::AddrPtr& a) { return a->AddrPort()->Port(); }

class SystemDialerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetGlobals(); }
  void TearDown() override { testing::ResetGlobals(); }
  // The pool is declared before the executor taken from it, and so is built first and destroyed
  // last.
  IoPool pool{2};
  Executor ex = pool.at(0);
  std::shared_ptr<constant::Dialer> d = NewDialer();
};

TEST_F(SystemDialerTest, DialsAnIPAndANameAndCarriesBytes) {
  // Port 0 lets the kernel choose a free port, which is read back from the listener; parallel runs
  // thus do not fight over a number.
  auto l = net::ListenTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(l) << l.error().text();
  const auto port = PortOf((*l)->Addr());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      auto c = co_await d->DialContext(Context::Background(), "tcp", netip::JoinHostPort(host, port));
      EXPECT_TRUE(c) << c.error().text();
      if (!c) co_return std::string();
      // "localhost" may resolve to ::1 as well, but the listener is on IPv4 only, so both
      // spellings have to end at 127.0.0.1.
      EXPECT_EQ((*c)->RemoteAddr()->String(), netip::JoinHostPort("127.0.0.1", port));
      // Accepting after the dial is enough, since the kernel completes the handshake from the
      // listen queue without the program's help.
      auto s = co_await (*l)->Accept();
      EXPECT_TRUE(s);
      auto w = co_await (*c)->Write(bytes("ping"));
      EXPECT_FALSE(w.err);
      std::uint8_t buf[16];
      auto r = co_await (*s)->Read(buf);
      EXPECT_FALSE(r.err);
      (void)(*c)->Close();
      (void)(*s)->Close();
      co_return std::string(reinterpret_cast<char*>(buf), r.n);
    });
    EXPECT_EQ(got, "ping");
  }
}

TEST_F(SystemDialerTest, DialFailures) {
  // A port nobody listens on: bound a moment ago, then closed.
  std::uint16_t closed_port = 0;
  {
    auto l = net::ListenTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(l);
    closed_port = PortOf((*l)->Addr());
    (void)(*l)->Close();
  }
  // Kept for the last check of this test; the cases in the table fail before any connection is
  // tried.
  const auto refused = netip::JoinHostPort("127.0.0.1", closed_port);
  struct Case {
    std::string network, address, text;
    // Left empty where only the text is checked; an empty error is false, which skips the identity
    // check in the loop.
    Error is;
  };
  // The rows go from the network name over the address family to the port. 65536 is one more than
  // a 16-bit port can hold, so it must be refused rather than wrap round to 0.
  const Case cases[] = {
      {"tcp5", "127.0.0.1:1", "invalided network stack", kInvalidNetworkStack},
      {"tcp4", "[::1]:1", "dns resolve failed: ip version error", resolver::kIPVersion},
      {"tcp6", "127.0.0.1:1", "dns resolve failed: ip version error", resolver::kIPVersion},
      {"tcp", "127.0.0.1", "address 127.0.0.1: missing port in address", {}},
      {"tcp", "127.0.0.1:http", "dial tcp 127.0.0.1:http: invalid port http", {}},
      {"tcp", "127.0.0.1:65536", "dial tcp 127.0.0.1:65536: invalid port 65536", {}},
  };
  for (const auto& c : cases) {
    auto err = RunOn(ex, [&]() -> Task<Error> {
      auto r = co_await d->DialContext(Context::Background(), c.network, c.address);
      // A dial that succeeds unexpectedly gives an empty error, whose text then fails the
      // comparison.
      co_return r ? Error() : r.error();
    });
    EXPECT_EQ(err.text(), c.text) << c.network << " " << c.address;
    if (c.is) {
      EXPECT_TRUE(err.is(c.is)) << c.network << " " << c.address;
    }
  }
  // The switch stays on for the refused dial below, which is not affected because it goes to an
  // IPv4 address.
  resolver::SetDisableIPv6(true);
  auto off = RunOn(ex, [&]() -> Task<Error> {
    auto r = co_await d->DialContext(Context::Background(), "tcp6", "[::1]:1");
    co_return r ? Error() : r.error();
  });
  EXPECT_EQ(off.text(), "dns resolve failed: ipv6 disabled");
  EXPECT_TRUE(off.is(resolver::kIPv6Disabled));
  auto err = RunOn(ex, [&]() -> Task<Error> {
    auto r = co_await d->DialContext(Context::Background(), "tcp", refused);
    co_return r ? Error() : r.error();
  });
  // The system's wording of the error may differ, so the errno is compared and the text only up to
  // the reason.
  EXPECT_TRUE(err.is_errno(ECONNREFUSED)) << err.text();
  EXPECT_TRUE(err.text().starts_with("dial tcp " + refused + ": ")) << err.text();
}

TEST_F(SystemDialerTest, EndedContextFailsTheDial) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto err = RunOn(ex, [&]() -> Task<Error> {
    // Whether anything listens on port 9 does not matter: the context has ended before the call,
    // so the result has to be the cancellation and not a refusal.
    auto r = co_await d->DialContext(ctx, "tcp", "127.0.0.1:9");
    co_return r ? Error() : r.error();
  });
  EXPECT_TRUE(err.is(kCanceled)) << err.text();
  EXPECT_EQ(err.text(), "dial tcp 127.0.0.1:9: context canceled");
}

// A listener whose accept queue is full drops new handshakes, so a connect
// to it stays pending (the first retry of the handshake is a second away).
struct FullBacklog {
  // The struct owns the listener and the fillers, and the queue stays full only while all of them
  // are open, so the object has to outlive the dial under test.
  int listener = -1;
  std::vector<int> fillers;
  std::uint16_t port = 0;
  // port stays 0 when the set-up fails, which is how the test learns of it, as a constructor has
  // no return value.
  FullBacklog() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Linux admits one connection more than the backlog, so listen with 0 leaves room for a single
    // one. The bind asks for port 0, and getsockname writes the chosen port back into the same
    // struct, which the fillers then connect to.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    // One filler takes the only place and the others are spares. They are non-blocking, since a
    // blocking connect to a full queue would hang right here.
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(fd);
    }
    // Gives the fillers' handshakes time to reach the queue; a dial that came earlier could still
    // find a free place.
    std::this_thread::sleep_for(50ms);
  }
  ~FullBacklog() {
    // Pending and completed connects are closed alike, as the result of each connect was not kept.
    for (int fd : fillers) ::close(fd);
    ::close(listener);
  }
};

TEST_F(SystemDialerTest, ContextEndingDuringTheConnectEndsTheDialWithItsError) {
  FullBacklog full;
  ASSERT_NE(full.port, 0);
  const std::string to = netip::JoinHostPort("127.0.0.1", full.port);
  struct Case {
    const char* name;
    bool timeout;  // otherwise cancelled from another thread
    Error want;
  };
  for (const auto& c : {Case{"deadline", true, kDeadlineExceeded}, Case{"cancel", false, kCanceled}}) {
    SCOPED_TRACE(c.name);
    // The deadline context gets the executor for its timer, whereas the other one ends only when
    // the thread below cancels it.
    auto ctx = c.timeout ? Context::WithTimeout(Context::Background(), 100ms, ex)
                         : Context::WithCancel(Context::Background());
    std::thread canceller;
    if (!c.timeout)
      canceller = std::thread([ctx] {
        // The pause puts the cancellation into the middle of the connect; without it the context
        // could end before the dial starts, a case that has its own test.
        std::this_thread::sleep_for(100ms);
        ctx->Cancel();
      });
    const auto start = std::chrono::steady_clock::now();
    auto err = RunOn(ex, [&]() -> Task<Error> {
      auto r = co_await d->DialContext(ctx, "tcp", to);
      co_return r ? Error() : r.error();
    });
    // Measured before the join, so that the time the canceller needs to finish is not counted.
    const auto took = std::chrono::steady_clock::now() - start;
    // Only the cancel case starts a thread. Destroying a std::thread that was not joined would end
    // the whole process.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(err.is(c.want)) << err.text();
    EXPECT_EQ(err.text(), fmt::format("dial tcp {}: {}", to, c.want.text()));
    // Well before the handshake's first retry could have got through.
    EXPECT_LT(took, 900ms);
  }
}

TEST_F(SystemDialerTest, ListenPacketBindsAndTalksToTheRemote) {
  auto server = net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(server);
  const netip::AddrPort remote(netip::Addr::MustParse("127.0.0.1"), PortOf((*server)->LocalAddr()));
  struct Case {
    std::string network, address, local_host;
  };
  // No address gives the dual-stack wildcard "::", "udp4" with only a port the IPv4 wildcard, and
  // an explicit address is kept as it is.
  const Case cases[] = {
      {"udp", "", "::"},
      {"udp4", ":0", "0.0.0.0"},
      {"udp", "127.0.0.1:0", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto echoed = RunOn(ex, [&]() -> Task<std::string> {
      auto pc = co_await d->ListenPacket(Context::Background(), c.network, c.address, remote);
      EXPECT_TRUE(pc) << pc.error().text();
      if (!pc) co_return std::string();
      auto local = (*pc)->LocalAddr();
      EXPECT_EQ(local->AddrPort()->Addr().String(), c.local_host);
      EXPECT_NE(PortOf(local), 0);
      net::AddrPtr to = std::make_shared<netip::UDPAddr>(remote);
      auto w = co_await (*pc)->WriteTo(bytes("hello"), to);
      EXPECT_FALSE(w.err);
      std::uint8_t buf[16];
      auto got = co_await (*server)->ReadFrom(buf);
      EXPECT_FALSE(got.err);
      EXPECT_EQ(PortOf(got.addr), PortOf(local));
      // The reply goes to the address the server saw, so the round trip works only if the client's
      // socket also receives on it.
      auto back = co_await (*server)->WriteTo(std::span<const std::uint8_t>(buf, got.n), got.addr);
      EXPECT_FALSE(back.err);
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_FALSE(r.err);
      (void)(*pc)->Close();
      co_return std::string(reinterpret_cast<char*>(buf), r.n);
    });
    EXPECT_EQ(echoed, "hello");
  }
}

// One socket without a local address reaches an IPv4 and an IPv6 server,
// both through ReadFrom and the pooled-buffer reader, and reports the IPv4
// server's address in its plain form.
TEST_F(SystemDialerTest, ListenPacketWithoutLocalAddressReachesBothFamilies) {
  auto v4 = net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto v6 = net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0));
  ASSERT_TRUE(v4);
  ASSERT_TRUE(v6);
  auto sources = RunOn(ex, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto pc = co_await d->ListenPacket(Context::Background(), "udp", "", netip::AddrPort());
    EXPECT_TRUE(pc) << pc.error().text();
    if (!pc) co_return out;
    // A second reader over the same socket, not a copy of it: a datagram taken by one reader is
    // gone for the other.
    auto enhanced = net::packet::NewEnhancePacketConn(*pc);
    (void)(*pc)->SetReadDeadline(net::Clock::now() + 5s);
    for (auto* server : {&*v4, &*v6}) {
      auto w = co_await (*pc)->WriteTo(bytes("ping"), (*server)->LocalAddr());
      EXPECT_FALSE(w.err) << w.err.text();
      std::uint8_t buf[16];
      auto got = co_await (*server)->ReadFrom(buf);
      EXPECT_FALSE(got.err);
      (void)co_await (*server)->WriteTo(std::span<const std::uint8_t>(buf, got.n), got.addr);
      (void)co_await (*server)->WriteTo(std::span<const std::uint8_t>(buf, got.n), got.addr);
      // The server has sent its answer twice, one datagram for this read and one for the
      // WaitReadFrom below. With a single answer the second read would run into the deadline.
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_FALSE(r.err);
      // A missing address becomes an empty string, so it shows up as a wrong entry in the final
      // comparison instead of a null dereference.
      out.push_back(r.addr ? r.addr->String() : "");
      auto e = co_await enhanced->WaitReadFrom();
      EXPECT_FALSE(e.err);
      EXPECT_EQ(e.data.String(), "ping");
      out.push_back(e.addr ? e.addr->String() : "");
    }
    (void)(*pc)->Close();
    co_return out;
  });
  const auto a4 = (*v4)->LocalAddr()->String(), a6 = (*v6)->LocalAddr()->String();
  EXPECT_EQ(sources, (std::vector<std::string>{a4, a4, a6, a6}));
}

TEST_F(SystemDialerTest, ListenPacketPicksTheFamilyAndRejectsWhatItCannotBind) {
  // Gives either the local IP of the socket or the text of the error, so that good and bad cases
  // are checked by the same one-line comparison.
  auto local_of = [&](std::string network, std::string address, netip::AddrPort remote) {
    return RunOn(ex, [&]() -> Task<std::string> {
      auto pc = co_await d->ListenPacket(Context::Background(), network, address, remote);
      if (!pc) co_return pc.error().text();
      auto text = (*pc)->LocalAddr()->AddrPort()->Addr().String();
      (void)(*pc)->Close();
      co_return text;
    });
  };
  // Without a local address "udp" is dual-stack whatever the remote.
  EXPECT_EQ(local_of("udp", "", {}), "::");
  // The remote only informs the choice of the socket; nothing is sent to port 53.
  EXPECT_EQ(local_of("udp", "", netip::AddrPort(netip::Addr::MustParse("::ffff:127.0.0.1"), 53)), "::");
  EXPECT_EQ(local_of("udp", "", netip::AddrPort(netip::Addr::MustParse("::1"), 53)), "::");
  // The network name outranks the remote: "udp4" yields an IPv4 socket even for an IPv6 peer.
  EXPECT_EQ(local_of("udp4", "", netip::AddrPort(netip::Addr::MustParse("::1"), 53)), "0.0.0.0");
  EXPECT_EQ(local_of("udp6", "", {}), "::");
  // The text always holds network and address, so an empty address leaves the blank before the
  // colon.
  EXPECT_EQ(local_of("tcp", "", {}), "listen tcp : unknown network tcp");
  EXPECT_EQ(local_of("udp4", "[::1]:0", {}), "listen udp4 [::1]:0: address family not allowed by the network");
  // A local address is never looked up, hence even "localhost" is refused.
  EXPECT_EQ(local_of("udp", "localhost:0", {}), "listen udp localhost:0: local address localhost is not an IP address");
  EXPECT_EQ(local_of("udp", "127.0.0.1:x", {}), "listen udp 127.0.0.1:x: invalid port x");
}

TEST_F(SystemDialerTest, LookupIP) {
  struct Case {
    std::string host;
    Family family;
    std::string want;  // an address the answer must hold, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", Family::Any, "127.0.0.1", true},
      {"::ffff:10.0.0.1", Family::V4, "10.0.0.1", true},
      {"::1", Family::V4, "lookup ::1: no suitable address", false},
      {"127.0.0.1", Family::V6, "lookup 127.0.0.1: no suitable address", false},
      {"localhost", Family::Any, "127.0.0.1", true},
      {"localhost", Family::V4, "127.0.0.1", true},
      {"", Family::Any, "lookup : no such host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = RunOn(ex, [&]() -> Task<Result<std::vector<netip::Addr>>> {
      co_return co_await LookupIP(Context::Background(), c.host, c.family);
    });
    // Fatal because the code below reads either the value or the error, and only one of them
    // exists.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::string() : r.error().text());
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), c.want);
      continue;
    }
    bool found = false;
    for (const auto& ip : *r) {
      // The wanted address only has to be among the answers, since "localhost" may bring ::1
      // along. With Family::V4, however, every answer has to be IPv4.
      found = found || ip.String() == c.want;
      if (c.family == Family::V4) {
        EXPECT_TRUE(ip.Is4()) << ip.String();
      }
    }
    EXPECT_TRUE(found);
  }
}


// ---- options ----

TEST(OptionTest, EachOptionSetsItsField) {
  auto r = std::make_shared<testing::FakeResolver>(resolver::Addrs{}, resolver::Addrs{});
  auto nd = std::make_shared<SocketDialer>();
  // Options are applied from left to right to one record, so a later one can overwrite an earlier
  // one.
  auto opt = ApplyOptions({WithInterface("eth9"), WithRoutingMark(0x22), WithTFO(true), WithMPTCP(true),
                           WithResolver(r), WithNetDialer(nd), WithOnlySingleStack(false), WithPreferIPv6(),
                           WithAddrReuse(true)});
  EXPECT_EQ(opt.interfaceName, "eth9");
  EXPECT_EQ(opt.routingMark, 0x22);
  EXPECT_TRUE(opt.tfo);
  EXPECT_TRUE(opt.mpTcp);
  EXPECT_EQ(opt.resolver, r);
  EXPECT_EQ(opt.netDialer, nd);
  // WithOnlySingleStack(false) does not switch the restriction off, it selects IPv6: true gives
  // network 4 and false gives 6.
  EXPECT_EQ(opt.network, 6);
  EXPECT_EQ(opt.prefer, 6);
  EXPECT_TRUE(opt.addrReuse);

  EXPECT_EQ(ApplyOptions({WithOnlySingleStack(true), WithPreferIPv4()}).network, 4);
  // Both options write the same field, so the last one decides.
  EXPECT_EQ(ApplyOptions({WithPreferIPv6(), WithPreferIPv4()}).prefer, 4);
  // WithOption replaces the whole record, also what came before it.
  option base;
  // Only the interface name differs from the defaults, so any other value seen below must come
  // from another option.
  base.interfaceName = "base0";
  // WithTFO and the mark 7 stand before the replacement and are lost with it, while WithMPTCP
  // stands after it and survives.
  auto replaced = ApplyOptions({WithTFO(true), WithRoutingMark(7), WithOption(base), WithMPTCP(true)});
  EXPECT_EQ(replaced.interfaceName, "base0");
  EXPECT_FALSE(replaced.tfo);
  EXPECT_EQ(replaced.routingMark, 0);
  EXPECT_TRUE(replaced.mpTcp);
  // WithOptions applies its list in order, in its place.
  auto grouped = ApplyOptions({WithInterface("a"), WithOptions({WithInterface("b"), WithTFO(true)}), WithTFO(false)});
  // The group's "b" overwrites the earlier "a", and the WithTFO(false) after the group undoes the
  // true inside it.
  EXPECT_EQ(grouped.interfaceName, "b");
  EXPECT_FALSE(grouped.tfo);
  // NewDialer keeps the record; its dials use it.
  EXPECT_EQ(NewDialer({WithInterface("x0"), WithPreferIPv4()})->Opt.interfaceName, "x0");
  // 0 is the default and stands for no preferred family, next to 4 and 6.
  EXPECT_EQ(NewDialer()->Opt.prefer, 0);
}

TEST(GlobalSettingsTest, CompareAndSwapOwnsFinderAndMark) {
  testing::ResetGlobals();
  struct Finder : InterfaceFinder {
    std::string FindInterfaceName(const netip::Addr&) override { return "x"; }
  };
  // Two objects that behave the same: the swap has to compare which object is installed, not what
  // it answers.
  auto a = std::make_shared<Finder>(), b = std::make_shared<Finder>();
  EXPECT_TRUE(CompareAndSwapGlobalInterfaceFinder(nullptr, a));
  // Fails because a is installed by now, which keeps a second owner from displacing the first.
  EXPECT_FALSE(CompareAndSwapGlobalInterfaceFinder(nullptr, b));
  EXPECT_EQ(GlobalInterfaceFinder(), a);
  // Only the one who knows the installed finder can remove it; an owner that comes late with b
  // must not clear the setting of a.
  EXPECT_FALSE(CompareAndSwapGlobalInterfaceFinder(b, nullptr));
  EXPECT_TRUE(CompareAndSwapGlobalInterfaceFinder(a, nullptr));
  EXPECT_EQ(GlobalInterfaceFinder(), nullptr);

  // The mark follows the same rule, with 0 in the role of the null finder: 0 to 8228 succeeds
  // once, and then only 8228 can be swapped back.
  EXPECT_TRUE(CompareAndSwapGlobalRoutingMark(0, 8228));
  EXPECT_FALSE(CompareAndSwapGlobalRoutingMark(0, 1));
  EXPECT_EQ(GlobalRoutingMark(), 8228);
  EXPECT_TRUE(CompareAndSwapGlobalRoutingMark(8228, 0));

  SetGlobalInterface("eth3");
  EXPECT_EQ(GlobalInterface(), "eth3");
  SetGlobalConcurrentDial(true);
  EXPECT_TRUE(GlobalConcurrentDial());
  testing::ResetGlobals();
  EXPECT_EQ(GlobalInterface(), "");
  EXPECT_FALSE(GlobalConcurrentDial());
}

// ---- strategies through the public entry, with a recording dial function ----

class StrategyTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetGlobals(); }
  void TearDown() override { testing::ResetGlobals(); }

  struct Dialed {
    std::string network, address;
  };

  // A dial function that records its calls and fails every address but the
  // one named ok.
  NetDialerPtr Recorder(std::string ok = {}) {
    // The function holds a pointer to the fixture and must not be called after the test. An empty
    // ok matches no address, so by default every dial fails.
    return std::make_shared<NetDialerFunc>(
        [this, ok](Context::Ptr, std::string network, std::string address) -> Task<Result<net::ConnPtr>> {
          {
            // Dials may run side by side, hence the lock. It is released at the end of the inner
            // block, so that it is not held across the coroutine's end.
            std::lock_guard lk(mu);
            dialed.push_back({network, address});
          }
          if (address == ok) co_return net::ConnPtr(std::make_shared<testing::FakeConn>(ex, address));
          co_return Fail(Errorf("{} refused", address));
        });
  }

  Result<net::ConnPtr> Dial(std::string network, std::string address, std::vector<Option> options) {
    return RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
      co_return co_await DialContext(Context::Background(), network, address, options);
    });
  }

  std::vector<std::string> Addresses() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& d : dialed) out.push_back(d.network + " " + d.address);
    return out;
  }

  IoPool pool{2};
  Executor ex = pool.at(0);
  std::mutex mu;
  std::vector<Dialed> dialed;
  // Two IPv4 addresses and one IPv6 address. The second IPv4 one is written in its mapped form, so
  // that a test sees whether it is unmapped before the dial.
  std::shared_ptr<testing::FakeResolver> dual = std::make_shared<testing::FakeResolver>(
      resolver::Addrs{netip::Addr::MustParse("192.0.2.1"), netip::Addr::MustParse("::ffff:192.0.2.2")},
      resolver::Addrs{netip::Addr::MustParse("2001:db8::1")});
};

TEST_F(StrategyTest, OnlySingleStackResolvesOneFamilyAndDialsItsNetwork) {
  auto r = Dial("tcp", "a.example:443", {WithResolver(dual), WithNetDialer(Recorder()), WithOnlySingleStack(true)});
  ASSERT_FALSE(r);
  // A single call for IPv4: the other family must not even be looked up.
  EXPECT_EQ(dual->Calls(), std::vector<std::string>{"v4 a.example"});
  // Serial, in address order, mapped addresses unmapped, errors unwrapped.
  EXPECT_EQ(Addresses(), (std::vector<std::string>{"tcp4 192.0.2.1:443", "tcp4 192.0.2.2:443"}));
  EXPECT_EQ(r.error().text(), "192.0.2.1:443 refused\n192.0.2.2:443 refused");

  // The first dial is over, so nothing else touches the list; clearing it leaves only the calls of
  // the next dial.
  dialed.clear();
  auto six = Dial("udp", "a.example:443", {WithResolver(dual), WithNetDialer(Recorder()), WithOnlySingleStack(false)});
  ASSERT_FALSE(six);
  // The network's own name is kept and narrowed, "udp" to "udp6", and the IPv6 address gets its
  // brackets.
  EXPECT_EQ(Addresses(), std::vector<std::string>{"udp6 [2001:db8::1]:443"});
}

TEST_F(StrategyTest, ResolutionFailuresAreWrapped) {
  auto empty = std::make_shared<testing::FakeResolver>(resolver::Addrs{}, resolver::Addrs{});
  auto r = Dial("tcp", "a.example:80", {WithResolver(empty), WithNetDialer(Recorder())});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no ip address");
  // Compared for equality and not with is(), so the error has to arrive without anything wrapped
  // around it.
  EXPECT_EQ(r.error(), kNoIPAddress);
  // Without a resolver of its own the dial asks the proxy-server resolver.
  resolver::SetProxyServerHostResolver(dual);
  // "tcp4" narrows the lookup just as the single-stack option does; the call list of the resolver
  // holds one IPv4 query and none for IPv6.
  auto viaFacade = Dial("tcp4", "b.example:80", {WithNetDialer(Recorder("192.0.2.1:80"))});
  ASSERT_TRUE(viaFacade) << viaFacade.error().text();
  EXPECT_EQ(dual->Calls(), std::vector<std::string>{"v4 b.example"});
  resolver::SetDisableIPv6(true);
  auto off = Dial("tcp6", "b.example:80", {WithNetDialer(Recorder())});
  // The failure comes from the resolving step, so the recording dial function is never a possible
  // source of this text.
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "dns resolve failed: ipv6 disabled");
  EXPECT_TRUE(off.error().is(resolver::kIPv6Disabled));
}

TEST_F(StrategyTest, DualStackFailureWrapsEachFamilyPrimaryFirst) {
  auto r = Dial("tcp", "a.example:80", {WithResolver(dual), WithNetDialer(Recorder()), WithPreferIPv6()});
  ASSERT_FALSE(r);
  // Each family has one "connect failed: " prefix, and the errors of its addresses are joined by
  // newlines under it. IPv6 comes first because it is preferred, although the resolver lists IPv4
  // as well.
  EXPECT_EQ(r.error().text(),
            "connect failed: [2001:db8::1]:80 refused\n"
            "connect failed: 192.0.2.1:80 refused\n192.0.2.2:80 refused");
}

TEST_F(StrategyTest, AnIPv6OnlyHostIsDialledWithoutTheRace) {
  auto v6only = std::make_shared<testing::FakeResolver>(
      resolver::Addrs{}, resolver::Addrs{netip::Addr::MustParse("2001:db8::1"), netip::Addr::MustParse("2001:db8::2")});
  auto r = Dial("tcp", "a.example:80", {WithResolver(v6only), WithNetDialer(Recorder())});
  ASSERT_FALSE(r);
  // No "connect failed: " prefix here: with only one family there is nothing to race, and the
  // errors are those of a plain serial dial.
  EXPECT_EQ(r.error().text(), "[2001:db8::1]:80 refused\n[2001:db8::2]:80 refused");
}

TEST_F(StrategyTest, ConcurrentWithoutPreferenceDialsEveryAddressAtOnce) {
  SetGlobalConcurrentDial(true);
  // Three is the number of addresses that dual returns, two of IPv4 and one of IPv6. Each dial
  // waits until all three have started.
  std::atomic<int> started{0};
  std::atomic<bool> gave_up{false};
  auto allAtOnce = std::make_shared<NetDialerFunc>(
      [&](Context::Ptr, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
        started++;
        asio::steady_timer t(co_await asio::this_coro::executor);
        // Only dials that run side by side all get past this in time.
        for (int i = 0; started.load() < 3 && i < 5000; i++) {
          t.expires_after(1ms);
          co_await t.async_wait(kAwaitTuple);
        }
        // The loop gives up after 5000 waits of a millisecond or more, so a serial dialer makes
        // the test fail with a clear message instead of hanging it.
        if (started.load() < 3) gave_up = true;
        co_return net::ConnPtr(std::make_shared<testing::FakeConn>(ex, address));
      });
  auto r = Dial("tcp", "a.example:80", {WithResolver(dual), WithNetDialer(allAtOnce)});
  EXPECT_FALSE(gave_up.load()) << "the dials did not run side by side";
  ASSERT_TRUE(r) << r.error().text();
  // Exactly three, so no address was left out and none was dialled twice.
  EXPECT_EQ(started.load(), 3);
}

TEST_F(StrategyTest, ACustomDialFunctionGetsTheAddressTextAndNoSocketSettings) {
  // The process-wide interface names nothing: a platform socket would fail
  // to bind, a dial function of its own never binds.
  SetGlobalInterface("no-such-if0");
  SetGlobalRoutingMark(0x99);
  auto v6 = std::make_shared<testing::FakeResolver>(resolver::Addrs{},
                                                    resolver::Addrs{netip::Addr::MustParse("2001:db8::5")});
  // The recorder accepts only the bracketed form, so the dial succeeds only if the function
  // receives precisely this text.
  auto r = Dial("tcp", "a.example:8443", {WithResolver(v6), WithNetDialer(Recorder("[2001:db8::5]:8443")), WithTFO(true)});
  ASSERT_TRUE(r) << r.error().text();
  // The network is still plain "tcp" here, whereas the single-stack option narrows it to "tcp4" or
  // "udp6".
  EXPECT_EQ(Addresses(), std::vector<std::string>{"tcp [2001:db8::5]:8443"});
  EXPECT_EQ(testing::NameOf(*r), "[2001:db8::5]:8443");
}

TEST_F(StrategyTest, IP4PAddressesAreConvertedBeforeTheDial) {
  // The last three groups carry port and address: 0x1f90 is 8080, and c000 and 0201 are the bytes
  // 192.0 and 2.1.
  auto ip4p = std::make_shared<testing::FakeResolver>(resolver::Addrs{},
                                                      resolver::Addrs{netip::Addr::MustParse("2001::1f90:c000:201")});
  resolver::SetIP4PEnable(true);
  auto r = Dial("tcp", "a.example:443", {WithResolver(ip4p), WithNetDialer(Recorder("192.0.2.1:8080"))});
  ASSERT_TRUE(r) << r.error().text();
  // The port from the converted address replaces the requested 443, and the IPv6 form is never
  // dialled.
  EXPECT_EQ(Addresses(), std::vector<std::string>{"tcp 192.0.2.1:8080"});
}

TEST_F(StrategyTest, PreferredFamilyWaitsForTheTickOnTheRealClock) {
  // IPv6 connects at once, IPv4 never: with IPv4 preferred, IPv6 is taken at
  // the first tick, 300 ms after the start and not before.
  auto dialer = std::make_shared<NetDialerFunc>(
      [&](Context::Ptr ctx, std::string, std::string address) -> Task<Result<net::ConnPtr>> {
        // JoinHostPort puts only IPv6 addresses in brackets, so the first character tells the
        // families apart.
        if (address.starts_with("[")) co_return net::ConnPtr(std::make_shared<testing::FakeConn>(ex, address));
        // The IPv4 dials end only with their context, so the test also needs the dialer to cancel
        // the losers or return without them.
        co_await ctx->Wait();
        co_return Fail(ctx->Err());
      });
  const auto start = std::chrono::steady_clock::now();
  auto r = Dial("tcp", "a.example:80", {WithResolver(dual), WithNetDialer(dialer), WithPreferIPv4()});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(testing::NameOf(*r), "[2001:db8::1]:80");
  // One millisecond of slack below the 300 ms of the tick. An IPv6 connection taken at once would
  // come back far sooner.
  EXPECT_GE(took, std::chrono::milliseconds(299));
}

// ---- the platform socket ----

class SocketTest : public SystemDialerTest {
 protected:
  void SetUp() override {
    SystemDialerTest::SetUp();
    // The keep-alive settings are process-wide as well and are put back here and in TearDown, so a
    // test may change them freely.
    keepalive::SetKeepAliveIdle(0s);
    keepalive::SetKeepAliveInterval(0s);
    keepalive::SetDisableKeepAlive(false);
    auto l = net::ListenTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(l);
    listener = *l;
    // Dials in this fixture go to a live loopback listener. Most tests never accept, since the
    // listen queue completes the handshake.
    target = netip::JoinHostPort("127.0.0.1", PortOf(listener->Addr()));
  }
  void TearDown() override {
    keepalive::SetKeepAliveIdle(0s);
    keepalive::SetKeepAliveInterval(0s);
    keepalive::SetDisableKeepAlive(false);
    (void)listener->Close();
    SystemDialerTest::TearDown();
  }

  // The descriptor of a connection dialled with these options; -1 on failure.
  Result<net::ConnPtr> Dial(std::vector<Option> options) {
    // Hands back the whole connection or the dial's error; a test takes the descriptor from the
    // connection, which has to stay alive while its options are read.
    return RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
      co_return co_await DialContext(Context::Background(), "tcp", target, options);
    });
  }

  std::shared_ptr<net::TcpListener> listener;
  std::string target;
};

TEST_F(SocketTest, APlatformDialerGivenAsOptionIsUsedAsACopyWithTheSettings) {
  // This is the platform's own dialer type, so unlike a NetDialerFunc it has the socket settings
  // applied to it.
  auto platform = std::make_shared<SocketDialer>();
  std::vector<std::string> seen;
  platform->Control = [&](std::string_view network, std::string_view address, int fd) -> Status {
    seen.push_back(std::string(network) + " " + std::string(address));
    // The option's mark is already on the socket when the dialer's own step
    // would run after it; here the dialer's step runs first.
    EXPECT_EQ(testing::SockInt(fd, SOL_SOCKET, SO_MARK), 0);
    return {};
  };
  auto c = Dial({WithNetDialer(platform), WithRoutingMark(0x21)});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(seen, std::vector<std::string>{"tcp4 " + target});
  // The mark was 0 inside the hook and is 0x21 now, so it was set between the hook and the end of
  // the dial.
  EXPECT_EQ(testing::SockInt((*c)->NativeHandle(), SOL_SOCKET, SO_MARK), 0x21);
  // The given dialer itself is left as it was.
  EXPECT_FALSE(platform->MultipathTCP);
  // An error from the hook stops the dial before it connects and is reported behind the usual
  // "dial tcp" prefix.
  platform->Control = [](std::string_view, std::string_view, int) -> Status { return Fail(Error::New("vetoed")); };
  auto vetoed = Dial({WithNetDialer(platform)});
  ASSERT_FALSE(vetoed);
  EXPECT_EQ(vetoed.error().text(), "dial tcp " + target + ": vetoed");
}

TEST_F(SocketTest, RoutingMarkIsSetOnTheSocket) {
  struct Case {
    int option, global, want;
  };
  // An option other than 0 wins over the global mark, 0x1234 over 0x77, and an option of 0 falls
  // back to the global one. Reading a mark back needs the right to set one, which Linux gives only
  // to privileged processes.
  for (const auto& c : {Case{0x1234, 0, 0x1234}, Case{0, 0x77, 0x77}, Case{0x1234, 0x77, 0x1234}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.option);
    SetGlobalRoutingMark(c.global);
    auto conn = Dial({WithRoutingMark(c.option)});
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(testing::SockInt((*conn)->NativeHandle(), SOL_SOCKET, SO_MARK), c.want);
  }
  // Packet sockets follow the global mark in the same way, here without any option.
  SetGlobalRoutingMark(0x55);
  auto pc = RunOn(ex, [&]() -> Task<Result<net::PacketConnPtr>> {
    co_return co_await ListenPacket(Context::Background(), "udp", "127.0.0.1:0", netip::AddrPort());
  });
  ASSERT_TRUE(pc) << pc.error().text();
  EXPECT_EQ(testing::SockInt((*pc)->NativeHandle(), SOL_SOCKET, SO_MARK), 0x55);
  // A kept UDP socket gets the same settings, connected to its server.
  auto kept = OpenConnectedUDP(netip::AddrPort(netip::Addr::MustParse("127.0.0.1"), 53), {WithRoutingMark(0x66)});
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(testing::SockInt(*kept, SOL_SOCKET, SO_MARK), 0x66);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // getpeername succeeds only on a connected socket. Connecting UDP sends nothing, so no server is
  // needed on port 53. The descriptor belongs to the caller, who closes it.
  ASSERT_EQ(::getpeername(*kept, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohs(peer.sin_port), 53);
  ::close(*kept);
  // Mark and finder are cleared first, so the missing interface is the only thing left that can
  // fail.
  SetGlobalRoutingMark(0);
  SetGlobalInterfaceFinder(nullptr);
  auto unknown = OpenConnectedUDP(netip::AddrPort(netip::Addr::MustParse("192.0.2.1"), 53), {WithInterface("no-such-if0")});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(iface::kInterfaceNotFound));
}

TEST_F(SocketTest, MultipathTCPIsUsedWhenAskedAndOffOtherwise) {
  auto plain = Dial({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(testing::SockInt((*plain)->NativeHandle(), SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
  auto mp = Dial({WithMPTCP(true)});
  ASSERT_TRUE(mp) << mp.error().text();
  // Asks the kernel directly, since whether multipath TCP exists depends on the machine; the
  // expected protocol follows from the answer.
  const int probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
  if (probe < 0) {
    // No multipath TCP here: the dial falls back to TCP.
    EXPECT_EQ(testing::SockInt((*mp)->NativeHandle(), SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
  } else {
    ::close(probe);
    EXPECT_EQ(testing::SockInt((*mp)->NativeHandle(), SOL_SOCKET, SO_PROTOCOL), IPPROTO_MPTCP);
  }
  // The connection carries data either way.
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    // Connections are accepted in the order in which they were made, so the first has to be taken
    // off the queue to reach the multipath one.
    auto first = co_await listener->Accept();  // the plain one
    // Errors are returned as text, so a failure appears in the final comparison with its reason.
    if (!first) co_return first.error().text();
    auto s = co_await listener->Accept();
    if (!s) co_return s.error().text();
    auto w = co_await (*mp)->Write(bytes("multi"));
    if (w.err) co_return w.err.text();
    std::uint8_t buf[16];
    auto r = co_await (*s)->Read(buf);
    co_return std::string(reinterpret_cast<char*>(buf), r.n);
  });
  EXPECT_EQ(got, "multi");
}

TEST_F(SocketTest, KeepAliveFollowsTheSettings) {
  // 31 and 7 are far from the Linux defaults of 7200 and 75 seconds, so reading them back proves
  // that they were set.
  keepalive::SetKeepAliveIdle(31s);
  keepalive::SetKeepAliveInterval(7s);
  auto on = Dial({});
  ASSERT_TRUE(on);
  const int fd = (*on)->NativeHandle();
  EXPECT_EQ(testing::SockInt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(testing::SockInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 31);
  EXPECT_EQ(testing::SockInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 7);
  // The settings count at the time of the dial, so a new connection is needed to see the change.
  keepalive::SetDisableKeepAlive(true);
  auto off = Dial({});
  ASSERT_TRUE(off);
  EXPECT_EQ(testing::SockInt((*off)->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST_F(SocketTest, DialledStreamsSendSmallWritesAtOnce) {
  // Nagle's algorithm is off with keep-alive on or off.
  for (const bool disable : {false, true}) {
    // The keep-alive switch must not take the no-delay option with it, so both positions are
    // tried.
    keepalive::SetDisableKeepAlive(disable);
    auto c = Dial({});
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(testing::SockInt((*c)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY), 1) << disable;
  }
}

TEST_F(SocketTest, AnUnknownInterfaceFailsTheDial) {
  // The TUN listener's finder answers "<invalid>" when it finds nothing, so
  // that a direct dial fails instead of looping back into the TUN device.
  struct Invalid : InterfaceFinder {
    std::string FindInterfaceName(const netip::Addr&) override { return "<invalid>"; }
  };
  SetGlobalInterfaceFinder(std::make_shared<Invalid>());
  // The target is a loopback address and the dial still fails: for a stream the name has to exist
  // even where the socket would stay unbound.
  auto r = Dial({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "interface not found");
  EXPECT_TRUE(r.error().is(iface::kInterfaceNotFound));
  // Without the finder, the next failure can only come from the name in the option.
  SetGlobalInterfaceFinder(nullptr);
  auto named = Dial({WithInterface("no-such-if0")});
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().is(iface::kInterfaceNotFound));
}

TEST_F(SocketTest, ALoopbackPeerNeverBindsAPacketSocket) {
  SetGlobalInterface("no-such-if0");
  // The mapped spelling is used on purpose, as it has to count as loopback just like 127.0.0.1.
  const netip::AddrPort loop(netip::Addr::MustParse("::ffff:127.0.0.1"), 53);
  const netip::AddrPort far(netip::Addr::MustParse("192.0.2.1"), 53);
  auto listen = [&](netip::AddrPort remote) {
    return RunOn(ex, [&]() -> Task<Result<net::PacketConnPtr>> {
      co_return co_await ListenPacket(Context::Background(), "udp", "", remote);
    });
  };
  // The process-wide interface does not exist, so this succeeds only if the name is not used at
  // all for a loopback peer.
  auto pc = listen(loop);
  ASSERT_TRUE(pc) << pc.error().text();
  EXPECT_EQ(testing::SockInt((*pc)->NativeHandle(), SOL_SOCKET, SO_BINDTOIFINDEX), 0);
  auto bound = listen(far);
  // The same call with an outside peer does need the interface and fails, which shows that the
  // setting was in force above.
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "interface not found");
}

TEST_F(SocketTest, AddressReuseOnPacketSockets) {
  const std::vector<Option> reuse{WithAddrReuse(true)};
  auto pc = RunOn(ex, [&]() -> Task<Result<net::PacketConnPtr>> {
    co_return co_await ListenPacket(Context::Background(), "udp4", "127.0.0.1:0", netip::AddrPort(), reuse);
  });
  ASSERT_TRUE(pc) << pc.error().text();
  const int fd = (*pc)->NativeHandle();
  EXPECT_EQ(testing::SockInt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  // Linux lets sockets share a UDP port this way only if each of them set the option before its
  // bind, so the second socket below gets it too.
  EXPECT_EQ(testing::SockInt(fd, SOL_SOCKET, SO_REUSEPORT), 1);
  // A second socket may share the port.
  auto again = RunOn(ex, [&]() -> Task<Result<net::PacketConnPtr>> {
    // Binds the exact address and port of the first socket, which is still open.
    co_return co_await ListenPacket(Context::Background(), "udp4", (*pc)->LocalAddr()->String(), netip::AddrPort(),
                                    reuse);
  });
  EXPECT_TRUE(again) << again.error().text();
}

TEST_F(SocketTest, UDPDialGivesAConnectedStreamOfDatagrams) {
  auto server = net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(server);
  const auto addr = netip::JoinHostPort("127.0.0.1", PortOf((*server)->LocalAddr()));
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    // "udp" through the stream entry gives a connection with a fixed peer, so Write needs no
    // address.
    auto c = co_await DialContext(Context::Background(), "udp", addr);
    if (!c) co_return c.error().text();
    EXPECT_EQ((*c)->RemoteAddr()->String(), addr);
    auto w = co_await (*c)->Write(bytes("dgram"));
    if (w.err) co_return w.err.text();
    std::uint8_t buf[16];
    // The datagram is already in the server's receive buffer or on its way there, so reading after
    // the write loses nothing.
    auto r = co_await (*server)->ReadFrom(buf);
    (void)(*c)->Close();
    co_return std::string(reinterpret_cast<char*>(buf), r.n);
  });
  EXPECT_EQ(got, "dgram");
}

TEST_F(SocketTest, ICMPControlSetsTheMarkAndBindsOnlyWhatIsNamed) {
  // An ordinary UDP socket will do, as the control function only sets options on the descriptor it
  // is given.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_GE(fd, 0);
  SetGlobalRoutingMark(0x31);
  // Made once and called three times while the settings change. The results differ, so it reads
  // them at each call and not when it is made.
  auto control = ICMPControl(netip::Addr::MustParse("192.0.2.9"));
  EXPECT_TRUE(control("ip4", "192.0.2.9:0", fd));
  EXPECT_EQ(testing::SockInt(fd, SOL_SOCKET, SO_MARK), 0x31);
  // With no interface named the first call bound nothing; now one is named that does not exist,
  // and the call must fail rather than go on unbound.
  SetGlobalInterface("no-such-if0");
  auto failed = control("ip4", "192.0.2.9:0", fd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "interface not found");
  SetGlobalInterface("lo");
  EXPECT_TRUE(control("ip4", "192.0.2.9:0", fd));
  // The failed call before did not spoil the descriptor: the next one binds it to the loopback
  // interface.
  EXPECT_EQ(testing::SockInt(fd, SOL_SOCKET, SO_BINDTOIFINDEX), static_cast<int>(if_nametoindex("lo")));
  ::close(fd);
}

}  // namespace
}  // namespace drovane::dialer
