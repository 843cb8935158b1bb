#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "adapter/outboundgroup/testutil.h"
#include "adapter/provider/testutil.h"
#include "component/resource/testutil.h"

namespace drovane::outboundgroup {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using resource::testing::Eventually;
using resource::testing::RunOn;

ProxyPtr Fallback0() { return M("COMPATIBLE"); }

std::shared_ptr<FakeProvider> P(std::string name, ProxyList list) {
  return std::make_shared<FakeProvider>(std::move(name), std::move(list));
}

TEST(GroupBaseTest, MembersFromProvidersWithFilters) {
  auto a1 = M("A1"), b1 = M("B1"), a2 = M("A2"), b2 = M("B2"), ab = M("AB");
  // One provider: grouped by expression, B1 A1 gives A1 B1.
  {
    auto o = Opt("g", "select");
    o.Filter = "A`B";
    auto g = *NewSelector(o, Fallback0(), {P("p", {b1, a1})});
    EXPECT_EQ(Names(*g->GetProxies(false)), (std::vector<std::string>{"A1", "B1"}));
  }
  // Two providers: first expression's matches from both, then the second's;
  // a name in both survives once.
  {
    auto o = Opt("g", "select");
    o.Filter = "A`B";
    auto g = *NewSelector(o, Fallback0(), {P("p1", {b1, a1, ab}), P("p2", {b2, a2, ab})});
    EXPECT_EQ(Names(*g->GetProxies(false)), (std::vector<std::string>{"A1", "AB", "A2", "B1", "B2"}));
  }
  // The group's own list is not filtered; exclude-filter and exclude-type are applied to it.
  {
    auto o = Opt("g", "select");
    o.Filter = "^A";
    o.ExcludeFilter = "2$";
    o.ExcludeType = "direct";
    auto direct = std::make_shared<Member>("D", constant::AdapterType::Direct);
    auto own = std::make_shared<FakeProvider>("g", ProxyList{b1, b2, direct}, constant::provider::VehicleType::Compatible);
    auto g = *NewSelector(o, Fallback0(), {own, P("p", {a1, a2, b1})});
    EXPECT_EQ(Names(*g->GetProxies(false)), (std::vector<std::string>{"B1", "A1"}));
  }
  // A trailing backtick is an empty expression that lets everything through.
  {
    auto o = Opt("g", "select");
    o.Filter = "zzz`";
    auto g = *NewSelector(o, Fallback0(), {P("p", {b1, a1})});
    EXPECT_EQ(Names(*g->GetProxies(false)), (std::vector<std::string>{"B1", "A1"}));
  }
  // A bad expression fails the group.
  {
    auto o = Opt("g", "select");
    o.ExcludeFilter = "(";
    EXPECT_FALSE(NewSelector(o, Fallback0(), {P("p", {a1})}));
  }
}

TEST(GroupBaseTest, CachedListFollowsVersionsAndEmptyListFallsBack) {
  auto p = P("p", {M("x"), M("y")});
  auto g = *NewSelector(Opt("g", "select"), Fallback0(), {p});
  auto first = g->GetProxies(true);
  EXPECT_EQ(g->GetProxies(false), first);  // the same snapshot while nothing moved
  EXPECT_EQ(p->Touches(), 1);
  p->Replace({M("z")});
  auto second = g->GetProxies(false);
  EXPECT_NE(second, first);
  EXPECT_EQ(Names(*second), std::vector<std::string>{"z"});
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"x", "y"}));  // a held list never changes
  p->Replace({});
  EXPECT_EQ(Names(*g->GetProxies(false)), std::vector<std::string>{"COMPATIBLE"});
  EXPECT_EQ(g->Now(), "COMPATIBLE");
}

TEST(SelectorTest, ChoiceSetForcedAndRestored) {
  auto a = M("A"), b = M("B"), c = M("C");
  auto p = P("p", {a, b, c});
  auto o = Opt("s", "select", DefaultTestURL());
  o.DisableUDP = false;
  auto g = *NewSelector(o, Fallback0(), {p});
  EXPECT_EQ(g->Now(), "A");  // selected starts as COMPATIBLE, which is no member
  ASSERT_TRUE(g->Set("B"));
  EXPECT_EQ(g->Now(), "B");
  auto bad = g->Set("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "proxy not exist");
  EXPECT_EQ(g->Now(), "B");
  // The chosen member goes away with an update, and comes back.
  p->Replace({a, c});
  EXPECT_EQ(g->Now(), "A");
  p->Replace({c, b});
  EXPECT_EQ(g->Now(), "B");
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "C");
  EXPECT_EQ(g->Unwrap({}, true)->Name(), "C");

  auto j = nlohmann::json::parse(*g->MarshalJSON());
  EXPECT_EQ(j["testUrl"], "");  // the default URL is written empty
  EXPECT_EQ(j["type"], "Selector");
  EXPECT_EQ(j["all"], (std::vector<std::string>{"C", "B"}));
  EXPECT_FALSE(j.contains("fixed"));

  auto o2 = Opt("s2", "select");
  o2.DisableUDP = true;
  auto noUdp = *NewSelector(o2, Fallback0(), {p});
  EXPECT_TRUE(g->SupportUDP());
  EXPECT_FALSE(noUdp->SupportUDP());
}

