/*
 * Exercises the lookup and resolve functions, the address helpers and the enhancer functions with
 * fakes in place of real services. The fixture installs a fake system resolver and keeps a second
 * fake to pass as the given one; both record their calls, so a test can prove which source was
 * asked and which was not. Coroutines run on a one-thread pool through RunOn, which hands the
 * result back to the test body. Resolvers, hosts, switches and the enhancer are process-wide, so
 * whatever a test installs has to be put back afterwards.
 */
#include "component/resolver/resolver.h"

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/hosts.h"
#include "testing/task.h"

namespace drovane::resolver {
namespace {

using kalvento::testing::RunOn;

using namespace std::chrono_literals;

netip::Addr Ip(std::string_view s) { return netip::Addr::MustParse(s); }

// Answers from fixed lists and records what it was asked.
class FakeResolver final : public Resolver {
 public:
  // The last argument becomes the answer of Invalid(), where true means usable.
  FakeResolver(Result<Addrs> v4, Result<Addrs> v6, bool usable = true)
      : v4_(std::move(v4)), v6_(std::move(v6)), usable_(usable) {}

  void ClearCache() override {}
  bool Invalid() const override { return usable_; }
  Task<Result<Addrs>> LookupIP(Context::Ptr, std::string host) override {
    calls.push_back("ip " + host);
    // An IPv4 error fails the combined lookup, while an IPv6 error only leaves those addresses
    // out.
    if (!v4_) co_return v4_;
    Addrs all = *v4_;
    if (v6_) all.insert(all.end(), v6_->begin(), v6_->end());
    co_return all;
  }
  Task<Result<Addrs>> LookupIPv4(Context::Ptr, std::string host) override {
    calls.push_back("v4 " + host);
    co_return v4_;
  }
  Task<Result<Addrs>> LookupIPv6(Context::Ptr, std::string host) override {
    calls.push_back("v6 " + host);
    co_return v6_;
  }
  void ResetConnection() override {}

  // Each entry is the kind of lookup and the host, such as "v4 b.example", in the order asked.
  std::vector<std::string> calls;

 private:
  Result<Addrs> v4_, v6_;
  bool usable_;
};

using Calls = std::vector<std::string>;

class FacadeTest : public testing::Test {
 protected:
  // The IPv6 switch starts in the off position, so it is turned on for the tests here. The fake
  // system resolver keeps names from reaching the operating system.
  void SetUp() override {
    SetDisableIPv6(false);
    SetDefaultHosts(nullptr);
    SetSystemResolver(system);
    SetDefaultResolver(nullptr);
  }
  // Restores the initial process-wide values; a null system resolver brings the built-in one back.
  void TearDown() override {
    SetDisableIPv6(true);
    SetDefaultHosts(nullptr);
    SetSystemResolver(nullptr);
    SetDefaultResolver(nullptr);
    SetIP4PEnable(false);
  }

  void InstallHosts(std::string_view name, std::vector<std::string> values) {
    // Each call installs a new table, so an earlier entry does not remain beside the new one.
    auto table = std::make_shared<ExactHostTable>();
    table->Insert(name, *NewHostValue(values));
    SetDefaultHosts(std::make_shared<const Hosts>(table));
  }

  enum class Kind { IP, V4, V6 };
  Result<Addrs> Lookup(Kind kind, std::string host, ResolverPtr r) {
    // The lambda borrows the arguments by reference, which holds because RunOn returns only with
    // the finished result.
    return RunOn(ex, [&]() -> Task<Result<Addrs>> {
      switch (kind) {
        case Kind::V4:
          co_return co_await LookupIPv4WithResolver(Context::Background(), host, r);
        case Kind::V6:
          co_return co_await LookupIPv6WithResolver(Context::Background(), host, r);
        case Kind::IP:
          // Leaves the switch for the shared return below, so each path of the coroutine returns a
          // value.
          break;
      }
      co_return co_await LookupIPWithResolver(Context::Background(), host, r);
    });
  }

