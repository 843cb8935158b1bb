// Nameservers learned by DHCP, inside network namespaces of the test's own
// making (root and `ip netns` needed; skipped otherwise).
//
//   client namespace              server namespaces
//   dh0 10.202.1.2/24  <-veth->   dh1 10.202.1.1/24 + .3  dnsmasq: DHCP offering DNS 10.202.1.1 and .3
//   dh2 10.202.2.2/24  <-veth->   dh3 10.202.2.1/24       dnsmasq: DHCP offering DNS 10.202.2.1
//   dh4 10.202.3.2/24  <-veth->   dh5 10.202.3.1/24       nothing answers DHCP
//   dh6 (no IPv4 address)     <-veth->   dh7
//
// The client's default route leaves by dh0, so a DISCOVER that is not bound
// to dh2 would learn dh0's servers.

#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "component/iface/iface.h"
#include "dns/dhcp.h"
#include "dns/nameserver.h"
#include "dns/resolver.h"
#include "testing/ns_loop.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace drovane::dns {
namespace {

using namespace std::chrono_literals;
namespace kt = kalvento::testing;
using kt::NetNs;
using kt::NsLoop;
namespace asio = boost::asio;

class DhcpNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    REQUIRE_PROGRAMS("dnsmasq");
    static std::atomic<int> counter{0};
    const int n = counter++;
    std::string err;
    for (auto* ns : {&client, &server1, &server2}) {
      *ns = NetNs::Create(fmt::format("kv-dhcp-{}-{}-{}", ns == &client ? 'c' : ns == &server1 ? 'a' : 'b',
                                      ::getpid(), n),
                          &err);
      ASSERT_TRUE(*ns) << err;
      Sysctl(**ns, "net.ipv6.conf.all.disable_ipv6=1");
      Sysctl(**ns, "net.ipv6.conf.default.disable_ipv6=1");
    }
    Ip(*client, {"link", "add", "dh0", "type", "veth", "peer", "name", "dh1", "netns", server1->name()});
    Ip(*client, {"link", "add", "dh2", "type", "veth", "peer", "name", "dh3", "netns", server2->name()});
    Ip(*client, {"link", "add", "dh4", "type", "veth", "peer", "name", "dh5", "netns", server1->name()});
    Ip(*client, {"link", "add", "dh6", "type", "veth", "peer", "name", "dh7", "netns", server2->name()});
    Ip(*client, {"addr", "add", "10.202.1.2/24", "dev", "dh0"});
    Ip(*client, {"addr", "add", "10.202.2.2/24", "dev", "dh2"});
    Ip(*client, {"addr", "add", "10.202.3.2/24", "dev", "dh4"});
    Ip(*server1, {"addr", "add", "10.202.1.1/24", "dev", "dh1"});
    Ip(*server1, {"addr", "add", "10.202.1.3/24", "dev", "dh1"});
    Ip(*server1, {"addr", "add", "10.202.3.1/24", "dev", "dh5"});
    Ip(*server2, {"addr", "add", "10.202.2.1/24", "dev", "dh3"});
    for (const auto* dev : {"lo", "dh0", "dh2", "dh4", "dh6"}) Ip(*client, {"link", "set", dev, "up"});
    for (const auto* dev : {"lo", "dh1", "dh5"}) Ip(*server1, {"link", "set", dev, "up"});
    for (const auto* dev : {"lo", "dh3"}) Ip(*server2, {"link", "set", dev, "up"});
    Ip(*client, {"route", "add", "default", "via", "10.202.1.1", "dev", "dh0"});
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/dns-dhcp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    StartDnsmasq(*server1, "dh1", "10.202.1", "10.202.1.1,10.202.1.3", "10.9.8.1");
    StartDnsmasq(*server2, "dh3", "10.202.2", "10.202.2.1", "10.9.8.2");
    if (HasFatalFailure()) return;
    loop = std::make_unique<NsLoop>(*client);
    ASSERT_TRUE(loop->ok());
    // Interfaces are listed in the calling thread's namespace.
    kt::RunOn(loop->ex(), []() -> Task<void> {
      iface::FlushCache();
      co_return;
    });
  }
  void TearDown() override {
    loop.reset();
    peers.clear();
    iface::FlushCache();
    if (!dir.empty()) (void)kt::Run({"rm", "-rf", dir});
  }

  // dnsmasq on dev: DHCP for net.50-60 announcing dns, and DNS answering
  // a.test with answer.
  void StartDnsmasq(const NetNs& ns, const std::string& dev, const std::string& net, const std::string& dns,
                    const std::string& answer) {
    std::string why;
    auto p = kt::Peer::Start(
        ns.Exec({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
                 "--interface=" + dev, "--except-interface=lo", "--bind-interfaces", "--dhcp-range=" + net + ".50," + net + ".60,255.255.255.0,1h",
                 "--dhcp-option=6," + dns, "--dhcp-leasefile=" + dir + "/" + dev + ".leases",
                 "--address=/a.test/" + answer}),
        &why);
    ASSERT_TRUE(p) << why;
    ASSERT_TRUE(kt::WaitPort(p->pid(), kt::Proto::UDP, 67)) << p->Output();
    ASSERT_TRUE(kt::WaitPort(p->pid(), kt::Proto::UDP, 53)) << p->Output();
    peers.push_back(std::move(p));
  }

  void Ip(const NetNs& ns, const std::vector<std::string>& args) {
    auto r = ns.Ip(args);
    ASSERT_TRUE(r.ok()) << "ip " << fmt::format("{}", fmt::join(args, " ")) << ": " << r.output;
  }
  void Sysctl(const NetNs& ns, const std::string& kv) {
    auto r = kt::Run(ns.Exec({"sysctl", "-qw", kv}));
    ASSERT_TRUE(r.ok()) << kv << ": " << r.output;
  }

  Result<Msg> Ask(const ClientPtr& c, std::chrono::milliseconds limit = 10s) {
    Msg q;
    q.SetQuestion("a.test.", TypeA);
    return kt::RunOn(loop->ex(), [c, q, limit]() -> Task<Result<Msg>> {
      co_return co_await c->ExchangeContext(Context::WithTimeout(Context::Background(), limit), q);
    });
  }
  static std::string first(const Result<Msg>& r) {
    if (!r) return "error: " + r.error().text();
    auto ips = msgToIP(*r);
    return ips.empty() ? std::string("none") : ips[0].String();
  }

  std::unique_ptr<NetNs> client, server1, server2;
  std::vector<std::unique_ptr<kt::Peer>> peers;
  std::unique_ptr<NsLoop> loop;
  std::string dir;
};

