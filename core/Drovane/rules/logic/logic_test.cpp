/*
 * Exercises the logic rules mostly through the real rule parser: lines go through Parse or
 * MustParse and are then matched against hand-built connections. Plain tests cover matching,
 * rewritten payload text, child parameters, provider names and the nesting bound. The SubRuleTable
 * fixture covers walks over named lists; its rules are parsed against the same table that Add
 * fills, and that table has to outlive matching because rules refer to it weakly.
 */
#include "rules/logic/logic.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rules/rules.h"

namespace drovane::rules::logic {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RulePtr;
using constant::RuleType;

const ParseRuleFunc kParse = &rules::ParseRule;

// The true flag splits off a target as well; the logic code passes false for its sub-rules and
// gives them an empty target.
Result<RulePtr> Parse(std::string_view line, const SubRulesPtr& subRules = nullptr) {
  auto [tp, payload, target, params] = ParseRulePayload(line, true);
  return ParseRule(tp, payload, target, params, subRules);
}

// EXPECT_TRUE does not stop the test, so a failed parse is reported with its line and comes back
// as a null pointer. The error text is read only on failure, as gtest evaluates the streamed
// message only then.
RulePtr MustParse(std::string_view line, const SubRulesPtr& subRules = nullptr) {
  auto rule = Parse(line, subRules);
  EXPECT_TRUE(rule) << line << ": " << rule.error().text();
  return rule ? *rule : nullptr;
}

// Sets only host and network; a test that needs an address fills in DstIP itself.
Metadata Conn(std::string host, constant::NetWork net = constant::NetWork::TCP) {
  Metadata m;
  m.Host = std::move(host);
  m.NetWork = net;
  return m;
}

TEST(Logic, MatchTable) {
  struct Case {
    std::string line;
    std::string host;
    constant::NetWork net;
    bool want;
  };
  constexpr auto tcp = constant::NetWork::TCP;
  constexpr auto udp = constant::NetWork::UDP;
  // In the NOT over AND rows, host "a" fails the inner NOT, so the AND fails and the outer NOT
  // matches; host "b" over tcp satisfies both AND children, so the outer NOT fails. In the regex
  // row the pattern's own parentheses close with two groups still open, so they are not taken for
  // a sub-rule.
  const std::vector<Case> cases = {
      {"AND,((DOMAIN,a.example),(NETWORK,tcp)),X", "a.example", tcp, true},
      {"AND,((DOMAIN,a.example),(NETWORK,tcp)),X", "a.example", udp, false},
      {"AND,((DOMAIN,a.example),(NETWORK,tcp)),X", "b.example", tcp, false},
      // Groups need no separating comma.
      {"AND,((DOMAIN,a.example) (NETWORK,tcp)),X", "a.example", udp, false},
      {"AND,((DOMAIN,a.example) (NETWORK,tcp)),X", "a.example", tcp, true},
      // One pair of parentheses: no sub-rules at all.
      {"AND,(DOMAIN,a.example),X", "b.example", udp, true},
      {"OR,(DOMAIN,a.example),X", "a.example", tcp, false},
      {"OR,((DOMAIN,a),(DOMAIN,b)),X", "b", tcp, true},
      {"OR,((DOMAIN,a),(DOMAIN,b)),X", "c", tcp, false},
      {"NOT,((DOMAIN,a.example)),X", "a.example", tcp, false},
      {"NOT,((DOMAIN,a.example)),X", "b.example", tcp, true},
      {"AND,((OR,((DOMAIN,a),(DOMAIN,b))),(NETWORK,udp)),X", "b", udp, true},
      {"AND,((OR,((DOMAIN,a),(DOMAIN,b))),(NETWORK,udp)),X", "b", tcp, false},
      {"AND,((OR,((DOMAIN,a),(DOMAIN,b))),(NETWORK,udp)),X", "c", udp, false},
      {"NOT,((AND,((NOT,((DOMAIN,a))),(NETWORK,tcp)))),X", "a", tcp, true},
      {"NOT,((AND,((NOT,((DOMAIN,a))),(NETWORK,tcp)))),X", "b", tcp, false},
      {"OR,((DOMAIN-REGEX,^x(a|b)$),(DOMAIN,c)),X", "xb", tcp, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.host);
    auto rule = MustParse(c.line);
    ASSERT_TRUE(rule);
    Metadata m = Conn(c.host, c.net);
    const auto got = rule->Match(m, {});
    EXPECT_EQ(got.matched, c.want);
    // The target is compared only on a match, where it must be the outer rule's X although the
    // children were parsed without one.
    if (got.matched) {
      EXPECT_EQ(got.target, "X");
    }
  }
}

TEST(Logic, NormalisedPayloads) {
  struct Case {
    std::string line;
    std::string payload;
  };
  // Type names come from constant::String, not from the line, so DOMAIN prints as "Domain".
  // Parameters such as no-resolve drop out because only type and payload are printed for each
  // child.
  const std::vector<Case> cases = {
      {"AND,((DOMAIN,a.example),(NETWORK,tcp)),X", "((Domain,a.example) && (Network,tcp))"},
      {"AND,((OR,((DOMAIN,a),(DOMAIN,b))),(NETWORK,udp)),X", "((OR,((Domain,a) || (Domain,b))) && (Network,udp))"},
      {"NOT,((DOMAIN,a.example)),X", "(!(Domain,a.example))"},
      {"AND,(DOMAIN,a.example),X", "()"},
      {"OR,((IP-CIDR,10.1.0.0/8,no-resolve),(RULE-SET,ads)),X", "((IPCIDR,10.1.0.0/8) || (RuleSet,ads))"},
      {"NOT,((NOT,((DOMAIN-SUFFIX,A.Example)))),X", "(!(NOT,(!(DomainSuffix,a.example))))"},
      {"SUB-RULE,(NETWORK,tcp),L", "(NETWORK,tcp)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rule = MustParse(c.line);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->Payload(), c.payload);
    EXPECT_EQ(rule->Payload(), c.payload);  // stays after the first computation
  }
}

TEST(Logic, ConcurrentFirstPayloadCallsAgree) {
  auto rule = MustParse("AND,((DOMAIN,a),(OR,((NETWORK,tcp),(DST-PORT,53)))),X");
  ASSERT_TRUE(rule);
  // Sized before the threads start: each one writes its own element, so the vector needs no lock.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it while earlier threads run.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = rule->Payload(); });
  // Joining comes before the results are read, and a std::thread destroyed while still joinable
  // would end the program.
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "((Domain,a) && (OR,((Network,tcp) || (DstPort,53))))");
}

TEST(Logic, SubRulesKeepTheirOwnParams) {
  auto rule = MustParse("AND,((IP-CIDR,10.0.0.0/8,no-resolve),(NETWORK,tcp)),X");
  ASSERT_TRUE(rule);
  Metadata m = Conn("a.example");
  RuleMatchHelper helper;
  // Fails the test if it is called: with no DstIP set, the IP-CIDR child has to fail by itself
  // because its own no-resolve survived the outer parse.
  helper.ResolveIP = [] { ADD_FAILURE() << "no-resolve sub-rule resolved"; };
  EXPECT_FALSE(rule->Match(m, helper).matched);
  m.DstIP = netip::Addr::MustParse("10.2.3.4");
  EXPECT_TRUE(rule->Match(m, helper).matched);
}

TEST(Logic, ProviderNamesOfEverySubRuleInOrder) {
  // The sets b and c sit one level down, inside an AND and a NOT, so finding them requires the
  // call to descend into nested logic rules.
  auto rule = MustParse("OR,((RULE-SET,a),(AND,((DOMAIN,x),(RULE-SET,b,src))),(NOT,((RULE-SET,c)))),X");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->ProviderNames(), (std::vector<std::string>{"a", "b", "c"}));
  auto plain = MustParse("AND,((DOMAIN,x),(NETWORK,tcp)),X");
  EXPECT_TRUE(plain->ProviderNames().empty());
}