// Dials on several threads while the member list and the choice keep
// moving: each answer is a member of some list, and once the writes stop
// every thread answers from the last list and choice, and the replaced
// lists are gone.
TEST(SelectorTest, ConcurrentDialsWhileListAndChoiceMove) {
  constexpr int kReaders = 4;
  constexpr int kWrites = 400;
  const ProxyList lists[2] = {{M("x"), M("y")}, {M("x"), M("y")}};
  auto p = P("p", lists[0]);
  auto g = *NewSelector(Opt("s", "select"), Fallback0(), {p});
  std::weak_ptr<const ProxyList> firstList = g->GetProxies(false);

  auto known = [&](const ProxyPtr& m) {
    for (const auto& l : lists)
      for (const auto& q : l)
        if (q == m) return true;
    return false;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        if (!known(g->Unwrap({}, true))) faults.fetch_add(1);
        if (g->GetProxies(false)->size() != 2) faults.fetch_add(1);
      }
      // Settled: this thread sees the last writes.
      if (g->Unwrap({}, false) != lists[(kWrites - 1) % 2][1]) faults.fetch_add(1);
    });
  }
  for (int i = 0; i < kWrites; ++i) {
    p->Replace(lists[i % 2]);
    ASSERT_TRUE(g->Set(i % 3 ? "y" : "x"));
    if (i % 16 == 0) std::this_thread::yield();
  }
  ASSERT_TRUE(g->Set("y"));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(g->Unwrap({}, false), lists[(kWrites - 1) % 2][1]);
  EXPECT_TRUE(firstList.expired());
}

TEST(URLTestTest, PickKeepsCurrentWithinTolerance) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> delays;  // A, B, C
    std::uint16_t tolerance;
    int current;  // index made current by a first pick, -1 none
    const char* want;
  };
  const Case cases[] = {
      {"B stays within 150", {300, 250, 120}, 150, 1, "B"},
      {"C replaces B beyond 100", {300, 250, 120}, 100, 1, "C"},
      {"tie goes to the earlier", {100, 100, 900}, 0, -1, "A"},
      {"current B stays at a tie", {100, 100, 900}, 0, 1, "B"},
      {"current first member is replaced by any faster", {200, 190, 900}, 500, 0, "B"},
  };
  for (const auto& c : cases) {
    auto a = M("A"), b = M("B"), cc = M("C");
    const std::shared_ptr<Member> ms[] = {a, b, cc};
    auto g = *NewURLTest(Opt("u", "url-test"), Fallback0(), {P("p", {a, b, cc})}, c.tolerance);
    if (c.current >= 0) {
      // Make the current node by a pick where only it is alive.
      for (int i = 0; i < 3; ++i) ms[i]->Set(i == c.current, 10);
      if (c.current == 0) ms[0]->Set(true, 10);
      EXPECT_EQ(g->Now(), ms[c.current]->Name()) << c.what;
      g->ForceSet("");  // discards the kept pick, nothing fixed
    }
    for (int i = 0; i < 3; ++i) ms[i]->Set(true, c.delays[static_cast<std::size_t>(i)]);
    EXPECT_EQ(g->Now(), c.want) << c.what;
  }
}

