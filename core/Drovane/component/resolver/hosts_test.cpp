/*
 * Checks how host values are built from text and how a name is followed through a hosts table to
 * addresses or to an alias. The value tests look at parsing, error texts and the random choice of
 * an address. The search tests fill an exact or a trie table, wrap it in Hosts and compare the
 * returned pair of value and found flag. The last test works on the process-wide table and sets it
 * back to null at the end, because other tests in the process share it.
 */
#include "component/resolver/hosts.h"

#include <memory>
#include <set>

#include <gtest/gtest.h>

namespace drovane::resolver {
namespace {

netip::Addr A(std::string_view s) { return netip::Addr::MustParse(s); }

TEST(HostValueTest, FromTexts) {
  struct Case {
    std::vector<std::string> in;
    std::string err;  // empty when it must succeed
    bool isDomain;
    std::vector<netip::Addr> ips;
    std::string domain;
  };
  const Case cases[] = {
      {{}, "value is empty", false, {}, ""},
      {{"192.0.2.10"}, "", false, {A("192.0.2.10")}, ""},
      {{"::ffff:192.0.2.10"}, "", false, {A("192.0.2.10")}, ""},
      {{"192.0.2.10", "::ffff:10.0.0.1", "2001:db8::1"}, "", false, {A("192.0.2.10"), A("10.0.0.1"), A("2001:db8::1")}, ""},
      {{".a.example."}, "", true, {}, "a.example"},
      {{"localhost"}, "invalid domain", false, {}, ""},
      {{"..."}, "invalid domain", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    auto v = NewHostValue(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), c.err);
      // A failed result holds no value, so the field checks below must not run.
      continue;
    }
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->IsDomain, c.isDomain);
    EXPECT_EQ(v->IPs, c.ips);
    EXPECT_EQ(v->Domain, c.domain);
  }
  // Several values must all be addresses: the first that is not fails.
  auto mixed = NewHostValue({"192.0.2.10", "a.example"});
  ASSERT_FALSE(mixed);
  // The expected text comes from the address parser itself, which ties the test to the error being
  // passed on and not to its wording.
  EXPECT_EQ(mixed.error().text(), netip::Addr::Parse("a.example").error().text());
  auto none = NewHostValueByIPs({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "ip list is empty");
}

TEST(HostValueTest, RandIPPicksAnAddressAndRefusesAnAlias) {
  auto v = NewHostValue({"192.0.2.1", "192.0.2.2"});
  ASSERT_TRUE(v);
  std::set<netip::Addr> seen;
  // With two equally likely addresses, the chance that 200 draws miss one of them is 2 to the
  // power of -199, so the set comparison does not flicker.
  for (int i = 0; i < 200; i++) {
    auto ip = v->RandIP();
    ASSERT_TRUE(ip);
    seen.insert(*ip);
  }
  EXPECT_EQ(seen, (std::set<netip::Addr>{A("192.0.2.1"), A("192.0.2.2")}));
  auto alias = NewHostValueByDomain("a.example");
  ASSERT_TRUE(alias);
  auto r = alias->RandIP();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "value type is error");
}

class HostsSearchTest : public testing::Test {
 protected:
  void Add(std::string_view name, std::vector<std::string> values) {
    auto v = NewHostValue(values);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(v) << v.error().text();
    table->Insert(name, *v);
  }
  std::shared_ptr<ExactHostTable> table = std::make_shared<ExactHostTable>();
  // Shares the table with the fixture, so entries added later are seen by the search. The table
  // must be declared first, since this initializer reads it.
  Hosts hosts{table};
};