TEST(Logic, ConstructorsDirectly) {
  auto a = NewAND("((DOMAIN,a))", "T", kParse);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->RuleType(), RuleType::AND);
  EXPECT_EQ((*a)->Rules().size(), 1u);
  // The single pair spans the payload and contains no group, so NOT counts zero sub-rules and
  // refuses.
  auto n = NewNOT("(DOMAIN,a)", "T", kParse);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "not rule must contain one rule");
  // The parse function sees an empty target, the sub-rule's params and no
  // sub-rule map.
  std::vector<std::string> calls;
  // Records its arguments and then calls the real parser, so NewOR still receives rules.
  // Parameters are joined with a leading bar, which gives "|no-resolve|src" for the first group
  // and nothing for the second.
  const ParseRuleFunc spy = [&](std::string_view tp, std::string_view payload, std::string_view target,
                                const std::vector<std::string>& params,
                                const SubRulesPtr& subRules) -> Result<RulePtr> {
    std::string joined;
    for (const auto& p : params) joined += "|" + p;
    calls.push_back(fmt::format("{} {} [{}]{} {}", tp, payload, target, joined, subRules ? "map" : "nomap"));
    return rules::ParseRule(tp, payload, target, params, subRules);
  };
  auto o = NewOR("((ip-cidr,1.0.0.0/8,no-resolve,src),(domain,a))", "T", spy);
  ASSERT_TRUE(o);
  // The types arrive in upper case although the payload has them in lower case.
  EXPECT_EQ(calls, (std::vector<std::string>{"IP-CIDR 1.0.0.0/8 []|no-resolve|src nomap", "DOMAIN a [] nomap"}));
}

