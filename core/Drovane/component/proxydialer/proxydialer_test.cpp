/*
 * Exercises dialers that carry connections through a proxy: one holding the proxy itself, one
 * finding it by name through a tunnel function, plus two wrappers, one that backs off after
 * failures and one that accepts endpoint structs. Tests build a dialer over fakes, run its
 * coroutine to a finished result on a pool executor, then inspect what the fake recorded. Tracking
 * is read back from a statistics manager, often the process-wide one, so each tracking check
 * filters by a destination port of its own and expects zero once the connections are closed.
 */
#include "component/proxydialer/proxydialer.h"

#include <future>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/netip/net_addr.h"
#include "component/proxydialer/testutil.h"
#include "component/slowdown/slowdown.h"
#include "testing/task.h"
#include "tunnel/statistic/manager.h"

namespace drovane::proxydialer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::FakeProxy;
using testing::FakeTunnel;

using kalvento::testing::RunOn;

// Turns the coroutine calls into plain ones, so test bodies read top to bottom. The lambdas
// capture the arguments by reference, which works because RunOn hands back the finished result
// before the helper returns.
class ByNameProxyDialerTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  // Taken from the pool, so it must stay declared after it: members are initialised in declaration
  // order.
  Executor ex = pool.at(0);

  Result<net::ConnPtr> Dial(constant::Dialer& d, std::string network, std::string address) {
    return RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
      co_return co_await d.DialContext(Context::Background(), network, address);
    });
  }
  Result<net::PacketConnPtr> Listen(constant::Dialer& d, std::string network, netip::AddrPort remote) {
    return RunOn(ex, [&]() -> Task<Result<net::PacketConnPtr>> {
      co_return co_await d.ListenPacket(Context::Background(), network, "", remote);
    });
  }
};

TEST_F(ByNameProxyDialerTest, DialsThroughTheNamedProxyWithInnerMetadata) {
  auto proxy = std::make_shared<FakeProxy>("relay");
  // "other" comes first, so a look-up that took the first proxy instead of comparing names would
  // leave relay's record empty.
  FakeTunnel tunnel{{std::make_shared<FakeProxy>("other"), proxy}};
  auto d = NewByNameProxyDialer("relay", tunnel.AsTunnel(), statistic::DefaultManager());

  auto c = Dial(*d, "tcp", "example.com:443");
  ASSERT_TRUE(c) << c.error().text();
  // Tracked through hooks: the dialer gives the proxy's connection itself.
  EXPECT_NE(std::dynamic_pointer_cast<testing::FakeConn>(*c), nullptr);
  (void)(*c)->Close();
  c = Dial(*d, "tcp6", "[::ffff:10.1.2.3]:8080");
  ASSERT_TRUE(c) << c.error().text();
  (void)(*c)->Close();

  auto dialed = proxy->Dialed();
  // An ASSERT, since the lines below index into the vector.
  ASSERT_EQ(dialed.size(), 2u);
  EXPECT_EQ(dialed[0].Type, constant::Type::Inner);
  EXPECT_EQ(dialed[0].NetWork, constant::NetWork::TCP);
  EXPECT_EQ(dialed[0].Host, "example.com");
  EXPECT_FALSE(dialed[0].DstIP.IsValid());
  EXPECT_EQ(dialed[0].DstPort, 443);
  EXPECT_TRUE(dialed[1].Host.empty());
  EXPECT_EQ(dialed[1].DstIP.String(), "10.1.2.3");
  EXPECT_EQ(dialed[1].DstPort, 8080);
  // One look-up per dial, so the proxy found by the first call is not kept for the second.
  EXPECT_EQ(*tunnel.lookups, 2);
}

TEST_F(ByNameProxyDialerTest, LooksTheNameUpAtEveryCall) {
  // The tunnel lambda shares this slot, so a proxy put into it later becomes visible to a dialer
  // that already exists.
  auto slot = std::make_shared<std::shared_ptr<FakeProxy>>();
  Tunnel tunnel = [slot](const std::string& name) -> std::shared_ptr<constant::Proxy> {
    return *slot && (*slot)->Name() == name ? *slot : nullptr;
  };
  // Creating the dialer succeeds although no proxy has this name yet; the failure appears only
  // when a call needs the proxy.
  auto d = NewByNameProxyDialer("late", tunnel, statistic::DefaultManager());
  auto c = Dial(*d, "tcp", "1.2.3.4:80");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "proxyName[late] not found");
  auto pc = Listen(*d, "udp", netip::AddrPort(netip::Addr::MustParse("1.2.3.4"), 123));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().text(), "proxyName[late] not found");

  *slot = std::make_shared<FakeProxy>("late");
  c = Dial(*d, "tcp", "1.2.3.4:80");
  ASSERT_TRUE(c) << c.error().text();
  (void)(*c)->Close();
}

