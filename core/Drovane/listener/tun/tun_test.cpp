// The TUN listener's pure parts: the interface name policy, the range and
// hijack texts, the checksum arithmetic of the system stack.

#include <gtest/gtest.h>

#include "listener/tun/redirect.h"
#include "listener/tun/stack.h"
#include "listener/tun/tun.h"

namespace drovane::tun {
namespace {

// An empty device name asks for a generated one, and the result is the lowest free utun index:
// with utun0, utun1 and utun3 present the gap at 2 is taken, not 4. Names such as utunX or
// utun99999 in the existing list do not push the index up. A name that cannot be used falls back
// to the same search and sets the warning.
TEST(TunName, PolicyTable) {
  struct Case {
    const char* device;
    std::vector<std::string> existing;
    const char* want;
    // True only where a non-empty name was rejected; an empty name is a request, not an error.
    bool warned;
  };
  const Case cases[] = {
      {"utun7", {}, "utun7", false},
      {"tun0", {}, "tun0", false},  // any valid Linux name is used as written
      {"kalvento", {"lo"}, "kalvento", false},
      {"", {"lo", "utun0", "utun1", "utun3"}, "utun2", false},
      {"", {"lo"}, "utun0", false},
      {"a/b", {"utun0"}, "utun1", true},
      {"has space", {}, "utun0", true},
      {"x:1", {}, "utun0", true},
      {"..", {}, "utun0", true},
      {"sixteen-chars-xx", {}, "utun0", true},  // longer than IFNAMSIZ-1
      {"", {"utun99999", "utunX", "utun0"}, "utun1", false},
  };
  for (const auto& c : cases) {
    // Reset for each row, so a true left by an earlier row cannot carry over.
    bool warned = false;
    EXPECT_EQ(ChooseInterfaceName(c.device, c.existing, &warned), c.want) << c.device;
    EXPECT_EQ(warned, c.warned) << c.device;
  }
}

TEST(TunRanges, TextsAndFailures) {
  // The numeric pairs come first, then the parsed texts in their order. Prefixes choose the base,
  // a bare leading zero means octal (010 gives 8), and a single underscore may separate digits.
  // 0x10:0b11 becomes {16, 3}, so the parser accepts a start above its end; RedirectRuleset is
  // what refuses such a pair.
  auto ok = ParseRanges({{5, 5}}, {"0x10:0b11", "1_000:0o17", "010:20"}, 16);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 5}, {16, 3}, {1000, 15}, {8, 20}}));
  const std::pair<const char*, const char*> bad[] = {
      {"1000", "missing ':' in range: 1000"},
      {":5", "missing range start: :5"},
      {"5:", "missing range end: 5:"},
  };
  for (const auto& [text, want] : bad) {
    auto r = ParseRanges({}, {text}, 16);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), want);
  }
  // The last argument is the width in bits: 70000 is above 65535 and fails at 16, yet passes at 32
  // below.
  auto wide = ParseRanges({}, {"1:70000"}, 16);
  ASSERT_FALSE(wide);
  // rfind with position 0 is a prefix test, so the rest of the message is not pinned here.
  EXPECT_EQ(wide.error().text().rfind("parse range end: ", 0), 0u) << wide.error().text();
  EXPECT_TRUE(ParseRanges({}, {"1:70000"}, 32));
  EXPECT_FALSE(ParseRanges({}, {"1__0:2"}, 16));
}

