// Our Shadowsocks connections against ss-server (shadowsocks-libev) for
// every method both sides have: a page from nginx over TCP and a DNS
// answer from dnsmasq over UDP.

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "testing/task.h"
#include "transport/internal/peers_testutil.h"
#include "transport/shadowsocks/peer_testutil.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/socks5/socks5.h"

namespace drovane::transport::shadowsocks {
namespace {

namespace asio = boost::asio;
using namespace transport::testing;
using namespace transport::shadowsocks::testing;
using kalvento::testing::RunOn;

// The parameter is the method name. Each test starts its own nginx, dnsmasq and ss-server, and the
// pool and cipher declared here are destroyed before those peers, which live in the base class.
class SsServerPeer : public ::testing::TestWithParam<const char*>, protected SsPeers {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("ss-server", "nginx", "dnsmasq");
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the ports
    // and the cipher without checking them.
    ASSERT_TRUE(StartPeers(GetParam()));
    auto c = PickCipher(GetParam(), {}, kPeerPassword);
    ASSERT_TRUE(c) << c.error().text();
    cipher = *c;
  }

  // ex is initialised from pool, so pool has to be declared first.
  IoPool pool{2};
  Executor ex = pool.at(0);
  CipherPtr cipher;
};

// Errors are returned as the body's text, so a failed dial or write shows up in the comparison at
// the end.
TEST_P(SsServerPeer, FetchesAPageOverTcp) {
  auto body = RunOn(ex, [&]() -> Task<std::string> {
    auto raw = co_await net::DialTcp(ex, {asio::ip::make_address("127.0.0.1"), ss_port});
    if (!raw) co_return "dial: " + raw.error().text();
    auto c = cipher->StreamConn(*raw);
    // The destination first, as its own write; the request follows.
    const auto target = socks5::ParseAddr(fmt::format("127.0.0.1:{}", nginx.port));
    auto w = co_await c->Write(target.Bytes());
    if (w.err) co_return "write: " + w.err.text();
    auto resp = co_await HttpGet(*c, "127.0.0.1");
    c->Close();
    co_return Body(resp);
  });
  EXPECT_EQ(body.size(), nginx.page.size()) << body.substr(0, 200) << "\n" << ss->Output();
  // Compared as a bool so that a mismatch does not print both pages.
  EXPECT_TRUE(body == nginx.page);
}

TEST_P(SsServerPeer, AsksDnsmasqOverUdp) {
  auto answer = RunOn(ex, [&]() -> Task<std::vector<std::uint8_t>> {
    auto sock = net::ListenUdp(ex, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(sock);
    // The ASSERT macros use a plain return, which a coroutine does not allow, so the check is an
    // EXPECT followed by co_return.
    if (!sock) co_return std::vector<std::uint8_t>{};
    const auto server = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("127.0.0.1"), ss_port);
    auto pc = cipher->PacketConn(*sock, server);
    const auto target = socks5::ParseAddr(fmt::format("127.0.0.1:{}", dns_port));
    // The plain datagram is the destination address followed directly by the query.
    std::vector<std::uint8_t> packet(target.Bytes().begin(), target.Bytes().end());
    const auto q = DnsQuery();
    packet.insert(packet.end(), q.begin(), q.end());
    std::vector<std::uint8_t> in(4096);
    // Loopback loses nothing, but the relay's first datagram may race its set-up.
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto w = co_await pc->WriteTo(packet, server);
      EXPECT_EQ(w.n, packet.size());
      EXPECT_FALSE(w.err) << w.err.text();
      // Set anew for each attempt, so five tries wait at most about 15 s.
      pc->SetReadDeadline(net::Clock::now() + std::chrono::seconds(3));
      auto r = co_await pc->ReadFrom(in);
      if (!r.err) {
        EXPECT_EQ(r.addr->String(), server->String());
        co_return std::vector<std::uint8_t>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(r.n));
      }
      // Only a timeout is an expected reason to send again; another error fails the test.
      EXPECT_TRUE(r.err.is(kTimeout)) << r.err.text();
    }
    co_return std::vector<std::uint8_t>{};
  });
  ASSERT_FALSE(answer.empty()) << ss->Output() << dnsmasq->Output();
  // The reply carries the DNS server's address, then its answer.
  std::vector<std::uint8_t> framed{0, 0, 0};
  // The three zero bytes stand for the reserved and fragment fields of a SOCKS5 UDP header, which
  // Shadowsocks leaves out but the decoder expects.
  framed.insert(framed.end(), answer.begin(), answer.end());
  const auto reply = socks5::DecodeUDPPacket(framed);
  ASSERT_FALSE(reply.err) << reply.err.text();
  EXPECT_EQ(socks5::AddrString(reply.target), fmt::format("127.0.0.1:{}", dns_port));
  // A DNS header is 12 bytes, so the identifier and the low byte of the answer count can be read
  // below.
  ASSERT_GE(reply.payload.size(), 12u);
  EXPECT_EQ(reply.payload[0], 0x12);
  EXPECT_EQ(reply.payload[1], 0x34);
  EXPECT_EQ(reply.payload[7], 1) << "one answer";
  const std::vector<std::uint8_t> ip{10, 1, 2, 3};
  EXPECT_NE(std::search(reply.payload.begin(), reply.payload.end(), ip.begin(), ip.end()), reply.payload.end());
}

// The name function turns dashes into underscores, as in aes_128_gcm, because gtest does not allow
// dashes in test names.
INSTANTIATE_TEST_SUITE_P(Methods, SsServerPeer, ::testing::ValuesIn(kPeerMethods), MethodTestName);

}  // namespace
}  // namespace drovane::transport::shadowsocks
