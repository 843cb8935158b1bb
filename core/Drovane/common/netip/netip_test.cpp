/*
 * Checks Addr, AddrPort and Prefix through their public interface, with SplitHostPort joining in
 * for random input. Tables pair an input text with its printed form and properties, or with the
 * exact error text, and each row runs under SCOPED_TRACE so that a failure names its input.
 * Parsing and printing are tested against each other: what parses is printed, parsed again and
 * compared with the first value. Further tests cover values built without a text, ordering and
 * hashing, and the last two feed seeded random data through the same round trip. The tests share
 * no mutable state, so they can run in any order.
 */
#include "common/netip/netip.h"

#include "common/netip/hostport.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <unordered_set>

namespace drovane::netip {
namespace {

// One accepted input with what must come out of it. The text field is the canonical printed form,
// which may differ from the input in letter case, leading zeros and zero compression; zone is an
// empty string, not null, when the address has none.
struct GoodAddr {
  const char* in;
  const char* text;
  int family;  // 4 or 6
  bool four_in_six;
  const char* zone;
};

TEST(Addr, ParsesAndPrintsStandardForms) {
  const GoodAddr cases[] = {
      {"1.2.3.4", "1.2.3.4", 4, false, ""},
      {"0.0.0.0", "0.0.0.0", 4, false, ""},
      {"255.255.255.255", "255.255.255.255", 4, false, ""},
      // Every width of a byte, and the zeros inside one.
      {"10.100.9.190", "10.100.9.190", 4, false, ""},
      {"99.200.101.1", "99.200.101.1", 4, false, ""},
      {"::", "::", 6, false, ""},
      {"::1", "::1", 6, false, ""},
      {"1::", "1::", 6, false, ""},
      {"0:0:0:0:0:0:0:0", "::", 6, false, ""},
      {"2001:DB8::1", "2001:db8::1", 6, false, ""},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329", 6, false, ""},
      // The first of two equally long zero runs is compressed.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6, false, ""},
      // The longer run wins over an earlier shorter one.
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 6, false, ""},
      // A single zero group is never compressed.
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", 6, false, ""},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 6, false, ""},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 6, true, ""},
      {"::ffff:192.168.100.20", "::ffff:192.168.100.20", 6, true, ""},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", 6, true, ""},
      {"0:0:0:0:0:ffff:10.0.0.1", "::ffff:10.0.0.1", 6, true, ""},
      {"::1.2.3.4", "::102:304", 6, false, ""},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 6, false, ""},
      {"fe80::1%eth0", "fe80::1%eth0", 6, false, "eth0"},
      {"fe80::1%25", "fe80::1%25", 6, false, "25"},
      {"::%x", "::%x", 6, false, "x"},
      {"::ffff:1.2.3.4%en0", "::ffff:1.2.3.4%en0", 6, true, "en0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Addr::Parse(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->String(), c.text);
    EXPECT_TRUE(r->IsValid());
    EXPECT_EQ(r->Is4(), c.family == 4);
    EXPECT_EQ(r->Is6(), c.family == 6);
    // Mapped addresses count as IPv6 here, so their rows expect 128 although they hold an IPv4
    // address.
    EXPECT_EQ(r->BitLen(), c.family == 4 ? 32 : 128);
    EXPECT_EQ(r->Is4In6(), c.four_in_six);
    EXPECT_EQ(r->Zone(), c.zone);
    // The printed form reads back as the same value.
    auto again = Addr::Parse(r->String());
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run on
    // an error.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *r);
  }
}

// The whole message is compared, so wording, quoting and the "(at ...)" remainder are all part of
// the contract. The remainder starts where parsing stopped: "1..2.3" fails at the second dot and
// reports ".2.3". The expected texts are raw strings, so \n and \xff in them are a literal
// backslash and letters: the message must show such bytes escaped.
TEST(Addr, RefusesMalformedTextWithClearErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"abc", R"(ParseAddr("abc"): unable to parse IP)"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"256.1.1.1", R"(ParseAddr("256.1.1.1"): IPv4 field has value >255)"},
      {"1.2.3.99999999999999999999", R"(ParseAddr("1.2.3.99999999999999999999"): IPv4 field has value >255)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit (at ".1.2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"1.2.3.-4", R"(ParseAddr("1.2.3.-4"): unexpected character (at "-4"))"},
      {" 1.2.3.4", R"(ParseAddr(" 1.2.3.4"): unexpected character (at " 1.2.3.4"))"},
      {"1.2.3.4\n", R"(ParseAddr("1.2.3.4\n"): unexpected character (at "\n"))"},
      {"1.2.3.\xff", R"(ParseAddr("1.2.3.\xff"): unexpected character (at "\xff"))"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2", R"(ParseAddr("1:2"): address string too short)"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {":1", R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"1:g::", R"(ParseAddr("1:g::"): each colon-separated field must have at least one digit (at "g::"))"},
      {"1x:2", R"(ParseAddr("1x:2"): unexpected character, want colon (at "x:2"))"},
      {"1:2:3:4:5:6:7:8::",
       R"(ParseAddr("1:2:3:4:5:6:7:8::"): the :: must expand to at least one field of zeros)"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"::1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("::1:2:3:4:5:6:7:1.2.3.4"): too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
      {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): IPv4 address too short)"},
      {"::ffff:1.2.3.256%eth0", R"(ParseAddr("::ffff:1.2.3.256%eth0"): IPv4 field has value >255)"},
      {"[::1]", R"(ParseAddr("[::1]"): each colon-separated field must have at least one digit (at "[::1]"))"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = Addr::Parse(in);
    // The streamed part is evaluated only when the assertion fails, that is when a value exists,
    // so calling String on it is valid there.
    ASSERT_FALSE(r.has_value()) << r->String();
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(Addr, NulInsideTextIsRefused) {
  // The explicit length keeps the NUL: seven visible characters plus one make 8. Built from the
  // bare literal, the string would end before the NUL and hold a valid address.
  const std::string in("1.2.3.4\0", 8);
  auto r = Addr::Parse(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), R"(ParseAddr("1.2.3.4\x00"): unexpected character (at "\x00"))");
}

// Every query on an unset address must give a defined answer; As4 is the one that throws.
TEST(Addr, UnsetValue) {
  Addr a;
  EXPECT_FALSE(a.IsValid());
  EXPECT_FALSE(a.Is4());
  EXPECT_FALSE(a.Is6());
  EXPECT_EQ(a.BitLen(), 0);
  EXPECT_EQ(a.String(), "invalid IP");
  EXPECT_EQ(a.Unmap(), a);
  EXPECT_EQ(a.WithZone("eth0").Zone(), "");
  // All 16 bytes are zero here, just as in "::", so the answer has to depend on the family and not
  // on the bytes alone.
  EXPECT_FALSE(a.IsUnspecified());
  EXPECT_FALSE(a.IsLoopback());
  EXPECT_EQ(a.As16(), (std::array<std::uint8_t, 16>{}));
  EXPECT_THROW((void)a.As4(), std::logic_error);
  EXPECT_EQ(fmt::format("{}", a), "invalid IP");
}

TEST(Addr, UnmapAndZones) {
  const Addr mapped = Addr::MustParse("::ffff:10.1.2.3");
  EXPECT_EQ(mapped.Unmap(), Addr::MustParse("10.1.2.3"));
  EXPECT_TRUE(mapped.Unmap().Is4());
  // Both values store the same 16 bytes, since IPv4 is kept in its mapped form; only the family
  // tells them apart.
  EXPECT_NE(mapped, mapped.Unmap());
  // A zone cannot survive the move to IPv4.
  EXPECT_EQ(Addr::MustParse("::ffff:10.1.2.3%eth0").Unmap().String(), "10.1.2.3");
  // Anything else is unchanged, zone kept.
  EXPECT_EQ(Addr::MustParse("fe80::1%eth0").Unmap().String(), "fe80::1%eth0");
  // Without the ffff group this is not a mapped address, so Unmap leaves it as IPv6 and the tail
  // prints as hex groups.
  EXPECT_EQ(Addr::MustParse("::1.2.3.4").Unmap().String(), "::102:304");

  const Addr v6 = Addr::MustParse("fe80::1");
  EXPECT_EQ(v6.WithZone("eth1").String(), "fe80::1%eth1");
  // An empty zone removes the one set before, so the same call serves for setting and clearing.
  EXPECT_EQ(v6.WithZone("eth1").WithZone("").String(), "fe80::1");
  EXPECT_NE(v6.WithZone("eth1"), v6);
  EXPECT_EQ(Addr::MustParse("1.2.3.4").WithZone("eth0").String(), "1.2.3.4");
}

TEST(Addr, ByteForms) {
  const Addr v4 = Addr::From4({192, 0, 2, 1});
  EXPECT_EQ(v4.String(), "192.0.2.1");
  EXPECT_EQ(v4.As4(), (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
  // The 16-byte form puts 0xFF in bytes 10 and 11 and the IPv4 bytes 192, 0, 2, 1 in bytes 12 to
  // 15.
  const auto b16 = v4.As16();
  EXPECT_EQ(b16[10], 0xFF);
  EXPECT_EQ(b16[11], 0xFF);
  EXPECT_EQ(b16[15], 1);
  // The family is lost in the 16-byte form: From16 yields an IPv6 value even for bytes that came
  // from an IPv4 address, and Unmap is needed to get back to v4.
  const Addr from16 = Addr::From16(b16);
  EXPECT_TRUE(from16.Is6());
  EXPECT_TRUE(from16.Is4In6());
  EXPECT_EQ(from16.As4(), v4.As4());
  EXPECT_EQ(from16.Unmap(), v4);
  // As4 and MustParse treat wrong use as a programming fault and throw, each with its own
  // exception type, whereas Parse returns its error.
  EXPECT_THROW((void)Addr::MustParse("2001:db8::1").As4(), std::logic_error);
  EXPECT_THROW((void)Addr::MustParse("1.2.3"), std::invalid_argument);
}

TEST(Addr, Classification) {
  // The flags follow the order of the checks in the loop below; priv is shortened because private
  // is a keyword.
  struct Case {
    const char* in;
    bool loopback, link_local, multicast, priv, unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false},
      {"127.255.1.1", true, false, false, false, false},
      {"::1", true, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false},
      {"169.254.1.1", false, true, false, false, false},
      {"fe80::1%eth0", false, true, false, false, false},
      {"febf::1", false, true, false, false, false},
      {"fec0::1", false, false, false, false, false},
      {"224.0.0.1", false, false, true, false, false},
      {"239.255.255.255", false, false, true, false, false},
      {"ff02::1", false, false, true, false, false},
      {"::ffff:224.0.0.1", false, false, true, false, false},
      {"10.0.0.1", false, false, false, true, false},
      {"172.16.0.1", false, false, false, true, false},
      {"172.31.255.255", false, false, false, true, false},
      {"172.32.0.1", false, false, false, false, false},
      {"172.15.0.1", false, false, false, false, false},
      {"192.168.1.1", false, false, false, true, false},
      {"192.169.1.1", false, false, false, false, false},
      {"fc00::1", false, false, false, true, false},
      {"fdff::1", false, false, false, true, false},
      {"fe00::1", false, false, false, false, false},
      {"::ffff:10.0.0.1", false, false, false, true, false},
      {"0.0.0.0", false, false, false, false, true},
      {"::", false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false},
      {"2001:db8::1", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Addr a = Addr::MustParse(c.in);
    // Each row checks all five predicates, so it also proves that the address falls into no other
    // class.
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsPrivate(), c.priv);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
  }
}

TEST(Addr, OrderingEqualityAndHash) {
  // Unset < IPv4 < IPv6; by bytes within a family; by zone last.
  const std::vector<Addr> sorted = {
      Addr(),
      Addr::MustParse("1.2.3.4"),
      Addr::MustParse("1.2.3.5"),
      Addr::MustParse("10.0.0.0"),
      Addr::MustParse("::"),
      Addr::MustParse("::1"),
      Addr::MustParse("::ffff:1.2.3.4"),
      Addr::MustParse("fe80::1"),
      Addr::MustParse("fe80::1%a"),
      Addr::MustParse("fe80::1%b"),
  };
  // Runs over all 100 ordered pairs, so each comparison is tested in both directions and each
  // value against itself.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      SCOPED_TRACE(sorted[i].String() + " vs " + sorted[j].String());
      // The list is sorted and free of duplicates, so the positions alone give the expected
      // result. Compare must return exactly -1, 0 or 1, not just a value of the right sign.
      EXPECT_EQ(sorted[i].Compare(sorted[j]), i < j ? -1 : (i == j ? 0 : 1));
      EXPECT_EQ(sorted[i] == sorted[j], i == j);
      EXPECT_EQ(sorted[i] < sorted[j], i < j);
    }
  }
  std::unordered_set<Addr> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_TRUE(set.contains(Addr::MustParse("FE80::1%a")));
  EXPECT_FALSE(set.contains(Addr::MustParse("fe80::1%c")));
  // Equal values must hash alike however they were made, here one parsed and one from the factory
  // function.
  EXPECT_EQ(std::hash<Addr>{}(Addr::MustParse("::1")), std::hash<Addr>{}(Addr::IPv6Loopback()));
}

TEST(AddrPort, ParseAndPrint) {
  // Leading zeros are accepted in a port ("0080" is 80), unlike in an IPv4 field or a prefix
  // length.
  const std::pair<const char*, const char*> good[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:53", "[::1]:53"},
      {"[fe80::1%eth0]:65535", "[fe80::1%eth0]:65535"},
      {"[::ffff:1.2.3.4]:8080", "[::ffff:1.2.3.4]:8080"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
  };
  for (const auto& [in, text] : good) {
    SCOPED_TRACE(in);
    auto r = AddrPort::Parse(in);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->String(), text);
  }
  // Address errors come through unchanged and quote only the address part, so "1.2.3:80" reports
  // ParseAddr("1.2.3"). The unbracketed "::1:80" is refused because it also reads as a plain IPv6
  // address, which leaves the port ambiguous.
  const std::pair<const char*, const char*> bad[] = {
      {"1.2.3.4", "not an ip:port"},
      {":80", "no IP"},
      {"1.2.3.4:", "no port"},
      {"[::1:80", "missing ]"},
      {"1.2.3.4:65536", R"(invalid port "65536" parsing "1.2.3.4:65536")"},
      {"1.2.3.4:-1", R"(invalid port "-1" parsing "1.2.3.4:-1")"},
      {"1.2.3.4:http", R"(invalid port "http" parsing "1.2.3.4:http")"},
      {"1.2.3.4:+80", R"(invalid port "+80" parsing "1.2.3.4:+80")"},
      {"[1.2.3.4]:80", R"(invalid ip:port "[1.2.3.4]:80", square brackets can only be used with IPv6 addresses)"},
      {"::1:80", R"(invalid ip:port "::1:80", IPv6 addresses must be surrounded by square brackets)"},
      {"1.2.3:80", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"example.com:80", R"(ParseAddr("example.com"): unexpected character (at "example.com"))"},
  };
  for (const auto& [in, want] : bad) {
    SCOPED_TRACE(in);
    auto r = AddrPort::Parse(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), want);
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  // Validity rests on the address alone; a port does not make the pair valid.
  EXPECT_EQ(AddrPort(Addr(), 80).String(), "invalid AddrPort");
  EXPECT_FALSE(AddrPort(Addr(), 80).IsValid());
}

TEST(AddrPort, OrderingAndHash) {
  const AddrPort a(Addr::MustParse("1.2.3.4"), 80);
  const AddrPort b(Addr::MustParse("1.2.3.4"), 81);
  const AddrPort c(Addr::MustParse("::1"), 1);
  EXPECT_LT(a, b);
  // The address is compared before the port, so b with port 81 still sorts below c with port 1.
  EXPECT_LT(b, c);
  EXPECT_EQ(a, AddrPort::Parse("1.2.3.4:80").value());
  std::unordered_set<AddrPort> set{a, b, c, a};
  // The initializer names a twice, and the duplicate must collapse: four entries leave three.
  EXPECT_EQ(set.size(), 3u);
}

TEST(Prefix, ParseAndPrint) {
  struct Good {
    const char* in;
    const char* text;
    int bits;
    const char* masked;
  };
  const Good good[] = {
      {"10.0.0.0/8", "10.0.0.0/8", 8, "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8", 8, "10.0.0.0/8"},
      {"192.168.1.77/30", "192.168.1.77/30", 30, "192.168.1.76/30"},
      {"1.2.3.4/0", "1.2.3.4/0", 0, "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32", 32, "1.2.3.4/32"},
      {"2001:db8::1/32", "2001:db8::1/32", 32, "2001:db8::/32"},
      {"2001:db8:ffff::/35", "2001:db8:ffff::/35", 35, "2001:db8:e000::/35"},
      {"::/0", "::/0", 0, "::/0"},
      {"::1/128", "::1/128", 128, "::1/128"},
      {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", 104, "::ffff:10.0.0.0/104"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.in);
    auto r = Prefix::Parse(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r->IsValid());
    EXPECT_EQ(r->String(), c.text);
    EXPECT_EQ(r->Bits(), c.bits);
    EXPECT_EQ(r->Masked().String(), c.masked);
    // Masking twice must change nothing more.
    EXPECT_EQ(r->Masked().Masked(), r->Masked());
  }
  // Here an address error is wrapped in the prefix's own message. A length that is well formed but
  // too large, such as 33 for IPv4, is "out of range", while signs, leading zeros, trailing
  // characters and the 20-digit number are "bad bits".
  const std::pair<const char*, const char*> bad[] = {
      {"10.0.0.0", R"(ParsePrefix("10.0.0.0"): no '/')"},
      {"10.0.0/8", R"(ParsePrefix("10.0.0/8"): ParseAddr("10.0.0"): IPv4 address too short)"},
      {"/8", R"(ParsePrefix("/8"): ParseAddr(""): unable to parse IP)"},
      {"10.0.0.0/33", R"(ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {"::/129", R"(ParsePrefix("::/129"): prefix length out of range)"},
      {"10.0.0.0/", R"(ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"10.0.0.0/-1", R"(ParsePrefix("10.0.0.0/-1"): bad bits after slash: "-1")"},
      {"10.0.0.0/+8", R"(ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
      {"10.0.0.0/08", R"(ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"10.0.0.0/8x", R"(ParsePrefix("10.0.0.0/8x"): bad bits after slash: "8x")"},
      {"10.0.0.0/99999999999999999999", R"(ParsePrefix("10.0.0.0/99999999999999999999"): bad bits after slash: "99999999999999999999")"},
      {"fe80::%eth0/64", R"(ParsePrefix("fe80::%eth0/64"): IPv6 zones cannot be present in a prefix)"},
  };
  for (const auto& [in, want] : bad) {
    SCOPED_TRACE(in);
    auto r = Prefix::Parse(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(Prefix, ConstructionAndInvalid) {
  EXPECT_FALSE(Prefix().IsValid());
  EXPECT_EQ(Prefix().Bits(), -1);
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_FALSE(Prefix().Masked().IsValid());
  // An unset address has BitLen 0, so a length of 0 would pass a bare range check; the address
  // itself has to be checked as well.
  EXPECT_FALSE(Prefix(Addr(), 0).IsValid());
  EXPECT_FALSE(Prefix(Addr::MustParse("1.2.3.4"), 33).IsValid());
  EXPECT_FALSE(Prefix(Addr::MustParse("1.2.3.4"), -1).IsValid());
  // A zone is dropped.
  EXPECT_EQ(Prefix(Addr::MustParse("fe80::1%eth0"), 64).String(), "fe80::1/64");
}

TEST(Prefix, Contains) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool want;
  };
  // The /25 and /33 rows test a length that ends inside a byte. With /25 the first bit of the last
  // byte decides: 127 has it clear and is inside, 128 has it set and is outside. With /33 it is
  // the top bit of the third group, clear in 7fff and set in 8000.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},
      // A v4 prefix does not hold the mapped form; unmap first.
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.1", true},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "1.2.3.4", false},
      {"fe80::/10", "fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.addr);
    EXPECT_EQ(Prefix::Parse(c.prefix).value().Contains(Addr::MustParse(c.addr)), c.want);
  }
  EXPECT_FALSE(Prefix().Contains(Addr::MustParse("1.2.3.4")));
  // A length of 0 compares no bits, so only the family check keeps the unset address out.
  EXPECT_FALSE(Prefix::Parse("0.0.0.0/0").value().Contains(Addr()));
}

// Random texts from the characters the grammars care about: every parser
// returns a value or an error, and whatever parses prints back to itself.
TEST(Parsers, RandomInputIsRefusedOrRoundTrips) {
  static constexpr char kAlphabet[] = "0123456789abcdefABCDEFx:.%[]/ -+\n\xff";
  // The fixed seed repeats the same engine output on each run, so a failing input can be
  // reproduced with the same standard library.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> len(0, 48);
  // Both bounds are inclusive, so the upper one is the index of the literal's terminator.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 1);  // includes the NUL
  // Counts only the texts accepted as an address; the check after the loop uses it to show that
  // the success branch was reached.
  int parsed = 0;
  for (int n = 0; n < 50000; ++n) {
    std::string s;
    const int l = len(rng);
    for (int i = 0; i < l; ++i) s.push_back(kAlphabet[pick(rng)]);
    if (auto a = Addr::Parse(s)) {
      ++parsed;
      auto back = Addr::Parse(a->String());
      ASSERT_TRUE(back.has_value()) << s;
      EXPECT_EQ(*back, *a) << s;
    } else {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with this text.
      EXPECT_EQ(a.error().text().rfind("ParseAddr(", 0), 0u) << s;
    }
    if (auto ap = AddrPort::Parse(s)) {
      EXPECT_EQ(AddrPort::Parse(ap->String()).value(), *ap) << s;
    }
    if (auto p = Prefix::Parse(s)) {
      EXPECT_EQ(Prefix::Parse(p->String()).value(), *p) << s;
      // Parse refuses zones, so an accepted prefix must contain its own address after the host
      // bits are cleared.
      EXPECT_TRUE(p->Masked().Contains(p->Addr())) << s;
    }
    if (auto hp = SplitHostPort(s)) {
      // Splitting may drop brackets and the colon but must not add characters, so the parts
      // together cannot be longer than the input.
      EXPECT_LE(hp->host.size() + hp->port.size(), s.size());
    } else {
      EXPECT_FALSE(hp.error().text().empty());
    }
  }
  // The alphabet is rich enough that some inputs do parse.
  EXPECT_GT(parsed, 0);
}

TEST(Parsers, RandomAddressesRoundTrip) {
  std::mt19937 rng(7);
  // The distribution uses int because the standard does not allow it to be instantiated with an
  // 8-bit type; the result is narrowed where it is stored.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int n = 0; n < 5000; ++n) {
    std::array<std::uint8_t, 16> b{};
    // Bias toward zero groups so that compression is exercised.
    for (auto& x : b) x = (byte(rng) < 128) ? 0 : static_cast<std::uint8_t>(byte(rng));
    const Addr a = Addr::From16(b);
    auto back = Addr::Parse(a.String());
    ASSERT_TRUE(back.has_value()) << a.String();
    EXPECT_EQ(*back, a);
    // Three colons in a row would mean that a compressed run was joined to its neighbour with one
    // separator too many.
    EXPECT_EQ(a.String().find(":::"), std::string::npos);
    // The first four random bytes are reused as an IPv4 address, which takes that form through the
    // same round trip.
    const Addr v4 = Addr::From4({b[0], b[1], b[2], b[3]});
    EXPECT_EQ(Addr::Parse(v4.String()).value(), v4);
  }
}

}  // namespace
}  // namespace drovane::netip
