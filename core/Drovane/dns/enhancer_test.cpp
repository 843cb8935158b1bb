/*
 * Runs the DNS handler chain from end to end over a stub upstream and checks what the enhancer
 * says about addresses. The DnsChain tests build an enhancer for one mode, let newHandler compose
 * the chain from it and pass queries through ask. FindHostByIP then shows what a query left in the
 * pool or the mapping, and the stub's list of questions shows what went upstream. The DnsEnhancer
 * tests call the enhancer without a chain. The hosts table and the default enhancer are
 * process-wide, so a test that sets one has to clear it.
 */
#include "dns/enhancer.h"

#include <gtest/gtest.h>

#include <map>

#include "common/async/io_pool.h"
#include "component/resolver/hosts.h"
#include "dns/middleware.h"
#include "rules/rules.h"
#include "testing/task.h"
#include "tunnel/handle.h"

namespace drovane::dns {
namespace {

namespace kt = kalvento::testing;
using netip::Addr;
using netip::Prefix;

// Answers from a table of (type -> records); a type not in the table fails.
class TableResolver final : public resolver::Resolver {
 public:
  // A key with an empty list is a good answer without records; only a missing key fails the
  // exchange.
  std::map<std::uint16_t, std::vector<RR>> answers;
  int rcode = RcodeSuccess;
  // Filled before the table is searched, so failed questions count too. Its size tells whether a
  // step answered by itself.
  std::vector<Question> asked;

  void ClearCache() override {}
  bool Invalid() const override { return true; }
  Task<Result<resolver::Addrs>> LookupIP(Context::Ptr, std::string) override { co_return Fail(kNotSupported); }
  Task<Result<resolver::Addrs>> LookupIPv4(Context::Ptr, std::string) override { co_return Fail(kNotSupported); }
  Task<Result<resolver::Addrs>> LookupIPv6(Context::Ptr, std::string) override { co_return Fail(kNotSupported); }
  void ResetConnection() override {}
  Task<Result<Msg>> ExchangeContext(Context::Ptr, Msg m) override {
    asked.push_back(m.Question[0]);
    auto it = answers.find(m.Question[0].Qtype);
    if (it == answers.end()) co_return Fail(Error::New("upstream down"));
    Msg r;
    r.Id = 0x4242;  // the chain must put the query's ID back
    r.Response = true;
    r.Rcode = rcode;
    r.Question = m.Question;
    // Each record is a copy, as it takes the asked name while the table's entry must stay as it
    // was.
    for (auto rr : it->second) {
      rr.Name = m.Question[0].Name;
      r.Answer.push_back(rr);
    }
    co_return r;
  }
};

RR rrA(std::string_view ip, std::uint32_t ttl = 300) {
  RR rr;
  rr.Type = Addr::MustParse(ip).Is4() ? TypeA : TypeAAAA;
  rr.Ttl = ttl;
  rr.Addr = Addr::MustParse(ip);
  return rr;
}

Msg query(std::string_view name, std::uint16_t qtype) {
  Msg m;
  m.SetQuestion(name, qtype);
  // Set after SetQuestion, which draws a random Id and would overwrite this one. It differs from
  // the stub's 0x4242, so an Id not put back shows.
  m.Id = 0x1234;
  m.CheckingDisabled = true;
  return m;
}

std::shared_ptr<fakeip::Pool> pool(std::string_view prefix) {
  auto p = fakeip::Pool::New(Prefix::Parse(prefix).value(), 1000, false);
  EXPECT_TRUE(p);
  return *p;
}

class DnsChain : public ::testing::Test {
 protected:
  // The hosts table outlives the test object, so one left set would answer names in later tests.
  void TearDown() override { resolver::SetDefaultHosts(nullptr); }

