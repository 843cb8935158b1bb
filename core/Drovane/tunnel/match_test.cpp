/*
 * Runs whole outbound selections through resolveMetadata against fake proxies, rules and
 * resolvers, and also checks the mode text, the status gate and the table updates around it. A
 * typical case installs its tables, builds a connection record, runs one selection to its end on a
 * pool executor, then compares the chosen proxy and rule, the facts written back into the record,
 * the call counts and the captured log lines. Tables, mode, process-lookup mode, resolver and
 * hosts are set through free functions and read by the selection itself, so a case must set them
 * before it selects.
 */
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/socket.h"
#include "rules/wrapper/wrapper.h"
#include "tunnel/handle.h"
#include "tunnel/testutil.h"
#include "tunnel/update_tables.h"

namespace drovane::tunnel {
namespace {

using namespace testing;
using constant::AdapterType;
using constant::Metadata;
using constant::RuleMatchHelper;

// With no ip given, DstIP stays invalid, and only then does the ResolveIP helper note a request. A
// record built with an address would therefore never reach the resolver.
std::shared_ptr<Metadata> Record(std::string host, std::string ip = "", std::uint16_t port = 443) {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  if (!ip.empty()) m->DstIP = netip::Addr::MustParse(ip);
  m->DstPort = port;
  m->SrcIP = netip::Addr::MustParse("192.0.2.1");
  m->SrcPort = 50000;
  return m;
}

// Blocks until the selection is done. The record is shared, not copied, so a caller can afterwards
// read what the selection stored in it, such as DstIP. No HostsAddress is passed, so a listed host
// gets a draw of its own.
Result<Selection> Select(const std::shared_ptr<Metadata>& m) {
  return RunOn(io_pool().next(), [m]() -> Task<Result<Selection>> { co_return co_await resolveMetadata(m); });
}

class Selecting : public ::testing::Test {
 protected:
  void SetUp() override {
    direct = std::make_shared<FakeProxy>("DIRECT", AdapterType::Direct);
    global = std::make_shared<FakeProxy>("GLOBAL", AdapterType::Selector);
    a = std::make_shared<FakeProxy>("A");
    b = std::make_shared<FakeProxy>("B");
    // The last argument turns UDP support off; a UDP record has to skip this proxy while a TCP one
    // may use it.
    tcpOnly = std::make_shared<FakeProxy>("TCP-ONLY", AdapterType::Http, false);
    pass = std::make_shared<FakeProxy>("PASS", AdapterType::Pass);
    passRule = std::make_shared<FakeProxy>("PASS-RULE", AdapterType::PassRule);
    // A group whose current member is PASS.
    passGroup = std::make_shared<FakeProxy>("GROUP", AdapterType::Selector);
    passGroup->member = pass;
    Reset(Table(), {});
  }
  // Returns a new map over the same proxy objects, so a case can add an entry and install the
  // result while comparisons by pointer still hold.
  ProxyMap Table() {
    return {{"DIRECT", direct}, {"GLOBAL", global}, {"A", a}, {"B", b}, {"TCP-ONLY", tcpOnly},
            {"PASS", pass}, {"PASS-RULE", passRule}, {"GROUP", passGroup}};
  }

