/*
 * Tests the rule functions and the QML model by direct calls, without a QML engine. The field
 * tests pass no localisations, so the messages compared are the English fallbacks. The row tests
 * cover both the typed grading and its map and string form. The colour test compares hues with a
 * tolerance, since a colour is rounded to 8 bits per channel on its way through harmonizeColor().
 */
#include "views/kalvento/rule_model.h"

#include <cmath>

#include "common/dynamic_color.h"

#include <gtest/gtest.h>

namespace kalvento {
namespace {

// Sets just the two fields that checkRuleValidity() reads itself; nullopt stands for a rule
// without a target.
Rule rule(RuleAction a, std::optional<QString> target) {
  Rule r;
  r.ruleAction = a;
  r.ruleTarget = std::move(target);
  return r;
}

TEST(RuleDialog, FieldsAreTrimmedAndBounded) {
  const auto ok = checkRuleFields(RuleAction::DOMAIN, "  example.test ", " DIRECT ", std::nullopt);
  EXPECT_FALSE(ok.content || ok.target);
  const auto empty = checkRuleFields(RuleAction::DOMAIN, "   ", "", std::nullopt);
  EXPECT_EQ(empty.content, QStringLiteral("Content cannot be empty"));
  EXPECT_EQ(empty.target, QStringLiteral("Rule target cannot be empty"));
  // The pair fixes the limit: 1024 characters pass and 1025 do not.
  EXPECT_TRUE(checkRuleFields(RuleAction::DOMAIN, QString(1025, 'a'), "DIRECT", std::nullopt).content);
  EXPECT_FALSE(checkRuleFields(RuleAction::DOMAIN, QString(1024, 'a'), "DIRECT", std::nullopt).content);
  // A newline or comma would make another rule of the line the core reads.
  EXPECT_TRUE(checkRuleFields(RuleAction::DOMAIN, "a.test\nMATCH", "DIRECT", std::nullopt).content);
  EXPECT_TRUE(checkRuleFields(RuleAction::DOMAIN, "a.test,no-resolve", "DIRECT", std::nullopt).content);
  EXPECT_TRUE(checkRuleFields(RuleAction::DOMAIN, "a.test", "DIRECT,extra", std::nullopt).target);
  // A lone carriage return counts as a break too. It sits inside the word because one at the end
  // would be trimmed away.
  EXPECT_TRUE(checkRuleFields(RuleAction::DOMAIN, "a.test", "DIR\rECT", std::nullopt).target);
  // The commas that fail for DOMAIN above are accepted here, since a logical payload lists other
  // rules.
  for (RuleAction a : {RuleAction::AND, RuleAction::OR, RuleAction::NOT})
    EXPECT_FALSE(checkRuleFields(a, "((DOMAIN,a.test),(NETWORK,udp))", "DIRECT", std::nullopt).content);
}

TEST(RuleDialog, EditingKeepsTheIdAndAddingTakesANewOne) {
  const Rule edited = finishRule(42, RuleAction::IP_CIDR, " 10.0.0.0/8 ", " REJECT ", true, true);
  EXPECT_EQ(edited.id, 42);
  EXPECT_EQ(edited.content, QStringLiteral("10.0.0.0/8"));
  EXPECT_EQ(edited.ruleTarget, QStringLiteral("REJECT"));
  EXPECT_TRUE(edited.noResolve && edited.src);
  // Two additions with identical fields must still get different ids, so an id cannot be derived
  // from the fields.
  const Rule a = finishRule(std::nullopt, RuleAction::DOMAIN, "a.test", "DIRECT", false, false);
  const Rule b = finishRule(std::nullopt, RuleAction::DOMAIN, "a.test", "DIRECT", false, false);
  EXPECT_GT(a.id, 0);
  EXPECT_NE(a.id, b.id);
  EXPECT_FALSE(a.ruleProvider || a.subRule);
}

TEST(RuleRow, ValidityColours) {
  // An empty std::function is the "no check" case.
  const std::function<bool(const Rule&)> none;
  EXPECT_EQ(checkRuleValidity(rule(RuleAction::DOMAIN, "direct"), false, none), RuleValidity::direct);
  EXPECT_EQ(checkRuleValidity(rule(RuleAction::DOMAIN, "Reject"), false, none), RuleValidity::reject);
  EXPECT_EQ(checkRuleValidity(rule(RuleAction::DOMAIN, "MATCH"), true, none), RuleValidity::match);
  // When MATCH is not allowed it is treated like any other target name, and with no check that
  // ends as invalid.
  EXPECT_EQ(checkRuleValidity(rule(RuleAction::DOMAIN, "MATCH"), false, none), RuleValidity::invalid);
  // Without a check, a group target and a sub-rule are never usable.
  EXPECT_EQ(checkRuleValidity(rule(RuleAction::DOMAIN, "Proxies"), true, none), RuleValidity::invalid);
  // The target DIRECT shows that the built-in names are skipped for a sub-rule.
  EXPECT_EQ(checkRuleValidity(rule(RuleAction::SUB_RULE, "DIRECT"), true, none), RuleValidity::invalid);
  EXPECT_EQ(checkRuleValidity(rule(RuleAction::DOMAIN, std::nullopt), true, none), RuleValidity::invalid);
  // The callback answers whether the rule is invalid, so false means usable.
  const auto usable = [](const Rule&) { return false; };
  EXPECT_EQ(checkRuleValidity(rule(RuleAction::DOMAIN, "Proxies"), false, usable), RuleValidity::valid);
  EXPECT_EQ(checkRuleValidity(rule(RuleAction::SUB_RULE, "sub"), false, usable), RuleValidity::valid);
  EXPECT_EQ(KalventoRuleModel::validity({{"ruleAction", "DOMAIN"}, {"ruleTarget", "direct"}}, false, 0),
            QStringLiteral("direct"));
  // The map has no target, and the 2 stands for a check that answers true.
  EXPECT_EQ(KalventoRuleModel::validity({{"ruleAction", "SUB_RULE"}}, false, 2), QStringLiteral("invalid"));
}

TEST(RuleDialog, OffersTheAddedTypesByKeyword) {
  KalventoRuleModel m;
  // ASSERT stops the test here, because first() must not be called on an empty list.
  ASSERT_FALSE(m.actions().isEmpty());
  EXPECT_EQ(m.actions().first(), QStringLiteral("DOMAIN"));
  EXPECT_TRUE(m.actions().contains(QStringLiteral("DOMAIN-SUFFIX")));
  // SUB-RULE is not offered for adding, though checkRuleValidity() still handles rules that have
  // it.
  EXPECT_FALSE(m.actions().contains(QStringLiteral("SUB-RULE")));
  EXPECT_FALSE(m.actions().contains(QStringLiteral("MATCH")));
  EXPECT_TRUE(KalventoRuleModel::hasFlags("IP-CIDR"));
  EXPECT_FALSE(KalventoRuleModel::hasFlags("DOMAIN"));
  EXPECT_EQ(m.finish(7, "IP-CIDR6", "::/0", "DIRECT", true, false).value("id").toString(), QStringLiteral("7"));
}

TEST(RuleRow, TargetColoursTurnTowardsThePrimaryHueByAtMost15Degrees) {
  const auto hue = [](quint32 argb) { return color::Hct::fromInt(argb).hue(); };
  // The distance the shorter way round: 350 and 10 give 180 - |340 - 180| = 20, so the case across
  // 0 degrees is measured properly.
  const auto apart = [](double a, double b) { return 180.0 - std::abs(std::abs(a - b) - 180.0); };
  struct Case {
    quint32 design, primary;
  };
  // Far away (turned 15), near (turned half way), the same hue (unchanged),
  // across 0 degrees.
  for (const Case& c : {Case{kRuleDirectGreen, 0xFF3564DCu}, Case{kRuleDirectGreen, 0xFF55B050u},
                        Case{kRuleDirectGreen, kRuleDirectGreen}, Case{0xFFE91E63u, 0xFFFF5722u}}) {
    const double from = hue(c.design), to = hue(c.primary), out = hue(harmonizeColor(c.design, c.primary));
    // Repeats the expected amount: hues 100 apart want min(50, 15) = 15, hues 8 apart want 4.
    const double wanted = std::min(apart(from, to) * 0.5, 15.0);
    EXPECT_NEAR(apart(from, out), wanted, 1.0) << std::hex << c.design << " towards " << c.primary;
    // The check above measures only how far the hue moved. This one catches a turn the wrong way,
    // which would widen the gap to the primary; the 0.5 allows for rounding.
    EXPECT_LE(apart(out, to), apart(from, to) + 0.5);
    EXPECT_NEAR(color::Hct::fromInt(harmonizeColor(c.design, c.primary)).tone(), color::Hct::fromInt(c.design).tone(), 1.0);
  }
  const QColor tertiary(0xFF112233u), secondary(0xFF445566u), error(0xFFBA1A1Au), primary(0xFF3564DCu);
  EXPECT_EQ(KalventoRuleModel::targetColor("invalid", primary, tertiary, secondary, error), error);
  EXPECT_EQ(KalventoRuleModel::targetColor("match", primary, tertiary, secondary, error), tertiary);
  // A default QColor is invalid, which targetColor() takes as no tertiary, so secondary is used.
  EXPECT_EQ(KalventoRuleModel::targetColor("valid", primary, QColor(), secondary, error), secondary);
  EXPECT_EQ(KalventoRuleModel::targetColor("direct", primary, tertiary, secondary, error).rgba(),
            harmonizeColor(kRuleDirectGreen, primary.rgba()));
}

}  // namespace
}  // namespace kalvento