  Result<Msg> ask(const handler& h, Msg q) {
    return kt::RunOn(io_pool().next(), [&]() -> Task<Result<Msg>> { co_return co_await h(Context::Background(), q); });
  }
  // Address strings make an entry that answers by itself; a name string makes the entry an alias
  // of that name.
  void hosts(std::initializer_list<std::pair<std::string, std::vector<std::string>>> entries) {
    auto t = std::make_shared<resolver::TrieHostTable>();
    for (const auto& [name, values] : entries) ASSERT_TRUE(t->Insert(name, resolver::NewHostValue(values).value()));
    resolver::SetDefaultHosts(std::make_shared<resolver::Hosts>(t));
  }

  std::shared_ptr<TableResolver> upstream = std::make_shared<TableResolver>();
};

TEST_F(DnsChain, FakeIPModeAnswersFromThePool) {
  upstream->answers[TypeMX] = {};
  for (int ttl : {0, 7}) {
    auto e = NewEnhancer({.IPv6 = false,
                          .EnhancedMode = constant::DNSMode::FakeIP,
                          .Pool = pool("198.18.0.1/16"),
                          .Pool6 = pool("fd00::/64"),
                          .FakeIPTTL = ttl});
    EXPECT_EQ(e->fakeIPPool6(), nullptr);  // IPv6 off
    auto h = newHandler(upstream, e);
    auto a = ask(h, query("A.test.", TypeA));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Id, 0x1234);
    EXPECT_TRUE(a->Response && a->Authoritative && a->RecursionAvailable && a->CheckingDisabled);
    ASSERT_EQ(a->Answer.size(), 1u);
    // The answer keeps the spelling asked, while the host is found again in lower case without the
    // final dot: A.test. becomes a.test.
    EXPECT_EQ(a->Answer[0].Name, "A.test.");
    EXPECT_EQ(a->Answer[0].Addr, Addr::MustParse("198.18.0.4"));
    EXPECT_EQ(a->Answer[0].Ttl, ttl == 0 ? 1u : 7u);
    EXPECT_EQ(e->FindHostByIP(Addr::MustParse("198.18.0.4")), "a.test");
    // AAAA is empty because no IPv6 pool is left; the fake-IP step answers HTTPS and SVCB empty
    // whatever the pools are.
    for (auto t : {TypeAAAA, TypeHTTPS, TypeSVCB}) {
      auto r = ask(h, query("a.test.", t));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->Rcode, RcodeSuccess);
      EXPECT_TRUE(r->Answer.empty()) << t;
    }
    ASSERT_TRUE(ask(h, query("a.test.", TypeMX)));
  }
  // Only MX reached the resolver.
  ASSERT_EQ(upstream->asked.size(), 2u);
  EXPECT_EQ(upstream->asked[0].Qtype, TypeMX);
}

TEST_F(DnsChain, FilterKeepsListedNamesOnRealAnswers) {
  upstream->answers[TypeA] = {rrA("192.0.2.7")};
  auto skipper = std::make_shared<fakeip::Skipper>();
  // The fake-IP step asks the skipper first. A name under real.test matches this rule and goes on
  // to the resolver; other.test does not match and gets a pool address.
  skipper->Rules = {rules::ParseRule("DOMAIN-SUFFIX", "real.test", "real-ip", {}, nullptr).value()};
  auto e = NewEnhancer({.EnhancedMode = constant::DNSMode::FakeIP,
                        .Pool = pool("198.18.0.1/16"),
                        .FakeIPSkipper = skipper,
                        .FakeIPTTL = 1});
  auto h = newHandler(upstream, e);
  auto real = ask(h, query("www.real.test.", TypeA));
  ASSERT_TRUE(real);
  ASSERT_EQ(real->Answer.size(), 1u);
  EXPECT_EQ(real->Answer[0].Addr, Addr::MustParse("192.0.2.7"));
  EXPECT_EQ(real->Id, 0x1234);
  // The real answer is mapped back too (the mapping handler follows).
  EXPECT_EQ(e->FindHostByIP(Addr::MustParse("192.0.2.7")), "www.real.test");
  EXPECT_FALSE(e->IsFakeIP(Addr::MustParse("192.0.2.7")));
  auto fake = ask(h, query("other.test.", TypeA));
  ASSERT_TRUE(fake);
  EXPECT_TRUE(e->IsFakeIP(fake->Answer.at(0).Addr));
}