TEST_F(HostsSearchTest, FollowsAliasesToTheKindAskedFor) {
  Add("a.example", {"192.0.2.10"});
  Add("b.example", {"a.example"});
  Add("c.example", {"b.example"});
  Add("d.example", {"missing.example"});
  const HostValue addr{false, {A("192.0.2.10")}, ""};
  const HostValue toA{true, {}, "a.example"};
  const HostValue toMissing{true, {}, "missing.example"};
  struct Case {
    std::string name;
    bool wantAlias;
    HostValue value;
    bool found;
  };
  // Asking for addresses walks the chain: c.example gives b.example, then a.example, then
  // 192.0.2.10. Asking for an alias stops at the first entry. A value of the wrong kind still
  // comes back, with found false.
  const Case cases[] = {
      {"a.example", false, addr, true},
      {"A.Example.", false, addr, true},
      {"b.example", false, addr, true},
      {"c.example", false, addr, true},
      {"b.example", true, toA, true},
      {"a.example", true, addr, false},
      // An alias whose target is not in the table: returned, not found.
      {"d.example", false, toMissing, false},
      {"d.example", true, toMissing, true},
      {"nothing.example", false, HostValue{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.wantAlias ? " alias" : " addrs"));
    auto [v, found] = hosts.Search(c.name, c.wantAlias);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(v, c.value);
  }
}

TEST_F(HostsSearchTest, AnAliasLoopEndsAsNotFound) {
  Add("x.example", {"y.example"});
  Add("y.example", {"x.example"});
  auto [v, found] = hosts.Search("x.example", false);
  EXPECT_FALSE(found);
  // Only the kind of the last value is checked, not which of the two names the search stopped on.
  EXPECT_TRUE(v.IsDomain);
}

// A wildcard entry whose alias lies under the same wildcard maps every name
// to a name it covers again: the search stops after 16 aliases.
TEST(HostsTrieTest, WildcardAliasLoopStopsAtTheHopLimit) {
  auto table = std::make_shared<TrieHostTable>();
  ASSERT_TRUE(table->Insert("*.loop.example", *NewHostValue({"a.loop.example"})));
  ASSERT_TRUE(table->Insert("+.sub.example", *NewHostValue({"192.0.2.5"})));
  ASSERT_TRUE(table->Insert("to-sub.example", *NewHostValue({"x.y.sub.example"})));
  Hosts hosts{table};
  auto [v, found] = hosts.Search("x.loop.example", false);
  EXPECT_FALSE(found);
  EXPECT_EQ(v, (HostValue{true, {}, "a.loop.example"}));
  // Asked for an alias, the first entry already answers, so the loop is never entered.
  EXPECT_TRUE(hosts.Search("x.loop.example", true).second);
  // Suffix patterns of the trie resolve through aliases too.
  auto [sub, subFound] = hosts.Search("to-sub.example", false);
  EXPECT_TRUE(subFound);
  EXPECT_EQ(sub.IPs, std::vector<netip::Addr>{A("192.0.2.5")});
}

TEST(HostsTrieTest, ChainsOfSixteenAliasesResolveAndLongerOnesDoNot) {
  // With 16, h0 to h15 are aliases and h16 holds the address, which is just within the limit. With
  // 17 the address sits one alias further, and the search returns an alias instead.
  for (int n : {16, 17}) {
    auto table = std::make_shared<TrieHostTable>();
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(table->Insert(fmt::format("h{}.example", i), *NewHostValue({fmt::format("h{}.example", i + 1)})));
    ASSERT_TRUE(table->Insert(fmt::format("h{}.example", n), *NewHostValue({"192.0.2.9"})));
    auto [v, found] = Hosts{table}.Search("h0.example", false);
    EXPECT_EQ(found, n == 16) << n;
    EXPECT_EQ(v.IsDomain, n != 16) << n;
  }
}

TEST(HostsTest, EmptyUnlessInstalled) {
  SetDefaultHosts(nullptr);
  // After a null is installed, DefaultHosts still returns an object that can be searched and finds
  // nothing.
  EXPECT_FALSE(DefaultHosts()->Search("localhost", false).second);
  auto table = std::make_shared<ExactHostTable>();
  table->Insert("localhost", *NewHostValue({"127.0.0.1"}));
  SetDefaultHosts(std::make_shared<const Hosts>(table));
  auto [v, found] = DefaultHosts()->Search("localhost", false);
  EXPECT_TRUE(found);
  EXPECT_EQ(v.IPs, std::vector<netip::Addr>{A("127.0.0.1")});
  SetDefaultHosts(nullptr);
  EXPECT_FALSE(DefaultHosts()->Search("localhost", false).second);
}

}  // namespace
}  // namespace drovane::resolver
