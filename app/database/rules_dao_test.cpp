/*
 * Checks rule lists and their links against a real SQLite file in a temporary directory. Writes go
 * in through the data access object or a bulk restore, and the tests read them back as ordered
 * ids, row counts or watched values. The calls are asynchronous, so Await turns each into a plain
 * result before the next step starts. Expected orders follow from the links' text keys, where a0
 * sorts before a1.
 */
#include "database/rules_dao.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/indexing.h"
#include "database/database.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using testing::Ids;
using testing::OnWorker;

// The content is derived from the id, so rule 10 holds r10. Without an order the rule carries no
// key of its own.
Rule R(qint64 id, std::optional<QString> order = std::nullopt, const char* target = "DIRECT") {
  Rule r;
  r.id = id;
  r.ruleAction = RuleAction::DOMAIN;
  r.content = QStringLiteral("r%1").arg(id);
  r.ruleTarget = QString::fromLatin1(target);
  r.order = std::move(order);
  return r;
}

class RulesDaoTest : public ::testing::Test {
 protected:
  // Declared before the database, so it is destroyed after it and the directory outlives the open
  // file.
  QTemporaryDir dir_;
  Database db_{dir_.filePath("db.sqlite")};
  RulesDao& dao_ = db_.rulesDao();

  // Global rules 1..3 with keys a0..a2, added rules 10, 11 of profile 5.
  void Seed() {
    // Each link gives profile, rule, scene and key. A null profile makes it global, and the null
    // keys are filled in by the restore.
    Await(db_.restore({}, {}, {R(1), R(2), R(3)},
                {{std::nullopt, 1, std::nullopt, std::nullopt},
                 {std::nullopt, 2, std::nullopt, std::nullopt},
                 {std::nullopt, 3, std::nullopt, std::nullopt}},
                {}));
    Await(dao_.putProfileAddedRule(5, R(10, "a0")));
    Await(dao_.putProfileAddedRule(5, R(11, "a1")));
  }
};

TEST_F(RulesDaoTest, ScenesAndGlobalListsAreSeparate) {
  Seed();
  // Profile 5 has links only in the added scene, and profile 6 has none.
  EXPECT_TRUE(Await(dao_.queryProfileCustomRules(5).get()).isEmpty());
  EXPECT_TRUE(Await(dao_.queryProfileDisabledRules(5).get()).isEmpty());
  EXPECT_TRUE(Await(dao_.queryProfileAddedRules(6).get()).isEmpty());
  EXPECT_EQ(Ids(Await(dao_._query().get())), (QList<qint64>{1, 2, 3}));
  EXPECT_EQ(Ids(Await(dao_.queryProfileAddedRules(5).get())), (QList<qint64>{10, 11}));
}

TEST_F(RulesDaoTest, AddedRulesLeaveOutDisabledGlobals) {
  Seed();
  Await(dao_.putDisabledLink(5, 2));
  // Globals come by descending key, 3 (a2) then 1 (a0), with 2 left out; the profile's own 11 (a1)
  // and 10 (a0) follow.
  EXPECT_EQ(Ids(Await(dao_.queryAddedRules(5).get())), (QList<qint64>{3, 1, 11, 10}));
  // The same global rule is present for any other profile.
  EXPECT_EQ(Ids(Await(dao_.queryAddedRules(6).get())), (QList<qint64>{3, 2, 1}));
}

TEST_F(RulesDaoTest, OrderChangesOnlyExistingLinks) {
  Seed();
  // Rule 10 is linked as added, not as custom, so no row matches and no link is created.
  EXPECT_EQ(Await(dao_.orderProfileCustomRule(5, "a5", 10)), 0);
  // A key below a0 puts rule 11 ahead of rule 10, whose own key stays as it was.
  const QString key = indexing().generateKeyBetween(std::nullopt, QString("a0"));
  EXPECT_EQ(Await(dao_.orderProfileAddedRule(5, key, 11)), 1);
  EXPECT_EQ(Ids(Await(dao_.queryProfileAddedRules(5).get())), (QList<qint64>{11, 10}));
}

TEST_F(RulesDaoTest, DisabledLinks) {
  EXPECT_GT(Await(dao_.putDisabledLink(5, 2)), 0);
  // Repeating the link still reports a positive result but leaves a single row.
  EXPECT_GT(Await(dao_.putDisabledLink(5, 2)), 0);
  EXPECT_EQ(Await(db_.count("profile_rule_mapping")), 1);
  EXPECT_TRUE(Await(dao_.delDisabledLink(5, 2)));
  EXPECT_FALSE(Await(dao_.delDisabledLink(5, 2)));
}