TEST_F(DnsChain, HostsAnswersAndAliases) {
  // upstream.example has no entry of its own, so an A query for away.test cannot end in the table
  // and takes the alias step. alias.test points at a name the table does hold.
  hosts({{"two.test", {"10.0.0.1", "10.0.0.2"}},
         {"v6.test", {"fd00::1"}},
         {"alias.test", {"target.example"}},
         {"target.example", {"10.9.9.9"}},
         {"away.test", {"upstream.example"}}});
  upstream->answers[TypeA] = {rrA("203.0.113.5")};
  auto e = NewEnhancer({.EnhancedMode = constant::DNSMode::RedirHost, .UseHosts = true});
  auto h = newHandler(upstream, e);

  auto two = ask(h, query("two.test.", TypeA));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->Answer.size(), 2u);
  for (const auto& rr : two->Answer) EXPECT_EQ(rr.Ttl, 10u);
  EXPECT_TRUE(two->Authoritative);
  // Recorded by the hosts step itself: it answers without going on, so the mapping step behind it
  // does not see this reply.
  EXPECT_EQ(e->FindHostByIP(Addr::MustParse("10.0.0.1")), "two.test");
  EXPECT_EQ(e->FindHostByIP(Addr::MustParse("10.0.0.2")), "two.test");

  auto onlyV6 = ask(h, query("v6.test.", TypeA));
  ASSERT_TRUE(onlyV6);
  EXPECT_EQ(onlyV6->Rcode, RcodeSuccess);
  EXPECT_TRUE(onlyV6->Answer.empty());

  auto cname = ask(h, query("alias.test.", TypeCNAME));
  ASSERT_TRUE(cname);
  ASSERT_EQ(cname->Answer.size(), 1u);
  EXPECT_EQ(cname->Answer[0].Type, TypeCNAME);
  EXPECT_EQ(cname->Answer[0].Target, "target.example.");

  // An alias the table does not hold is resolved upstream under the alias
  // and answered under the query's own question and ID.
  auto away = ask(h, query("away.test.", TypeA));
  ASSERT_TRUE(away);
  EXPECT_EQ(upstream->asked.back().Name, "upstream.example.");
  EXPECT_EQ(away->Id, 0x1234);
  EXPECT_EQ(away->Question.at(0).Name, "away.test.");
  ASSERT_EQ(away->Answer.size(), 2u);
  EXPECT_EQ(away->Answer[0].Type, TypeCNAME);
  EXPECT_EQ(away->Answer[0].Target, "upstream.example.");
  EXPECT_EQ(away->Answer[1].Addr, Addr::MustParse("203.0.113.5"));
}

TEST_F(DnsChain, RedirHostMapsOnlyGlobalUnicastAddresses) {
  upstream->answers[TypeA] = {rrA("10.1.2.3"), rrA("127.0.0.9"), rrA("169.254.1.1"), rrA("255.255.255.255")};
  // An IPv4-mapped address is unwrapped before it is stored, so the lookup below finds it as plain
  // 192.0.2.44.
  upstream->answers[TypeAAAA] = {rrA("::ffff:192.0.2.44")};
  auto e = NewEnhancer({.IPv6 = true, .EnhancedMode = constant::DNSMode::RedirHost});
  EXPECT_TRUE(e->MappingEnabled());
  EXPECT_FALSE(e->FakeIPEnabled());
  auto h = newHandler(upstream, e);
  ASSERT_TRUE(ask(h, query("mapped.test.", TypeA)));
  ASSERT_TRUE(ask(h, query("v4in6.test.", TypeAAAA)));
  EXPECT_EQ(e->FindHostByIP(Addr::MustParse("10.1.2.3")), "mapped.test");
  EXPECT_EQ(e->FindHostByIP(Addr::MustParse("192.0.2.44")), "v4in6.test");
  for (auto ip : {"127.0.0.9", "169.254.1.1", "255.255.255.255"})
    EXPECT_EQ(e->FindHostByIP(Addr::MustParse(ip)), std::nullopt) << ip;
}