TEST(ParsePayload, TopLevelGroupsOnly) {
  // The groups inside AND and NOT close at a deeper level and stay part of their parent's text,
  // which leaves three.
  auto rules = parsePayload("((DOMAIN,a),(AND,((DOMAIN,b),(DOMAIN,c))),(NOT,((DOMAIN,d))))", kParse);
  ASSERT_TRUE(rules) << rules.error().text();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0]->RuleType(), RuleType::Domain);
  EXPECT_EQ((*rules)[1]->RuleType(), RuleType::AND);
  EXPECT_EQ((*rules)[2]->RuleType(), RuleType::NOT);
  // Text between the groups is ignored.
  rules = parsePayload("(junk(DOMAIN,a) and (DOMAIN,b)!)", kParse);
  ASSERT_TRUE(rules) << rules.error().text();
  EXPECT_EQ(rules->size(), 2u);
  // Siblings that do not span the whole payload are all taken.
  rules = parsePayload("(DOMAIN,a),(DOMAIN,b)", kParse);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->size(), 2u);
}

// "NOT,((NOT,((…(DOMAIN,a)…))))" with this many logic levels.
std::string DeepNot(int levels) {
  // Two levels give "NOT,((NOT,((DOMAIN,a))))". The target is left for the caller to append, so
  // the same text can also serve as a sub-rule.
  std::string line;
  for (int i = 0; i < levels; ++i) line += "NOT,((";
  line += "DOMAIN,a";
  for (int i = 0; i < levels; ++i) line += "))";
  return line;
}

