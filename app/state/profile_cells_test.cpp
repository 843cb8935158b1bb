/*
 * Checks the profile cells against a real SQLite file in a temporary folder, with the container's
 * database cell overridden to point at it. The database tests store profiles and overrides, then
 * compare what the cells compute from them. Dropping a table makes reads fail, which shows in one
 * test that no read happens and in another that a failure replaces the whole state. The draft test
 * needs no database and works with a root container and a child scope.
 */
#include "state/profile_cells.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "database/stored_forms.h"
#include "state/group_cells.h"
#include "testing/app_test_util.h"

namespace kalvento::state {
namespace {

using kalvento::testing::Await;
using kalvento::testing::Eventually;
using kalvento::testing::OnWorker;
using kalvento::testing::Settle;

Profile ProfileOf(qint64 id, OverwriteType type = OverwriteType::standard) {
  Profile p;
  p.id = id;
  p.label = QStringLiteral("p%1").arg(id);
  p.autoUpdateDuration = std::chrono::hours(24);
  p.overwriteType = type;
  return p;
}

Rule RuleOf(qint64 id, const QString& order, const QString& target = QStringLiteral("DIRECT")) {
  Rule r;
  r.id = id;
  r.content = QStringLiteral("r%1.example").arg(id);
  r.ruleTarget = target;
  r.order = order;
  return r;
}

// Keeps the order, so comparing ids also checks how the rules were sorted.
QList<qint64> RuleIds(const QList<Rule>& rules) {
  QList<qint64> out;
  for (const Rule& r : rules) out.append(r.id);
  return out;
}

class ProfileState : public ::testing::Test {
 protected:
  // Held for the fixture's life so the profile list keeps a listener between reads.
  void SetUp() override { profiles_ = c_.listen(profilesProvider, [](const auto&, const auto&) {}); }

  SetupState Setup(std::optional<qint64> id) {
    // setupStateProvider is autoDispose: the subscription holds the cell through the await, and
    // dropping it on return lets the next Setup compute from the database again. The tests need
    // that because rule, group and script writes aren't among the cell's inputs.
    auto sub = c_.listen(setupStateProvider(id), [](const auto&, const auto&) {});
    return Await(c_.await(setupStateProvider(id)));
  }
  void Store(const QList<Profile>& profiles) {
    // profiles must not be empty, as first() needs an element.
    Await(c_.notifier(profilesProvider)->putAndWait(profiles.first()));
    for (qsizetype i = 1; i < profiles.size(); ++i) Await(c_.notifier(profilesProvider)->putAndWait(profiles[i]));
    // Comparing sizes works for distinct ids stored into a list that was empty before.
    ASSERT_TRUE(Eventually([&] { return c_.read(profilesProvider).size() == profiles.size(); }));
  }

