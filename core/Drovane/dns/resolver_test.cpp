/*
 * Drives the DNS resolver against local test servers and checks both what it answers and how often
 * it asks. A test scripts a TestServer, puts its address into a Config, builds the resolvers with
 * Make, and sends questions through Ask or LookupIP, which run a coroutine on a pool executor and
 * hand back its result. The servers' counters then show which server was chosen, what came from
 * the cache and which questions shared one exchange. The cache tests at the end use no server:
 * they call the cache and formatting functions directly. One test installs process-wide hosts and
 * a default resolver, and puts them back as its last steps.
 */
#include "dns/resolver.h"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "component/cidr/ipcidr_set.h"
#include "component/ech/ech.h"
#include "component/resolver/hosts.h"
#include "dns/testutil.h"
#include "testing/log_capture.h"
#include "testing/task.h"

namespace drovane::dns {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::Eventually;
using kalvento::testing::LogCapture;
using kalvento::testing::RunOn;
using testing::Packed;
using testing::TestServer;

// Takes only the address, so the server has to stay alive while a resolver built from the result
// may still ask it. The params are per-server options such as "ecs" or "disable-ipv6", which
// transform turns into wrappers around the client.
NameServer udp(const TestServer& s, std::map<std::string, std::string> params = {}) {
  NameServer ns;
  ns.Net = "udp";
  ns.Addr = s.addr();
  ns.Params = std::move(params);
  return ns;
}

// Answers A and AAAA questions with the given addresses, anything else with
// an empty NOERROR.
testing::Handler addresses(std::string v4, std::string v6 = "", std::uint32_t ttl = 60) {
  // Captures by value because the server calls this handler long after the strings passed in are
  // gone. An empty address string means that family has no record, so its question gets an empty
  // answer and not an error.
  return [=](const Msg& q, bool) {
    std::vector<RR> rrs;
    const auto& qq = q.Question[0];
    if (qq.Qtype == TypeA && !v4.empty()) rrs.push_back(TestServer::A(qq.Name, v4, ttl));
    if (qq.Qtype == TypeAAAA && !v6.empty()) rrs.push_back(TestServer::A(qq.Name, v6, ttl));
    return std::vector<std::string>{Packed(TestServer::Reply(q, rrs))};
  };
}

class ResolverTest : public ::testing::Test {
 protected:
  // The resolvers go into a shared_ptr since Ask and LookupIP copy it into their coroutines, which
  // keeps them alive while a query runs.
  std::shared_ptr<Resolvers> Make(const Config& cfg) {
    auto r = NewResolver(cfg);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return std::make_shared<Resolvers>(std::move(*r));
  }
  template <typename R>
  Result<Msg> Ask(const R& r, const std::string& name, std::uint16_t type = TypeA) {
    Msg q;
    q.SetQuestion(name, type);
    // A coroutine lambda reads its captures from the closure object, not from its own frame, so
    // the closure must live until the task has ended. The 10 s deadline keeps a lost answer from
    // hanging the test.
    return RunOn(ex, [r, q]() -> Task<Result<Msg>> {
      co_return co_await r->ExchangeContext(Context::WithTimeout(Context::Background(), 10s), q);
    });
  }
  Result<resolver::Addrs> LookupIP(const std::shared_ptr<Resolvers>& r, const std::string& host) {
    return RunOn(ex, [r, host]() -> Task<Result<resolver::Addrs>> {
      co_return co_await r->LookupIP(Context::WithTimeout(Context::Background(), 10s), host);
    });
  }
  // Folds error, empty answer and address into one string, so a single EXPECT_EQ covers all three
  // and a mismatch prints the error text.
  static std::string first(const Result<Msg>& r) {
    if (!r) return "error: " + r.error().text();
    auto ips = msgToIP(*r);
    return ips.empty() ? std::string("none") : ips[0].String();
  }
  // The process's pool, not one of the test's own: a resolver's work in
  // the background (a retry after a failure, a race's slower servers) may
  // outlive the test, and its timers must not be bound to a pool that ended
  // with it.
  Executor ex = io_pool().at(0);
};

TEST_F(ResolverTest, PoliciesPickTheirServersInConfigurationOrder) {
  // Each server answers with an address of its own, so the address in a reply tells which server
  // was picked.
  TestServer mainServer(addresses("192.0.2.1")), corp(addresses("10.1.0.1")), lab(addresses("10.2.0.1"));
  // Overlaps with the first policy on purpose: it also accepts a.corp.example, so a reply from
  // corp for that name shows that the earlier entry wins.
  struct Matcher final : constant::DomainMatcher {
    bool MatchDomain(std::string_view d) const override { return d.ends_with("corp.example") || d == "lab.example"; }
  };
  Config cfg;
  cfg.NameServer = {udp(mainServer)};
  cfg.NameServerPolicy = {{"+.corp.example", nullptr, {udp(corp)}},
                          {"", std::make_shared<Matcher>(), {udp(lab)}},
                          {"*.lab.example", nullptr, {udp(corp)}}};
  auto r = Make(cfg);
  EXPECT_EQ(first(Ask(r, "www.example.")), "192.0.2.1");
  // The first trie comes before the matcher.
  EXPECT_EQ(first(Ask(r, "a.corp.example.")), "10.1.0.1");
  EXPECT_EQ(first(Ask(r, "lab.example.")), "10.2.0.1");
  // The matcher takes lab.example only as an exact name, so x.lab.example passes it by and reaches
  // the third entry, whose server is corp.
  EXPECT_EQ(first(Ask(r, "x.lab.example.")), "10.1.0.1");
  // Other types follow the policies too.
  ASSERT_TRUE(Ask(r, "b.corp.example.", TypeTXT));
  EXPECT_EQ(corp.Exchanges(), 3);
  EXPECT_EQ(lab.Exchanges(), 1);
  EXPECT_EQ(mainServer.Exchanges(), 1);
}

TEST_F(ResolverTest, FallbackIsAskedWhenTheMainAnswerMatchesTheIpFilter) {
  TestServer mainServer([](const Msg& q, bool) {
    const auto& name = q.Question[0].Name;
    std::vector<RR> rrs;
    // The filtered address comes second, so the filter has to look past the first record of an
    // answer to reject it.
    if (name == "poisoned.example.") rrs = {TestServer::A(name, "192.0.2.1"), TestServer::A(name, "10.9.9.9")};
    if (name == "clean.example.") rrs = {TestServer::A(name, "192.0.2.2")};
    if (name == "broken.example.") return std::vector<std::string>{Packed(TestServer::Reply(q, {}, RcodeServerFailure))};
    return std::vector<std::string>{Packed(TestServer::Reply(q, rrs))};
  });
  TestServer fallback(addresses("198.51.100.7"));
  auto filter = std::make_shared<cidr::IpCidrSet>();
  ASSERT_TRUE(filter->AddIpCidrForString("10.0.0.0/8"));
  ASSERT_TRUE(filter->Merge());
  struct Only final : constant::DomainMatcher {
    bool MatchDomain(std::string_view d) const override { return d == "only-fallback.example"; }
  };
  Config cfg;
  cfg.NameServer = {udp(mainServer)};
  cfg.Fallback = {udp(fallback)};
  cfg.FallbackIPFilter = {filter};
  cfg.FallbackDomainFilter = {std::make_shared<Only>()};
  auto r = Make(cfg);
  EXPECT_EQ(first(Ask(r, "clean.example.")), "192.0.2.2");
  // An accepted main answer must not cause any fallback query, not even one sent alongside.
  EXPECT_EQ(fallback.Count(), 0);
  EXPECT_EQ(first(Ask(r, "poisoned.example.")), "198.51.100.7");
  EXPECT_EQ(first(Ask(r, "empty.example.")), "198.51.100.7");
  EXPECT_EQ(first(Ask(r, "broken.example.")), "198.51.100.7");
  // Noted before the question so that an unchanged count shows the domain filter sends the name
  // straight to the fallback, without trying the main server first.
  const int mainBefore = mainServer.Exchanges();
  EXPECT_EQ(first(Ask(r, "only-fallback.example.")), "198.51.100.7");
  EXPECT_EQ(mainServer.Exchanges(), mainBefore);
  // One exchange each for poisoned, empty, broken and only-fallback; clean.example added none.
  EXPECT_EQ(fallback.Exchanges(), 4);

  // Without a fallback list the domain filters are ignored.
  Config plain = cfg;
  plain.Fallback.clear();
  // The main server has no record for this name, so "none" shows that its empty answer was taken
  // as it is.
  EXPECT_EQ(first(Ask(Make(plain), "only-fallback.example.")), "none");
}

TEST_F(ResolverTest, CachedAnswersCountDownAndStaleOnesAreServedWithOneRefresh) {
  TestServer server([](const Msg& q, bool) {
    const auto& name = q.Question[0].Name;
    const std::uint32_t ttl = name == "short.example." ? 1 : 60;
    auto r = TestServer::Reply(q, {TestServer::A(name, "192.0.2.8", ttl)});
    // The authority record lives 240 seconds longer than the answer, which lets the checks below
    // tell whether each section is counted down from its own smallest TTL.
    r.Ns.push_back(TestServer::A(name, "192.0.2.9", ttl + 240));
    return std::vector<std::string>{Packed(r)};
  });
  Config cfg;
  cfg.NameServer = {udp(server)};
  auto r = Make(cfg);
  // Taken before the question is sent, so the time measured from here is never shorter than the
  // age of the cache entry, and the lower bound below holds on a slow machine.
  const auto asked = std::chrono::steady_clock::now();
  auto a = Ask(r, "long.example.");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Answer[0].Ttl, 60u);
  std::this_thread::sleep_for(2100ms);
  auto b = Ask(r, "long.example.");
  // At most the whole seconds gone since the first question, however far a
  // loaded machine stretched the wait, and one more: the cache keeps its
  // expiry in whole seconds, the fraction dropped.
  const auto gone = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(b);
  EXPECT_EQ(server.Exchanges(), 1);
  EXPECT_LE(b->Answer[0].Ttl, 58u);
  // With 2.1 s gone, the rounded-up value is 3 and the bound is 60 - 1 - 3 = 56, so a TTL from 56
  // to 58 passes. A longer delay lowers the bound with it.
  EXPECT_GE(static_cast<std::int64_t>(b->Answer[0].Ttl), 60 - 1 - static_cast<std::int64_t>(gone));
  // Each section is brought to the seconds left from its own smallest TTL.
  EXPECT_EQ(b->Ns[0].Ttl, b->Answer[0].Ttl);