TEST_F(DnsChain, NormalModeIsHostsAndResolverOnly) {
  upstream->answers[TypeA] = {rrA("10.1.2.3")};
  // An error code along with a record, to show that the resolver step keeps the upstream's code.
  upstream->rcode = RcodeNameError;
  auto e = NewEnhancer({.EnhancedMode = constant::DNSMode::Normal, .Pool = pool("198.18.0.1/16")});
  EXPECT_EQ(e->fakeIPPool(), nullptr);
  EXPECT_EQ(e->mapping(), nullptr);
  auto h = newHandler(upstream, e);
  auto r = ask(h, query("x.test.", TypeA));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Rcode, RcodeNameError);  // the answer's own code stays
  EXPECT_EQ(r->Id, 0x1234);
  EXPECT_TRUE(r->Authoritative);
  EXPECT_EQ(e->FindHostByIP(Addr::MustParse("10.1.2.3")), std::nullopt);
  EXPECT_FALSE(e->IsFakeIP(Addr::MustParse("198.18.0.9")));
  // IPv6 off: AAAA is answered empty without asking.
  auto six = ask(h, query("x.test.", TypeAAAA));
  ASSERT_TRUE(six);
  EXPECT_TRUE(six->Answer.empty());
  EXPECT_EQ(upstream->asked.size(), 1u);
  // Resolver errors pass through.
  EXPECT_FALSE(ask(h, query("x.test.", TypeTXT)));
}

TEST(DnsEnhancer, FakeAddressQuestions) {
  // The /120 runs from fd00:: to fd00::ff, so fd00::80 is inside, fd00::1:0 is outside and the
  // last address counts as the broadcast.
  auto e = NewEnhancer({.IPv6 = true,
                        .EnhancedMode = constant::DNSMode::FakeIP,
                        .Pool = pool("198.18.0.1/16"),
                        .Pool6 = pool("fd00::/120")});
  EXPECT_FALSE(e->IsFakeIP(Addr::MustParse("198.18.0.1")));    // gateway
  EXPECT_FALSE(e->IsFakeIP(Addr::MustParse("198.18.255.255")));  // broadcast
  EXPECT_TRUE(e->IsFakeIP(Addr::MustParse("198.18.0.0")));
  EXPECT_TRUE(e->IsFakeIP(Addr::MustParse("198.18.77.1")));
  EXPECT_TRUE(e->IsFakeIP(Addr::MustParse("fd00::80")));
  EXPECT_FALSE(e->IsFakeIP(Addr::MustParse("fd00::1:0")));
  EXPECT_TRUE(e->IsFakeBroadcastIP(Addr::MustParse("fd00::ff")));
  // In range but not handed out yet: IsFakeIP goes by the range, IsExistFakeIP by the assignments.
  EXPECT_FALSE(e->IsExistFakeIP(Addr::MustParse("198.18.0.4")));
  e->fakeIPPool()->Lookup("a.test");
  e->fakeIPPool6()->Lookup("b.test");
  EXPECT_TRUE(e->IsExistFakeIP(Addr::MustParse("198.18.0.4")));
  EXPECT_TRUE(e->IsExistFakeIP(Addr::MustParse("fd00::4")));
  EXPECT_EQ(e->FindHostByIP(Addr::MustParse("fd00::4")), "b.test");
  e->InsertHostByIP(Addr::MustParse("10.0.0.1"), "mapped.test");
  EXPECT_EQ(e->FindHostByIP(Addr::MustParse("10.0.0.1")), "mapped.test");
  EXPECT_TRUE(e->FlushFakeIP());
  EXPECT_FALSE(e->IsExistFakeIP(Addr::MustParse("198.18.0.4")));
  EXPECT_FALSE(e->IsExistFakeIP(Addr::MustParse("fd00::4")));
}