TEST(ParsePayload, NestingIsBoundedAtThirtyTwoLevels) {
  const std::string error = "logic rules nested deeper than 32 levels";
  struct Case {
    int levels;
    bool ok;
  };
  // 10,000 levels overflowed the stack when every level was parsed.
  for (const Case c : {Case{1, true}, Case{31, true}, Case{32, true}, Case{33, false}, Case{10'000, false}}) {
    SCOPED_TRACE(c.levels);
    const std::string line = DeepNot(c.levels) + ",X";
    auto rule = Parse(line);
    if (!c.ok) {
      ASSERT_FALSE(rule);
      EXPECT_EQ(rule.error().text(), error);
      continue;
    }
    ASSERT_TRUE(rule) << rule.error().text();
    // An odd count of NOTs turns the match of a around.
    Metadata a = Conn("a");
    Metadata b = Conn("b");
    EXPECT_EQ((*rule)->Match(a, {}).matched, c.levels % 2 == 0);
    EXPECT_EQ((*rule)->Match(b, {}).matched, c.levels % 2 == 1);
  }
  // The bound is on the nesting, not on the count: wide lines and lines
  // taken one after another at the limit are fine.
  std::string wide = "OR,(";
  // Each group is 31 levels deep and the OR around it makes 32, exactly the limit. Levels are
  // given back between siblings, so a thousand of them still parse.
  for (int i = 0; i < 1000; ++i) wide += fmt::format("({}),", DeepNot(31));
  // Turns the trailing comma left by the loop into the list's closing parenthesis.
  wide.back() = ')';
  auto or_rule = Parse(wide + ",X");
  ASSERT_TRUE(or_rule) << or_rule.error().text();
  EXPECT_EQ((*or_rule)->RuleType(), RuleType::OR);
  Metadata b = Conn("b");
  // 31 negations are an odd count, so host "b" already matches the first child.
  EXPECT_TRUE((*or_rule)->Match(b, {}).matched);
  auto again = Parse(DeepNot(32) + ",X");
  EXPECT_TRUE(again) << again.error().text();
  // Straight at the logic parser, a payload nested too deep fails the same way.
  const std::string payload = DeepNot(40).substr(std::string_view("NOT,").size());
  auto direct = NewNOT(payload, "X", kParse);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), error);
  // This text starts with "(" and ends with ")", so it passes the first check and only the scan
  // finds the unclosed group.
  auto unbalanced = parsePayload("((DOMAIN,a)", kParse);
  ASSERT_FALSE(unbalanced);
  EXPECT_EQ(unbalanced.error().text(), "format error is missing )");
  // The first two closing parentheses empty the stack, and the third finds nothing open.
  auto stray = parsePayload("((DOMAIN,a)))", kParse);
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().text(), "missing '('");
}

// Sub-rule tables as the configuration builds them.
class SubRuleTable : public ::testing::Test {
 protected:
  // Creates the list even when there are no lines. Rules get the shared table itself, so a line
  // may name a list that is added later.
  void Add(const std::string& name, const std::vector<std::string>& lines) {
    auto& list = (*table_)[name];
    for (const auto& line : lines) list.push_back(MustParse(line, table_));
  }

  // The fixture's owning reference; rules parsed against the table do not keep it alive.
  SubRulesPtr table_ = std::make_shared<SubRules>();
};

TEST_F(SubRuleTable, PassRuleTargetsAreSkipped) {
  (*table_)["L"];
  Add("L", {"DOMAIN,a.example,PASS-RULE", "DOMAIN-SUFFIX,example,Proxy"});
  auto rule = MustParse("SUB-RULE,(NETWORK,tcp),L", table_);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->RuleType(), RuleType::SubRules);
  EXPECT_EQ(rule->Adapter(), "L");

  // The first rule matches with PASS-RULE and is passed over, so the suffix rule gives the target.
  Metadata m = Conn("a.example");
  auto got = rule->Match(m, {});
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.target, "Proxy");

  // The condition fails on UDP, so the list is not walked.
  Metadata u = Conn("a.example", constant::NetWork::UDP);
  EXPECT_FALSE(rule->Match(u, {}).matched);

  // Here the condition holds but no rule in the list takes the host, and the target comes back
  // empty.
  Metadata other = Conn("a.other");
  got = rule->Match(other, {});
  EXPECT_FALSE(got.matched);
  EXPECT_EQ(got.target, "");
}

TEST_F(SubRuleTable, CheckPassRuleSkipsToo) {
  Add("L", {"DOMAIN,a.example,Group", "MATCH,Last"});
  auto rule = MustParse("SUB-RULE,(DOMAIN-SUFFIX,example),L", table_);
  Metadata m = Conn("a.example");
  std::vector<std::string> asked;
  RuleMatchHelper helper;
  helper.CheckPassRule = [&](const std::string& name) {
    asked.push_back(name);
    return name == "Group";
  };
  const auto got = rule->Match(m, helper);
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.target, "Last");
  // Asked in list order for each matching rule: "Group" is passed over, "Last" is taken.
  EXPECT_EQ(asked, (std::vector<std::string>{"Group", "Last"}));
}