  ASSERT_TRUE(Ask(r, "short.example."));
  EXPECT_EQ(server.Exchanges(), 2);
  // Longer than the TTL of 1, so the entry has expired by the next question and can only be served
  // as stale.
  std::this_thread::sleep_for(2100ms);
  auto stale = Ask(r, "short.example.");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->Answer[0].Ttl, 1u);
  EXPECT_EQ(stale->Ns[0].Ttl, 1u);
  // The refresh runs in the background after the stale answer has been returned, so its exchange
  // is polled for. The further 300 ms leave time for an unwanted second refresh to show up.
  EXPECT_TRUE(Eventually([&] { return server.Exchanges() == 3; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.Exchanges(), 3) << "one stale answer, one refresh";
}

TEST_F(ResolverTest, IdenticalConcurrentQuestionsReachTheServerOnce) {
  TestServer server(addresses("192.0.2.77"));
  // Holds the first exchange open long enough for the other askers to arrive and join it.
  server.Delay(TypeA, 300ms);
  Config cfg;
  cfg.NameServer = {udp(server)};
  auto r = Make(cfg);
  std::vector<kalvento::testing::TaskFuture<Result<Msg>>> futures;
  // Askers that may leave early and the local server's, which never do,
  // share one call.
  for (int i = 0; i < 8; ++i) {
    Msg q;
    q.SetQuestion("same.example.", TypeA);
    // Askers 0, 1, 4 and 5 get a deadline; 2, 3, 6 and 7 do not. As i % 2 picks the pool thread,
    // both kinds run on both threads, so sharing is tested across threads as well.
    const bool mayEnd = i % 4 < 2;
    futures.push_back(kalvento::testing::Go(io_pool().at(i % 2), [r, q, mayEnd]() -> Task<Result<Msg>> {
      Context::Ptr ctx = Context::Background();
      if (mayEnd) ctx = Context::WithTimeout(Context::Background(), 10s);
      co_return co_await r->ExchangeContext(ctx, q);
    }));
  }
  for (auto& f : futures) {
    auto m = kalvento::testing::Await(f);
    EXPECT_EQ(first(m), "192.0.2.77");
  }
  // One exchange: a late answer has it sent again, under the same ID.
  std::set<std::uint16_t> ids;
  for (const auto& [q, tcp] : server.Queries()) ids.insert(q.Id);
  EXPECT_EQ(ids.size(), 1u);
}

TEST_F(ResolverTest, LookupIpAsksBothFamiliesAndWaitsOnlyAsLongAsTheIpv6Timeout) {
  TestServer both(addresses("192.0.2.1", "2001:db8::1"));
  TestServer slowV6(addresses("192.0.2.2", "2001:db8::2"));
  // Far beyond the short IPv6 timeout that make uses by default, so the AAAA answer from this
  // server comes too late to count.
  slowV6.Delay(TypeAAAA, 2s);
  TestServer onlySlowV6(addresses("", "2001:db8::3"));
  onlySlowV6.Delay(TypeAAAA, 2s);
  TestServer nothing(addresses(""));
  // A timer long enough for a loaded machine where both answers come, a
  // short one where the AAAA answer is held back far longer.
  auto make = [&](const TestServer& s, std::uint32_t ipv6Timeout = 100) {
    Config cfg;
    cfg.NameServer = {udp(s)};
    cfg.IPv6Timeout = ipv6Timeout;
    return Make(cfg);
  };
  auto all = LookupIP(make(both, 10000), "dual.example");
  ASSERT_TRUE(all);
  // The order is part of the expectation: IPv4 addresses come before IPv6 ones.
  EXPECT_EQ(*all, (resolver::Addrs{netip::Addr::MustParse("192.0.2.1"), netip::Addr::MustParse("2001:db8::1")}));
  auto v4only = LookupIP(make(slowV6), "dual.example");
  ASSERT_TRUE(v4only);
  EXPECT_EQ(*v4only, resolver::Addrs{netip::Addr::MustParse("192.0.2.2")});
  // A failed and the AAAA answer is late: an empty list without an error
  // (the facade's resolve functions report "couldn't find ip").
  auto empty = LookupIP(make(onlySlowV6), "dual.example");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Here both families answer in time and neither has an address, which is reported as
  // kIPNotFound. The late AAAA above gave an empty list and no error, so callers have to handle
  // both outcomes.
  auto none = LookupIP(make(nothing, 10000), "dual.example");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(resolver::kIPNotFound));
  EXPECT_EQ(none.error().text(), "couldn't find ip");

  auto r = make(both);
  auto literal = RunOn(ex, [r]() -> Task<Result<resolver::Addrs>> {
    // An IPv4 address written in its IPv6-mapped form counts as IPv4 and comes back unmapped, as
    // 10.0.0.1.
    co_return co_await r->LookupIPv4(Context::Background(), "::ffff:10.0.0.1");
  });
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->front().String(), "10.0.0.1");
  auto wrong = RunOn(ex, [r]() -> Task<Result<resolver::Addrs>> {
    // A literal of the wrong family is an error of its own, kIPVersion, distinct from a name
    // without addresses.
    co_return co_await r->LookupIPv6(Context::Background(), "10.0.0.1");
  });
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(resolver::kIPVersion));
}