TEST(TunDnsHijack, Entries) {
  // The host "any" becomes the IPv4 wildcard, and the scheme does not appear in the result. An
  // entry without a scheme is accepted too, but one without a port is not.
  EXPECT_EQ(ParseDnsHijack("tcp://any:53")->String(), "0.0.0.0:53");
  EXPECT_EQ(ParseDnsHijack("udp://10.0.0.53:5353")->String(), "10.0.0.53:5353");
  EXPECT_EQ(ParseDnsHijack("[fd00::1]:53")->String(), "[fd00::1]:53");
  auto bad = ParseDnsHijack("10.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("parse dns-hijack url error: ", 0), 0u);
}

// Each accepted setting the listener does not apply is named once, in the
// settings' order; applied ones and unset ones are not. Policy rules,
// strict routing and redirection are applied with auto-route only.
TEST(TunSettings, UnappliedOptionsAreNamed) {
  listener_config::Tun t;
  EXPECT_TRUE(UnappliedOptions(t).empty());
  t.UDPTimeout = 60;
  t.MTU = 1500;
  t.RouteAddress = {netip::Prefix::Parse("10.0.0.0/8").value()};
  EXPECT_TRUE(UnappliedOptions(t).empty());
  t.AutoRedirect = true;
  t.StrictRoute = true;
  // The UIDs are set before the interface, but the expected list has include-interface first: the
  // order is fixed by the function, not by assignment.
  t.IncludeUID = {1000, 1001};
  t.ExcludeUIDRange = {"1:2"};
  t.IncludeInterface = {"eth0"};
  t.ExcludePackage = {"a.b"};
  t.IncludeMACAddress = {"00:11:22:33:44:55"};
  t.LoopbackAddress = {netip::Addr::MustParse("10.7.0.1")};
  t.ExcludeDstPort = {53};
  const std::vector<std::string_view> unrouted = {"auto-redirect", "loopback-address", "strict-route",
                                                  "include-interface", "include-uid", "exclude-uid-range",
                                                  "exclude-dst-port", "exclude-package", "include-mac-address"};
  EXPECT_EQ(UnappliedOptions(t), unrouted);
  // Turning on auto-route alone removes six of the nine names; the three left are reported either
  // way.
  t.AutoRoute = true;
  const std::vector<std::string_view> routed = {"loopback-address", "exclude-package", "include-mac-address"};
  EXPECT_EQ(UnappliedOptions(t), routed);
}

// The redirection ruleset is made of checked values only: a name or range
// that could change what it says is refused.
TEST(TunRedirect, RulesetFromCheckedValues) {
  RedirectOptions o;
  o.TunName = "utun3";
  o.TableIndex = 2022;
  o.Port = 40001;
  o.ExcludeInterface = {"eth1", "wg0"};
  // Ranges are inclusive pairs. One with equal ends prints as a single port, so {22, 22} becomes
  // 22.
  o.ExcludeSrcPort = {{7000, 7010}};
  o.ExcludeDstPort = {{22, 22}, {5201, 5202}};
  auto r = RedirectRuleset(o);
  ASSERT_TRUE(r) << r.error().text();
  // The add before the delete lets the delete succeed when the table does not exist yet, so
  // loading the text replaces any earlier table. The return rules must precede the redirect, since
  // they leave the chain before it is reached. Prerouting runs before routing, hence the fib
  // lookup for the output interface; the output chain can match oifname directly.
  EXPECT_EQ(*r, R"(add table inet kalvento_tun_2022
delete table inet kalvento_tun_2022
table inet kalvento_tun_2022 {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    iifname { "eth1", "wg0" } return
    tcp sport { 7000-7010 } return
    tcp dport { 22, 5201-5202 } return
    meta l4proto tcp fib daddr oifname "utun3" redirect to :40001
  }
  chain output {
    type nat hook output priority -100; policy accept;
    meta l4proto tcp oifname "utun3" redirect to :40001
  }
}
)");
  struct Bad {
    const char* what;
    RedirectOptions o;
    const char* error;
  };
  // Copies the accepted options and alters one field, so each refusal below comes from that change
  // alone.
  auto with = [&](auto f) {
    RedirectOptions c = o;
    f(c);
    return c;
  };
  // The expected texts are raw strings: the error shows a quote or newline in a name as a
  // backslash escape, not as the character itself.
  const Bad bad[] = {
      {"quote in the device", with([](auto& c) { c.TunName = "a\"b"; }),
       R"(auto-redirect: unsupported interface name "a\"b")"},
      {"newline in an exclusion", with([](auto& c) { c.ExcludeInterface = {"eth0\nflush ruleset"}; }),
       R"(auto-redirect: unsupported interface name "eth0\nflush ruleset")"},
      {"empty device", with([](auto& c) { c.TunName = ""; }), R"(auto-redirect: unsupported interface name "")"},
      {"long device", with([](auto& c) { c.TunName = "sixteen-chars-xx"; }),
       R"(auto-redirect: unsupported interface name "sixteen-chars-xx")"},
      {"no port", with([](auto& c) { c.Port = 0; }), "auto-redirect: no redirect port"},
      {"table 0", with([](auto& c) { c.TableIndex = 0; }), "auto-redirect: invalid table index 0"},
      {"backwards range", with([](auto& c) { c.ExcludeDstPort = {{9, 8}}; }), "auto-redirect: invalid port range 9-8"},
  };
  for (const auto& b : bad) {
    auto got = RedirectRuleset(b.o);
    ASSERT_FALSE(got) << b.what;
    EXPECT_EQ(got.error().text(), b.error) << b.what;
  }
}