  std::shared_ptr<FakeProxy> direct, global, a, b, tcpOnly, pass, passRule, passGroup;
};

TEST(TunnelModeText, ParsesAnyCaseAndNamesKnownValues) {
  struct Case {
    const char* text;
    bool ok;
    TunnelMode want;
  } cases[] = {{"GLOBAL", true, TunnelMode::Global}, {"Rule", true, TunnelMode::Rule},
               {"direct", true, TunnelMode::Direct}, {"bogus", false, TunnelMode::Direct},
               {"", false, TunnelMode::Direct}, {" rule", false, TunnelMode::Direct}};
  for (const auto& c : cases) {
    // Starts at Direct for each case, which is why the rejected texts list Direct as the wanted
    // value: a failed parse has to leave it there.
    TunnelMode m = TunnelMode::Direct;
    Error err = UnmarshalText(m, c.text);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (err) {
      EXPECT_EQ(err.text(), "invalid mode");
    }
    EXPECT_EQ(m, c.want) << c.text;
  }
  EXPECT_EQ(String(TunnelMode::Global), "global");
  EXPECT_EQ(String(TunnelMode::Rule), "rule");
  EXPECT_EQ(MarshalText(TunnelMode::Direct), "direct");
  // 7 is none of the named modes; printing such a value must give a fallback text.
  EXPECT_EQ(String(static_cast<TunnelMode>(7)), "Unknown");
}

TEST(TunnelStatusGate, HandlesByStatusAndKind) {
  struct Case {
    void (*set)();
    constant::Type kind;
    bool handled;
  } cases[] = {{OnSuspend, constant::Type::HTTP, false},   {OnSuspend, constant::Type::Inner, false},
               {OnInnerLoading, constant::Type::HTTP, false}, {OnInnerLoading, constant::Type::Inner, true},
               {OnRunning, constant::Type::Tun, true},        {OnRunning, constant::Type::Inner, true}};
  for (const auto& c : cases) {
    // The status is global, so each row sets its own before asking. Suspended turns both kinds
    // away, inner loading lets only Inner through, and running accepts the kinds listed.
    c.set();
    EXPECT_EQ(isHandle(c.kind), c.handled) << static_cast<int>(CurrentStatus()) << " " << constant::String(c.kind);
  }
  // Leaves the global status at running whatever the order of the rows, so that later cases do not
  // inherit a status that turns connections away.
  OnRunning();
}

TEST_F(Selecting, ModesGlobalAndDirectIgnoreRules) {
  auto rule = Always("A");
  UpdateRules({rule}, {}, {});
  LogCapture logs;
  struct Case {
    TunnelMode mode;
    std::string want;
  } cases[] = {{TunnelMode::Global, "GLOBAL"}, {TunnelMode::Direct, "DIRECT"}, {TunnelMode::Rule, "A"}};
  for (const auto& c : cases) {
    SetMode(c.mode);
    auto s = Select(Record("example.com"));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->proxy->Name(), c.want);
    // Global and Direct pick their proxy by name and report no rule; only the scan fills in the
    // rule.
    EXPECT_EQ(s->rule != nullptr, c.mode == TunnelMode::Rule);
  }
  // Three selections but one call: the rule list is walked only in Rule mode. The log line counted
  // next is written when that walk picks its list, so it appears once too.
  EXPECT_EQ(rule->Calls(), 1);
  EXPECT_EQ(logs.Count("[Rule] use default rules"), 1);
}

TEST_F(Selecting, SpecialProxyWinsOverModeAndRules) {
  UpdateRules({Always("A")}, {}, {});
  SetMode(TunnelMode::Global);
  auto m = Record("example.com");
  // Global mode would give GLOBAL and the rules would give A, so B can only come from the special
  // proxy, which is looked up before either is considered.
  m->SpecialProxy = "B";
  auto s = Select(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "B");
  EXPECT_EQ(s->rule, nullptr);

  // An unknown special proxy is an error. It does not fall back to the mode, the rules or DIRECT.
  m->SpecialProxy = "nope";
  s = Select(m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "proxy nope not found");
}

TEST_F(Selecting, FirstUsableRuleWins) {
  auto missing = Always("NOT-THERE");
  auto toPass = Always("PASS");
  auto toPassGroup = Always("GROUP");
  auto never = Never("B");
  auto hit = Always("A");
  auto after = Always("B");
  // The scan passes over four rules before the hit: a target absent from the table, PASS itself, a
  // group that unwraps to PASS, and a rule that does not match.
  UpdateRules({missing, toPass, toPassGroup, never, hit, after}, {}, {});
  LogCapture logs;
  auto s = Select(Record("example.com"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "A");
  EXPECT_EQ(s->rule, hit);
  // The scan returns at the first usable rule, so rules behind it are not even asked.
  EXPECT_EQ(after->Calls(), 0);
  EXPECT_EQ(logs.Count("PASS match Pass rule"), 1);
  EXPECT_EQ(logs.Count("GROUP match Pass rule"), 1);
  EXPECT_EQ(logs.Count("NOT-THERE"), 0);  // skipped silently
}

TEST_F(Selecting, NoMatchFallsBackToDirect) {
  // The second rule does match, but its target is a Pass proxy, so the scan runs off the end and
  // takes DIRECT with no rule attached.
  UpdateRules({Never("A"), Always("PASS")}, {}, {});
  auto s = Select(Record("example.com"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "DIRECT");
  EXPECT_EQ(s->rule, nullptr);
}

TEST_F(Selecting, UdpSkipsProxiesWithoutUdp) {
  UpdateRules({Always("TCP-ONLY"), Always("B")}, {}, {});
  LogCapture logs;
  auto m = Record("example.com");
  m->NetWork = constant::NetWork::UDP;
  auto s = Select(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "B");
  EXPECT_EQ(logs.Count("TCP-ONLY UDP is not supported"), 1);

  // The same rules with a record not marked UDP: the first rule's proxy is now usable and wins.
  s = Select(Record("example.com"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "TCP-ONLY");
}

TEST_F(Selecting, SubRulesByName) {
  auto main = Always("A");
  auto sub = Always("B");
  UpdateRules({main}, {{"inner", {sub}}}, {});
  LogCapture logs;
  auto m = Record("example.com");
  m->SpecialRules = "inner";
  auto s = Select(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "B");
  // A named list replaces the main rules for that connection; the two are not joined.
  EXPECT_EQ(main->Calls(), 0);
  EXPECT_EQ(logs.Count("[Rule] use inner rules"), 1);

  // A list name that is not in the table falls back to the main rules without an error. The
  // default-rules line is logged only by this second selection, hence the count of 1.
  m->SpecialRules = "unknown";
  s = Select(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "A");
  EXPECT_EQ(logs.Count("[Rule] use default rules"), 1);
}

TEST_F(Selecting, CheckPassRuleFollowsGroups) {
  auto group = std::make_shared<FakeProxy>("OUTER", AdapterType::Selector);
  // OUTER is a Selector whose member is the PassRule proxy, so the check has to unwrap one hop to
  // find the type.
  group->member = passRule;
  auto table = Table();
  table["OUTER"] = group;
  UpdateProxies(table, {});
  std::map<std::string, bool> seen;
  // The rule only records what the helper answers and returns false, so the scan goes on to
  // DIRECT. Writing to seen by reference is fine because Select returns only after the scan has
  // ended.
  auto probe = std::make_shared<FakeRule>("A", [&seen](Metadata&, const RuleMatchHelper& h) {
    for (const char* name : {"PASS-RULE", "OUTER", "PASS", "DIRECT", "missing"}) seen[name] = h.CheckPassRule(name);
    return false;
  });
  UpdateRules({probe}, {}, {});
  ASSERT_TRUE(Select(Record("example.com")));
  EXPECT_TRUE(seen["PASS-RULE"]);
  EXPECT_TRUE(seen["OUTER"]);
  // Pass and PassRule are separate adapter types; the check looks for PassRule alone.
  EXPECT_FALSE(seen["PASS"]);
  EXPECT_FALSE(seen["DIRECT"]);
  EXPECT_FALSE(seen["missing"]);
}

// A rule over the destination address: it asks for resolution first, as
// address rules do.
std::shared_ptr<FakeRule> AddressRule(std::string target, std::string ip, std::atomic<int>* sawInvalid = nullptr) {
  auto want = netip::Addr::MustParse(ip);
  return std::make_shared<FakeRule>(
      std::move(target),
      [want, sawInvalid](Metadata& m, const RuleMatchHelper& h) {
        // The call only notes the request and returns at once, so on the first pass the rest of
        // this body still runs with an invalid DstIP. The scan drops that answer and asks again
        // after the lookup.
        if (h.ResolveIP) h.ResolveIP();
        if (!m.DstIP.IsValid() && sawInvalid) sawInvalid->fetch_add(1);
        return m.DstIP == want;
      },
      constant::RuleType::IPCIDR, ip + "/32");
}

TEST_F(Selecting, AddressRulesResolveOnceOnDemand) {
  auto r = std::make_shared<FakeResolver>();
  r->answers["example.com"] = netip::Addr::MustParse("10.0.0.7");
  resolver::SetDefaultResolver(r);
  auto nameOnly = Never("A");
  auto first = AddressRule("B", "10.9.9.9");
  auto second = AddressRule("A", "10.0.0.7");
  UpdateRules({nameOnly, first, second}, {}, {});
  LogCapture logs;
  auto m = Record("example.com");
  auto s = Select(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "A");
  EXPECT_EQ(s->rule, second);
  EXPECT_EQ(r->lookups.load(), 1);
  EXPECT_EQ(m->DstIP, netip::Addr::MustParse("10.0.0.7"));
  EXPECT_EQ(logs.Count("[DNS] example.com --> 10.0.0.7"), 1);
  // After a lookup the scan repeats only the rule that asked; it does not restart from the top, so
  // earlier rules keep a single call.
  EXPECT_EQ(nameOnly->Calls(), 1);
}

TEST_F(Selecting, RuleAskingForResolutionNeverSeesTheUnresolvedRecord) {
  // A negated address rule would match an unresolved record; its answer
  // before resolution must not count.
  auto r = std::make_shared<FakeResolver>();
  r->answers["example.com"] = netip::Addr::MustParse("10.0.0.7");
  resolver::SetDefaultResolver(r);
  auto notLocal = std::make_shared<FakeRule>(
      "B",
      [](Metadata& m, const RuleMatchHelper& h) {
        if (h.ResolveIP) h.ResolveIP();
        return !m.DstIP.IsValid();
      },
      constant::RuleType::NOT);
  UpdateRules({notLocal}, {}, {});
  auto s = Select(Record("example.com"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "DIRECT");
}

TEST_F(Selecting, WrappedRulesCountOnlyTheFinalAnswer) {
  // The rule that asks for resolution is asked again once the address is
  // known; its statistics count that connection once, by the final answer.
  auto r = std::make_shared<FakeResolver>();
  r->answers["example.com"] = netip::Addr::MustParse("10.0.0.7");
  resolver::SetDefaultResolver(r);
  auto miss = rules::wrapper::NewRuleWrapper(AddressRule("B", "10.9.9.9"));
  auto hit = rules::wrapper::NewRuleWrapper(AddressRule("A", "10.0.0.7"));
  UpdateRules({miss, hit}, {}, {});
  // Each round uses a new record and new selection state, so the address is resolved again every
  // time and the first rule is deferred every time.
  for (int i = 0; i < 3; ++i) {
    auto s = Select(Record("example.com"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->proxy->Name(), "A");
  }
  EXPECT_EQ(miss->HitCount(), 0u);
  // This rule is asked twice per connection, six times in all, yet only the three final answers
  // may count.
  EXPECT_EQ(miss->MissCount(), 3u);
  // By the time this rule is asked the address is known, so it is asked once per connection and
  // hits each time.
  EXPECT_EQ(hit->HitCount(), 3u);
  EXPECT_EQ(hit->MissCount(), 0u);
}

TEST_F(Selecting, FailedResolutionIsLoggedAndRulesSeeNoAddress) {
  // No answers are filled in, so the lookup of any name fails.
  auto r = std::make_shared<FakeResolver>();
  resolver::SetDefaultResolver(r);
  std::atomic<int> sawInvalid{0};
  UpdateRules({AddressRule("A", "10.0.0.7", &sawInvalid), AddressRule("B", "10.0.0.8", &sawInvalid)}, {}, {});
  LogCapture logs;
  auto s = Select(Record("missing.example"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "DIRECT");
  // The selection is marked resolved before the lookup is awaited, so a failure is not tried
  // again, not even when the second rule asks. Invalid addresses are seen three times: twice by
  // the first rule, once by the second.
  EXPECT_EQ(r->lookups.load(), 1);
  // The first rule was asked again after the failed resolution.
  EXPECT_EQ(sawInvalid.load(), 3);
  EXPECT_EQ(logs.Count("[DNS] resolve missing.example error: no such host"), 1);
}

TEST_F(Selecting, HostsTableResolvesBeforeTheRules) {
  auto r = std::make_shared<FakeResolver>();
  resolver::SetDefaultResolver(r);
  // A listed host has its address stored and is marked resolved before any rule is asked, so the
  // rule's request does nothing and the resolver stays unused.
  resolver::SetDefaultHosts(MakeHosts({{"listed.example", {"10.0.0.7"}}}));
  UpdateRules({AddressRule("A", "10.0.0.7")}, {}, {});
  auto m = Record("listed.example");
  auto s = Select(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "A");
  EXPECT_EQ(r->lookups.load(), 0);
  EXPECT_EQ(m->DstIP, netip::Addr::MustParse("10.0.0.7"));
}

TEST_F(Selecting, ScanKeepsItsSnapshotWhileResolutionWaits) {
  auto r = std::make_shared<FakeResolver>();
  r->answers["example.com"] = netip::Addr::MustParse("10.0.0.7");
  // Makes the resolver wait until Release, which keeps the scan suspended in the middle of a rule.
  r->hold = true;
  resolver::SetDefaultResolver(r);
  UpdateRules({AddressRule("A", "10.0.0.7")}, {}, {});
  auto m = Record("example.com");
  // Started without waiting for the result, so this thread can change the tables while the scan is
  // suspended.
  auto f = Go(io_pool().next(), [m]() -> Task<Result<Selection>> { co_return co_await resolveMetadata(m); });
  // Once the lookup has begun, the scan must already hold its snapshot. Updating the rules any
  // earlier could let it start on the new ones.
  if (!Eventually([&] { return r->lookups.load() > 0; })) {
    // The held lookup is let go before the case fails, so the scan is not left waiting on it.
    r->Release();
    FAIL() << "the scan never asked the resolver";
  }
  // Updates go through while the scan waits; it finishes on its own tables.
  UpdateRules({Always("B")}, {}, {});
  EXPECT_EQ(Snapshot()->rules.size(), 1u);
  r->Release();
  auto s = Await(f);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "A");
  // A new selection takes a new snapshot and so sees the rule installed during the wait.
  auto again = Select(Record("example.com"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->proxy->Name(), "B");
}

// A process rule: asks for the lookup, matches when a process was found.
std::shared_ptr<FakeRule> ProcessRule(std::string target, std::atomic<int>* asked) {
  return std::make_shared<FakeRule>(
      std::move(target),
      [asked](Metadata& m, const RuleMatchHelper& h) {
        // The helper is empty in the Off and Always modes, so asked counts only calls made where a
        // rule may request the lookup.
        if (h.FindProcess) {
          asked->fetch_add(1);
          h.FindProcess();
        }
        return !m.ProcessPath.empty();
      },
      constant::RuleType::ProcessName);
}

TEST_F(Selecting, ProcessLookupModes) {
  std::atomic<int> asked{0};
  UpdateRules({ProcessRule("A", &asked), ProcessRule("B", &asked)}, {}, {});
  // Only the start of the line is compared; the error text after the colon is left open.
  const std::string unknown = "[Process] find process error for example.com:";
  struct Case {
    process::FindProcessMode mode;
    TunnelMode tunnelMode;
    constant::Type kind;
    int lookups;  // error lines, one per lookup
    bool helperGiven;
  } cases[] = {
      {process::FindProcessMode::Off, TunnelMode::Rule, constant::Type::HTTP, 0, false},
      {process::FindProcessMode::Strict, TunnelMode::Rule, constant::Type::HTTP, 1, true},
      {process::FindProcessMode::Strict, TunnelMode::Rule, constant::Type::Inner, 0, true},
      {process::FindProcessMode::Always, TunnelMode::Global, constant::Type::HTTP, 1, false},
      {process::FindProcessMode::Always, TunnelMode::Rule, constant::Type::HTTP, 1, false},
  };
  for (const auto& c : cases) {
    SetFindProcessMode(c.mode);
    SetMode(c.tunnelMode);
    asked = 0;
    LogCapture logs;
    // A source nobody holds: the lookup fails.
    auto m = Record("example.com");
    m->Type = c.kind;
    m->SrcIP = netip::Addr::MustParse("127.0.0.1");
    m->SrcPort = 1;
    ASSERT_TRUE(Select(m));
    // In Strict mode the first rule triggers one lookup, and its failure is not repeated for the
    // second rule. Inner connections start with no lookup pending, so the request does nothing.
    // Always looks up before the mode is considered, which is why even Global logs one line.
    EXPECT_EQ(logs.Count(unknown), c.lookups) << static_cast<int>(c.mode);
    // Global mode asks no rules, so asked would stay 0 there whether or not the helper was given.
    if (c.tunnelMode == TunnelMode::Rule) {
      EXPECT_EQ(asked.load() > 0, c.helperGiven) << static_cast<int>(c.mode);
    }
  }
}

TEST_F(Selecting, StrictLookupFindsTheOwningProcess) {
  // Our own connection: its local end belongs to this test process.
  const Executor ex = io_pool().next();
  // Port 0 lets the system choose a free port, which is then read back from the listener for the
  // dial.
  auto l = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(l);
  const auto port = static_cast<const netip::IPNetAddr&>(*(*l)->Addr()).Port();
  auto client = RunOn(ex, [port, ex]() -> Task<Result<std::shared_ptr<net::TcpConn>>> {
    co_return co_await net::DialTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
  });
  ASSERT_TRUE(client);
  const auto& local = static_cast<const netip::IPNetAddr&>(*(*client)->LocalAddr());

  SetFindProcessMode(process::FindProcessMode::Strict);
  std::atomic<int> asked{0};
  UpdateRules({ProcessRule("A", &asked)}, {}, {});
  auto m = Record("example.com");
  // The client's local end becomes the record's source, since the lookup searches by source
  // address and port.
  m->SrcIP = local.IP();
  m->SrcPort = local.Port();
  auto s = Select(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "A");
  EXPECT_FALSE(m->ProcessPath.empty());
  EXPECT_FALSE(m->Process.empty());
  // The name is checked against the path instead of a fixed text, so the case does not depend on
  // what the test binary is called.
  EXPECT_NE(m->ProcessPath.find(m->Process), std::string::npos);
  (void)(*client)->Close();
  (void)(*l)->Close();
}

TEST_F(Selecting, ManyRulesThatNeverMatch) {
  RuleList rules;
  // None of these rules asks for a fact, so the scan passes through all 10000 in one loop without
  // waiting once.
  for (int i = 0; i < 10000; ++i) rules.push_back(Never("A"));
  UpdateRules(rules, {}, {});
  auto s = Select(Record("example.com"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy->Name(), "DIRECT");
}

TEST(AllProxiesTest, ProviderProxiesJoinTheTable) {
  class Provider final : public constant::provider::ProxyProvider {
   public:
    std::vector<std::shared_ptr<constant::Proxy>> list;
    Task<Status> Initial() override { co_return Status{}; }
    std::string Name() const override { return "p"; }
    constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
    Task<Status> Update() override { co_return Status{}; }
    constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::File; }
    int Count() const override { return static_cast<int>(list.size()); }
    Task<void> HealthCheck() override { co_return; }
    std::string HealthCheckURL() const override { return ""; }
    // The one override that matters here; the others are plain stubs needed to make the class
    // concrete.
    std::vector<std::shared_ptr<constant::Proxy>> Proxies() const override { return list; }
    void RegisterHealthCheckTask(std::string, utils::IntRanges<std::uint16_t>, std::string, std::uint32_t) override {}
    void Touch() override {}
    std::uint32_t Version() const override { return 0; }
  };
  auto provider = std::make_shared<Provider>();
  // Shares the name A with the table's own proxy but is a different object, so the pointer
  // comparisons below show which of the two was returned.
  auto fromProvider = std::make_shared<FakeProxy>("A");
  provider->list = {fromProvider, std::make_shared<FakeProxy>("C")};
  auto own = std::make_shared<FakeProxy>("A");
  Reset({{"A", own}, {"DIRECT", std::make_shared<FakeProxy>("DIRECT")}});
  UpdateProxies({{"A", own}, {"DIRECT", std::make_shared<FakeProxy>("DIRECT")}}, {{"p", provider}});
  auto all = AllProxies();
  // A, DIRECT and C: the name present on both sides counts once. The merged view gives the
  // provider's A, while Proxies keeps the table's own.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all["A"], fromProvider);
  EXPECT_EQ(Proxies()["A"], own);
  EXPECT_EQ(Tunnel()->Providers().size(), 1u);
}

TEST(UpdatesTest, ProxiesAndRulesReplaceOnlyTheirPart) {
  Reset();
  auto rule = Always("A");
  UpdateRules({rule}, {{"s", {rule}}}, {});
  UpdateProxies({{"A", std::make_shared<FakeProxy>("A")}}, {});
  EXPECT_EQ(Rules().size(), 1u);
  EXPECT_EQ(SubRules().size(), 1u);
  EXPECT_EQ(Proxies().size(), 1u);
  // Empty arguments clear the rules but leave the proxies alone, just as the proxy update above
  // left the rules and sub-rules alone.
  UpdateRules({}, {}, {});
  EXPECT_EQ(Proxies().size(), 1u);
  EXPECT_TRUE(Rules().empty());
  // All at once: a reader's snapshot holds the old tables or the new whole.
  const TablesPtr before = Snapshot();
  Tables all;
  all.proxies = {{"B", std::make_shared<FakeProxy>("B")}, {"C", std::make_shared<FakeProxy>("C")}};
  all.rules = {Always("B")};
  all.subRules = {{"t", {Always("C")}}};
  // Replaces proxies, rules and sub-rules in one step, so A is gone instead of being merged with B
  // and C.
  UpdateTables(std::move(all));
  EXPECT_EQ(Proxies().size(), 2u);
  EXPECT_EQ(Proxies().count("A"), 0u);
  EXPECT_EQ(Rules().size(), 1u);
  EXPECT_EQ(SubRules().count("t"), 1u);
  // The snapshot taken before the update still shows one proxy and no rules while the current
  // tables hold two proxies and one rule. Scans that wait in the middle rely on this.
  EXPECT_EQ(before->proxies.size(), 1u);
  EXPECT_TRUE(before->rules.empty());
}

}  // namespace
}  // namespace drovane::tunnel