TEST_F(SubRuleTable, NestedListsAndAnInnerListWithoutMatchEndsTheWalk) {
  (*table_)["outer"];
  (*table_)["inner"];
  (*table_)["empty"];
  // For c.example the only matching rule is a PASS-RULE, which counts as no match, so "inner" ends
  // just as it does for d.example.
  Add("inner", {"DOMAIN,b.example,InnerProxy", "DOMAIN,c.example,PASS-RULE"});
  Add("outer", {"SUB-RULE,(DOMAIN-SUFFIX,example),inner", "MATCH,OuterLast"});
  Add("empty", {});
  auto top = MustParse("SUB-RULE,(NETWORK,tcp),outer", table_);
  ASSERT_TRUE(top);

  Metadata b = Conn("b.example");
  auto got = top->Match(b, {});
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.target, "InnerProxy");

  // Nothing in "inner" for these: the outer walk stops although its MATCH
  // would take them.
  for (const char* host : {"c.example", "d.example"}) {
    Metadata m = Conn(host);
    got = top->Match(m, {});
    EXPECT_FALSE(got.matched) << host;
  }
  // The nested condition fails: the outer list goes on to its MATCH.
  Metadata far = Conn("a.other");
  got = top->Match(far, {});
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.target, "OuterLast");

  // A list that names no list in the table, and an empty list.
  auto missing = MustParse("SUB-RULE,(NETWORK,tcp),nowhere", table_);
  EXPECT_FALSE(missing->Match(b, {}).matched);
  auto empty = MustParse("SUB-RULE,(NETWORK,tcp),empty", table_);
  EXPECT_FALSE(empty->Match(b, {}).matched);
}

TEST_F(SubRuleTable, ListsFilledAfterTheRuleWasParsedAreSeen) {
  auto rule = MustParse("SUB-RULE,(NETWORK,udp),late", table_);
  Metadata m = Conn("x", constant::NetWork::UDP);
  EXPECT_FALSE(rule->Match(m, {}).matched);
  // The name is looked up at each match, so a list added after parsing is found by the same rule
  // object.
  Add("late", {"MATCH,Later"});
  const auto got = rule->Match(m, {});
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.target, "Later");
}

TEST_F(SubRuleTable, ACircularTableEndsWithoutMatchInsteadOfRecursingForever) {
  Add("A", {"SUB-RULE,(NETWORK,tcp),B"});
  Add("B", {"SUB-RULE,(NETWORK,tcp),A"});
  // Both conditions hold for tcp, so each hop between A and B adds one to the depth until it
  // passes kMaxSubRuleDepth.
  auto rule = MustParse("SUB-RULE,(NETWORK,tcp),A", table_);
  Metadata m = Conn("x");
  EXPECT_FALSE(rule->Match(m, {}).matched);
}

TEST_F(SubRuleTable, TheTableIsHeldWeaklySoNestedListsLeaveNoCycle) {
  Add("A", {"SUB-RULE,(NETWORK,tcp),B"});
  Add("B", {"MATCH,P"});
  auto rule = MustParse("SUB-RULE,(NETWORK,tcp),A", table_);
  // Watches without owning: expired() after the reset shows that neither the rule nor the nested
  // rules stored inside the table held it.
  std::weak_ptr<SubRules> watch = table_;
  Metadata m = Conn("x");
  EXPECT_TRUE(rule->Match(m, {}).matched);
  table_.reset();
  EXPECT_TRUE(watch.expired());
  // Without its table the rule matches nothing.
  EXPECT_FALSE(rule->Match(m, {}).matched);
}

// With a null table the weak pointer starts out empty, so the condition may hold but there is no
// list to walk.
TEST(SubRule, WithoutTableNeverMatches) {
  auto rule = MustParse("SUB-RULE,(NETWORK,tcp),L");
  Metadata m = Conn("x");
  EXPECT_FALSE(rule->Match(m, {}).matched);
}

}  // namespace
}  // namespace drovane::rules::logic
