/*
 * Checks the prefix table with small integers as values: longest match, masking of host bits,
 * replacement, and the split between IPv4 and IPv6.
 */
#include "component/iface/prefix_table.h"

#include <gtest/gtest.h>

#include "component/iface/testutil.h"

namespace drovane::iface {
namespace {

using testing::A;
using testing::P;

// A miss reads as 0, so the tests store only nonzero values.
int lookup(const PrefixTable<int>& t, std::string_view ip) {
  const int* v = t.Lookup(A(ip));
  return v ? *v : 0;
}

TEST(PrefixTable, LongestPrefixWins) {
  PrefixTable<int> t;
  EXPECT_TRUE(t.Empty());
  // The lengths go in out of order, so the result cannot depend on insertion order.
  t.Insert(P("198.18.0.0/15"), 1);
  t.Insert(P("198.18.5.0/24"), 3);
  t.Insert(P("198.18.0.0/16"), 2);
  t.Insert(P("198.18.5.9/32"), 4);
  t.Insert(P("fe80::/64"), 6);
  t.Insert(P("fe80::/10"), 5);
  EXPECT_FALSE(t.Empty());
  const std::pair<const char*, int> cases[] = {
      {"198.18.5.1", 3}, {"198.18.5.9", 4}, {"198.18.200.1", 2},  {"198.19.0.1", 1},
      {"198.20.0.1", 0}, {"fe80::1", 6},    {"fe80:0:0:1::1", 5}, {"2001:db8::1", 0},
  };
  for (auto [ip, want] : cases) EXPECT_EQ(lookup(t, ip), want) << ip;
}

TEST(PrefixTable, HostBitsAreMaskedAndLaterReplaces) {
  PrefixTable<int> t;
  t.Insert(P("198.18.0.1/24"), 1);
  t.Insert(P("198.18.0.2/24"), 2);
  EXPECT_EQ(lookup(t, "198.18.0.77"), 2);
  t.Insert(P("0.0.0.0/0"), 9);
  EXPECT_EQ(lookup(t, "203.0.113.1"), 9);
  t.Insert(netip::Prefix(), 10);  // invalid: ignored
  EXPECT_EQ(lookup(t, "203.0.113.1"), 9);
}

TEST(PrefixTable, FamiliesAreSeparateAndZonesIgnored) {
  PrefixTable<int> t;
  t.Insert(P("0.0.0.0/0"), 4);
  // The mapped address is searched among the IPv6 prefixes, where nothing is stored yet.
  EXPECT_EQ(lookup(t, "::ffff:198.18.0.1"), 0);
  EXPECT_EQ(lookup(t, "::1"), 0);
  t.Insert(P("::/0"), 6);
  EXPECT_EQ(lookup(t, "::ffff:198.18.0.1"), 6);
  EXPECT_EQ(lookup(t, "198.18.0.1"), 4);
  t.Insert(P("fe80::/64"), 7);
  EXPECT_EQ(lookup(t, "fe80::1%eth0"), 7);
  EXPECT_EQ(t.Lookup(netip::Addr()), nullptr);
}

}  // namespace
}  // namespace drovane::iface