  // Order matters: destruction runs backwards, so the subscription and container go before the
  // database they use, and the database goes before its folder is removed.
  QTemporaryDir dir_;
  Database db_{dir_.filePath("db.sqlite")};
  cells::Container c_{{databaseProvider.overrideWithValue(&db_)}};
  cells::Subscription profiles_;
};

TEST_F(ProfileState, NoIdReadsNothing) {
  PatchVantorConfig patch;
  patch.dns.listen = "127.0.0.1:5353";
  c_.notifier(patchVantorConfigProvider)->setState(patch);
  c_.notifier(overrideDnsProvider)->setState(true);
  // The database is gone: any read would fail the state.
  OnWorker(db_, [](SqlEngine& e) { e.exec(QStringLiteral("DROP TABLE profile_rule_mapping")); });
  // The settings come through even with no id, since readSetupState copies them before it returns
  // early.
  const SetupState s = Setup(std::nullopt);
  EXPECT_EQ(s.profileId, std::nullopt);
  EXPECT_EQ(s.overwriteType, OverwriteType::standard);
  EXPECT_TRUE(s.addedRules.isEmpty() && s.rules.isEmpty() && s.proxyGroups.isEmpty());
  EXPECT_FALSE(s.script);
  EXPECT_TRUE(s.overrideDns);
  EXPECT_EQ(s.dns.listen, "127.0.0.1:5353");
}

TEST_F(ProfileState, OverridesByKind) {
  Store({ProfileOf(1), ProfileOf(2), ProfileOf(3, OverwriteType::custom), ProfileOf(4, OverwriteType::script)});
  // Global rules 10 and 11; 11 is disabled for profile 1 only.
  Await(db_.rulesDao()._put(RuleOf(10, "a0"), std::nullopt, RuleScene::added));
  Await(db_.rulesDao()._put(RuleOf(11, "a1"), std::nullopt, RuleScene::added));
  Await(db_.rulesDao().putProfileAddedRule(1, RuleOf(20, "a0")));
  Await(db_.rulesDao().putDisabledLink(1, 11));
  // Global rules first, each part by descending key.
  EXPECT_EQ(RuleIds(Setup(1).addedRules), (QList<qint64>{10, 20}));
  // Key a1 sorts above a0, so 11 comes before 10; for profile 1 the link took 11 out and its own
  // 20 follows.
  EXPECT_EQ(RuleIds(Setup(2).addedRules), (QList<qint64>{11, 10}));
  // An id no profile has: standard, with the global rules.
  const SetupState unknown = Setup(77);
  EXPECT_EQ(unknown.profileId, 77);
  EXPECT_EQ(RuleIds(unknown.addedRules), (QList<qint64>{11, 10}));

  // Custom: nothing stored gives empty lists; then the stored ones.
  SetupState custom = Setup(3);
  EXPECT_TRUE(custom.rules.isEmpty() && custom.proxyGroups.isEmpty() && custom.addedRules.isEmpty());
  Await(db_.rulesDao().putProfileCustomRule(3, RuleOf(30, "a0")));
  ProxyGroup g;
  g.id = 31;
  g.name = "Mine";
  Await(db_.proxyGroupsDao().put(toCompanion(g, 3)));
  custom = Setup(3);
  EXPECT_EQ(RuleIds(custom.rules), (QList<qint64>{30}));
  ASSERT_EQ(custom.proxyGroups.size(), 1);
  EXPECT_EQ(custom.proxyGroups[0].name, "Mine");

  // Script: without a script id, or with a deleted script, none.
  EXPECT_FALSE(Setup(4).script);
  const Script script{40, "rewrite", QDateTime::fromSecsSinceEpoch(100)};
  Await(db_.scriptsDao().put(toCompanion(script)));
  c_.notifier(profilesProvider)->updateProfile(4, [](const Profile& p) {
    return p.copyWith([](Profile& q) { q.scriptId = 41; });
  });
  // 41 names no stored script; the lookup gives nothing and the state still loads.
  EXPECT_FALSE(Setup(4).script);
  c_.notifier(profilesProvider)->updateProfile(4, [](const Profile& p) {
    return p.copyWith([](Profile& q) { q.scriptId = 40; });
  });
  const SetupState withScript = Setup(4);
  EXPECT_EQ(withScript.script, script);
  EXPECT_TRUE(withScript.addedRules.isEmpty() && withScript.rules.isEmpty());
}

// Any change of the stored profile computes the state again; a failed read
// makes it an error, never a partial state.
TEST_F(ProfileState, RecomputesAndFailsWhole) {
  Store({ProfileOf(1)});
  auto sub = c_.listen(setupStateProvider(1), [](const auto&, const auto&) {});
  const SetupState first = Await(c_.await(setupStateProvider(1)));
  EXPECT_EQ(first.profileLastUpdateDate, std::nullopt);
  // Whole seconds: what the database keeps, so the re-read brings no change.
  const QDateTime when = QDateTime::fromSecsSinceEpoch(1'700'000'000);
  c_.notifier(profilesProvider)->updateProfile(1, [&](const Profile& p) {
    return p.copyWith([&](Profile& q) { q.lastUpdateDate = when; });
  });
  // The change puts the cell back to loading, so await waits for the new computation instead of
  // returning the first one. 1,700,000,000 s times 1000 gives the milliseconds.
  EXPECT_EQ(Await(c_.await(setupStateProvider(1))).profileLastUpdateDate, 1'700'000'000'000);

  OnWorker(db_, [](SqlEngine& e) { e.exec(QStringLiteral("DROP TABLE profile_rule_mapping")); });
  // The dropped table is not among the cell's inputs; this change starts the computation that runs
  // into it.
  c_.notifier(overrideDnsProvider)->setState(true);
  EXPECT_TRUE(Eventually([&] { return c_.read(setupStateProvider(1)).hasError(); }));
  EXPECT_THROW(Await(c_.await(setupStateProvider(1))), AppError);
}

TEST_F(ProfileState, CurrentProfileAndItsType) {
  Store({ProfileOf(1), ProfileOf(2, OverwriteType::custom)});
  c_.notifier(currentProfileIdProvider)->setState(2);
  EXPECT_EQ(c_.read(currentProfileProvider)->id, 2);
  EXPECT_EQ(c_.read(overwriteTypeProvider(std::optional<qint64>(2))), OverwriteType::custom);
  // With no id no profile is found, and the type falls back to standard.
  EXPECT_EQ(c_.read(overwriteTypeProvider(std::nullopt)), OverwriteType::standard);
  c_.notifier(currentProfileIdProvider)->setState(99);
  EXPECT_FALSE(c_.read(currentProfileProvider));
  EXPECT_TRUE(c_.read(selectedMapProvider).isEmpty());
}

TEST(EditorDrafts, HoldAValueOnlyInAnEditorScope) {
  cells::Container root;
  try {
    root.read(ruleProvider);
    // Reached only if the read above returned, which would mean the draft was built without a
    // seed.
    ADD_FAILURE() << "a draft outside a scope";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Initialization RuleProvider error");
  }
  EXPECT_THROW(root.read(proxyGroupProvider), AppError);
  Rule draft;
  draft.id = 5;
  // The seed is used without calling build(), so reading here doesn't throw. root is declared
  // first and so outlives the scope built on it.
  cells::Container editor(root, {ruleProvider.overrideWithValue(draft)});
  int told = 0;
  auto sub = editor.listen(ruleProvider, [&](const auto&, const auto&) { ++told; });
  EXPECT_EQ(editor.read(ruleProvider).id, 5);
  // Returning an equal rule leaves told at 0; the changed target below raises it to 1.
  editor.notifier(ruleProvider)->update([](const Rule& r) { return r; });
  EXPECT_EQ(told, 0);
  editor.notifier(ruleProvider)->update([](const Rule& r) { return r.copyWith([](Rule& x) { x.ruleTarget = "REJECT"; }); });
  EXPECT_EQ(told, 1);
  EXPECT_EQ(editor.read(ruleProvider).ruleTarget, "REJECT");
}

}  // namespace
}  // namespace kalvento::state
