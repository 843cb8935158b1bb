/*
 * Checks the address picks on hand-built prefix lists, so no system interface is needed. Each test
 * builds an Interface and passes it with a table of cases to one checker, which runs the picker of
 * the chosen family and compares the prefix or the error.
 */
#include "component/iface/iface.h"

#include <gtest/gtest.h>

#include "component/iface/testutil.h"

namespace drovane::iface {
namespace {

using testing::A;
using testing::P;

Interface withAddresses(std::initializer_list<const char*> prefixes) {
  Interface itf;
  itf.Name = "test0";
  for (const char* p : prefixes) itf.Addresses.push_back(P(p));
  return itf;
}

struct PickCase {
  const char* destination;  // "" for none
  const char* want;         // "" for "addr not found"
};

void checkPicks(const Interface& itf, bool v6, std::initializer_list<PickCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} to '{}'", v6 ? "IPv6" : "IPv4", c.destination));
    // An empty string becomes an invalid address, which the pickers take as no destination.
    netip::Addr dst = *c.destination ? A(c.destination) : netip::Addr();
    auto got = v6 ? itf.PickIPv6Addr(dst) : itf.PickIPv4Addr(dst);
    if (!*c.want) {
      // A failed ASSERT returns from this helper, so the remaining cases of the same call are not
      // run.
      ASSERT_FALSE(got) << got->String();
      EXPECT_TRUE(got.error().is(kAddrNotFound));
      EXPECT_EQ(got.error().text(), "addr not found");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->String(), c.want);
    }
  }
}

TEST(PickAddr, DestinationPrefixElseFirstNotLinkLocal) {
  // A link-local prefix comes first in both families, so a fallback that merely took the first
  // match would fail here.
  auto itf = withAddresses(
      {"169.254.1.1/16", "fe80::1/64", "198.18.3.1/24", "198.18.4.1/24", "fe80::2/64", "::ffff:198.18.9.1/120"});
  checkPicks(itf, false,
             {
                 {"", "198.18.3.1/24"},
                 {"198.18.4.9", "198.18.4.1/24"},
                 {"198.18.3.200", "198.18.3.1/24"},
                 {"198.19.0.1", "198.18.3.1/24"},         // outside every prefix: the fallback
                 {"169.254.7.7", "169.254.1.1/16"},       // link-local qualifies by containment
                 {"fe80::1", "198.18.3.1/24"},            // other family: the fallback
                 {"::ffff:198.18.4.9", "198.18.3.1/24"},  // mapped is not IPv4
             });
  // The IPv4-mapped prefix is an IPv6 one and not link-local.
  checkPicks(itf, true,
             {
                 {"", "::ffff:198.18.9.1/120"},
                 {"fe80::99", "fe80::1/64"},
             });
}

TEST(PickAddr, OnlyLinkLocalNeedsAContainedDestination) {
  auto itf = withAddresses({"fe80::1/64", "169.254.1.1/16"});
  // 2001:db8::1 is outside fe80::/64 and a link-local prefix cannot be the fallback, so nothing is
  // found; fe80::77 is inside it and gets the prefix.
  checkPicks(itf, true, {{"", ""}, {"2001:db8::1", ""}, {"fe80::77", "fe80::1/64"}});
  checkPicks(itf, false, {{"", ""}, {"198.18.0.1", ""}, {"169.254.200.1", "169.254.1.1/16"}});
  checkPicks(withAddresses({}), false, {{"", ""}, {"198.18.0.1", ""}});
  // The filter drops the IPv4 prefix before it can become the IPv6 fallback.
  checkPicks(withAddresses({"198.18.0.1/24"}), true, {{"", ""}});
}

}  // namespace
}  // namespace drovane::iface