TEST_F(ByNameProxyDialerTest, AnEmptyTunnelIsInvalid) {
  // An empty tunnel is accepted here and reported by each later call.
  auto d = NewByNameProxyDialer("relay", Tunnel{}, statistic::DefaultManager());
  const std::string want = "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>";
  auto c = Dial(*d, "tcp", "1.2.3.4:80");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), want);
  // The remote is a default, invalid address, yet the tunnel's error is the one returned.
  auto pc = Listen(*d, "udp", {});
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().text(), want);
}

TEST_F(ByNameProxyDialerTest, ErrorsOfTheProxyAndOfTheCallerPassThrough) {
  auto proxy = std::make_shared<FakeProxy>("relay");
  // Set before the first call because the fake reads it without a lock. The fake records the
  // metadata before it fails, so failed calls still count in Dialed().
  proxy->fail = Error::New("dial through relay: refused");
  FakeTunnel tunnel{{proxy}};
  auto d = NewByNameProxyDialer("relay", tunnel.AsTunnel(), statistic::DefaultManager());
  auto c = Dial(*d, "tcp", "1.2.3.4:80");
  ASSERT_FALSE(c);
  // Compares with the very error the proxy returned, so replacing it with a new error of similar
  // text would not pass.
  EXPECT_TRUE(c.error().is(proxy->fail));
  auto pc = Listen(*d, "udp", netip::AddrPort(netip::Addr::MustParse("1.2.3.4"), 123));
  ASSERT_FALSE(pc);
  EXPECT_TRUE(pc.error().is(proxy->fail));

  // A "udp" dial is accepted and also reaches the proxy, whose error comes back unchanged.
  c = Dial(*d, "udp", "1.2.3.4:80");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(proxy->fail));
  // ListenPacket refuses a network other than udp by itself; the text is the dialer's own, not the
  // proxy's.
  pc = Listen(*d, "tcp", {});
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().text(), "proxyDialer only support udp network, but got: tcp");
  c = Dial(*d, "tcp", "no-port");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "address no-port: missing port in address");
  // Three calls reached the proxy: the tcp dial, the udp listen and the udp dial. The tcp listen
  // and the address without a port were turned down before it, otherwise this would be 4 or 5.
  EXPECT_EQ(proxy->Dialed().size(), 3u);
}

TEST_F(ByNameProxyDialerTest, ListenPacketOpensThePacketConnectionOfTheProxy) {
  auto proxy = std::make_shared<FakeProxy>("relay");
  FakeTunnel tunnel{{proxy}};
  auto d = NewByNameProxyDialer("relay", tunnel.AsTunnel(), statistic::DefaultManager());

  // Port 0 lets the system choose a free port, which is read back below and used as the
  // destination.
  auto server = net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(server);
  const auto port = (*server)->LocalAddr()->AddrPort()->Port();
  // Given in mapped form on purpose: the metadata checked at the end must hold plain 127.0.0.1.
  const netip::AddrPort remote(netip::Addr::MustParse("::ffff:127.0.0.1"), port);
  auto pc = Listen(*d, "udp", remote);
  ASSERT_TRUE(pc) << pc.error().text();

  // Writing and then reading in one coroutine works because the server socket is already bound, so
  // the kernel queues the loopback datagram until ReadFrom asks for it.
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    const std::string msg = "datagram";
    net::AddrPtr to = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("127.0.0.1"), port);
    auto w = co_await (*pc)->WriteTo({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()}, to);
    EXPECT_FALSE(w.err);
    std::uint8_t buf[32];
    auto r = co_await (*server)->ReadFrom(buf);
    EXPECT_FALSE(r.err);
    (void)(*pc)->Close();
    (void)(*server)->Close();
    // The buffer has no terminator, so the length must come from r.n: 8 bytes for "datagram" out
    // of 32.
    co_return std::string(reinterpret_cast<char*>(buf), r.n);
  });
  EXPECT_EQ(got, "datagram");
  // The counter sits in the fake's WriteTo, so 1 shows that the write went through the proxy's
  // packet connection and not around it.
  EXPECT_EQ(*proxy->sent, 1);
  auto dialed = proxy->Dialed();
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_EQ(dialed[0].Type, constant::Type::Inner);
  EXPECT_EQ(dialed[0].NetWork, constant::NetWork::UDP);
  EXPECT_EQ(dialed[0].DstIP.String(), "127.0.0.1");
  EXPECT_EQ(dialed[0].DstPort, port);
}