TEST_F(ResolverTest, ARaceSkipsFailingServersAndReportsTheFirstError) {
  TestServer servfail([](const Msg& q, bool) {
    return std::vector<std::string>{Packed(TestServer::Reply(q, {}, RcodeServerFailure))};
  });
  TestServer good(addresses("192.0.2.5"));
  // The delay makes the SERVFAIL arrive first, so the race has to pass over a failure and keep
  // waiting for the slower server.
  good.Delay(TypeA, 100ms);
  Config cfg;
  cfg.NameServer = {udp(servfail), udp(good)};
  EXPECT_EQ(first(Ask(Make(cfg), "race.example.")), "192.0.2.5");

  Config bad;
  bad.NameServer = {udp(servfail)};
  auto r = Ask(Make(bad), "race.example.", TypeTXT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "all DNS requests failed, first error: server failure: SERVFAIL");
  Config none;
  // Invalid() is expected to be false for a resolver without any server, so a false result does
  // not mean that it can answer questions.
  EXPECT_FALSE(Make(none)->Invalid());
  auto empty = Ask(Make(none), "x.example.", TypeTXT);
  ASSERT_FALSE(empty);
  // No server was asked, so there is no first error to append to the message.
  EXPECT_EQ(empty.error().text(), "all DNS requests failed");
}

