#include "models/models.h"

#include <gtest/gtest.h>

namespace kalvento {
namespace {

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
      {"SUB-RULE,(NETWORK,udp),sub", RuleAction::SUB_RULE, "(NETWORK", {}, {}, "sub", false, false},
      {"DOMAIN-SUFFIX,example.com,Proxy", RuleAction::DOMAIN_SUFFIX, "example.com", "Proxy", {}, {}, false, false},
      {"UNKNOWN-KIND,x,y", RuleAction::DOMAIN, "x", "y", {}, {}, false, false},
      {"", RuleAction::DOMAIN, {}, "DIRECT", {}, {}, false, false},
  };
  for (const Line& c : cases) {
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
}

TEST(RuleAction, NamesAndKeywords) {
  EXPECT_EQ(name(RuleAction::DOMAIN_SUFFIX), "DOMAIN_SUFFIX");
  EXPECT_EQ(keyword(RuleAction::PROCESS_NAME_REGEX), "PROCESS-NAME-REGEX");
  EXPECT_EQ(name(RuleAction::MATCH), "MATCH");
  EXPECT_EQ(ruleActionByName("SUB_RULE"), RuleAction::SUB_RULE);
  EXPECT_EQ(ruleActionByName("SUB-RULE"), std::nullopt);
  EXPECT_EQ(ruleSceneByName("custom"), RuleScene::custom);
  EXPECT_EQ(ruleSceneByName("Custom"), std::nullopt);
  EXPECT_EQ(overwriteTypeByName("script"), OverwriteType::script);
}

}  // namespace
}  // namespace kalvento
