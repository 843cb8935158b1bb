// The TUN listener's pure parts: the interface name policy, the range and
// hijack texts, the checksum arithmetic of the system stack.

#include <gtest/gtest.h>

#include "listener/tun/stack.h"
#include "listener/tun/tun.h"

namespace drovane::tun {
namespace {

TEST(TunName, PolicyTable) {
  struct Case {
    const char* device;
    std::vector<std::string> existing;
    const char* want;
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
    bool warned = false;
    EXPECT_EQ(ChooseInterfaceName(c.device, c.existing, &warned), c.want) << c.device;
    EXPECT_EQ(warned, c.warned) << c.device;
  }
}

TEST(TunRanges, TextsAndFailures) {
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
  auto wide = ParseRanges({}, {"1:70000"}, 16);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text().rfind("parse range end: ", 0), 0u) << wide.error().text();
  EXPECT_TRUE(ParseRanges({}, {"1:70000"}, 32));
  EXPECT_FALSE(ParseRanges({}, {"1__0:2"}, 16));
}

TEST(TunDnsHijack, Entries) {
  EXPECT_EQ(ParseDnsHijack("tcp://any:53")->String(), "0.0.0.0:53");
  EXPECT_EQ(ParseDnsHijack("udp://10.0.0.53:5353")->String(), "10.0.0.53:5353");
  EXPECT_EQ(ParseDnsHijack("[fd00::1]:53")->String(), "[fd00::1]:53");
  auto bad = ParseDnsHijack("10.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("parse dns-hijack url error: ", 0), 0u);
}

TEST(TunChecksum, IncrementalMatchesFull) {
  // An IPv4 header with its checksum, then two addresses changed.
  std::vector<std::uint8_t> h = {0x45, 0, 0, 60, 0x1c, 0x46, 0x40, 0, 0x40, 6, 0, 0,
                                 172,  16, 10, 99, 172, 16, 10, 12};
  const auto full = [&] {
    auto c = h;
    c[10] = c[11] = 0;
    return Fold(Sum16(c));
  };
  const std::uint16_t before = full();
  h[10] = static_cast<std::uint8_t>(before >> 8);
  h[11] = static_cast<std::uint8_t>(before);
  EXPECT_EQ(Fold(Sum16(h)), 0);
  const std::vector<std::uint8_t> old(h.begin() + 12, h.end());
  const std::vector<std::uint8_t> now = {198, 18, 0, 2, 198, 18, 0, 1};
  std::copy(now.begin(), now.end(), h.begin() + 12);
  const std::uint16_t inc = UpdateChecksum(before, old, now);
  EXPECT_EQ(inc, full());
  // An offloaded checksum field holds the uncomplemented pseudo-header sum.
  auto partial = [](const std::vector<std::uint8_t>& addrs) {
    const auto s = Sum16(addrs) + 6 + 40;
    return static_cast<std::uint16_t>(~Fold(s));
  };
  EXPECT_EQ(UpdatePartialChecksum(partial(old), old, now), partial(now));
}

}  // namespace
}  // namespace drovane::tun
