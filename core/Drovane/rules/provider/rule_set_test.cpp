/*
 * Tests RuleSet through parsed rule lines and through the DNS matcher factory, using a fake
 * provider that records each call and a fake tunnel that holds a replaceable provider map. The
 * fixture registers one provider named "lan" in both the tunnel and a separate helper table. Tests
 * then change one of the two to show which source a lookup uses. The last test runs matchers from
 * several threads at once.
 */
#include "rules/provider/rule_set.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rules/rules.h"

namespace drovane::rules::provider {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using netip::Addr;
namespace cp = constant::provider;

// An ipcidr-like provider over destination addresses, with one domain; it
// records what it was given.
class FakeProvider final : public cp::RuleProvider {
 public:
  explicit FakeProvider(std::string name) : name_(std::move(name)) {}

  Task<Status> Initial() override { co_return Status{}; }
  std::string Name() const override { return name_; }
  cp::ProviderType Type() const override { return cp::ProviderType::Rule; }
  Task<Status> Update() override { co_return Status{}; }
  cp::VehicleType VehicleType() const override { return cp::VehicleType::Inline; }
  cp::RuleBehavior Behavior() const override { return cp::RuleBehavior::IPCIDR; }
  int Count() const override { return 2; }
  std::shared_ptr<void> Strategy() const override { return nullptr; }

  bool Match(Metadata& metadata, const RuleMatchHelper& helper) const override {
    std::lock_guard lock(mu);  // the records below; matching itself only reads
    ++calls;
    sawResolve = static_cast<bool>(helper.ResolveIP);
    // Resolves only while the destination is unset, so a test can count resolutions. The recorded
    // address is read afterwards and therefore includes the resolved one.
    if (helper.ResolveIP && !metadata.DstIP.IsValid()) helper.ResolveIP();
    seenDst = metadata.DstIP;
    seenDstPort = metadata.DstPort;
    // The host is checked before the address, which lets MatchDomain succeed on a record that has
    // no address at all.
    if (metadata.Host == "listed.example") return true;
    return metadata.DstIP.IsValid() && net.Contains(metadata.DstIP);
  }

  netip::Prefix net = *netip::Prefix::Parse("10.0.0.0/8");
  mutable std::mutex mu;
  mutable int calls = 0;
  mutable bool sawResolve = false;
  mutable Addr seenDst;
  mutable std::uint16_t seenDstPort = 0;

 private:
  std::string name_;
};

// Holds the providers that DNS matchers look up. Tests must hold mu while editing rules once
// matchers may be running; RuleProviders returns a copy made under the same lock. The lookup by a
// single name is not overridden here and comes from the base class.
class FakeTunnel final : public cp::Tunnel {
 public:
  std::map<std::string, cp::ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, cp::RuleProviderPtr> RuleProviders() const override {
    std::lock_guard lock(mu);
    return rules;
  }
  utils::Callback<cp::RuleProviderPtr>& RuleUpdateCallback() override { return callback; }

  mutable std::mutex mu;
  std::map<std::string, cp::RuleProviderPtr> rules;
  utils::Callback<cp::RuleProviderPtr> callback;
};

class RuleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<FakeProvider>("lan");
    tunnel_ = std::make_shared<FakeTunnel>();
    // The same object goes into both tables, so its calls counter adds up matches arriving by
    // either route.
    tunnel_->rules["lan"] = provider_;
    providers_["lan"] = provider_;
  }

  // A helper over the fixture's provider table, as a selection gives it.
  RuleMatchHelper Helper() const {
    RuleMatchHelper helper;
    // The helper only borrows the table, so later edits to providers_ are visible through helpers
    // made earlier, and the fixture must outlive them.
    helper.RuleProviders = &providers_;
    return helper;
  }

  static constant::RulePtr Parse(std::string_view line) {
    auto [tp, payload, target, params] = ParseRulePayload(line, true);
    auto rule = ParseRule(tp, payload, target, params, nullptr);
    // A parse failure is recorded with its error text and yields null, without ending the calling
    // test here.
    EXPECT_TRUE(rule) << rule.error().text();
    return rule ? *rule : nullptr;
  }

  std::shared_ptr<FakeProvider> provider_;
  std::shared_ptr<FakeTunnel> tunnel_;
  std::map<std::string, cp::RuleProviderPtr> providers_;
};

TEST_F(RuleSetTest, RecordFromTheLine) {
  struct Case {
    std::string line;
    bool isSrc;
    bool noResolve;
  };
  // The third case shows that "src" alone also turns on no-resolve. The fourth shows that an
  // unknown parameter is tolerated and that the order of the others does not matter.
  for (const Case& c : std::vector<Case>{{"RULE-SET,lan,DIRECT", false, false},
                                         {"RULE-SET,lan,DIRECT,no-resolve", false, true},
                                         {"RULE-SET,lan,DIRECT,src", true, true},
                                         {"RULE-SET,lan,DIRECT,foo,no-resolve,src", true, true}}) {
    SCOPED_TRACE(c.line);
    auto rule = Parse(c.line);
    auto* set = dynamic_cast<RuleSet*>(rule.get());
    // Must be an assertion that stops the test, because the following lines dereference set.
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->IsSrc(), c.isSrc);
    EXPECT_EQ(set->NoResolveIP(), c.noResolve);
    EXPECT_EQ(set->Payload(), "lan");
    EXPECT_EQ(set->Adapter(), "DIRECT");
    EXPECT_EQ(set->ProviderNames(), std::vector<std::string>{"lan"});
    EXPECT_EQ(set->RuleType(), constant::RuleType::RuleSet);
    EXPECT_EQ(constant::String(set->RuleType()), "RuleSet");
  }
}