TEST_F(ResolverTest, AnRcodeClientFirstAnswersAloneAndUncached) {
  TestServer server(addresses("192.0.2.1"));
  Config cfg;
  // The address of an "rcode" server is the name of a response code, not a host; "refused" gives
  // RcodeRefused with no upstream involved.
  NameServer rc;
  rc.Net = "rcode";
  rc.Addr = "refused";
  cfg.NameServer = {rc, udp(server)};
  auto r = Make(cfg);
  // Asking twice checks that the second identical question gets the same reply and that the UDP
  // server listed after the rcode entry still sees nothing.
  for (int i = 0; i < 2; ++i) {
    auto m = Ask(r, "x.example.", TypeTXT);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Rcode, RcodeRefused);
  }
  EXPECT_EQ(server.Count(), 0);
}

TEST_F(ResolverTest, NameserverEquality) {
  TestServer server(addresses("192.0.2.1"));
  NameServer a = udp(server, {{"x", "1"}, {"y", "2"}});
  // The same pairs in another order: a std::map sorts them by key, so order of insertion cannot
  // affect equality.
  NameServer b = udp(server, {{"y", "2"}, {"x", "1"}});
  EXPECT_TRUE(Equal(a, b));
  NameServer c = b;
  // c and d each differ from b in a single field, so a failed check points at the field that was
  // not compared.
  c.PreferH3 = true;
  EXPECT_FALSE(Equal(a, c));
  NameServer d = b;
  d.Params["y"] = "3";
  EXPECT_FALSE(Equal(a, d));
}