// Trackers in the process-wide table whose record goes to port.
int TrackedTo(std::uint16_t port) {
  int n = 0;
  statistic::DefaultManager()->Range([&](const statistic::TrackerPtr& t) {
    // A tracker may have no metadata, so the pointer is tested first. The Inner check leaves out
    // records of other types that happen to share the port.
    const auto& m = t->Info()->Metadata;
    if (m && m->Type == constant::Type::Inner && m->DstPort == port) ++n;
    // True keeps the walk going; the expected counts of 2 depend on visiting the whole table.
    return true;
  });
  return n;
}

TEST_F(ByNameProxyDialerTest, ProxyDialerTracksOnlyWithStatistic) {
  auto proxy = std::make_shared<FakeProxy>("relay");
  struct Case {
    bool statistic;
    std::uint16_t port;
  };
  // Each case has its own port, so records of one cannot be counted for the other.
  for (const Case c : {Case{true, 40001}, Case{false, 40002}}) {
    SCOPED_TRACE(c.statistic);
    // A null manager is how a caller switches tracking off.
    auto d = NewProxyDialer(proxy, c.statistic ? statistic::DefaultManager() : nullptr);
    auto conn = Dial(*d, "tcp", fmt::format("10.0.0.1:{}", c.port));
    ASSERT_TRUE(conn) << conn.error().text();
    auto pc = Listen(*d, "udp", netip::AddrPort(netip::Addr::MustParse("10.0.0.1"), c.port));
    ASSERT_TRUE(pc) << pc.error().text();
    // With a manager, 2 is one record for the stream and one for the packet connection, both to
    // the same port.
    EXPECT_EQ(TrackedTo(c.port), c.statistic ? 2 : 0);
    (void)(*conn)->Close();
    (void)(*pc)->Close();
    // Close must remove the records. The fake stream does this by running its close hooks, so a
    // tracker attached in another way would have to be removed by other means.
    EXPECT_EQ(TrackedTo(c.port), 0);
  }
  // By name always tracks.
  FakeTunnel tunnel{{proxy}};
  auto d = NewByNameProxyDialer("relay", tunnel.AsTunnel(), statistic::DefaultManager());
  auto conn = Dial(*d, "tcp", "10.0.0.1:40003");
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(TrackedTo(40003), 1);
  (void)(*conn)->Close();
  EXPECT_EQ(TrackedTo(40003), 0);
}

// The connections are tracked by the manager the dialer was given, and only
// there.
TEST_F(ByNameProxyDialerTest, ConnectionsAreTrackedByTheGivenManager) {
  auto proxy = std::make_shared<FakeProxy>("relay");
  FakeTunnel tunnel{{proxy}};
  auto own = statistic::NewManager();
  // Counts like TrackedTo but in a manager of choice, and without the Inner check.
  auto count = [](const statistic::ManagerPtr& m, std::uint16_t port) {
    int n = 0;
    m->Range([&](const statistic::TrackerPtr& t) {
      const auto& md = t->Info()->Metadata;
      if (md && md->DstPort == port) ++n;
      return true;
    });
    return n;
  };
  auto byAdapter = NewProxyDialer(proxy, own);
  auto byName = NewByNameProxyDialer("relay", tunnel.AsTunnel(), own);
  // Both dialers use the same manager and port, so one record from each adds up to 2 in own and
  // must add none to the process-wide table.
  auto a = Dial(*byAdapter, "tcp", "10.0.0.1:40011");
  ASSERT_TRUE(a) << a.error().text();
  auto b = Dial(*byName, "tcp", "10.0.0.1:40011");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(count(own, 40011), 2);
  EXPECT_EQ(TrackedTo(40011), 0);
  (void)(*a)->Close();
  (void)(*b)->Close();
  EXPECT_EQ(count(own, 40011), 0);
}