TEST_F(RuleSetTest, DestinationMatchResolvesThroughTheHelper) {
  auto rule = Parse("RULE-SET,lan,DIRECT");
  Metadata m;
  m.Host = "a.example";
  int resolves = 0;
  RuleMatchHelper helper = Helper();
  helper.ResolveIP = [&] {
    ++resolves;
    m.DstIP = Addr::MustParse("10.1.2.3");
  };
  const auto got = rule->Match(m, helper);
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.target, "DIRECT");
  EXPECT_EQ(resolves, 1);
  EXPECT_TRUE(provider_->sawResolve);
}

TEST_F(RuleSetTest, NoResolveNeverResolves) {
  auto rule = Parse("RULE-SET,lan,DIRECT,no-resolve");
  Metadata m;
  m.Host = "a.example";
  RuleMatchHelper helper = Helper();
  helper.ResolveIP = [&] { ADD_FAILURE() << "resolved"; };
  // The host is not the listed one and there is no address, so the provider misses. The call count
  // below shows that it was asked rather than skipped.
  EXPECT_FALSE(rule->Match(m, helper).matched);
  EXPECT_FALSE(provider_->sawResolve);
  EXPECT_EQ(provider_->calls, 1);
  // The option suppresses only resolution: an address already in the record is still matched.
  m.DstIP = Addr::MustParse("10.0.0.1");
  EXPECT_TRUE(rule->Match(m, helper).matched);
}

TEST_F(RuleSetTest, SourceMatchSwapsAndRestoresTheRecord) {
  auto rule = Parse("RULE-SET,lan,DIRECT,src");
  Metadata m;
  m.SrcIP = Addr::MustParse("10.9.9.9");
  m.SrcPort = 40000;
  m.DstIP = Addr::MustParse("1.1.1.1");
  m.DstPort = 443;
  m.SrcIPASN = "64500 Src Org";
  m.DstIPASN = "13335 Dst Org";
  m.SrcGeoIP = std::vector<std::string>{"lan"};
  m.DstGeoIP = std::vector<std::string>{"us"};
  // A full copy taken before matching, so every swapped pair can be compared: address, port, ASN
  // and GeoIP.
  const Metadata before = m;
  RuleMatchHelper helper = Helper();
  helper.ResolveIP = [&] { ADD_FAILURE() << "resolved"; };

  EXPECT_TRUE(rule->Match(m, helper).matched);
  EXPECT_FALSE(provider_->sawResolve);
  // The provider saw the source in the destination fields.
  EXPECT_EQ(provider_->seenDst, Addr::MustParse("10.9.9.9"));
  EXPECT_EQ(provider_->seenDstPort, 40000);
  const auto same = [&] {
    EXPECT_EQ(m.SrcIP, before.SrcIP);
    EXPECT_EQ(m.DstIP, before.DstIP);
    EXPECT_EQ(m.SrcPort, before.SrcPort);
    EXPECT_EQ(m.DstPort, before.DstPort);
    EXPECT_EQ(m.SrcIPASN, before.SrcIPASN);
    EXPECT_EQ(m.DstIPASN, before.DstIPASN);
    EXPECT_EQ(m.SrcGeoIP, before.SrcGeoIP);
    EXPECT_EQ(m.DstGeoIP, before.DstGeoIP);
  };
  same();

  // A miss restores the record as well.
  m.SrcIP = Addr::MustParse("192.168.0.1");
  const Metadata miss = m;
  EXPECT_FALSE(rule->Match(m, helper).matched);
  EXPECT_EQ(m.SrcIP, miss.SrcIP);
  EXPECT_EQ(m.DstIP, miss.DstIP);
  EXPECT_EQ(m.SrcPort, miss.SrcPort);
}

TEST_F(RuleSetTest, MissingProviderOrTableNeverMatches) {
  auto rule = Parse("RULE-SET,absent,DIRECT");
  Metadata m;
  m.DstIP = Addr::MustParse("10.0.0.1");
  auto got = rule->Match(m, Helper());
  EXPECT_FALSE(got.matched);
  // No provider was asked, so the rule's own target "DIRECT" is not reported.
  EXPECT_EQ(got.target, "");

  auto lan = Parse("RULE-SET,lan,DIRECT");
  EXPECT_TRUE(lan->Match(m, Helper()).matched);
  // Without a table the installed tunnel is not asked in its place.
  EXPECT_FALSE(lan->Match(m, {}).matched);
  // The name stays in the table with a null provider, which must behave like a missing name and
  // not be dereferenced.
  providers_["lan"] = nullptr;
  EXPECT_FALSE(lan->Match(m, Helper()).matched);
  // Of the three "lan" matches only the first reached the provider; the other two ended at the
  // lookup.
  EXPECT_EQ(provider_->calls, 1);
}

