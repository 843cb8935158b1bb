/*
 * Checks how rule lines become Rule records and lines again, how a rule gets its order key, and
 * how the rule enums map to texts. The parse and rawValue tests run over tables, so a new case is
 * mostly a new row, and the line's text is printed with a failure. Cases that no line can produce,
 * such as a rule without a target, are built field by field instead.
 */
#include "models/models.h"

#include <gtest/gtest.h>

#include "common/app_error.h"

namespace kalvento {
namespace {

// One input line and the fields expected from it. An empty {} in a row means that the field must
// be unset, which is not the same as an empty text.
struct Line {
  const char* text;
  RuleAction action;
  std::optional<QString> content, target, provider, subRule;
  bool noResolve, src;
};

TEST(RuleParse, KernelLines) {
  const Line cases[] = {
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", RuleAction::IP_CIDR, "10.0.0.0/8", "DIRECT", {}, {}, true, false},
      {"SRC-IP-CIDR, 192.168.0.0/16 ,DIRECT,src,no-resolve", RuleAction::SRC_IP_CIDR, "192.168.0.0/16", "DIRECT", {},
       {}, true, true},
      {"RULE-SET,ads,REJECT", RuleAction::RULE_SET, {}, "REJECT", "ads", {}, false, false},
      {"SUB-RULE,(NETWORK,udp),sub", RuleAction::SUB_RULE, "(NETWORK,udp)", {}, {}, "sub", false, false},
      {"AND,((DOMAIN,a.lan),(NETWORK,UDP)),Proxy", RuleAction::AND, "((DOMAIN,a.lan),(NETWORK,UDP))", "Proxy", {}, {},
       false, false},
      {"DOMAIN-SUFFIX,example.com,Proxy", RuleAction::DOMAIN_SUFFIX, "example.com", "Proxy", {}, {}, false, false},
      {"DOMAIN-SUFFIX,host.lan,PROXY,no-resolve", RuleAction::DOMAIN_SUFFIX, "host.lan", "PROXY", {}, {}, true, false},
      {"DOMAIN-SUFFIX,srchost.lan,DIRECT", RuleAction::DOMAIN_SUFFIX, "srchost.lan", "DIRECT", {}, {}, false, false},
      {"MATCH,DIRECT", RuleAction::MATCH, "DIRECT", "DIRECT", {}, {}, false, false},
      {"UNKNOWN-KIND,x,y", RuleAction::DOMAIN, "x", "y", {}, {}, false, false},
      // A regular expression with an unbalanced parenthesis splits at every comma.
      {"DOMAIN-REGEX,^a(b,DIRECT", RuleAction::DOMAIN_REGEX, "^a(b", "DIRECT", {}, {}, false, false},
      {"", RuleAction::DOMAIN, {}, "DIRECT", {}, {}, false, false},
  };
  for (const Line& c : cases) {
    // Passing an id shows that a given one is kept, and makes the result the same on every run.
    const Rule r = Rule::parse(QString::fromLatin1(c.text), 7);
    EXPECT_EQ(r.id, 7) << c.text;
    EXPECT_EQ(r.ruleAction, c.action) << c.text;
    EXPECT_EQ(r.content, c.content) << c.text;
    EXPECT_EQ(r.ruleTarget, c.target) << c.text;
    EXPECT_EQ(r.ruleProvider, c.provider) << c.text;
    EXPECT_EQ(r.subRule, c.subRule) << c.text;
    EXPECT_EQ(r.noResolve, c.noResolve) << c.text;
    EXPECT_EQ(r.src, c.src) << c.text;
  }
  EXPECT_GT(Rule::parse("MATCH,DIRECT").id, 0);  // no id given: a new one
  // Each is left with fewer than two parts: the second loses its two parameter words and keeps
  // only MATCH, and the third has nothing but blanks between its commas.
  for (const char* bad : {"MATCH", "src,no-resolve,MATCH", " , ,"}) {
    EXPECT_THROW(Rule::parse(QString::fromLatin1(bad)), AppError) << bad;
  }
}

TEST(RuleParse, RawValue) {
  // Pairs of a line and what rawValue() gives for it. They differ where parsing fills more than
  // the line said, as with MATCH, whose one word lands in content and target, or where the kind
  // drops a parameter.
  const std::pair<const char*, const char*> cases[] = {
      {"GEOIP,CN,DIRECT,src,no-resolve", "GEOIP,CN,DIRECT,src,no-resolve"},
      {"DOMAIN,host.lan,DIRECT,no-resolve", "DOMAIN,host.lan,DIRECT"},  // DOMAIN takes no parameters
      {"RULE-SET,adsets,REJECT", "RULE-SET,adsets,REJECT"},
      {"MATCH,DIRECT", "MATCH,DIRECT,DIRECT"},
      {"SUB-RULE,(OR,((NETWORK,TCP),(DOMAIN,x.lan))),inner", "SUB-RULE,(OR,((NETWORK,TCP),(DOMAIN,x.lan))),inner"},
      {"NOT,((DOMAIN,a.lan)),REJECT", "NOT,((DOMAIN,a.lan)),REJECT"},
  };
  for (const auto& [line, raw] : cases) EXPECT_EQ(Rule::parse(QString::fromLatin1(line), 1).rawValue(), raw) << line;

  // An absent payload never becomes "null": MATCH goes without, the others give no line.
  Rule match{1, RuleAction::MATCH, std::nullopt, QStringLiteral("Proxy"), {}, {}, false, false, {}};
  // MATCH is the one kind that may lack a payload, so its line has two parts.
  EXPECT_EQ(match.rawValue(), "MATCH,Proxy");
  Rule domain{1, RuleAction::DOMAIN, std::nullopt, QStringLiteral("DIRECT"), {}, {}, false, false, {}};
  EXPECT_EQ(domain.rawValue(), std::nullopt);
  Rule ruleSet{1, RuleAction::RULE_SET, QStringLiteral("x"), QStringLiteral("DIRECT"), {}, {}, false, false, {}};
  EXPECT_EQ(ruleSet.rawValue(), std::nullopt);  // its payload is the provider
  Rule noTarget{1, RuleAction::DOMAIN, QStringLiteral("a.lan"), {}, {}, {}, false, false, {}};
  EXPECT_EQ(noTarget.rawValue(), std::nullopt);
}

TEST(RuleParse, AutoOrder) {
  const Rule r = Rule::parse("DOMAIN,a.lan,DIRECT", 1);
  EXPECT_EQ(r.autoOrder(std::nullopt).order, "a0");
  const auto before = r.autoOrder(QStringLiteral("a0")).order;
  ASSERT_TRUE(before);
  // Only the sorting is checked, not the key's text, so the way keys are generated can change
  // without breaking the test.
  EXPECT_LT(*before, QStringLiteral("a0"));
  const Rule ordered = r.copyWith([](Rule& x) { x.order = QStringLiteral("b5"); });
  // Compares the whole record, which shows that the key passed in has no effect on a rule that
  // already has one.
  EXPECT_EQ(ordered.autoOrder(QStringLiteral("a0")), ordered);
}

TEST(RuleAction, NamesAndKeywords) {
  EXPECT_EQ(name(RuleAction::DOMAIN_SUFFIX), "DOMAIN_SUFFIX");
  EXPECT_EQ(keyword(RuleAction::PROCESS_NAME_REGEX), "PROCESS-NAME-REGEX");
  EXPECT_EQ(keyword(RuleAction::IP_CIDR6), "IP-CIDR6");
  EXPECT_EQ(keyword(RuleAction::SRC_IP_SUFFIX), "SRC-IP-SUFFIX");
  EXPECT_EQ(name(RuleAction::MATCH), "MATCH");
  // Lookup is by the enum's name with an underscore; the keyword with a hyphen, as used in rule
  // lines, is not accepted.
  EXPECT_EQ(enumByName<RuleAction>(QStringLiteral("SUB_RULE")), RuleAction::SUB_RULE);
  EXPECT_EQ(enumByName<RuleAction>(QStringLiteral("SUB-RULE")), std::nullopt);
  EXPECT_EQ(enumByName<RuleScene>(QStringLiteral("custom")), RuleScene::custom);
  // Case counts in the lookup.
  EXPECT_EQ(enumByName<RuleScene>(QStringLiteral("Custom")), std::nullopt);
  EXPECT_EQ(enumByName<OverwriteType>(QStringLiteral("script")), OverwriteType::script);
  EXPECT_EQ(getDesc(RuleAction::MATCH), "Match all requests, no conditions needed");
  EXPECT_EQ(getDesc(RuleAction::SUB_RULE), "Match to sub-rule, pay attention to the use of parentheses");
  EXPECT_EQ(getDesc(static_cast<RuleAction>(40)), getDesc(RuleAction::MATCH));
  EXPECT_EQ(addedRuleActions().size(), 30);
  // hasParams() adds 1 for each kind that takes src and no-resolve. The total guards rawValue(),
  // which drops both words for the other kinds, so a kind that gains or loses parameters has to
  // change this number too.
  int params = 0;
  for (RuleAction a : enumValues<RuleAction>()) params += hasParams(a);
  EXPECT_EQ(params, 7);
}

}  // namespace
}  // namespace kalvento