TEST_F(ResolverTest, NameserverKindsAndUnsupportedOnes) {
  NameServer rc;
  rc.Net = "rcode";
  rc.Addr = "nope";
  // One entry that cannot be built makes the whole transform call fail.
  auto bad = transform({rc}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported RCode type: nope");
  NameServer quic;
  quic.Net = "quic";
  quic.Addr = "127.0.0.1:853";
  NameServer tls;
  tls.Net = "tls";
  tls.Addr = "[2001:db8::2]:853";
  NameServer https;
  https.Net = "https";
  https.Addr = "https://dns.example:8443/q";
  NameServer ts;
  ts.Net = "tailscale";
  ts.Addr = "node";
  NameServer sys;
  sys.Net = "system";
  NameServer tcp;
  tcp.Net = "tcp";
  tcp.Addr = "[2001:db8::1]:53";
  // The results keep the order of this list, which the indices below rely on. The system client at
  // index 1 is built, but its address text is not compared.
  auto ok = transform({ts, sys, tcp, tls, https, quic}, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0]->Address(), "tailscale://node");
  EXPECT_EQ((*ok)[2]->Address(), "tcp://[2001:db8::1]:53");
  EXPECT_EQ((*ok)[3]->Address(), "tls://[2001:db8::2]:853");
  EXPECT_EQ((*ok)[4]->Address(), "https://dns.example:8443/q");
  EXPECT_EQ((*ok)[5]->Address(), "127.0.0.1:853");  // DNS over QUIC shows the bare address
}