TEST(DnsEnhancer, PatchFromCarriesAssignmentsAndMappings) {
  auto old = NewEnhancer({.EnhancedMode = constant::DNSMode::FakeIP, .Pool = pool("198.18.0.1/16")});
  old->fakeIPPool()->Lookup("a.test");
  old->InsertHostByIP(Addr::MustParse("10.0.0.1"), "m.test");
  auto next = NewEnhancer({.EnhancedMode = constant::DNSMode::FakeIP, .Pool = pool("198.18.0.1/16")});
  next->PatchFrom(*old);
  EXPECT_EQ(next->FindHostByIP(Addr::MustParse("198.18.0.4")), "a.test");
  EXPECT_EQ(next->FindHostByIP(Addr::MustParse("10.0.0.1")), "m.test");
  // Asking again returns the carried address instead of taking a new one.
  EXPECT_EQ(next->fakeIPPool()->Lookup("a.test"), Addr::MustParse("198.18.0.4"));
  // Same range: the new pool goes on after the old one's last address,
  // which connections may still be using.
  EXPECT_EQ(next->fakeIPPool()->Lookup("b.test"), Addr::MustParse("198.18.0.5"));
  EXPECT_EQ(next->FindHostByIP(Addr::MustParse("198.18.0.4")), "a.test");
}

// A connection made to an answered address gets its host back, so a DOMAIN
// rule matches it.
TEST_F(DnsChain, TunnelMapsAnsweredAddressesBackToNames) {
  upstream->answers[TypeA] = {rrA("10.20.30.40")};
  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->Rules = {rules::ParseRule("DOMAIN", "real.test", "real-ip", {}, nullptr).value()};
  auto e = NewEnhancer({.EnhancedMode = constant::DNSMode::FakeIP,
                        .Pool = pool("198.18.0.1/16"),
                        .FakeIPSkipper = skipper});
  // preHandleMetadata takes no enhancer and finds it through this process-wide default. The
  // fixture's TearDown clears only the hosts table, so the test resets this one at its end.
  resolver::SetDefaultEnhancer(e);
  auto h = newHandler(upstream, e);
  auto fake = ask(h, query("fake.test.", TypeA));
  ASSERT_TRUE(fake);
  ASSERT_TRUE(ask(h, query("real.test.", TypeA)));
  auto rule = rules::ParseRule("DOMAIN", "real.test", "PROXY", {}, nullptr).value();

  constant::Metadata byReal;
  byReal.DstIP = Addr::MustParse("10.20.30.40");
  EXPECT_FALSE(tunnel::preHandleMetadata(byReal));
  EXPECT_EQ(byReal.Host, "real.test");
  // The host came from the mapping, so the connection is marked RedirHost although the enhancer
  // runs in fake-IP mode.
  EXPECT_EQ(byReal.DNSMode, constant::DNSMode::RedirHost);
  EXPECT_TRUE(rule->Match(byReal, {}).matched);

  constant::Metadata byFake;
  byFake.DstIP = fake->Answer.at(0).Addr;
  EXPECT_FALSE(tunnel::preHandleMetadata(byFake));
  EXPECT_EQ(byFake.Host, "fake.test");
  EXPECT_FALSE(byFake.DstIP.IsValid());  // dialled by name
  EXPECT_EQ(byFake.DNSMode, constant::DNSMode::FakeIP);

  constant::Metadata unknown;
  unknown.DstIP = Addr::MustParse("198.18.9.9");
  EXPECT_TRUE(tunnel::preHandleMetadata(unknown));  // a fake address nobody was given
  resolver::SetDefaultEnhancer(nullptr);
}

}  // namespace
}  // namespace drovane::dns