TEST(URLTestTest, FixedMemberAndTheKeptPick) {
  auto a = M("A", true, 50), b = M("B", true, 300);
  auto g = *NewURLTest(Opt("u", "url-test"), Fallback0(), {P("p", {a, b})});
  EXPECT_EQ(g->Now(), "A");
  ASSERT_TRUE(g->Set("B"));
  EXPECT_EQ(g->Now(), "B");  // fixed and alive, though slower
  b->Set(false);
  g->ForceSet("B");  // discard the kept pick; B stays fixed
  EXPECT_EQ(g->Now(), "A");
  b->Set(true, 300);
  g->ForceSet("B");
  EXPECT_EQ(g->Now(), "B");
  EXPECT_EQ(g->Set("zz").error().text(), "proxy not exist");
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "A");
  // Within the keep time a faster member is not seen.
  b->Set(true, 10);
  EXPECT_EQ(g->Now(), "A");
  auto j = nlohmann::json::parse(*g->MarshalJSON());
  EXPECT_EQ(j["now"], "A");
  EXPECT_EQ(j["fixed"], "");
  EXPECT_EQ(j["expectedStatus"], "*");
  // A group health check discards it.
  RunOn([&] { return g->groupHealthCheck(); });
  EXPECT_EQ(g->Now(), "B");
}

// A group's expected statuses reach its members' tests whole, from the
// url-test of all members and from a fallback pick of a dead member.
TEST(URLTestTest, ExpectedStatusesReachTheMembersTests) {
  auto uo = Opt("u", "url-test");
  uo.ExpectedStatus = "200/204/300-399";
  auto u = *NewURLTest(uo, Fallback0(), {P("p", {M("A"), M("B")})});
  auto all = RunOn([&] { return u->URLTestAll(Context::Background()); });
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "get delay: all proxies timeout");

  auto fo = Opt("f", "fallback");
  fo.ExpectedStatus = "200/204";
  auto f = *NewFallback(fo, Fallback0(), {P("p", {M("A", false), M("B")})});
  EXPECT_TRUE(RunOn([&] { return f->SetAsync("A"); }));
  EXPECT_EQ(f->Now(), "B");
}

TEST(FallbackTest, WalkFollowsOrderAndFix) {
  auto a = M("A", false), b = M("B"), c = M("C");
  auto g = *NewFallback(Opt("f", "fallback"), Fallback0(), {P("p", {a, b, c})});
  EXPECT_EQ(g->Now(), "B");
  a->Set(true);
  EXPECT_EQ(g->Now(), "A");
  ASSERT_TRUE(g->Set("B"));
  EXPECT_EQ(g->Now(), "B");
  // The fixed member dies: that walk gives C and drops the fix; the next A.
  b->Set(false);
  EXPECT_EQ(g->Now(), "C");
  EXPECT_EQ(nlohmann::json::parse(*g->MarshalJSON())["fixed"], "");
  EXPECT_EQ(g->Now(), "A");
  // A fix naming no member passes over everything.
  g->ForceSet("ghost");
  EXPECT_EQ(g->Now(), "A");
  a->Set(false);
  c->Set(false);
  EXPECT_EQ(g->Now(), "A");  // nothing alive: the first
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "A");
  EXPECT_EQ(g->Set("ghost").error().text(), "proxy not exist");
}

TEST(LoadBalanceTest, ConsistentHashingByRegistrableDomain) {
  ProxyList members;
  std::vector<std::shared_ptr<Member>> ms;
  for (int i = 0; i < 8; ++i) {
    ms.push_back(M("m" + std::to_string(i)));
    members.push_back(ms.back());
  }
  auto g = *NewLoadBalance(Opt("lb", "load-balance"), Fallback0(), {P("p", members)}, "consistent-hashing");
  constant::Metadata m1, m2, ip;
  m1.Host = "a.example.co.uk";
  m2.Host = "deep.b.example.co.uk";
  EXPECT_EQ(getKey(m1), "example.co.uk");
  EXPECT_EQ(getKey(m2), "example.co.uk");
  ip.Host = "10.1.2.3";
  EXPECT_EQ(getKey(ip), "10.1.2.3");
  constant::Metadata dst;
  dst.DstIP = netip::Addr::MustParse("192.0.2.7");
  EXPECT_EQ(getKey(dst), "192.0.2.7");
  EXPECT_EQ(getKey(constant::Metadata{}), "");
  dst.SrcIP = netip::Addr::MustParse("10.0.0.1");
  EXPECT_EQ(getKeyWithSrcAndDst(dst), "10.0.0.1192.0.2.7");

  auto first = g->Unwrap(m1, true);
  EXPECT_EQ(g->Unwrap(m2, true), first);
  // Distinct domains spread over the members.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    constant::Metadata m;
    m.Host = "www.site" + std::to_string(i) + ".com";
    seen.insert(g->Unwrap(m, true)->Name());
  }
  EXPECT_GE(seen.size(), 5u);
  // The hashed member dies: another one, stable while it lives.
  std::static_pointer_cast<Member>(first)->Set(false);
  auto second = g->Unwrap(m1, true);
  EXPECT_NE(second, first);
  EXPECT_EQ(g->Unwrap(m2, true), second);
  for (auto& m : ms) m->Set(false);
  EXPECT_EQ(g->Unwrap(m1, true)->Name(), "m0");
}