// The facade's lookups reach this resolver once it is installed, after the
// hosts table (aliases followed) and literals.
TEST_F(ResolverTest, TheFacadeFrontsTheResolverAfterTheHostsTable) {
  TestServer server(addresses("192.0.2.1", "2001:db8::1"));
  Config cfg;
  cfg.NameServer = {udp(server)};
  cfg.IPv6Timeout = 10000;
  auto r = Make(cfg);
  auto table = std::make_shared<resolver::TrieHostTable>();
  // Together the three entries form a chain: x.alias.example leads to b.example, then to
  // a.example, then to the two addresses. The lookup has to follow two aliases in a row.
  ASSERT_TRUE(table->Insert("a.example", *resolver::NewHostValue({"192.0.2.10", "2001:db8::10"})));
  ASSERT_TRUE(table->Insert("b.example", *resolver::NewHostValue({"a.example"})));
  ASSERT_TRUE(table->Insert("*.alias.example", *resolver::NewHostValue({"b.example"})));
  // Hosts, default resolver and the IPv6 switch are global to the process. The last lines of the
  // test clear the first two and restore the saved switch, so that later tests do not inherit
  // them.
  resolver::SetDefaultHosts(std::make_shared<const resolver::Hosts>(table));
  resolver::SetDefaultResolver(r);
  const bool v6off = resolver::DisableIPv6();
  resolver::SetDisableIPv6(false);
  auto lookup = [&](std::string host) {
    return RunOn(ex, [host]() -> Task<Result<resolver::Addrs>> {
      co_return co_await resolver::LookupIPWithResolver(Context::Background(), host, resolver::DefaultResolver());
    });
  };
  // An error becomes a one-element list, so a failed lookup shows its text in the comparison.
  auto texts = [](const Result<resolver::Addrs>& ips) {
    std::vector<std::string> out;
    if (!ips) return std::vector<std::string>{"error: " + ips.error().text()};
    for (const auto& ip : *ips) out.push_back(ip.String());
    return out;
  };
  const std::vector<std::string> fromHosts = {"192.0.2.10", "2001:db8::10"};
  EXPECT_EQ(texts(lookup("b.example")), fromHosts);
  EXPECT_EQ(texts(lookup("x.alias.example")), fromHosts);
  // Names found in the hosts table must be answered without any query to the server.
  EXPECT_EQ(server.Count(), 0);
  EXPECT_EQ(texts(lookup("other.example")), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  // ResolveIP returns a single address; for a name that has both families the IPv4 one is
  // expected.
  auto one = RunOn(ex, []() -> Task<Result<netip::Addr>> { co_return co_await resolver::ResolveIP(Context::Background(), "other.example"); });
  ASSERT_TRUE(one);
  EXPECT_EQ(one->String(), "192.0.2.1");
  resolver::SetDisableIPv6(true);
  // A name not asked before, so no cached answer plays a part. The server would supply an AAAA
  // record for it, which the switch has to keep out of the result.
  EXPECT_EQ(texts(lookup("v4only.example")), std::vector<std::string>{"192.0.2.1"});
  resolver::SetDisableIPv6(v6off);
  resolver::SetDefaultResolver(nullptr);
  resolver::SetDefaultHosts(nullptr);
}

// ---- wrappers ----

TEST_F(ResolverTest, DisabledTypesAreRefusedWithAnEmptyReplyAndStrippedFromAnswers) {
  // Replies with one record of each family whatever the question, so a wrapper that fails to strip
  // the disabled type is noticed.
  TestServer server([](const Msg& q, bool) {
    const auto& name = q.Question[0].Name;
    return std::vector<std::string>{
        Packed(TestServer::Reply(q, {TestServer::A(name, "192.0.2.1"), TestServer::A(name, "2001:db8::1")}))};
  });
  // auto copies the client out of the temporary result before that is destroyed; a reference would
  // dangle.
  auto c = transform({udp(server, {{"disable-ipv6", "true"}, {"disable-qtype-65", "true"}})}, nullptr)->front();
  for (std::uint16_t t : {TypeAAAA, TypeHTTPS}) {
    Msg q;
    q.SetQuestion("x.example.", t);
    // Set so that the check below can see this bit carried over into the locally made reply.
    q.CheckingDisabled = true;
    auto r = RunOn(ex, [c, q]() -> Task<Result<Msg>> { co_return co_await c->ExchangeContext(nullptr, q); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, handleMsgWithEmptyAnswer(q));
    EXPECT_TRUE(r->Response && r->Authoritative && r->RecursionAvailable && r->CheckingDisabled);
    EXPECT_EQ(r->Rcode, RcodeSuccess);
  }
  // The disabled types are answered by the wrapper itself, without an exchange.
  EXPECT_EQ(server.Count(), 0);
  Msg q;
  q.SetQuestion("x.example.", TypeA);
  auto r = RunOn(ex, [c, q]() -> Task<Result<Msg>> { co_return co_await c->ExchangeContext(nullptr, q); });
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Answer.size(), 1u);
  EXPECT_EQ(r->Answer[0].Type, TypeA);

  // None of these may disable anything: "yes" and "1" are not "true", "abc" is not a number, 70000
  // does not fit 16 bits, and 65280 fits but is not accepted either.
  for (const auto& params : std::vector<std::map<std::string, std::string>>{
           {{"disable-qtype-65", "yes"}}, {{"disable-qtype-abc", "true"}}, {{"disable-qtype-70000", "true"}},
           {{"disable-qtype-65280", "true"}}, {{"disable-ipv4", "1"}}}) {
    auto plain = newClient(server.addr(), nullptr, "udp", nullptr, "");
    // Compares pointers: getting the same client back means that no wrapper was put around it.
    EXPECT_EQ(warpClientWithDisableTypes(plain, params), plain) << params.begin()->first;
  }
}

TEST_F(ResolverTest, ClientSubnetIsAddedToACopyOfTheQuery) {
  TestServer server(addresses("192.0.2.1"));
  // Gathers subnet options from every OPT record in the message, so a duplicated option or record
  // shows up as a size above one.
  auto subnetOf = [&](const Msg& m) -> std::vector<EDNS0Subnet> {
    std::vector<EDNS0Subnet> out;
    for (const auto& rr : m.Extra)
      if (rr.Type == TypeOPT)
        for (const auto& o : rr.Options)
          if (o.Code == EDNS0SUBNET) out.push_back(*EDNS0Subnet::Unpack(o.Data));
    return out;
  };
  // Family 1 is IPv4 and 2 is IPv6. A prefix keeps its length, so the /16 gives 16 bits, while a
  // bare address counts as a full-length prefix, here 128.
  struct Case {
    std::map<std::string, std::string> params;
    int family, bits;
  } cases[] = {
      {{{"ecs", "198.51.100.0/16"}}, 1, 16},
      {{{"ecs", "2001:db8::1"}}, 2, 128},
  };
  for (const auto& c : cases) {
    auto client = transform({udp(server, c.params)}, nullptr)->front();
    Msg q;
    q.SetQuestion("ecs.example.", TypeA);
    const Msg before = q;
    auto r = RunOn(ex, [client, q]() -> Task<Result<Msg>> { co_return co_await client->ExchangeContext(nullptr, q); });
    ASSERT_TRUE(r);
    EXPECT_EQ(q, before);
    // Both cases share one server, so the newest query is the one that belongs to this round.
    auto seen = subnetOf(server.Queries().back().first);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Family, c.family);
    EXPECT_EQ(seen[0].SourceNetmask, c.bits);
  }
  // Has to exist before the call that logs the warning, or the message would not be captured.
  LogCapture logs;
  auto plain = newClient(server.addr(), nullptr, "udp", nullptr, "");
  EXPECT_EQ(warpClientWithEdns0Subnet(plain, {{"ecs", "not-a-prefix"}}), plain);
  EXPECT_EQ(logs.Count("DNS [udp://" + server.addr() + "] config with invalid ecs: not-a-prefix"), 1);

  // An existing option stays unless overridden; one OPT record in the end.
  Msg q;
  q.SetQuestion("ecs.example.", TypeA);
  setEdns0Subnet(q, *netip::Prefix::Parse("203.0.113.0/24"), false);
  RR extra = TestServer::A("extra.example.", "192.0.2.200");
  // An unrelated record after the OPT record, so that the override below works on an additional
  // section holding more than the option.
  q.Extra.push_back(extra);
  // The return value tells whether the subnet was written: false when an existing option is kept,
  // true when the override replaces it.
  EXPECT_FALSE(setEdns0Subnet(q, *netip::Prefix::Parse("198.51.100.0/24"), false));
  EXPECT_TRUE(setEdns0Subnet(q, *netip::Prefix::Parse("198.51.100.0/24"), true));
  ASSERT_EQ(subnetOf(q).size(), 1u);
  EXPECT_EQ(subnetOf(q)[0].Address.String(), "198.51.100.0");
  EXPECT_EQ(std::count_if(q.Extra.begin(), q.Extra.end(), [](const RR& rr) { return rr.Type == TypeOPT; }), 1);
}