  IoPool pool{1};
  // Taken from the pool, which must therefore be declared before it; members are built in that
  // order and destroyed in reverse.
  Executor ex = pool.at(0);
  // The two fakes answer with different addresses, so a result alone already tells which one gave
  // it.
  std::shared_ptr<FakeResolver> system =
      std::make_shared<FakeResolver>(Addrs{Ip("203.0.113.1")}, Addrs{Ip("2001:db8::99")});
  std::shared_ptr<FakeResolver> given =
      std::make_shared<FakeResolver>(Addrs{Ip("198.51.100.4")}, Addrs{Ip("2001:db8::4")});
};

TEST_F(FacadeTest, HostsAnswerPerFamilyBeforeAnyResolver) {
  InstallHosts("a.example", {"192.0.2.10", "2001:db8::1"});
  EXPECT_EQ(Lookup(Kind::V4, "a.example", given), Addrs{Ip("192.0.2.10")});
  EXPECT_EQ(Lookup(Kind::V6, "a.example", given), Addrs{Ip("2001:db8::1")});
  EXPECT_EQ(Lookup(Kind::IP, "a.example", given), (Addrs{Ip("192.0.2.10"), Ip("2001:db8::1")}));
  EXPECT_EQ(given->calls, Calls{});
  EXPECT_EQ(system->calls, Calls{});

  InstallHosts("a.example", {"192.0.2.10"});
  // The entry now has no IPv6 address, so the IPv6 lookup passes the table by and reaches the
  // given resolver. That is its first recorded call.
  EXPECT_EQ(Lookup(Kind::V6, "a.example", given), Addrs{Ip("2001:db8::4")});
  EXPECT_EQ(given->calls, Calls{"v6 a.example"});
}

TEST_F(FacadeTest, IPv6Off) {
  SetDisableIPv6(true);
  auto v6 = Lookup(Kind::V6, "b.example", given);
  ASSERT_FALSE(v6);
  // The error is the sentinel itself, not a wrapped one, so plain equality holds.
  EXPECT_EQ(v6.error(), kIPv6Disabled);
  EXPECT_EQ(v6.error().text(), "ipv6 disabled");
  // A name outside the table is asked for IPv4 only, of the given resolver
  // or else of the system resolver.
  EXPECT_EQ(Lookup(Kind::IP, "b.example", given), Addrs{Ip("198.51.100.4")});
  EXPECT_EQ(given->calls, Calls{"v4 b.example"});
  EXPECT_EQ(Lookup(Kind::IP, "b.example", nullptr), Addrs{Ip("203.0.113.1")});
  // Without a given resolver the combined lookup turns into the IPv4 one, and that is the form in
  // which the system resolver is asked.
  EXPECT_EQ(system->calls, Calls{"v4 b.example"});
  // The table still gives its IPv6 addresses.
  InstallHosts("a.example", {"192.0.2.10", "2001:db8::1"});
  EXPECT_EQ(Lookup(Kind::IP, "a.example", given), (Addrs{Ip("192.0.2.10"), Ip("2001:db8::1")}));
}

TEST_F(FacadeTest, Literals) {
  struct Case {
    Kind kind;
    std::string host;
    std::string want;  // address, or the error text
  };
  const Case cases[] = {
      {Kind::V4, "::1", "ip version error"},
      {Kind::V4, "::ffff:10.0.0.1", "10.0.0.1"},
      {Kind::V4, "192.0.2.7", "192.0.2.7"},
      {Kind::V6, "192.0.2.7", "ip version error"},
      {Kind::V6, "::ffff:10.0.0.1", "ip version error"},
      {Kind::V6, "2001:db8::7", "2001:db8::7"},
      {Kind::IP, "::ffff:10.0.0.1", "10.0.0.1"},
      {Kind::IP, "2001:db8::7", "2001:db8::7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // No resolver is given, so the literal check in front of the system resolver has to answer.
    auto r = Lookup(c.kind, c.host, nullptr);
    if (r) {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].String(), c.want);
    } else {
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_EQ(r.error(), kIPVersion);
    }
  }
  // Neither the accepted nor the refused literals were passed on to the system resolver.
  EXPECT_EQ(system->calls, Calls{});
}

TEST_F(FacadeTest, NamesGoToTheGivenUsableResolverElseTheSystemOne) {
  EXPECT_EQ(Lookup(Kind::IP, "c.example", given), (Addrs{Ip("198.51.100.4"), Ip("2001:db8::4")}));
  EXPECT_EQ(given->calls, Calls{"ip c.example"});
  auto unusable = std::make_shared<FakeResolver>(Addrs{Ip("192.0.2.99")}, Addrs{}, false);
  EXPECT_EQ(Lookup(Kind::IP, "c.example", unusable), (Addrs{Ip("203.0.113.1"), Ip("2001:db8::99")}));
  EXPECT_EQ(Lookup(Kind::V4, "c.example", nullptr), Addrs{Ip("203.0.113.1")});
  EXPECT_EQ(Lookup(Kind::V6, "c.example", unusable), Addrs{Ip("2001:db8::99")});
  EXPECT_EQ(unusable->calls, Calls{});
  // The record spans the three lookups above, in order, one for each kind.
  EXPECT_EQ(system->calls, (Calls{"ip c.example", "v4 c.example", "v6 c.example"}));
}

TEST_F(FacadeTest, ResolvePicksByPreference) {
  // The IPv6 list deliberately holds an IPv4 address, so the combined answer has the IPv6 one
  // first. A preference taken from the answer's order would fail the IPv4 case.
  auto mixed = std::make_shared<FakeResolver>(Addrs{}, Addrs{Ip("2001:db8::1"), Ip("198.51.100.4")});
  std::set<std::string> got4, got6;
  // The pick is random, so it is repeated; each set must still hold a single address after 20
  // rounds.
  for (int i = 0; i < 20; i++) {
    auto r = RunOn(ex, [&]() -> Task<std::pair<std::string, std::string>> {
      auto a = co_await ResolveIPWithResolver(Context::Background(), "m.example", mixed);
      auto b = co_await ResolveIPPrefer6WithResolver(Context::Background(), "m.example", mixed);
      co_return std::pair{a ? a->String() : a.error().text(), b ? b->String() : b.error().text()};
    });
    got4.insert(r.first);
    got6.insert(r.second);
  }
  EXPECT_EQ(got4, std::set<std::string>{"198.51.100.4"});
  EXPECT_EQ(got6, std::set<std::string>{"2001:db8::1"});
}

TEST_F(FacadeTest, ResolveErrors) {
  auto boom = Error::New("upstream down");
  auto failing = std::make_shared<FakeResolver>(Fail(boom), Fail(boom));
  auto empty = std::make_shared<FakeResolver>(Addrs{}, Addrs{});
  auto r = RunOn(ex, [&]() -> Task<std::vector<Error>> {
    std::vector<Error> out;
    auto a = co_await ResolveIPv4WithResolver(Context::Background(), "e.example", failing);
    // An unexpected success adds a blank error, which keeps the three positions fixed and makes
    // the comparisons below fail instead of reading an error that is not there.
    out.push_back(a ? Error() : a.error());
    auto b = co_await ResolveIPv6WithResolver(Context::Background(), "e.example", empty);
    out.push_back(b ? Error() : b.error());
    auto c = co_await ResolveIPWithResolver(Context::Background(), "e.example", empty);
    out.push_back(c ? Error() : c.error());
    co_return out;
  });
  ASSERT_EQ(r.size(), 3u);
  // A resolver's own error arrives unchanged, whereas an empty answer is turned into the not-found
  // error with the host in its text.
  EXPECT_EQ(r[0], boom);
  for (const auto& e : {r[1], r[2]}) {
    EXPECT_EQ(e.text(), "couldn't find ip: e.example");
    EXPECT_TRUE(e.is(kIPNotFound));
  }
}

TEST_F(FacadeTest, ResolveIPUsesTheDefaultResolver) {
  SetDefaultResolver(given);
  auto r = RunOn(ex, [&]() -> Task<Result<netip::Addr>> { co_return co_await ResolveIP(Context::Background(), "d.example"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Ip("198.51.100.4"));
  // IPv6 is on in this fixture, so the default resolver gets the combined lookup, and the IPv4
  // address is then preferred from its answer.
  EXPECT_EQ(given->calls, Calls{"ip d.example"});
}

TEST_F(FacadeTest, TheBuiltInSystemResolver) {
  // Removes the fixture's fake, so the names below go to the real system lookup. Only localhost is
  // used, which needs no outside server.
  SetSystemResolver(nullptr);
  auto sys = SystemResolver();
  EXPECT_TRUE(sys->Invalid());
  auto r = RunOn(ex, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto text = [](const Result<Addrs>& a) {
      if (!a) return a.error().text();
      std::string s;
      // The space after each address makes an extra or missing address change the string.
      for (const auto& ip : *a) s += ip.String() + " ";
      return s;
    };
    out.push_back(text(co_await sys->LookupIPv4(Context::Background(), "localhost")));
    out.push_back(text(co_await sys->LookupIPv4(Context::Background(), "::ffff:192.0.2.1")));
    out.push_back(text(co_await sys->LookupIPv6(Context::Background(), "192.0.2.1")));
    // The same name once more through the lookup function: the hosts table is empty and no
    // resolver is given, so it ends at the built-in one.
    out.push_back(text(co_await LookupIPv4WithResolver(Context::Background(), "localhost", nullptr)));
    co_return out;
  });
  EXPECT_EQ(r, (std::vector<std::string>{"127.0.0.1 ", "192.0.2.1 ", "ip version error", "127.0.0.1 "}));
}

TEST(SortationAddrTest, SplitsByUnmappedFamilyKeepingOrder) {
  auto [v4, v6] = SortationAddr({Ip("2001:db8::1"), Ip("::ffff:10.0.0.1"), Ip("192.0.2.1"), Ip("::1")});
  // The mapped address is sorted with the IPv4 ones but keeps its mapped form.
  EXPECT_EQ(v4, (Addrs{Ip("::ffff:10.0.0.1"), Ip("192.0.2.1")}));
  EXPECT_EQ(v6, (Addrs{Ip("2001:db8::1"), Ip("::1")}));
}

TEST(IP4PTest, ConvertsOnlyWithTheSwitchAndThePrefix) {
  // The last six bytes carry the result: 1f90 is port 8080, and c000:0201 is 192.0.2.1.
  const auto ip4p = Ip("2001:0:0:0:0:1f90:c000:0201");
  EXPECT_EQ(LookupIP4P(ip4p, "443"), std::pair(ip4p, std::string("443")));
  SetIP4PEnable(true);
  EXPECT_EQ(LookupIP4P(ip4p, "443"), std::pair(Ip("192.0.2.1"), std::string("8080")));
  // Each of these misses a different condition: the second byte is 02, the address is not IPv6,
  // and the fourth byte is 01. Address and port must then come back untouched.
  for (const auto* other : {"2002::1", "192.0.2.1", "2001:1::1f90:c000:201"}) {
    EXPECT_EQ(LookupIP4P(Ip(other), "443"), std::pair(Ip(other), std::string("443"))) << other;
  }
  // There is no fixture here to reset the switch, so the test does it itself.
  SetIP4PEnable(false);
}

// Gives fixed answers and notes what it was told, so the test can see that the free functions pass
// both arguments and results through.
class FakeEnhancer final : public Enhancer {
 public:
  bool FakeIPEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override {
    if (ip == Ip("198.18.0.1")) return "f.example";
    return std::nullopt;
  }
  // Fails on purpose: without an enhancer the flush succeeds, so only a failure shows that the
  // installed one was asked.
  Status FlushFakeIP() override { return Fail(Error::New("flush failed")); }
  void InsertHostByIP(const netip::Addr&, const std::string& host) override { inserted = host; }
  bool IsExistFakeIP(const netip::Addr& ip) const override { return ip == Ip("198.18.0.1"); }
  bool IsFakeBroadcastIP(const netip::Addr& ip) const override { return ip == Ip("198.19.255.255"); }
  bool IsFakeIP(const netip::Addr& ip) const override { return ip.Is4() && ip.As4()[0] == 198; }
  bool MappingEnabled() const override { return true; }
  void StoreFakePoolState() override { stored = true; }

  std::string inserted;
  bool stored = false;
};

TEST(EnhancerTest, AnswersFalseWithoutOneAndPassesTheInstalledOnesAnswers) {
  const auto fake = Ip("198.18.0.1");
  SetDefaultEnhancer(nullptr);
  EXPECT_FALSE(FakeIPEnabled());
  EXPECT_FALSE(MappingEnabled());
  EXPECT_FALSE(IsFakeIP(fake));
  EXPECT_FALSE(IsExistFakeIP(fake));
  EXPECT_FALSE(IsFakeBroadcastIP(Ip("198.19.255.255")));
  EXPECT_EQ(FindHostByIP(fake), std::nullopt);
  EXPECT_TRUE(FlushFakeIP());
  // With nothing installed these two calls have no result to check; they only have to return.
  InsertHostByIP(fake, "x");
  StoreFakePoolState();

  // Held by its concrete type, so the recorded fields can be read after the calls.
  auto e = std::make_shared<FakeEnhancer>();
  SetDefaultEnhancer(e);
  EXPECT_TRUE(FakeIPEnabled());
  EXPECT_TRUE(MappingEnabled());
  EXPECT_TRUE(IsFakeIP(fake));
  EXPECT_FALSE(IsFakeIP(Ip("10.0.0.1")));
  EXPECT_TRUE(IsExistFakeIP(fake));
  EXPECT_TRUE(IsFakeBroadcastIP(Ip("198.19.255.255")));
  EXPECT_EQ(FindHostByIP(fake), "f.example");
  EXPECT_EQ(FindHostByIP(Ip("10.0.0.1")), std::nullopt);
  auto flushed = FlushFakeIP();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().text(), "flush failed");
  InsertHostByIP(fake, "g.example");
  EXPECT_EQ(e->inserted, "g.example");
  StoreFakePoolState();
  EXPECT_TRUE(e->stored);
  SetDefaultEnhancer(nullptr);
}

}  // namespace
}  // namespace drovane::resolver
