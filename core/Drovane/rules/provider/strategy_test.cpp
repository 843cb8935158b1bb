/*
 * Drives the rule-set strategies from raw content to match answers. The helpers build a fresh
 * strategy, pass it with the bytes to rulesParse and query the result through a small metadata
 * record. A refused entry shows up as a lower Count plus a logged warning, so a LogCapture has to
 * exist before the parse whose messages it should see. Content that fails as a whole comes back as
 * an error instead. The mrs cases write a parsed strategy out and read the bytes into a new one,
 * which checks writer and reader against each other.
 */
#include "rules/provider/strategy.h"

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "component/resource/testutil.h"
#include "rules/mrs/mrs.h"
#include "rules/rules.h"

namespace drovane::rules::provider {
namespace {

using resource::testing::Bytes;
using resource::testing::LogCapture;

// The real parser rather than a stub, so the classical cases below also pin the error texts that
// ParseRule itself produces.
const common::ParseRuleFunc kParseRule = &rules::ParseRule;

// EXPECT rather than ASSERT, because gtest's fatal assertions need a void function. A failed parse
// therefore gives a null pointer, and callers check it before they use the strategy.
StrategyPtr Parse(RuleBehavior b, std::string_view content, RuleFormat f = RuleFormat::YamlRule) {
  auto r = rulesParse(Bytes(content), NewStrategy(b, kParseRule), f);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : nullptr;
}

// The helper passed to Match is empty, so the answer rests on the two host fields alone.
bool HostMatches(const StrategyPtr& s, std::string host, std::string sniffed = "") {
  constant::Metadata m;
  m.Host = std::move(host);
  m.SniffHost = std::move(sniffed);
  return s->Match(m, {});
}

// Leaves both host fields empty, so a match can come only from the destination address.
bool AddrMatches(const StrategyPtr& s, std::string_view addr) {
  constant::Metadata m;
  m.DstIP = netip::Addr::MustParse(addr);
  return s->Match(m, {});
}

// "+.b.c" covers the bare domain and any depth below it, but only at a label boundary: "ab.c" ends
// in "b.c" as text and still misses. An upper-case host matches too. The address line is no valid
// domain, so it costs one warning and Count stays at 1.
TEST(StrategyTest, YamlDomainPayload) {
  LogCapture logs;
  auto s = Parse(RuleBehavior::Domain, "payload:\n  - '+.b.c'\n  - 10.0.0.0/8\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 1);
  EXPECT_EQ(s->Behavior(), RuleBehavior::Domain);
  EXPECT_TRUE(HostMatches(s, "b.c"));
  EXPECT_TRUE(HostMatches(s, "a.a.b.c"));
  EXPECT_TRUE(HostMatches(s, "A.B.C"));
  EXPECT_FALSE(HostMatches(s, "ab.c"));
  EXPECT_EQ(logs.Count("invalid domain:[10.0.0.0/8]", log::LogLevel::Warning), 1);
}

TEST(StrategyTest, YamlHeaderRules) {
  struct Case {
    std::string name;
    std::string content;
    int count;
    std::vector<std::string> match;
    std::vector<std::string> miss;
  };
  // Items count only under a `payload:` or `rules:` header, so "a.com" under `other:` is lost.
  // Items are read from block lines: a flow list after the header gives nothing, and a nested
  // list, a map or a bare dash is skipped without ending the parse. A header with its line feed
  // but no items is a valid empty set, in contrast to the same header without the line feed in
  // WholeContentFailures.
  const std::vector<Case> cases = {
      {"lines before the header are dropped", "name: x\nother:\n  - a.com\npayload:\n  - b.com\n", 1, {"b.com"}, {"a.com"}},
      {"rules header", "rules:\n  - b.com\n  - \"c.com\"\n", 2, {"b.com", "c.com"}, {}},
      {"comments and blank lines", "# top\npayload:\n\n    # indented comment\n  - a.com # trailing\n  #- b.com\n",
       1, {"a.com"}, {"b.com"}},
      {"no final line feed", "payload:\n  - a.com", 1, {"a.com"}, {}},
      {"flow list gives nothing", "payload: [a.com, b.com]\n", 0, {}, {"a.com"}},
      {"bad item lines are skipped", "payload:\n  - [x, y]\n  - {k: v}\n  -\n  - a.com\n", 1, {"a.com"}, {}},
      {"payload only with final line feed", "payload:\n", 0, {}, {"a.com"}},
      {"empty", "", 0, {}, {"a.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Parse(RuleBehavior::Domain, c.content);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Count(), c.count);
    for (const auto& h : c.match) EXPECT_TRUE(HostMatches(s, h)) << h;
    for (const auto& h : c.miss) EXPECT_FALSE(HostMatches(s, h)) << h;
  }
}

TEST(StrategyTest, WholeContentFailures) {
  // Without a final line feed the header line is not accepted, whether or not other lines precede
  // it.
  for (const char* content : {"payload:", "name: x\npayload:"}) {
    auto r = rulesParse(Bytes(content), NewStrategy(RuleBehavior::Domain, kParseRule), RuleFormat::YamlRule);
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().text(), "file must have a `payload` field");
    // Checks the sentinel as well as the text, since callers may compare errors by identity.
    EXPECT_TRUE(r.error().is(kErrNoPayload));
  }
  // A format value outside the handled ones is an error, not an empty strategy.
  auto r = rulesParse(Bytes("a.com\n"), NewStrategy(RuleBehavior::Domain, kParseRule), static_cast<RuleFormat>(7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid format");
}

TEST(StrategyTest, TextLines) {
  // Three entries remain: the carriage returns and the spaces around "+.b.com" are trimmed,
  // comment and blank lines are dropped, and the last line counts without a line feed.
  auto s = Parse(RuleBehavior::Domain, "a.com\r\n# comment\n// other comment\n\n  +.b.com  \r\nc.com", RuleFormat::TextRule);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 3);
  for (const char* h : {"a.com", "x.b.com", "b.com", "c.com"}) EXPECT_TRUE(HostMatches(s, h)) << h;
  // Would match if the marker were stripped and the rest of the line taken as an entry.
  EXPECT_FALSE(HostMatches(s, "comment"));
  // A "//" line is a comment in text but an entry candidate in YAML.
  LogCapture logs;
  auto y = Parse(RuleBehavior::Domain, "payload:\n  - //x.com\n");
  EXPECT_EQ(y->Count(), 0);
  EXPECT_EQ(logs.Count("invalid domain:[//x.com]"), 1);
}

TEST(StrategyTest, DomainMatchesSniffedHostFirst) {
  auto s = Parse(RuleBehavior::Domain, "a.com\n", RuleFormat::TextRule);
  EXPECT_TRUE(HostMatches(s, "other.org", "a.com"));
  // The sniffed name replaces Host and is no second chance: Host alone would match here, yet
  // "other.org" decides.
  EXPECT_FALSE(HostMatches(s, "a.com", "other.org"));
  EXPECT_FALSE(HostMatches(s, ""));
  auto empty = Parse(RuleBehavior::Domain, "", RuleFormat::TextRule);
  EXPECT_FALSE(HostMatches(empty, "a.com"));
}

TEST(StrategyTest, IpcidrEntries) {
  LogCapture logs;
  auto s = Parse(RuleBehavior::IPCIDR, "10.0.0.1\n10.0.0.1/8\n2001:db8::/32\nnot-an-address\n", RuleFormat::TextRule);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 2);
  EXPECT_EQ(logs.Count("invalid Ipcidr:[10.0.0.1]", log::LogLevel::Warning), 1);
  EXPECT_EQ(logs.Count("invalid Ipcidr:[not-an-address]", log::LogLevel::Warning), 1);
  EXPECT_TRUE(AddrMatches(s, "10.0.0.0"));
  EXPECT_TRUE(AddrMatches(s, "10.255.255.255"));
  EXPECT_FALSE(AddrMatches(s, "11.0.0.0"));
  EXPECT_TRUE(AddrMatches(s, "2001:db8::1"));
  // ToIpCidr is not part of the ruleStrategy interface, so the concrete type is needed.
  auto* ip = dynamic_cast<ipcidrStrategy*>(s.get());
  ASSERT_NE(ip, nullptr);
  ASSERT_TRUE(ip->ToIpCidr());
  EXPECT_EQ(ip->ToIpCidr()->Ranges().size(), 2u);

  // Resolution on demand comes first; without a resolved address nothing matches.
  constant::Metadata m;
  m.Host = "host.example";
  int resolved = 0;
  constant::RuleMatchHelper helper;
  // Writes into the same record that Match receives by reference. The strategy has to call this
  // before it reads DstIP, or the new address would come too late.
  helper.ResolveIP = [&] {
    ++resolved;
    m.DstIP = netip::Addr::MustParse("10.1.2.3");
  };
  EXPECT_TRUE(s->Match(m, helper));
  EXPECT_EQ(resolved, 1);
  constant::Metadata bare;
  bare.Host = "host.example";
  EXPECT_FALSE(s->Match(bare, {}));
}

// ParseRule can build MATCH and RULE-SET, so their refusal has to come from the classical
// strategy; the message differs from the parser's own "unsupported rule type: ...".
TEST(StrategyTest, ClassicalRefusesListKindsWithWarnings) {
  LogCapture logs;
  auto s = Parse(RuleBehavior::Classical, "payload:\n  - MATCH\n  - RULE-SET,other\n  - DOMAIN,a.com\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 1);
  EXPECT_EQ(logs.Count("parse classical rule [MATCH] error: unsupported rule type on classical rule-set: MATCH",
                       log::LogLevel::Warning),
            1);
  EXPECT_EQ(logs.Count("parse classical rule [RULE-SET,other] error: unsupported rule type on classical rule-set: "
                       "RULE-SET",
                       log::LogLevel::Warning),
            1);
  EXPECT_TRUE(HostMatches(s, "a.com"));
  EXPECT_FALSE(HostMatches(s, "b.com"));
}

TEST(StrategyTest, ClassicalRulesInOrderWithTheParsersKinds) {
  LogCapture logs;
  // Three of the five lines count: BOGUS is refused by the parser and SUB-RULE by the strategy,
  // and neither stops the lines around it.
  auto s = Parse(RuleBehavior::Classical,
                 "DOMAIN-SUFFIX,a.com\nIP-CIDR,10.0.0.0/8,no-resolve\nDST-PORT,8443\nBOGUS,x\nSUB-RULE,(x),y\n",
                 RuleFormat::TextRule);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Count(), 3);
  EXPECT_EQ(logs.Count("parse classical rule [BOGUS,x] error: unsupported rule type: BOGUS"), 1);
  EXPECT_EQ(logs.Count("unsupported rule type on classical rule-set: SUB-RULE"), 1);
  EXPECT_TRUE(HostMatches(s, "x.a.com"));
  EXPECT_TRUE(AddrMatches(s, "10.9.9.9"));
  constant::Metadata m;
  m.Host = "z.org";
  m.DstPort = 8443;
  EXPECT_TRUE(s->Match(m, {}));
  // With another port none of the three rules applies, which shows that the match before came from
  // DST-PORT.
  m.DstPort = 80;
  EXPECT_FALSE(s->Match(m, {}));
}

TEST(StrategyTest, ClassicalLogicLineNestedTooDeepFailsAloneInEitherFormat) {
  // 10,000 levels, 80 KB: parsed level by level this overflowed the stack.
  std::string deep;
  // Each level costs six characters here and two in the closing loop, hence 80,000 for 10,000
  // levels.
  for (int i = 0; i < 10'000; ++i) deep += "NOT,((";
  deep += "DOMAIN,a.com";
  for (int i = 0; i < 10'000; ++i) deep += "))";
  const std::vector<std::pair<RuleFormat, std::string>> cases = {
      {RuleFormat::TextRule, "DOMAIN,b.com\n" + deep + "\n"},
      {RuleFormat::YamlRule, "payload:\n  - DOMAIN,b.com\n  - '" + deep + "'\n"},
  };
  for (const auto& [format, content] : cases) {
    SCOPED_TRACE(format == RuleFormat::TextRule ? "text" : "yaml");
    LogCapture logs;
    auto s = Parse(RuleBehavior::Classical, content, format);
    ASSERT_TRUE(s);
    // The oversized line is dropped alone and warned about once, not once per level; the DOMAIN
    // line before it still works.
    EXPECT_EQ(s->Count(), 1);
    EXPECT_TRUE(HostMatches(s, "b.com"));
    EXPECT_EQ(logs.Count("error: logic rules nested deeper than 32 levels", log::LogLevel::Warning), 1);
  }
}

TEST(StrategyTest, ClassicalRegexIsBounded) {
  // The rule parser's expression engine with its match limits: a pattern
  // that would backtrack for ages gives no match instead.
  auto s = Parse(RuleBehavior::Classical, "DOMAIN-REGEX,^(a|aa)+$\n", RuleFormat::TextRule);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Count(), 1);
  // A run of a's can be split into "a" and "aa" in a number of ways that grows exponentially with
  // its length, and the final 'b' makes each split fail.
  std::string subject(5000, 'a');
  subject.push_back('b');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HostMatches(s, subject));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // A short subject still matches, so the limits do not disable the pattern.
  EXPECT_TRUE(HostMatches(s, "aaaa"));
}

TEST(StrategyTest, InlineItemsAsTheyStand) {
  LogCapture logs;
  // The empty item is skipped without a count, and " b.com" is refused because its leading space
  // is kept.
  auto s = rulesParseInline({"a.com", "", " b.com", "# c.com"}, NewStrategy(RuleBehavior::Domain, kParseRule));
  // No trimming and no comments: "# c.com" is an entry like any other.
  EXPECT_EQ(s->Count(), 2);
  EXPECT_TRUE(HostMatches(s, "a.com"));
  EXPECT_TRUE(HostMatches(s, "# c.com"));
  EXPECT_FALSE(HostMatches(s, "c.com"));
  EXPECT_EQ(logs.Count("invalid domain:[ b.com]"), 1);
}

TEST(StrategyTest, DumpMrs) {
  auto s = Parse(RuleBehavior::Domain, "+.b.c\nd.e\n*.f.g\n", RuleFormat::TextRule);
  auto* m = dynamic_cast<mrsRuleStrategy*>(s.get());
  ASSERT_NE(m, nullptr);
  std::vector<std::string> seen;
  m->DumpMrs([&](const std::string& d) {
    seen.push_back(d);
    return true;
  });
  // Byte order, not input order: '*' sorts before '+', and both before letters.
  EXPECT_EQ(seen, (std::vector<std::string>{"*.f.g", "+.b.c", "d.e"}));
  seen.clear();
  // Returning false ends the dump after the entry just reported.
  m->DumpMrs([&](const std::string& d) {
    seen.push_back(d);
    return false;
  });
  EXPECT_EQ(seen.size(), 1u);

  // The /9 lies inside the /8, so the dump, which reads the merged address set, gives two prefixes
  // for three lines.
  auto ip = Parse(RuleBehavior::IPCIDR, "10.0.0.0/8\n10.0.0.0/9\n192.168.1.0/24\n", RuleFormat::TextRule);
  seen.clear();
  dynamic_cast<mrsRuleStrategy*>(ip.get())->DumpMrs([&](const std::string& p) {
    seen.push_back(p);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}));
}

// The count goes into the header as given and is not derived from the strategy, which lets a
// caller store a number that differs from the content.
std::vector<std::uint8_t> MrsOf(const StrategyPtr& s, std::int64_t count) {
  auto* m = dynamic_cast<mrsRuleStrategy*>(s.get());
  std::ostringstream out;
  auto body = [m](std::ostream& w) { return m->WriteMrs(w); };
  EXPECT_TRUE(mrs::WriteMrsFile(out, s->Behavior(), count, body));
  const std::string bytes = out.str();
  return {bytes.begin(), bytes.end()};
}

TEST(StrategyTest, MrsRoundTripAndRefusals) {
  auto domains = Parse(RuleBehavior::Domain, "+.b.c\nd.e\n", RuleFormat::TextRule);
  const auto file = MrsOf(domains, 42);
  auto back = rulesParse(file, NewStrategy(RuleBehavior::Domain, kParseRule), RuleFormat::MrsRule);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)->Count(), 42);  // the header's count, whatever the body holds
  EXPECT_TRUE(HostMatches(*back, "x.b.c"));
  EXPECT_TRUE(HostMatches(*back, "d.e"));
  // "d.e" is an exact entry; its parent must not start to match after the round trip.
  EXPECT_FALSE(HostMatches(*back, "e"));