TEST(TunChecksum, IncrementalMatchesFull) {
  // An IPv4 header with its checksum, then two addresses changed.
  std::vector<std::uint8_t> h = {0x45, 0, 0, 60, 0x1c, 0x46, 0x40, 0, 0x40, 6, 0, 0,
                                 172,  16, 10, 99, 172, 16, 10, 12};
  // Captures the header by reference, so each call sums its current bytes. The checksum field is
  // zeroed in a copy because it must not count towards its own value.
  const auto full = [&] {
    auto c = h;
    c[10] = c[11] = 0;
    return Fold(Sum16(c));
  };
  const std::uint16_t before = full();
  h[10] = static_cast<std::uint8_t>(before >> 8);
  h[11] = static_cast<std::uint8_t>(before);
  // Fold returns the complement of the folded sum, so a header that includes its correct checksum
  // gives 0.
  EXPECT_EQ(Fold(Sum16(h)), 0);
  // Both addresses, bytes 12 to 19, saved before they are overwritten because the incremental
  // update needs the old bytes as well as the new.
  const std::vector<std::uint8_t> old(h.begin() + 12, h.end());
  const std::vector<std::uint8_t> now = {198, 18, 0, 2, 198, 18, 0, 1};
  std::copy(now.begin(), now.end(), h.begin() + 12);
  const std::uint16_t inc = UpdateChecksum(before, old, now);
  EXPECT_EQ(inc, full());
  // An offloaded checksum field holds the uncomplemented pseudo-header sum.
  auto partial = [](const std::vector<std::uint8_t>& addrs) {
    // 6 is the TCP protocol number and 40 the segment length; both stay the same while the
    // addresses change.
    const auto s = Sum16(addrs) + 6 + 40;
    return static_cast<std::uint16_t>(~Fold(s));
  };
  EXPECT_EQ(UpdatePartialChecksum(partial(old), old, now), partial(now));
}