TEST_F(RulesDaoTest, PutOfAnExistingRuleStillWritesItsLink) {
  Await(dao_.putProfileAddedRule(5, R(1)));
  // The rule exists now: its write takes the update path, and the link of
  // another scene must still be written.
  EXPECT_GT(Await(dao_.putProfileCustomRule(5, R(1, "a0", "Proxy"))), 0);
  // One rule row now carries two links, one for each scene.
  EXPECT_EQ(Await(db_.count("profile_rule_mapping")), 2);
  EXPECT_EQ(Await(dao_.queryProfileCustomRules(5).get()).at(0).ruleTarget, "Proxy");
}

TEST_F(RulesDaoTest, RenameTargetOnlyInTheProfilesCustomRules) {
  Await(db_.restore({}, {}, {R(1, {}, "A")}, {{std::nullopt, 1, std::nullopt, std::nullopt}}, {}));
  Await(dao_.putProfileCustomRule(5, R(2, "a0", "A")));
  // AA contains the old name, so it shows that only a whole target matches.
  Await(dao_.putProfileCustomRule(5, R(3, "a1", "AA")));
  Await(dao_.putProfileCustomRule(6, R(4, "a0", "A")));
  EXPECT_EQ(Await(dao_.renameCustomRuleTarget(5, "B", "A")), 1);
  const auto custom = Await(dao_.queryProfileCustomRules(5).get());
  EXPECT_EQ(custom[0].ruleTarget, "B");
  EXPECT_EQ(custom[1].ruleTarget, "AA");
  EXPECT_EQ(Await(dao_._query().get()).at(0).ruleTarget, "A");
  EXPECT_EQ(Await(dao_.queryProfileCustomRules(6).get()).at(0).ruleTarget, "A");
}

TEST_F(RulesDaoTest, DeletedRulesTakeTheirLinks) {
  Await(dao_.putProfileCustomRule(5, R(1, "a0")));
  Await(dao_.putProfileCustomRule(5, R(2, "a1")));
  // Gives rule 1 a second link under another profile; deleting the rule must remove both, leaving
  // only the link of rule 2.
  Await(dao_.putDisabledLink(6, 1));
  Await(dao_._delAll({1}));
  EXPECT_EQ(Ids(Await(dao_.queryProfileCustomRules(5).get())), QList<qint64>{2});
  EXPECT_EQ(Await(dao_.profileCustomRulesCount(5).get()), 1);
  EXPECT_EQ(Await(db_.count("profile_rule_mapping")), 1);
}

TEST_F(RulesDaoTest, CustomCountFollowsWrites) {
  std::vector<qint64> seen;
  auto watch = dao_.profileCustomRulesCount(5).watch([&](const qint64& n) { seen.push_back(n); });
  // Waiting for the first read matters: a write made earlier could be part of it, and the sequence
  // would then start at 1.
  ASSERT_TRUE(testing::Eventually([&] { return seen == std::vector<qint64>{0}; }));
  Await(dao_.putProfileCustomRule(5, R(1, "a0")));
  ASSERT_TRUE(testing::Eventually([&] { return seen == std::vector<qint64>{0, 1}; }));
  Await(dao_._delAll({1}));
  ASSERT_TRUE(testing::Eventually([&] { return seen == std::vector<qint64>{0, 1, 0}; }));
}

TEST_F(RulesDaoTest, ResetOrdersReversesWithinAScene) {
  Await(db_.restore({}, {}, {R(1), R(2), R(3)},
              {{5, 1, RuleScene::added, std::nullopt}, {5, 2, RuleScene::added, std::nullopt},
               {5, 3, RuleScene::added, std::nullopt}},
              {}));
  EXPECT_EQ(Ids(Await(dao_.queryProfileAddedRules(5).get())), (QList<qint64>{1, 2, 3}));  // a0, a1, a2
  // Old keys are walked in descending order, so rule 3 (a2) receives the first new key and leads
  // the ascending list.
  Await(dao_.resetOrders());
  EXPECT_EQ(Ids(Await(dao_.queryProfileAddedRules(5).get())), (QList<qint64>{3, 2, 1}));
}

}  // namespace
}  // namespace kalvento
