// The "ss" kind against ss-server (shadowsocks-libev) for every method both
// sides have: a page from nginx over TCP, a DNS answer from dnsmasq over UDP.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/shadowsocks.h"
#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "constant/metadata.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "transport/shadowsocks/peer_testutil.h"

namespace drovane::outbound {
namespace {

using namespace transport::testing;
using namespace transport::shadowsocks::testing;
using kalvento::testing::RunOn;
using structure::Value;

// The destination that the proxied request asks ss-server to reach, not the address of the proxy
// itself. NetWork stays at its default here.
std::shared_ptr<constant::Metadata> Tcp(std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = netip::Addr::MustParse("127.0.0.1");
  m->DstPort = port;
  return m;
}

std::shared_ptr<constant::Metadata> Udp(std::uint16_t port) {
  auto m = Tcp(port);
  m->NetWork = constant::NetWork::UDP;
  return m;
}

// Each parameter is one cipher method name. SetUp gives it both to the peers and to the proxy
// entry, since the two ends must agree on method and password.
class SsOutboundPeer : public ::testing::TestWithParam<const char*>, protected SsPeers {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("ss-server", "nginx", "dnsmasq");
    // This must come before the entry is built, because the entry takes ss_port from the started
    // peers.
    ASSERT_TRUE(StartPeers(GetParam()));
    // Through the type table, as a configuration entry would be.
    auto p = adapter::ParseProxy(Value::TextMap({{"name", Value::String("ss-peer")},
                                                 {"type", Value::String("ss")},
                                                 {"server", Value::String("127.0.0.1")},
                                                 {"port", Value::String(std::to_string(ss_port))},
                                                 {"cipher", Value::String(GetParam())},
                                                 {"password", Value::String(kPeerPassword)},
                                                 {"udp", Value::Bool(true)}}));
    // A fatal failure in SetUp keeps the test body from running, so the tests use proxy without a
    // null check.
    ASSERT_TRUE(p) << p.error().text();
    proxy = *p;
  }

  Executor ex = io_pool().next();
  std::shared_ptr<constant::Proxy> proxy;
};

TEST_P(SsOutboundPeer, FetchesAPageOverTcp) {
  auto body = RunOn(ex, [&]() -> Task<std::string> {
    auto c = co_await proxy->DialContext(Context::Background(), Tcp(nginx.port));
    // A failed dial returns its cause as the body, and the size check after RunOn then prints it.
    if (!c) co_return "dial: " + c.error().text();
    EXPECT_EQ((*c)->Chains(), net::Chain{"ss-peer"});
    auto resp = co_await HttpGet(**c, "127.0.0.1");
    (void)(*c)->Close();
    co_return Body(resp);
  });
  EXPECT_EQ(body.size(), nginx.page.size()) << body.substr(0, 200) << "\n" << ss->Output();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both pages in full.
  EXPECT_TRUE(body == nginx.page);
}

TEST_P(SsOutboundPeer, AsksDnsmasqOverUdp) {
  ASSERT_TRUE(proxy->SupportUDP());
  auto answer = RunOn(ex, [&]() -> Task<std::vector<std::uint8_t>> {
    auto pc = co_await proxy->ListenPacketContext(Context::Background(), Udp(dns_port));
    EXPECT_TRUE(pc) << pc.error().text();
    // ASSERT macros leave by a plain return, which a coroutine cannot contain, so a failure is
    // recorded first and the coroutine then leaves by co_return.
    if (!pc) co_return std::vector<std::uint8_t>{};
    const auto dns = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("127.0.0.1"), dns_port);
    const auto q = DnsQuery();
    std::vector<std::uint8_t> in(4096);
    std::vector<std::uint8_t> out;
    // Loopback loses nothing, but the relay's first datagram may race its set-up.
    for (int attempt = 0; attempt < 5 && out.empty(); ++attempt) {
      // Each attempt sends the query again. With a three-second read deadline, five unanswered
      // attempts end after about 15 seconds.
      auto w = co_await (*pc)->WriteTo(q, dns);
      EXPECT_FALSE(w.err) << w.err.text();
      EXPECT_EQ(w.n, q.size()) << "the payload's length, not the datagram's";
      (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(3));
      auto r = co_await (*pc)->ReadFrom(in);
      // A time-out just leads to the next attempt. Another error also fails the test, though the
      // loop still goes on.
      if (r.err) {
        EXPECT_TRUE(r.err.is(kTimeout)) << r.err.text();
        continue;
      }
      EXPECT_EQ(r.addr->String(), dns->String()) << "the DNS server's address, not the proxy's";
      out.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.n));
    }
    (void)(*pc)->Close();
    co_return out;
  });
  // Twelve bytes is the length of a DNS header. The check is fatal because the bytes at 0, 1 and 7
  // are read next.
  ASSERT_GE(answer.size(), 12u) << ss->Output() << dnsmasq->Output();
  EXPECT_EQ(answer[0], 0x12);
  EXPECT_EQ(answer[1], 0x34);
  // Bytes 6 and 7 hold the answer count, high byte first.
  EXPECT_EQ(answer[7], 1) << "one answer";
  // The address of the A record in raw form, searched for anywhere in the answer so that the
  // record's offset does not matter.
  const std::vector<std::uint8_t> ip{10, 1, 2, 3};
  EXPECT_NE(std::search(answer.begin(), answer.end(), ip.begin(), ip.end()), answer.end());
}

INSTANTIATE_TEST_SUITE_P(Methods, SsOutboundPeer, ::testing::ValuesIn(kPeerMethods), MethodTestName);

}  // namespace
}  // namespace drovane::outbound