// The MSS option found among the others, raised only upwards; anything
// malformed is left alone.
TEST(TunMss, RaisesTheOptionWhereverItIs) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> options;  // padded to a multiple of 4
    std::uint16_t had;                  // what RaiseMss returns
    std::uint16_t after;                // the option's value afterwards (0: none)
    std::size_t at;                     // the value's offset in the options
  };
  // 0x05b4 is 1460 and 0x2350 is 9040. A larger value is still returned but not lowered. A
  // zero-length option would never advance the scan, so it ends the search with 0, as does one
  // that overruns the header.
  const Case cases[] = {
      {"first", {2, 4, 0x05, 0xb4}, 1460, 8960, 2},
      {"after a no-op, odd offset", {1, 2, 4, 0x05, 0xb4, 0, 0, 0}, 1460, 8960, 3},
      {"after sack-permitted and window scale", {4, 2, 3, 3, 7, 2, 4, 0x05, 0xb4, 0, 0, 0}, 1460, 8960, 7},
      {"already larger", {2, 4, 0x23, 0x50}, 9040, 9040, 2},
      {"absent", {1, 1, 3, 3, 7, 0, 0, 0}, 0, 0, 0},
      {"after the end of options", {0, 0, 0, 0, 2, 4, 0x05, 0xb4}, 0, 1460, 6},
      {"zero-length option before it", {8, 0, 2, 4, 0x05, 0xb4, 0, 0}, 0, 1460, 4},
      {"option running past the header", {8, 10, 2, 4, 0x05, 0xb4, 0, 0}, 0, 1460, 4},
      {"wrong length", {2, 3, 0x05, 0xb4}, 0, 1460, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> t(20, 0);
    // The data offset counts 32-bit words in the high nibble: with 4 bytes of options, 24 / 4 = 6
    // gives 0x60.
    t[12] = static_cast<std::uint8_t>((20 + c.options.size()) / 4 << 4);
    t[13] = 0x02;
    t.insert(t.end(), c.options.begin(), c.options.end());
    const auto before = t;
    EXPECT_EQ(RaiseMss(t, 8960), c.had) << c.what;
    if (c.after != 0) {
      EXPECT_EQ(t[20 + c.at] << 8 | t[20 + c.at + 1], c.after) << c.what;
    }
    // Where nothing was raised, the whole header must be unchanged, not just the option.
    if (c.had == 0 || c.had >= 8960) {
      EXPECT_EQ(t, before) << c.what;
    }
  }
  // A header shorter than its data offset says: nothing past its end.
  std::vector<std::uint8_t> cut(20, 0);
  // Claims 24 bytes while only 20 exist. The 10-byte span below ends even before the data offset
  // byte.
  cut[12] = 6 << 4;
  EXPECT_EQ(RaiseMss(cut, 8960), 0);
  EXPECT_EQ(RaiseMss(std::span<std::uint8_t>(cut).first(10), 8960), 0);
}

// The stack updates a full TCP checksum over the whole header after the
// raise: right also when the option's value sits at an odd offset.
TEST(TunMss, FullChecksumStaysRight) {
  // The pads put the MSS value at header offsets 22, 23 and 25. At the odd ones it straddles two
  // 16-bit checksum words.
  for (std::size_t pad : {0u, 1u, 3u}) {
    std::vector<std::uint8_t> t = {0x9c, 0x41, 0x00, 0x50, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0x02, 0xfa, 0xf0, 0, 0, 0, 0};
    t.insert(t.end(), pad, 1);
    t.insert(t.end(), {2, 4, 0x05, 0xb4});
    while (t.size() % 4) t.push_back(0);
    t[12] = static_cast<std::uint8_t>(t.size() / 4 << 4);
    const std::vector<std::uint8_t> pseudo = {10, 0, 0, 2, 10, 0, 0, 9, 0, 6, 0, static_cast<std::uint8_t>(t.size())};
    // The checksum field is still zero here, and the pseudo-header sum is passed in as the
    // starting value.
    const std::uint16_t c = Fold(Sum16(t, Sum16(pseudo)));
    t[16] = static_cast<std::uint8_t>(c >> 8);
    t[17] = static_cast<std::uint8_t>(c);
    ASSERT_EQ(Fold(Sum16(t, Sum16(pseudo))), 0);
    const auto before = t;
    ASSERT_EQ(RaiseMss(t, 8960), 1460);
    // Whole headers are compared, which keeps every byte in its proper half of a word. Both copies
    // still hold the old checksum, so that field cancels out; storing the new one before this call
    // would break that.
    const std::uint16_t now = UpdateChecksum(static_cast<std::uint16_t>(t[16] << 8 | t[17]), before, t);
    t[16] = static_cast<std::uint8_t>(now >> 8);
    t[17] = static_cast<std::uint8_t>(now);
    EXPECT_EQ(Fold(Sum16(t, Sum16(pseudo))), 0) << "pad " << pad;
  }
}

}  // namespace
}  // namespace drovane::tun