// ---- cache rules ----

TEST(CacheTest, TtlsCountDownTogetherAndNeverBelowOne) {
  auto rrs = [](std::vector<std::uint32_t> ttls) {
    std::vector<RR> out;
    for (auto t : ttls) {
      RR rr;
      rr.Ttl = t;
      out.push_back(rr);
    }
    return out;
  };
  auto ttlsOf = [](const std::vector<RR>& v) {
    std::vector<std::uint32_t> out;
    for (const auto& rr : v) out.push_back(rr.Ttl);
    return out;
  };
  // updateTTL lowers all TTLs by the same amount, the smallest one minus the time left. For {300,
  // 600} with 200 left that is 100, giving {200, 500}; with 0 left it is 300, and the resulting 0
  // is raised to 1.
  struct Case {
    std::vector<std::uint32_t> in;
    std::uint32_t left;
    std::vector<std::uint32_t> out;
  } cases[] = {
      {{300, 600}, 200, {200, 500}},
      {{300, 600}, 0, {1, 300}},
      {{300}, 400, {300}},  // more left than the TTL: kept
      {{}, 5, {}},
  };
  for (const auto& c : cases) {
    auto v = rrs(c.in);
    updateTTL(v, c.left);
    EXPECT_EQ(ttlsOf(v), c.out);
  }
  Msg m;
  m.Answer = rrs({30});
  RR opt;
  opt.Type = TypeOPT;
  // In an OPT record the TTL field carries EDNS flags, not a lifetime, so setMsgTTL must leave it
  // alone.
  opt.Ttl = 0x8000;
  m.Extra = {opt};
  setMsgTTL(m, 1);
  EXPECT_EQ(m.Answer[0].Ttl, 1u);
  EXPECT_EQ(m.Extra[0].Ttl, 0x8000u);
}

TEST(CacheTest, WhatIsStoredAndForHowLong) {
  Config cfg;
  auto c = newCache(cfg);
  const auto now = std::chrono::system_clock::now();
  // Gives the seconds until expiry, or -1 if nothing is stored. They are counted from a time taken
  // before the puts, and fractions are dropped, hence the tolerance of 1 in the checks.
  auto expiry = [&](const Question& q) {
    auto [m, at, found] = getMsgFromCache(*c, q);
    return found ? std::chrono::duration_cast<std::chrono::seconds>(at - now).count() : -1;
  };
  Question soaQ{"soa.example.", TypeA, ClassINET};
  Msg soa;
  RR s;
  // A reply without answers can still be cached: the lifetime then comes from the SOA record in
  // the authority section.
  s.Type = TypeSOA;
  s.Ttl = 300;
  soa.Ns = {s};
  RR opt;
  opt.Type = TypeOPT;
  soa.Extra = {opt};
  putMsgToCache(*c, soaQ, soa);
  EXPECT_NEAR(expiry(soaQ), 300, 1);
  EXPECT_TRUE(std::get<0>(getMsgFromCache(*c, soaQ)).Extra.empty()) << "the OPT record is not stored";

  Question emptyQ{"empty.example.", TypeA, ClassINET};
  // A message without records offers no TTL to go by, so it is not stored.
  putMsgToCache(*c, emptyQ, Msg{});
  EXPECT_EQ(expiry(emptyQ), -1);
  Question failQ{"fail.example.", TypeA, ClassINET};
  Msg fail;
  fail.Rcode = RcodeServerFailure;
  // The TTL of 600 must be ignored: a server failure is kept for only about 5 seconds, whatever
  // its records say.
  fail.Answer = {TestServer::A("fail.example.", "192.0.2.1", 600)};
  putMsgToCache(*c, failQ, fail);
  EXPECT_NEAR(expiry(failQ), 5, 1);

  Msg txt;
  RR t;
  t.Type = TypeTXT;
  t.Ttl = 60;
  txt.Answer = {t};
  // TXT answers under _acme-challenge are never cached, so a changed challenge value is seen at
  // once. The two cases after it show that both the prefix and the type are needed for this.
  Question acme{"_acme-challenge.example.", TypeTXT, ClassINET};
  putMsgToCache(*c, acme, txt);
  EXPECT_EQ(expiry(acme), -1);
  Question acmeA{"_acme-challenge.example.", TypeA, ClassINET};
  // The same TXT message under an A question is stored, so the rule looks at the question and not
  // at the records.
  putMsgToCache(*c, acmeA, txt);
  EXPECT_NE(expiry(acmeA), -1);
  Question other{"other.example.", TypeTXT, ClassINET};
  putMsgToCache(*c, other, txt);
  EXPECT_NE(expiry(other), -1);
  // Letter case and the trailing dot are part of the key.
  EXPECT_EQ(expiry({"Other.example.", TypeTXT, ClassINET}), -1);
  EXPECT_EQ(expiry({"other.example", TypeTXT, ClassINET}), -1);
}

