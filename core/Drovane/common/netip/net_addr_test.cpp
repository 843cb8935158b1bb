/*
 * Checks that TCPAddr and UDPAddr built from the same address and port agree in text and differ in
 * network. The optional operations are read through the NetAddr base, as a holder of the base type
 * would see them.
 */
#include "common/netip/net_addr.h"

#include <gtest/gtest.h>

namespace drovane::netip {
namespace {

TEST(NetAddr, TcpAndUdpAddresses) {
  struct Case {
    const char* ip;  // "" for unset
    std::uint16_t port;
    const char* text;
  };
  const Case cases[] = {
      {"1.2.3.4", 80, "1.2.3.4:80"},
      {"::1", 53, "[::1]:53"},
      {"fe80::1%eth0", 443, "[fe80::1%eth0]:443"},
      {"::ffff:1.2.3.4", 8080, "[::ffff:1.2.3.4]:8080"},
      {"", 80, ":80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // MustParse throws on an empty text, so the unset address is built by the default constructor.
    const Addr ip = *c.ip ? Addr::MustParse(c.ip) : Addr();
    const TCPAddr tcp(ip, c.port);
    const UDPAddr udp(AddrPort(ip, c.port));
    EXPECT_EQ(tcp.String(), c.text);
    EXPECT_EQ(udp.String(), c.text);
    EXPECT_EQ(tcp.Network(), "tcp");
    EXPECT_EQ(udp.Network(), "udp");
    EXPECT_EQ(tcp.IP(), ip);
    EXPECT_EQ(tcp.Port(), c.port);
    const NetAddr& as_base = tcp;
    ASSERT_TRUE(as_base.AddrPort().has_value());
    EXPECT_EQ(*as_base.AddrPort(), AddrPort(ip, c.port));
    EXPECT_EQ(as_base.RawAddr(), nullptr);
    EXPECT_FALSE(as_base.AddrString().has_value());
  }
  const TCPAddr a(Addr::MustParse("1.2.3.4"), 1);
  EXPECT_EQ(a, TCPAddr(Addr::MustParse("1.2.3.4"), 1));
  // Address and port are equal here; only Network() differs, and equality includes it.
  EXPECT_FALSE(a == UDPAddr(Addr::MustParse("1.2.3.4"), 1));
}

}  // namespace
}  // namespace drovane::netip
