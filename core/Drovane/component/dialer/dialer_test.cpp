#include "component/dialer/dialer.h"

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/socket.h"
#include "common/netip/asio_conv.h"
#include "common/netip/hostport.h"
#include "common/netip/net_addr.h"
#include "constant/adapters.h"

namespace drovane::dialer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

template <typename F>
auto run_on(const Executor& ex, F&& body) {
  using R = typename decltype(std::declval<F>()())::value_type;
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  spawn(ex, [p, body = std::forward<F>(body)]() mutable -> Task<void> { p->set_value(co_await body()); }, "test");
  EXPECT_EQ(fut.wait_for(20s), std::future_status::ready);
  return fut.get();
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint16_t PortOf(const net::AddrPtr& a) { return a->AddrPort()->Port(); }

class SystemDialerTest : public testing::Test {
 protected:
  IoPool pool{2};
  Executor ex = pool.at(0);
  std::shared_ptr<constant::Dialer> d = NewDialer();
};

TEST_F(SystemDialerTest, DialsAnIPAndANameAndCarriesBytes) {
  auto l = net::ListenTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(l) << l.error().text();
  const auto port = PortOf((*l)->Addr());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto got = run_on(ex, [&]() -> Task<std::string> {
      auto c = co_await d->DialContext(Context::Background(), "tcp", netip::JoinHostPort(host, port));
      EXPECT_TRUE(c) << c.error().text();
      if (!c) co_return std::string();
      EXPECT_EQ((*c)->RemoteAddr()->String(), netip::JoinHostPort("127.0.0.1", port));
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

TEST_F(SystemDialerTest, DialFailuresNameTheNetworkAndAddress) {
  // A port nobody listens on: bound a moment ago, then closed.
  std::uint16_t closed_port = 0;
  {
    auto l = net::ListenTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(l);
    closed_port = PortOf((*l)->Addr());
    (void)(*l)->Close();
  }
  const auto refused = netip::JoinHostPort("127.0.0.1", closed_port);
  struct Case {
    std::string network, address, text;
  };
  const Case cases[] = {
      {"udp", "127.0.0.1:1", "dial udp 127.0.0.1:1: unknown network udp"},
      {"tcp5", "127.0.0.1:1", "dial tcp5 127.0.0.1:1: unknown network tcp5"},
      {"tcp4", "[::1]:1", "dial tcp4 [::1]:1: address family not allowed by the network"},
      {"tcp6", "127.0.0.1:1", "dial tcp6 127.0.0.1:1: address family not allowed by the network"},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"tcp", "127.0.0.1:http", "dial tcp 127.0.0.1:http: invalid port http"},
      {"tcp", "127.0.0.1:65536", "dial tcp 127.0.0.1:65536: invalid port 65536"},
      {"tcp", ":80", "dial tcp :80: missing host"},
  };
  for (const auto& c : cases) {
    auto err = run_on(ex, [&]() -> Task<Error> {
      auto r = co_await d->DialContext(Context::Background(), c.network, c.address);
      co_return r ? Error() : r.error();
    });
    EXPECT_EQ(err.text(), c.text) << c.network << " " << c.address;
  }
  auto err = run_on(ex, [&]() -> Task<Error> {
    auto r = co_await d->DialContext(Context::Background(), "tcp", refused);
    co_return r ? Error() : r.error();
  });
  EXPECT_TRUE(err.is_errno(ECONNREFUSED)) << err.text();
  EXPECT_TRUE(err.text().starts_with("dial tcp " + refused + ": ")) << err.text();
}

TEST_F(SystemDialerTest, EndedContextFailsTheDial) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto err = run_on(ex, [&]() -> Task<Error> {
    auto r = co_await d->DialContext(ctx, "tcp", "127.0.0.1:9");
    co_return r ? Error() : r.error();
  });
  EXPECT_TRUE(err.is(kCanceled)) << err.text();
  EXPECT_EQ(err.text(), "dial tcp 127.0.0.1:9: context canceled");
}

TEST_F(SystemDialerTest, ListenPacketBindsAndTalksToTheRemote) {
  auto server = net::ListenUdp(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(server);
  const netip::AddrPort remote(netip::Addr::MustParse("127.0.0.1"), PortOf((*server)->LocalAddr()));
  struct Case {
    std::string network, address, local_host;
  };
  const Case cases[] = {
      {"udp", "", "0.0.0.0"},
      {"udp4", ":0", "0.0.0.0"},
      {"udp", "127.0.0.1:0", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto echoed = run_on(ex, [&]() -> Task<std::string> {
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

TEST_F(SystemDialerTest, ListenPacketPicksTheFamilyAndRejectsWhatItCannotBind) {
  auto local_of = [&](std::string network, std::string address, netip::AddrPort remote) {
    return run_on(ex, [&]() -> Task<std::string> {
      auto pc = co_await d->ListenPacket(Context::Background(), network, address, remote);
      if (!pc) co_return pc.error().text();
      auto text = (*pc)->LocalAddr()->AddrPort()->Addr().String();
      (void)(*pc)->Close();
      co_return text;
    });
  };
  EXPECT_EQ(local_of("udp", "", {}), "0.0.0.0");
  EXPECT_EQ(local_of("udp", "", netip::AddrPort(netip::Addr::MustParse("::ffff:127.0.0.1"), 53)), "0.0.0.0");
  EXPECT_EQ(local_of("udp", "", netip::AddrPort(netip::Addr::MustParse("::1"), 53)), "::");
  EXPECT_EQ(local_of("udp6", "", {}), "::");
  EXPECT_EQ(local_of("tcp", "", {}), "listen tcp : unknown network tcp");
  EXPECT_EQ(local_of("udp4", "[::1]:0", {}), "listen udp4 [::1]:0: address family not allowed by the network");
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
    auto r = run_on(ex, [&]() -> Task<Result<std::vector<netip::Addr>>> {
      co_return co_await LookupIP(Context::Background(), c.host, c.family);
    });
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::string() : r.error().text());
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), c.want);
      continue;
    }
    bool found = false;
    for (const auto& ip : *r) {
      found = found || ip.String() == c.want;
      if (c.family == Family::V4) {
        EXPECT_TRUE(ip.Is4()) << ip.String();
      }
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace drovane::dialer