TEST(LoadBalanceTest, RoundRobinAndSticky) {
  auto a = M("A"), b = M("B"), c = M("C");
  auto rr = *NewLoadBalance(Opt("lb", "load-balance"), Fallback0(), {P("p", {a, b, c})}, "round-robin");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(rr->Unwrap({}, true)->Name());
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B", "C", "A"}));
  // Without touch the index stays.
  EXPECT_EQ(rr->Unwrap({}, false)->Name(), "B");
  EXPECT_EQ(rr->Unwrap({}, false)->Name(), "B");
  b->Set(false);
  got.clear();
  for (int i = 0; i < 4; ++i) got.push_back(rr->Unwrap({}, true)->Name());
  EXPECT_EQ(got, (std::vector<std::string>{"C", "A", "C", "A"}));
  a->Set(false);
  c->Set(false);
  EXPECT_EQ(rr->Unwrap({}, true)->Name(), "A");
  EXPECT_TRUE(rr->SupportUDP());

  a->Set(true);
  b->Set(true);
  c->Set(true);
  auto sticky = *NewLoadBalance(Opt("lb", "load-balance"), Fallback0(), {P("p", {a, b, c})}, "sticky-sessions");
  constant::Metadata m;
  m.Host = "x.example.com";
  // Four random misses fall back to the first member: a session that did not
  // start there moves to a live member whatever the draws.
  ProxyPtr one;
  for (int i = 0; i < 100 && (!one || one == a); ++i) {
    m.SrcIP = netip::Addr::MustParse("10.0.0." + std::to_string(i + 2));
    one = sticky->Unwrap(m, true);
  }
  ASSERT_NE(one, a);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sticky->Unwrap(m, true), one);
  std::static_pointer_cast<Member>(one)->Set(false);
  auto other = sticky->Unwrap(m, true);
  EXPECT_NE(other, one);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sticky->Unwrap(m, true), other);

  auto bad = NewLoadBalance(Opt("lb", "load-balance"), Fallback0(), {P("p", {a})}, "random");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported strategy: random");
}

TEST(LoadBalanceTest, JumpHashMovesOnlyToTheNewBucket) {
  EXPECT_EQ(jumpHash(12345, 0), 0);
  EXPECT_EQ(jumpHash(12345, 1), 0);
  int moved = 0;
  for (std::uint64_t k = 0; k < 2000; ++k) {
    const auto key = k * 0x9E3779B97F4A7C15ULL;
    const auto before = jumpHash(key, 10);
    const auto after = jumpHash(key, 11);
    ASSERT_GE(before, 0);
    ASSERT_LT(before, 10);
    if (before != after) {
      EXPECT_EQ(after, 10);
      ++moved;
    }
  }
  // About one key in eleven moves.
  EXPECT_GT(moved, 100);
  EXPECT_LT(moved, 300);
}

TEST(GroupBaseTest, FailuresStartOneHealthCheck) {
  auto p = P("p", {M("A")});
  auto g = *NewFallback(Opt("f", "fallback"), Fallback0(), {p});
  auto check = [g]() -> Task<void> { co_await g->healthCheck(); };
  const Error timeout = Error::New("i/o timeout");
  for (int i = 0; i < 4; ++i) g->onDialFailed(constant::AdapterType::Shadowsocks, timeout, check);
  ASSERT_TRUE(Eventually([&] { return g->FailedTimes() == 4; }));
  EXPECT_EQ(p->Checks(), 0);
  g->onDialFailed(constant::AdapterType::Shadowsocks, timeout, check);
  ASSERT_TRUE(Eventually([&] { return p->Checks() == 1; }));
  // The check resets the count as it ends; a check asked for before then
  // is dropped, so each step waits for the end.
  ASSERT_TRUE(Eventually([&] { return !g->HealthChecking(); }));
  EXPECT_EQ(g->FailedTimes(), 0);

  // Direct members and "no support" never count; a refused connection checks at once.
  g->onDialFailed(constant::AdapterType::Direct, timeout, check);
  g->onDialFailed(constant::AdapterType::Shadowsocks, outbound::kNoSupport, check);
  g->onDialFailed(constant::AdapterType::Shadowsocks, Error::New("connect: connection refused"), check);
  ASSERT_TRUE(Eventually([&] { return p->Checks() == 2; }));
  ASSERT_TRUE(Eventually([&] { return !g->HealthChecking(); }));
  EXPECT_EQ(g->FailedTimes(), 0);
  // A success resets the count.
  g->onDialFailed(constant::AdapterType::Shadowsocks, timeout, check);
  ASSERT_TRUE(Eventually([&] { return g->FailedTimes() == 1; }));
  g->onDialSuccess();
  EXPECT_EQ(g->FailedTimes(), 0);
}