TEST_F(RuleSetTest, ProviderComesFromTheHelpersTable) {
  auto rule = Parse("RULE-SET,lan,DIRECT");
  Metadata m;
  m.DstIP = Addr::MustParse("172.16.0.1");
  auto replacement = std::make_shared<FakeProvider>("lan");
  replacement->net = *netip::Prefix::Parse("172.16.0.0/12");
  const std::map<std::string, cp::RuleProviderPtr> replaced{{"lan", replacement}};
  RuleMatchHelper after;
  after.RuleProviders = &replaced;
  // The installed tunnel already serves the replacement; a match still sees
  // the table its helper carries.
  {
    std::lock_guard lock(tunnel_->mu);
    tunnel_->rules["lan"] = replacement;
  }
  // Same rule, same record: only the helper's table differs between these two calls, and each
  // provider ends up with exactly one call.
  EXPECT_FALSE(rule->Match(m, Helper()).matched);
  EXPECT_TRUE(rule->Match(m, after).matched);
  EXPECT_EQ(provider_->calls, 1);
  EXPECT_EQ(replacement->calls, 1);
  {
    std::lock_guard lock(tunnel_->mu);
    tunnel_->rules.erase("lan");
  }
  // Removing the name from the tunnel has no effect on a rule match, because the helper's table
  // still holds the replacement.
  EXPECT_TRUE(rule->Match(m, after).matched);
}

TEST_F(RuleSetTest, DomainAndAddressMatchersUseTheirEngine) {
  auto set = NewRuleSetMatcher("lan", "", tunnel_);
  EXPECT_FALSE(set->IsSrc());
  EXPECT_TRUE(set->NoResolveIP());
  EXPECT_TRUE(set->MatchDomain("listed.example"));
  // Misses on both counts: the host is not listed, and the record built for a domain has no
  // destination address.
  EXPECT_FALSE(set->MatchDomain("other.example"));
  EXPECT_TRUE(set->MatchIp(Addr::MustParse("10.3.3.3")));
  EXPECT_FALSE(set->MatchIp(Addr::MustParse("11.3.3.3")));
  EXPECT_FALSE(provider_->sawResolve);
  // DNS settings see the rule set through these base interfaces, so the calls are repeated through
  // them.
  const constant::DomainMatcher& dm = *set;
  const constant::IpMatcher& im = *set;
  EXPECT_TRUE(dm.MatchDomain("listed.example"));
  // The first address of the prefix belongs to it.
  EXPECT_TRUE(im.MatchIp(Addr::MustParse("10.0.0.0")));
  {
    std::lock_guard lock(tunnel_->mu);
    tunnel_->rules.erase("lan");
  }
  // The provider is looked up anew on each call, so a removal takes effect at once on a matcher
  // that already exists.
  EXPECT_FALSE(set->MatchDomain("listed.example"));
  // A rule of a rule list has no engine of its own: as a matcher it never
  // matches.
  EXPECT_FALSE(NewRuleSet("lan", "", false, true)->MatchIp(Addr::MustParse("10.3.3.3")));
}

// Matchers made for two engines, used at once, each answer from their own
// engine's providers; nothing one of them is made with reaches the other.
TEST_F(RuleSetTest, MatchersOfTwoEnginesKeepTheirOwnProviders) {
  auto rule = Parse("RULE-SET,lan,DIRECT,src");
  // This engine has no providers, so every match by its matcher must miss even though the name is
  // also "lan".
  auto other = std::make_shared<FakeTunnel>();
  auto mine = NewRuleSetMatcher("lan", "", tunnel_);
  auto theirs = NewRuleSetMatcher("lan", "", other);
  std::vector<std::thread> matchers;
  std::atomic<int> broken{0};
  // Four threads make 2000 rounds each over one shared rule, two shared matchers and one shared
  // provider. Failures are counted in an atomic and checked once after the join.
  for (int t = 0; t < 4; ++t) {
    matchers.emplace_back([&] {
      // Each thread has its own record; the provider only reads it.
      Metadata m;
      m.SrcIP = Addr::MustParse("10.0.0.7");
      m.DstIP = Addr::MustParse("8.8.8.8");
      const RuleMatchHelper helper = Helper();
      for (int i = 0; i < 2000; ++i) {
        if (!rule->Match(m, helper).matched) ++broken;
        if (!mine->MatchIp(Addr::MustParse("10.1.1.1"))) ++broken;
        if (theirs->MatchIp(Addr::MustParse("10.1.1.1"))) ++broken;
        if (m.SrcIP != Addr::MustParse("10.0.0.7") || m.DstIP != Addr::MustParse("8.8.8.8")) ++broken;
      }
    });
  }
  for (auto& t : matchers) t.join();
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace drovane::rules::provider