TEST_F(ByNameProxyDialerTest, UdpDialResolvesThroughTheAdapterAndSendsDatagrams) {
  auto proxy = std::make_shared<FakeProxy>("relay");
  // The fake copies this table into each packet connection as it opens, so a name must be added
  // before the dial that needs it.
  proxy->hosts["dns.test"] = netip::Addr::MustParse("127.0.0.1");
  FakeTunnel tunnel{{proxy}};
  auto d = NewByNameProxyDialer("relay", tunnel.AsTunnel(), statistic::DefaultManager());

  auto server = net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(server);
  const auto port = (*server)->LocalAddr()->AddrPort()->Port();
  // The name goes to the proxy unresolved, as dialed[0].Host shows below; the packet connection
  // that it opens then resolves it to 127.0.0.1.
  auto c = Dial(*d, "udp", fmt::format("dns.test:{}", port));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(TrackedTo(port), 1);

  auto got = RunOn(ex, [&]() -> Task<std::string> {
    // The lambda is itself a coroutine that uses its captures after suspending, so the closure
    // must outlive each call. It does, as every call is awaited while send is in scope.
    auto send = [&](std::string_view msg) -> Task<void> {
      // Write takes no address: the connection remembers the destination it was dialed to.
      auto w = co_await (*c)->Write({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
      EXPECT_FALSE(w.err);
    };
    co_await send("one");
    co_await send("two");
    std::string seen;
    std::uint8_t buf[64];
    for (int i = 0; i < 2; ++i) {
      auto r = co_await (*server)->ReadFrom(buf);
      EXPECT_FALSE(r.err);
      // The bar marks where a datagram ended. Two writes merged into one would show up as
      // "onetwo|" instead of "one|two|".
      seen += std::string(reinterpret_cast<char*>(buf), r.n) + "|";
      // Replies once, after the second datagram, to the address it came from, which is the socket
      // under the dialed connection.
      if (i == 1) {
        const std::string reply = "pong";
        auto w = co_await (*server)->WriteTo({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()},
                                             r.addr);
        EXPECT_FALSE(w.err);
      }
    }
    auto r = co_await (*c)->Read(buf);
    EXPECT_FALSE(r.err);
    seen += std::string(reinterpret_cast<char*>(buf), r.n);
    co_return seen;
  });
  // One datagram per write, each read one datagram's payload.
  EXPECT_EQ(got, "one|two|pong");
  // Only "one" and "two" are counted; "pong" leaves through the server's socket.
  EXPECT_EQ(*proxy->sent, 2);
  auto dialed = proxy->Dialed();
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_EQ(dialed[0].NetWork, constant::NetWork::UDP);
  EXPECT_EQ(dialed[0].Host, "dns.test");
  (void)(*c)->Close();
  (void)(*server)->Close();
  EXPECT_EQ(TrackedTo(port), 0);

  // A name the adapter cannot resolve fails, and its packet connection is
  // closed (its tracker is gone).
  c = Dial(*d, "udp", "nowhere.test:40010");
  ASSERT_FALSE(c);
  // This text comes from the fake packet connection's ResolveUDP, so the dialer must pass it on
  // without a prefix.
  EXPECT_EQ(c.error().text(), "can't resolve ip: nowhere.test");
  EXPECT_EQ(TrackedTo(40010), 0);
}

// A dialer that fails until told otherwise, counting its calls.
class CountingDialer final : public constant::Dialer {
 public:
  // Affects DialContext only; ListenPacket fails whatever its value.
  std::atomic<bool> succeed{false};
  std::atomic<int> calls{0};
  struct Call {
    std::string network, address;
    netip::AddrPort remote;
  };
  // A plain vector without a lock, so calls must not overlap; the tests finish each one before
  // starting the next.
  std::vector<Call> seen;

  Task<Result<net::ConnPtr>> DialContext(Context::Ptr, std::string network, std::string address) override {
    ++calls;
    // Recorded before the outcome is decided, so refused calls can be inspected too. DialContext
    // has no remote, which stays invalid.
    seen.push_back({network, address, {}});
    if (!succeed) co_return Fail(Error::New("refused"));
    co_return net::ConnPtr(std::make_shared<testing::FakeConn>(co_await asio::this_coro::executor));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr, std::string network, std::string address,
                                                netip::AddrPort remote) override {
    ++calls;
    seen.push_back({network, address, remote});
    co_return Fail(Error::New("refused"));
  }
};

TEST_F(ByNameProxyDialerTest, SlowDownDialerWaitsAfterElevenFailuresInARow) {
  auto inner = std::make_shared<CountingDialer>();
  // The back-off of the WireGuard adapter.
  auto slow = std::make_shared<slowdown::SlowDown>(slowdown::Backoff(2, true, 10ms, 1s));
  auto d = NewSlowDownDialer(inner, slow);
  // An ended context serves as a probe. The inner dialer ignores it, so a call that goes straight
  // on is counted and gives "refused", while one that has to wait first ends with kCanceled and is
  // not counted.
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  auto dial = [&](const Context::Ptr& ctx) {
    return RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> { co_return co_await d->DialContext(ctx, "tcp", "x:1"); });
  };
  auto listen = [&](const Context::Ptr& ctx) {
    return RunOn(ex, [&]() -> Task<Result<net::PacketConnPtr>> {
      co_return co_await d->ListenPacket(ctx, "udp", "", {});
    });
  };

  // Up to ten failures nothing waits: even an ended context reaches the dialer.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(dial(cancelled));
  // Dials and listens share one failure count: ten dials plus this listen make 11.
  EXPECT_FALSE(listen(cancelled));
  EXPECT_EQ(inner->calls, 11);
  // The next call waits first, so an ended context ends it before the dialer.
  auto c = dial(cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kCanceled));
  auto pc = listen(cancelled);
  ASSERT_FALSE(pc);
  EXPECT_TRUE(pc.error().is(kCanceled));
  // Still 11, so neither cancelled call got past the wait.
  EXPECT_EQ(inner->calls, 11);
  // With a live context the wait is at least the back-off's minimum.
  inner->succeed = true;
  const auto start = std::chrono::steady_clock::now();
  c = dial(Context::Background());
  // The clock starts before the dial, so the measured time covers the whole wait. Only a lower
  // bound is checked, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(inner->calls, 12);
  // One success removes the wait.
  inner->succeed = false;
  // The ended context reaches the dialer again and is refused there, which moves the count from 12
  // to 13; had the wait remained, it would stay at 12.
  EXPECT_FALSE(dial(cancelled));
  EXPECT_EQ(inner->calls, 13);
}