  auto ips = Parse(RuleBehavior::IPCIDR, "10.0.0.0/8\n", RuleFormat::TextRule);
  auto ipBack = rulesParse(MrsOf(ips, 1), NewStrategy(RuleBehavior::IPCIDR, kParseRule), RuleFormat::MrsRule);
  ASSERT_TRUE(ipBack);
  EXPECT_TRUE(AddrMatches(*ipBack, "10.2.3.4"));

  // The header records the address behaviour, which has to equal that of the strategy being
  // filled.
  auto wrong = rulesParse(MrsOf(ips, 1), NewStrategy(RuleBehavior::Domain, kParseRule), RuleFormat::MrsRule);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "invalid behavior");
  // The classical strategy has no mrs body, so it is refused whatever the file holds.
  auto classical = rulesParse(file, NewStrategy(RuleBehavior::Classical, kParseRule), RuleFormat::MrsRule);
  ASSERT_FALSE(classical);
  EXPECT_EQ(classical.error().text(), "invalid format");
  auto garbage = rulesParse(Bytes("payload:\n"), NewStrategy(RuleBehavior::Domain, kParseRule), RuleFormat::MrsRule);
  EXPECT_FALSE(garbage);

  std::ostringstream sink;
  // domainSet_ starts out null, so a strategy that was never filled has nothing to write and
  // reports an error. The address strategy differs: it starts with an empty set.
  auto empty = NewStrategy(RuleBehavior::Domain, kParseRule);
  auto st = dynamic_cast<mrsRuleStrategy*>(empty.get())->WriteMrs(sink);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "nil domainSet");
}

}  // namespace
}  // namespace drovane::rules::provider