TEST(GroupBaseTest, URLTestOfAllMembersIsBounded) {
  auto g = *NewSelector(Opt("s", "select"), Fallback0(), {P("p", {M("A"), M("B")})});
  // The fakes cannot be tested: no answer at all.
  auto r = RunOn([&] { return g->URLTest(Context::Background(), "http://x/", {}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "get delay: all proxies timeout");

  // 80 members whose dials each take 50 ms: never more than the cap at once.
  auto gauge = std::make_shared<provider::testing::Gauge>();
  ProxyList members;
  std::vector<std::shared_ptr<provider::testing::Upstream>> ups;
  for (int i = 0; i < 80; ++i) {
    auto u = std::make_shared<provider::testing::Upstream>("u" + std::to_string(i), 0);
    u->SetPause(50ms);
    u->SetGauge(gauge);
    ups.push_back(u);
    members.push_back(adapter::NewProxy(u));
  }
  auto big = *NewSelector(Opt("big", "select"), Fallback0(), {P("p", members)});
  auto all = RunOn([&] { return big->URLTest(Context::Background(), "http://127.0.0.1:1/", {}); });
  EXPECT_FALSE(all);
  int dials = 0;
  for (const auto& u : ups) dials += u->Dials();
  EXPECT_EQ(dials, 80);
  EXPECT_LE(gauge->peak.load(), kGroupTestConcurrency);
  EXPECT_GE(gauge->peak.load(), 2);
}

// Each kind's view is what its tree would write: keys sorted, compact, the
// members' names in order, escapes as the tree writes them (a name needing
// one takes the tree's writing for the whole list, invalid UTF-8 refused as
// the tree refuses it).
TEST(GroupViewTest, TheViewIsItsTreeWrittenWithTheMembersInOrder) {
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("node-" + std::to_string(2999 - i));
  const std::vector<std::vector<std::string>> lists = {
      {"A", "B"},
      many,
      {"plain", "quote\"d", "back\\slash", "tab\there", "line\nfeed", "caf\xc3\xa9", "\x7f", "last"},
      {"\x01"},
  };
  using Make = std::function<Result<std::string>(ProxyList)>;
  const std::vector<std::pair<std::string, Make>> kinds = {
      {"Selector", [](ProxyList l) { return (*NewSelector(Opt("s", "select"), Fallback0(), {P("p", l)}))->MarshalJSON(); }},
      {"URLTest", [](ProxyList l) { return (*NewURLTest(Opt("u", "url-test"), Fallback0(), {P("p", l)}))->MarshalJSON(); }},
      {"Fallback", [](ProxyList l) { return (*NewFallback(Opt("f", "fallback"), Fallback0(), {P("p", l)}))->MarshalJSON(); }},
      {"LoadBalance",
       [](ProxyList l) {
         return (*NewLoadBalance(Opt("l", "load-balance"), Fallback0(), {P("p", l)}, "round-robin"))->MarshalJSON();
       }},
  };
  for (const auto& [type, make] : kinds) {
    for (const auto& names : lists) {
      SCOPED_TRACE(type + " of " + std::to_string(names.size()) + " starting " + names.front());
      ProxyList members;
      for (const auto& n : names) members.push_back(M(n));
      const auto text = make(members);
      ASSERT_TRUE(text);
      const auto tree = nlohmann::json::parse(*text);
      EXPECT_EQ(tree.dump(), *text);
      EXPECT_EQ(tree["all"], names);
      EXPECT_EQ(tree["type"], type);
      EXPECT_TRUE(tree.contains("testUrl") && tree.contains("hidden") && tree.contains("icon") &&
                  tree.contains("emptyFallback"));
      EXPECT_EQ(tree.contains("now"), type != "LoadBalance");
      EXPECT_EQ(tree.contains("fixed"), type == "URLTest" || type == "Fallback");
    }
    EXPECT_THROW((void)make({M("ok"), M("bad\xff")}), nlohmann::json::type_error);
  }
}

}  // namespace
}  // namespace drovane::outboundgroup