TEST_F(ByNameProxyDialerTest, EndpointDialerPassesEndpointsOn) {
  auto inner = std::make_shared<CountingDialer>();
  inner->succeed = true;
  auto d = NewEndpointDialer(inner);
  const net::Socksaddr v4{netip::Addr::MustParse("1.2.3.4"), "", 53};
  const net::Socksaddr v6{netip::Addr::MustParse("2001:db8::1"), "", 443};
  const net::Socksaddr name{{}, "example.com", 8080};
  // Each round dials and then listens, so even entries of seen are dials and odd ones are listens:
  // the IPv6 endpoint fills entries 2 and 3.
  for (const auto& ep : {v4, v6, name}) {
    auto c = RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
      co_return co_await d->DialContext(Context::Background(), "tcp", ep);
    });
    EXPECT_TRUE(c);
    auto pc = RunOn(ex, [&]() -> Task<Result<net::PacketConnPtr>> {
      co_return co_await d->ListenPacket(Context::Background(), ep);
    });
    // The inner listen always fails, but it has recorded its arguments by then, and those are what
    // is checked.
    EXPECT_FALSE(pc);
  }
  ASSERT_EQ(inner->seen.size(), 6u);
  EXPECT_EQ(inner->seen[0].address, "1.2.3.4:53");
  // An IPv6 address needs brackets to keep its own colons apart from the one before the port.
  EXPECT_EQ(inner->seen[2].address, "[2001:db8::1]:443");
  EXPECT_EQ(inner->seen[4].address, "example.com:8080");
  // For a listen the endpoint travels in remote and the address text stays empty.
  for (int i : {1, 3, 5}) {
    EXPECT_EQ(inner->seen[i].network, "udp");
    EXPECT_EQ(inner->seen[i].address, "");
  }
  EXPECT_EQ(inner->seen[1].remote, netip::AddrPort(netip::Addr::MustParse("1.2.3.4"), 53));
  EXPECT_EQ(inner->seen[3].remote, netip::AddrPort(netip::Addr::MustParse("2001:db8::1"), 443));
  // An AddrPort cannot hold a host name, so the name endpoint arrives as an invalid remote.
  EXPECT_FALSE(inner->seen[5].remote.IsValid());
}

}  // namespace
}  // namespace drovane::proxydialer
