#include "component/proxydialer/proxydialer.h"

#include <future>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/netip/net_addr.h"
#include "component/proxydialer/fake_proxy_for_test.h"

namespace drovane::proxydialer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::FakeProxy;
using testing::FakeTunnel;

template <typename F>
auto run_on(const Executor& ex, F&& body) {
  using R = typename decltype(std::declval<F>()())::value_type;
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  spawn(ex, [p, body = std::forward<F>(body)]() mutable -> Task<void> { p->set_value(co_await body()); }, "test");
  EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
  return fut.get();
}

class ByNameProxyDialerTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  Executor ex = pool.at(0);

  Result<net::ConnPtr> Dial(constant::Dialer& d, std::string network, std::string address) {
    return run_on(ex, [&]() -> Task<Result<net::ConnPtr>> {
      co_return co_await d.DialContext(Context::Background(), network, address);
    });
  }
  Result<net::PacketConnPtr> Listen(constant::Dialer& d, std::string network, netip::AddrPort remote) {
    return run_on(ex, [&]() -> Task<Result<net::PacketConnPtr>> {
      co_return co_await d.ListenPacket(Context::Background(), network, "", remote);
    });
  }
};

TEST_F(ByNameProxyDialerTest, DialsThroughTheNamedProxyWithInnerMetadata) {
  auto proxy = std::make_shared<FakeProxy>("relay");
  FakeTunnel tunnel{{std::make_shared<FakeProxy>("other"), proxy}};
  auto d = NewByNameProxyDialer("relay", tunnel.AsTunnel());

  auto c = Dial(*d, "tcp", "example.com:443");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_NE(std::dynamic_pointer_cast<testing::FakeConn>(*c), nullptr);
  c = Dial(*d, "tcp6", "[::ffff:10.1.2.3]:8080");
  ASSERT_TRUE(c) << c.error().text();

  auto dialed = proxy->Dialed();
  ASSERT_EQ(dialed.size(), 2u);
  EXPECT_EQ(dialed[0].Type, constant::Type::Inner);
  EXPECT_EQ(dialed[0].NetWork, constant::NetWork::TCP);
  EXPECT_EQ(dialed[0].Host, "example.com");
  EXPECT_FALSE(dialed[0].DstIP.IsValid());
  EXPECT_EQ(dialed[0].DstPort, 443);
  EXPECT_TRUE(dialed[1].Host.empty());
  EXPECT_EQ(dialed[1].DstIP.String(), "10.1.2.3");
  EXPECT_EQ(dialed[1].DstPort, 8080);
  EXPECT_EQ(*tunnel.lookups, 2);
}

TEST_F(ByNameProxyDialerTest, LooksTheNameUpAtEveryCall) {
  auto slot = std::make_shared<std::shared_ptr<FakeProxy>>();
  Tunnel tunnel = [slot](const std::string& name) -> std::shared_ptr<constant::Proxy> {
    return *slot && (*slot)->Name() == name ? *slot : nullptr;
  };
  auto d = NewByNameProxyDialer("late", tunnel);
  auto c = Dial(*d, "tcp", "1.2.3.4:80");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "proxyName[late] not found");
  auto pc = Listen(*d, "udp", netip::AddrPort(netip::Addr::MustParse("1.2.3.4"), 123));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().text(), "proxyName[late] not found");

  *slot = std::make_shared<FakeProxy>("late");
  c = Dial(*d, "tcp", "1.2.3.4:80");
  EXPECT_TRUE(c) << c.error().text();
}

TEST_F(ByNameProxyDialerTest, AnEmptyTunnelIsInvalid) {
  auto d = NewByNameProxyDialer("relay", Tunnel{});
  const std::string want = "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>";
  auto c = Dial(*d, "tcp", "1.2.3.4:80");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), want);
  auto pc = Listen(*d, "udp", {});
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().text(), want);
}

TEST_F(ByNameProxyDialerTest, ErrorsOfTheProxyAndOfTheCallerPassThrough) {
  auto proxy = std::make_shared<FakeProxy>("relay");
  proxy->fail = Error::New("dial through relay: refused");
  FakeTunnel tunnel{{proxy}};
  auto d = NewByNameProxyDialer("relay", tunnel.AsTunnel());
  auto c = Dial(*d, "tcp", "1.2.3.4:80");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(proxy->fail));
  auto pc = Listen(*d, "udp", netip::AddrPort(netip::Addr::MustParse("1.2.3.4"), 123));
  ASSERT_FALSE(pc);
  EXPECT_TRUE(pc.error().is(proxy->fail));

  c = Dial(*d, "udp", "1.2.3.4:80");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial udp 1.2.3.4:80: unknown network udp");
  pc = Listen(*d, "tcp", {});
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().text(), "listen tcp : unknown network tcp");
  c = Dial(*d, "tcp", "no-port");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "address no-port: missing port in address");
  EXPECT_EQ(proxy->Dialed().size(), 2u);
}

TEST_F(ByNameProxyDialerTest, ListenPacketOpensThePacketConnectionOfTheProxy) {
  auto proxy = std::make_shared<FakeProxy>("relay");
  FakeTunnel tunnel{{proxy}};
  auto d = NewByNameProxyDialer("relay", tunnel.AsTunnel());

  auto server = net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(server);
  const auto port = (*server)->LocalAddr()->AddrPort()->Port();
  const netip::AddrPort remote(netip::Addr::MustParse("::ffff:127.0.0.1"), port);
  auto pc = Listen(*d, "udp", remote);
  ASSERT_TRUE(pc) << pc.error().text();

  auto got = run_on(ex, [&]() -> Task<std::string> {
    const std::string msg = "datagram";
    net::AddrPtr to = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("127.0.0.1"), port);
    auto w = co_await (*pc)->WriteTo({reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()}, to);
    EXPECT_FALSE(w.err);
    std::uint8_t buf[32];
    auto r = co_await (*server)->ReadFrom(buf);
    EXPECT_FALSE(r.err);
    (void)(*pc)->Close();
    co_return std::string(reinterpret_cast<char*>(buf), r.n);
  });
  EXPECT_EQ(got, "datagram");
  EXPECT_EQ(*proxy->sent, 1);
  auto dialed = proxy->Dialed();
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_EQ(dialed[0].Type, constant::Type::Inner);
  EXPECT_EQ(dialed[0].NetWork, constant::NetWork::UDP);
  EXPECT_EQ(dialed[0].DstIP.String(), "127.0.0.1");
  EXPECT_EQ(dialed[0].DstPort, port);
}

}  // namespace
}  // namespace drovane::proxydialer
