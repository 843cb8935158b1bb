/*
 * Checks the conversions in both directions, mostly by sending a value out and back and comparing.
 * The zone tests query the running system and need a loopback interface named "lo".
 */
#include "common/netip/asio_conv.h"

#include <net/if.h>

#include <gtest/gtest.h>

namespace drovane::netip {
namespace {

namespace ip = boost::asio::ip;

TEST(AsioConv, Addresses) {
  const Addr v4 = FromAsio(ip::make_address("192.0.2.7"));
  EXPECT_TRUE(v4.Is4());
  EXPECT_EQ(v4.String(), "192.0.2.7");
  EXPECT_EQ(ToAsio(v4), ip::make_address("192.0.2.7"));
  EXPECT_TRUE(ToAsio(v4).is_v4());

  const Addr v6 = FromAsio(ip::make_address("2001:db8::5"));
  EXPECT_EQ(v6.String(), "2001:db8::5");
  EXPECT_EQ(ToAsio(v6), ip::make_address("2001:db8::5"));

  // The mapped form is kept on both sides; callers unmap where they need to.
  const Addr mapped = FromAsio(ip::make_address("::ffff:10.0.0.1"));
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_TRUE(ToAsio(mapped).is_v6());
  EXPECT_TRUE(ToAsio(mapped).to_v6().is_v4_mapped());

  // An unset address has no Asio counterpart, so it comes out as Asio's default address.
  EXPECT_EQ(ToAsio(Addr()), ip::address());
}

TEST(AsioConv, ScopeIdBecomesZoneName) {
  // The index is looked up, not assumed. Without the interface the assertion ends the test, since
  // the later checks would compare against 0.
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u) << "no loopback interface";
  ip::address_v6 scoped = ip::make_address_v6("fe80::1");
  scoped.scope_id(lo);
  const Addr a = FromAsio(ip::address(scoped));
  EXPECT_EQ(a.Zone(), "lo");
  EXPECT_EQ(a.String(), "fe80::1%lo");
  EXPECT_EQ(ToAsio(a).to_v6().scope_id(), lo);

  // An index no interface has stays as its number, and reads back.
  ip::address_v6 gone = ip::make_address_v6("fe80::2");
  // This relies on no interface having the index 987654, so that the name lookup fails and the
  // decimal text is used.
  gone.scope_id(987654);
  const Addr b = FromAsio(gone);
  EXPECT_EQ(b.Zone(), "987654");
  EXPECT_EQ(ToAsio(b).to_v6().scope_id(), 987654u);

  // A zone naming no interface maps to no scope.
  EXPECT_EQ(ToAsio(Addr::MustParse("fe80::1%no-such-if0")).to_v6().scope_id(), 0u);
}

// The rejected texts fail for different reasons: "42x" has a trailing letter, "-1" a sign that
// unsigned parsing does not accept, and the long number overflows. The 300 letters are too long
// for an interface name and are not a number either.
TEST(AsioConv, ZoneScopeHelpers) {
  EXPECT_EQ(ZoneFromScopeId(0), "");
  EXPECT_EQ(ScopeIdFromZone(""), 0u);
  EXPECT_EQ(ScopeIdFromZone("lo"), ::if_nametoindex("lo"));
  EXPECT_EQ(ScopeIdFromZone("42"), 42u);
  EXPECT_EQ(ScopeIdFromZone("42x"), 0u);
  EXPECT_EQ(ScopeIdFromZone("-1"), 0u);
  EXPECT_EQ(ScopeIdFromZone("99999999999999999999999"), 0u);
  EXPECT_EQ(ScopeIdFromZone(std::string(300, 'a')), 0u);
}

TEST(AsioConv, Endpoints) {
  const ip::tcp::endpoint tcp(ip::make_address("::1"), 8443);
  const AddrPort ap = FromAsio(tcp);
  EXPECT_EQ(ap.String(), "[::1]:8443");
  EXPECT_EQ(ToTcpEndpoint(ap), tcp);

  const ip::udp::endpoint udp(ip::make_address("127.0.0.1"), 53);
  EXPECT_EQ(FromAsio(udp).String(), "127.0.0.1:53");
  EXPECT_EQ(ToUdpEndpoint(FromAsio(udp)), udp);

  // The port survives even when the address is unset.
  EXPECT_EQ(ToUdpEndpoint(AddrPort(Addr(), 9)), ip::udp::endpoint(ip::address(), 9));
}

}  // namespace
}  // namespace drovane::netip