TEST_F(DhcpNetnsTest, TheOfferedServersAnswerThroughTheNamedInterface) {
  NameServer ns;
  ns.Net = "dhcp";
  ns.Addr = "dh0";
  auto made = transform({ns}, nullptr);
  ASSERT_TRUE(made) << made.error().text();
  auto c = made->front();
  EXPECT_EQ(c->Address(), "");
  EXPECT_EQ(first(Ask(c)), "10.9.8.1");
  EXPECT_EQ(c->Address(), "udp://10.202.1.1:53,udp://10.202.1.3:53");
  // dh2 is not on the default route: its own server is found, not dh0's.
  auto other = std::make_shared<dhcpClient>("dh2");
  EXPECT_EQ(first(Ask(other)), "10.9.8.2");
  EXPECT_EQ(other->Address(), "udp://10.202.2.1:53");
}

TEST_F(DhcpNetnsTest, ASilentNetworkAndAnInterfaceWithoutIPv4Fail) {
  auto silent = std::make_shared<dhcpClient>("dh4", 1500ms);
  // The first query ends with its own deadline; the discovery goes on.
  auto early = Ask(silent, 300ms);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(kDeadlineExceeded)) << early.error().text();
  ASSERT_TRUE(kt::Eventually([&] {
    auto r = Ask(silent, 300ms);
    return !r && r.error().text() == "DHCP not responding";
  }, 10s));
  EXPECT_EQ(silent->Address(), "");
  auto none = Ask(std::make_shared<dhcpClient>("dh6"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "addr not found");
  auto missing = Ask(std::make_shared<dhcpClient>("nosuch0"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "interface not found");
}

// An interface that loses its address for a moment fails the queries of that
// moment, and the next interface check that finds the address again clears
// the error: the servers learned before answer again, without a new
// discovery and without waiting for the learned list to grow old.
TEST_F(DhcpNetnsTest, AnAddressBlipIsForgottenAtTheNextInterfaceCheck) {
  auto c = std::make_shared<dhcpClient>("dh0", 5s, 200ms, 1h);
  ASSERT_EQ(first(Ask(c)), "10.9.8.1");
  Ip(*client, {"addr", "del", "10.202.1.2/24", "dev", "dh0"});
  ASSERT_TRUE(kt::Eventually([&] {
    iface::FlushCache();
    return first(Ask(c, 2s)) == "error: addr not found";
  }, 10s));
  Ip(*client, {"addr", "add", "10.202.1.2/24", "dev", "dh0"});
  EXPECT_TRUE(kt::Eventually([&] {
    iface::FlushCache();
    return first(Ask(c, 2s)) == "10.9.8.1";
  }, 10s));
  EXPECT_EQ(c->Address(), "udp://10.202.1.1:53,udp://10.202.1.3:53");
}

// A discovery that found no answer (the network's DHCP server came up late)
// is tried again at the next interface check, not an hour later.
TEST_F(DhcpNetnsTest, AFailedDiscoveryIsTriedAgainAtTheNextInterfaceCheck) {
  auto c = std::make_shared<dhcpClient>("dh4", 1s, 200ms, 1h);
  ASSERT_TRUE(kt::Eventually([&] { return first(Ask(c, 3s)) == "error: DHCP not responding"; }, 10s));
  StartDnsmasq(*server1, "dh5", "10.202.3", "10.202.3.1", "10.9.8.3");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(kt::Eventually([&] { return first(Ask(c, 3s)) == "10.9.8.3"; }, 20s));
  EXPECT_EQ(c->Address(), "udp://10.202.3.1:53");
}

TEST(DhcpCodec, DiscoverFieldsAndOfferParsing) {
  const std::vector<std::uint8_t> mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::string d = dhcpv4::Discover(0xA1B2C3D4, mac);
  ASSERT_EQ(d.size(), 300u);
  auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(d[i]); };
  EXPECT_EQ(u(0), 1);   // BOOTREQUEST
  EXPECT_EQ(u(1), 1);   // Ethernet
  EXPECT_EQ(u(2), 6);
  EXPECT_EQ(u(4), 0xA1);
  EXPECT_EQ(u(7), 0xD4);
  EXPECT_EQ(u(10), 0x80);  // broadcast flag
  EXPECT_EQ(d.substr(28, 6), std::string(mac.begin(), mac.end()));
  EXPECT_EQ(d.substr(236, 4), "\x63\x82\x53\x63");
  EXPECT_EQ(d.substr(240, 10), std::string("\x35\x01\x01\x37\x04\x01\x03\x0f\x06\xff", 10));

  // An offer built from the discover's shape.
  auto offer = [&](std::uint8_t op, std::string options) {
    std::string m = d.substr(0, 240);
    m[0] = static_cast<char>(op);
    m += options;
    return std::vector<std::uint8_t>(m.begin(), m.end());
  };
  auto r = dhcpv4::Parse(offer(2, std::string("\x35\x01\x02\x00\x06\x08\x0a\x00\x00\x01\xc0\x00\x02\x35\xff", 15)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->messageType, 2);
  EXPECT_EQ(r->xid, 0xA1B2C3D4u);
  ASSERT_EQ(r->dns.size(), 2u);
  EXPECT_EQ(r->dns[0].String(), "10.0.0.1");
  EXPECT_EQ(r->dns[1].String(), "192.0.2.53");
  auto ack = dhcpv4::Parse(offer(2, std::string("\x35\x01\x05\xff", 4)));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->messageType, 5);
  EXPECT_FALSE(ack->hasDNS);
  EXPECT_FALSE(dhcpv4::Parse(offer(1, "\xff")));                                      // a request, not a reply
  EXPECT_FALSE(dhcpv4::Parse(offer(2, std::string("\x06\x08\x0a\x00", 4))));          // option runs past the end
  EXPECT_FALSE(dhcpv4::Parse(std::vector<std::uint8_t>(100, 0)));                      // too short
}

}  // namespace
}  // namespace drovane::dns
