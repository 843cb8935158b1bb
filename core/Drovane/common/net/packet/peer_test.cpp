// UDP echo through the enhanced socket form against socat on loopback.

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/packet/packet.h"
#include "common/net/packet/testutil.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "testing/peer.h"

namespace drovane::net::packet {
namespace {

using testing::Bytes;
using testing::RunOn;
namespace asio = boost::asio;
namespace peer = kalvento::testing;

// host is the bare address that the address parsers take, while bind puts an IPv6 address in
// brackets, because socat separates its own fields with colons.
struct Family {
  const char* host;
  const char* socat_addr;  // socat's address type
  const char* bind;        // socat's bind text
};

// GoogleTest finds this by argument-dependent lookup and prints the address type for a failing
// case instead of the raw bytes of the struct.
void PrintTo(const Family& f, std::ostream* os) { *os << f.socat_addr; }

class SocatEchoTest : public ::testing::TestWithParam<Family> {};

TEST_P(SocatEchoTest, EchoesAndKeepsZeroLengthDatagrams) {
  REQUIRE_PROGRAMS("socat");
  const auto& f = GetParam();
  const auto port = peer::FreePort(peer::Proto::UDP, f.host);
  ASSERT_NE(port, 0);
  std::string error;
  // RECVFROM serves a single datagram, so fork gives each one a child and keeps the parent
  // listening; PIPE sends the bytes back. The block size of 65536 holds the largest UDP payload,
  // so an echo is not split.
  auto echo = peer::Peer::Start({"socat", "-b", "65536", "-T", "10",
                                 fmt::format("{}:{},bind={},fork", f.socat_addr, port, f.bind), "PIPE"},
                                &error);
  ASSERT_NE(echo, nullptr) << error;
  ASSERT_TRUE(peer::WaitPort(echo->pid(), peer::Proto::UDP, port)) << echo->Output();

  IoPool pool{1};
  Executor ex = pool.at(0);
  const auto any = asio::ip::udp::endpoint(asio::ip::make_address(f.host), 0);
  auto sock = ListenUdp(ex, any).value();
  auto conn = NewEnhancePacketConn(sock);
  // A second sender, so that the empty datagrams can be told from the echoes by their address.
  auto other = ListenUdp(ex, any).value();
  auto socat = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse(f.host), port);

  // The shortest message is copied out of the receive buffer, while the one of kPacketSize is
  // above the copy limit and leaves in the receive buffer itself.
  const std::vector<std::string> sizes = {"x", std::string(1400, 'm'), std::string(buf::kPacketSize, 'L')};
  // A lost echo fails the test instead of hanging it.
  ASSERT_TRUE(conn->SetReadDeadline(Clock::now() + std::chrono::seconds(10)));
  auto ok = RunOn(ex, [&]() -> Task<bool> {
    for (const auto& msg : sizes) {
      auto w = co_await conn->WriteTo(Bytes(msg), socat);
      // EXPECT is used throughout the coroutine because a failing ASSERT executes a plain return,
      // which a coroutine may not contain.
      EXPECT_FALSE(w.err) << w.err.text();
      auto r = co_await conn->WaitReadFrom();
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.data.String(), msg);
      EXPECT_EQ(r.addr->String(), socat->String());

      // A zero-length datagram between the echoes: no data, its sender, no
      // error, and the connection reads on afterwards.
      (void)co_await other->WriteTo({}, sock->LocalAddr());
      // The echo has been read by now, so this datagram is the only one expected and the order is
      // fixed.
      auto z = co_await conn->WaitReadFrom();
      EXPECT_FALSE(z.err) << z.err.text();
      EXPECT_EQ(z.data.Cap(), 0u);
      EXPECT_EQ(z.addr->String(), other->LocalAddr()->String());
    }
    co_return true;
  });
  EXPECT_TRUE(ok);
  (void)sock->Close();
  (void)other->Close();
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocatEchoTest,
                         ::testing::Values(Family{"127.0.0.1", "UDP4-RECVFROM", "127.0.0.1"},
                                         Family{"::1", "UDP6-RECVFROM", "[::1]"}),
                         [](const auto& info) { return std::string(info.param.host[0] == ':' ? "v6" : "v4"); });

}  // namespace
}  // namespace drovane::net::packet