TEST(CacheTest, ABoundedCacheOfAnySizeKeepsAtMostItsSizeAndClearEmptiesIt) {
  // Small caches are one LRU; large ones are spread over locks of their own.
  for (const std::int64_t size : {1, 300, 4096}) {
    Config cfg;
    cfg.CacheMaxSize = size;
    auto c = newCache(cfg);
    Msg m;
    m.Answer = {TestServer::A("x.example.", "192.0.2.1", 600)};
    // More than twice the capacity, all with distinct names: 12, 610 and 8202 entries for the
    // three sizes, so each cache has to evict.
    const int n = static_cast<int>(size) * 2 + 10;
    std::vector<Question> qs;
    for (int i = 0; i < n; ++i) {
      qs.push_back(Question{fmt::format("n{}.example.", i), TypeA, ClassINET});
      putMsgToCache(*c, qs.back(), m);
    }
    auto held = [&] {
      int found = 0;
      for (const auto& q : qs) found += std::get<2>(getMsgFromCache(*c, q)) ? 1 : 0;
      return found;
    };
    const int kept = held();
    EXPECT_LE(kept, size) << size;
    // Names need not spread evenly over the parts of a large cache, so one part may evict while
    // another has room; half the size is the accepted minimum. For size 1 the bound is 0 and only
    // the check on the newest entry matters.
    EXPECT_GE(kept, size / 2) << size;
    EXPECT_TRUE(std::get<2>(getMsgFromCache(*c, qs.back()))) << "the newest answer is kept, size " << size;
    c->Clear();
    EXPECT_EQ(held(), 0) << size;
  }
}

TEST(CacheTest, LogSummariesOfAnswers) {
  Msg m;
  m.Question = {{"h.example.", TypeHTTPS, ClassINET}};
  RR https;
  https.Type = TypeHTTPS;
  // The lengths are given explicitly because the second value contains a zero byte, at which a
  // plain C string would end. The summary names the hint but does not print its address.
  https.Params = {{SVCBKeyALPN, std::string("\x02h2\x02h3", 6)}, {SVCBKeyIPv4Hint, std::string("\xc0\x00\x02\x01", 4)}};
  m.Answer = {https};
  EXPECT_EQ(msgToHTTPSRRInfo(m), "alpn:h2,h3;ipv4hint");
  EXPECT_EQ(msgToLogString(m), "[alpn:h2,h3;ipv4hint] HTTPS");
  // The public name of the first parsable ech parameter's first
  // configuration of version 0xfe0d.
  ech::ECHConfig c;
  c.KemID = 0x0020;
  c.PublicKey = std::string(32, 'k');
  c.SymmetricCipherSuite = {{1, 1}};
  c.PublicName = "public.example";
  // An entry of version 0xfe0c, placed first in the list below so that the parser has to step over
  // it to reach the supported one.
  const std::string other_version("\xfe\x0c\x00\x01\x00", 5);
  RR broken = https, good = https;
  // The length prefix announces 9 bytes but only 2 follow, so this parameter does not parse and
  // the search must go on to the next record.
  broken.Params = {{SVCBKeyECH, std::string("\x00\x09\xfe\x0d", 4)}};
  good.Params = {{SVCBKeyECH, ech::MarshalECHConfigList({other_version, ech::MarshalECHConfig(c)})}};
  // Only good supplies the public name and only https the alpn and ipv4hint, so the summary has to
  // collect its parts across several records.
  m.Answer = {broken, good, https};
  EXPECT_EQ(msgToHTTPSRRInfo(m), "alpn:h2,h3;pn:public.example;ipv4hint");
  Msg a;
  a.Question = {{"a.example.", TypeA, ClassINET}};
  // The second address is IPv4-mapped and is printed in its plain IPv4 form.
  a.Answer = {TestServer::A("a.example.", "192.0.2.1"), TestServer::A("a.example.", "::ffff:192.0.2.2")};
  EXPECT_EQ(msgToLogString(a), "[192.0.2.1 192.0.2.2] A");
  // CNAME questions count as IP requests as well, but a question of a class other than ClassINET
  // does not, even for type A.
  EXPECT_TRUE(isIPRequest({"a.", TypeCNAME, ClassINET}));
  EXPECT_FALSE(isIPRequest({"a.", TypeA, 3}));
}

}  // namespace
}  // namespace drovane::dns
