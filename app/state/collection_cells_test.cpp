#include "state/collection_cells.h"

#include <QSemaphore>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/indexing.h"
#include "database/stored_forms.h"
#include "testing/app_test_util.h"
#include "testing/app_log_capture.h"

namespace kalvento::state {
namespace {

using kalvento::testing::Await;
using kalvento::testing::Ids;
using kalvento::testing::Eventually;
using kalvento::testing::LogCapture;
using kalvento::testing::OnWorker;
using kalvento::testing::Settle;

Profile P(qint64 id, const QString& label = {}, std::optional<qint64> order = std::nullopt) {
  Profile p;
  p.id = id;
  p.label = label.isEmpty() ? QStringLiteral("p%1").arg(id) : label;
  p.autoUpdateDuration = std::chrono::hours(24);
  p.order = order;
  return p;
}

Rule R(qint64 id, std::optional<QString> order = std::nullopt, const QString& target = QStringLiteral("DIRECT")) {
  Rule r;
  r.id = id;
  r.ruleAction = RuleAction::DOMAIN;
  r.content = QStringLiteral("r%1.example").arg(id);
  r.ruleTarget = target;
  r.order = std::move(order);
  return r;
}

ProxyGroup G(qint64 id, const QString& name, QStringList proxies = {}, std::optional<qint64> profileId = std::nullopt) {
  ProxyGroup g;
  g.id = id;
  g.name = name;
  g.proxies = std::move(proxies);
  g.profileId = profileId;
  return g;
}

class Collections : public ::testing::Test {
 protected:
  void Refuse(const char* table, const char* op) {
    const QString sql = QStringLiteral("CREATE TRIGGER refuse_%1_%2 BEFORE %2 ON %1 BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END")
                            .arg(QLatin1String(table), QLatin1String(op));
    OnWorker(db_, [sql](SqlEngine& e) { e.exec(sql); });
  }
  // Holds the database's worker until the returned release runs: a write
  // issued meanwhile cannot end (and roll back) before the test looks.
  std::function<void()> Hold() {
    auto gate = std::make_shared<QSemaphore>();
    db_.post([gate](SqlEngine&) { gate->acquire(); });
    return [gate] { gate->release(); };
  }
  // The list of a stream-backed collection once it was read.
  template <class M>
  auto ReadList(const M& member) {
    EXPECT_TRUE(Eventually([&] { return c_.read(member).hasList(); }));
    return c_.read(member).value();
  }
  template <class T, class Q>
  T Stored(Q query) {
    return Await(query.get());
  }

  QTemporaryDir dir_;
  Database db_{dir_.filePath("db.sqlite")};
  cells::Container c_{{databaseProvider.overrideWithValue(&db_)}};
};

// A write the database refuses: the list comes back, put and del return
// normally, the awaited forms fail with the write's error.
TEST_F(Collections, ProfilesRollBackAFailedWrite) {
  Await(db_.profilesDao().setAll({P(1), P(2)}));
  int told = 0;
  auto sub = c_.listen(profilesProvider, [&](const auto&, const auto&) { ++told; });
  ASSERT_TRUE(Eventually([&] { return c_.read(profilesProvider).size() == 2; }));
  const QList<Profile> before = c_.read(profilesProvider);
  auto profiles = c_.notifier(profilesProvider);

  Refuse("profiles", "INSERT");
  told = 0;
  auto release = Hold();
  profiles->put(P(3));
  EXPECT_EQ(Ids(c_.read(profilesProvider)), (QList<qint64>{3, 1, 2}));  // shown at once, first
  release();
  ASSERT_TRUE(Eventually([&] { return c_.read(profilesProvider) == before; }));
  EXPECT_EQ(told, 2);

  try {
    Await(profiles->putAndWait(P(4)));
    ADD_FAILURE() << "putAndWait passed a refused write";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("refused by trigger"), std::string::npos) << e.what();
  }
  EXPECT_EQ(c_.read(profilesProvider), before);

  Refuse("profiles", "DELETE");
  release = Hold();
  profiles->del(1);
  EXPECT_EQ(Ids(c_.read(profilesProvider)), (QList<qint64>{2}));
  release();
  ASSERT_TRUE(Eventually([&] { return c_.read(profilesProvider) == before; }));
  EXPECT_THROW(Await(profiles->delAndWait(2)), std::exception);
  EXPECT_EQ(c_.read(profilesProvider), before);
  EXPECT_EQ(Ids(Stored<QList<Profile>>(db_.profilesDao().query())), (QList<qint64>{1, 2}));
}

TEST_F(Collections, ProfilesPutReorderAndQuietRereads) {
  int told = 0;
  auto sub = c_.listen(profilesProvider, [&](const auto&, const auto&) { ++told; });
  auto profiles = c_.notifier(profilesProvider);
  Await(profiles->putAndWait(P(5, "Home", 0)));
  Await(profiles->putAndWait(P(6, "Work", 1)));
  ASSERT_TRUE(Eventually([&] { return Ids(c_.read(profilesProvider)) == QList<qint64>{5, 6}; }));
  auto release = Hold();
  // A new profile without a position shows first, and after the re-read last;
  // its label is made unique against the others only.
  profiles->put(P(2, "Home"));
  EXPECT_EQ(Ids(c_.read(profilesProvider)), (QList<qint64>{2, 5, 6}));
  EXPECT_EQ(c_.read(profilesProvider).first().label, "Home(1)");
  release();
  ASSERT_TRUE(Eventually([&] { return Ids(c_.read(profilesProvider)) == QList<qint64>{5, 6, 2}; }));
  Settle();

  // setAndReorder: positions 0 .. n-1 in the given order, read back so.
  QList<Profile> now = c_.read(profilesProvider);
  profiles->setAndReorder({now[2], now[0], now[1]});
  ASSERT_TRUE(Eventually([&] {
    const auto stored = Stored<QList<Profile>>(db_.profilesDao().query());
    return stored.size() == 3 && stored[0].order == 0 && stored[1].order == 1 && stored[2].order == 2;
  }));
  EXPECT_EQ(Ids(Stored<QList<Profile>>(db_.profilesDao().query())), (QList<qint64>{2, 5, 6}));
  Settle();
  // The re-read differs from what was shown only in the positions.
  ASSERT_TRUE(Eventually([&] { return c_.read(profilesProvider).first().order == 0; }));
  Settle();

  // A re-read equal to the list shown tells nobody.
  told = 0;
  Await(db_.profilesDao().put(toCompanion(c_.read(profilesProvider).first())));
  Settle(200);
  EXPECT_EQ(told, 0);

  // updateProfile keeps the label as given; an unknown id does nothing.
  profiles->updateProfile(5, [](const Profile& p) { return p.copyWith([](Profile& q) { q.label = "Work"; }); });
  EXPECT_EQ(c_.read(profilesProvider)[1].label, "Work");
  told = 0;
  profiles->updateProfile(99, [](const Profile& p) { return p; });
  EXPECT_EQ(told, 0);

  profiles->setAndReorder({});
  EXPECT_TRUE(c_.read(profilesProvider).isEmpty());
  ASSERT_TRUE(Eventually([&] { return Await(db_.count("profiles")) == 0; }));
}

// A read the watch began before a write, delivered after the write was
// shown (the first read of a busy start, say), takes nothing back: every
// list from the put on holds the profile.
TEST_F(Collections, AReadFromBeforeAPutDoesNotTakeItBack) {
  auto release = Hold();
  bool put = false, lost = false;
  auto sub = c_.listen(profilesProvider, [&](const auto&, const QList<Profile>& next) {
    if (put && !Ids(next).contains(1)) lost = true;
  });
  Settle();  // the first read is out, behind the hold
  auto profiles = c_.notifier(profilesProvider);
  profiles->put(P(1));
  put = true;
  release();
  Await(profiles->putAndWait(P(2)));
  EXPECT_FALSE(lost);
  ASSERT_TRUE(Eventually([&] { return Ids(c_.read(profilesProvider)) == QList<qint64>{1, 2}; }));
  EXPECT_FALSE(lost);
}

TEST_F(Collections, DisabledIdsShowAtOnceAndFollowTheLinks) {
  const qint64 pid = 7;
  Await(db_.profilesDao().put(toCompanion(P(pid))));
  Await(db_.rulesDao()._put(R(7), std::nullopt, RuleScene::added));
  Await(db_.rulesDao()._put(R(9), std::nullopt, RuleScene::added));
  int told = 0;
  auto sub = c_.listen(profileDisabledRuleIdsProvider(pid), [&](const auto&, const auto&) { ++told; });
  ReadList(profileDisabledRuleIdsProvider(pid));
  auto ids = c_.notifier(profileDisabledRuleIdsProvider(pid));
  ids->put(7);
  ids->put(9);
  EXPECT_EQ(ids->value(), (QList<qint64>{9, 7}));
  ASSERT_TRUE(Eventually(
      [&] { return Stored<QList<Rule>>(db_.rulesDao().queryProfileDisabledRules(pid)).size() == 2; }));
  Settle();
  // Already there: the same list, nobody told, the link still written.
  told = 0;
  const QList<qint64> shown = ids->value();
  ids->put(9);
  EXPECT_EQ(ids->value(), shown);
  EXPECT_EQ(told, 0);
  ids->del(9);
  EXPECT_EQ(ids->value(), (QList<qint64>{7}));
  ASSERT_TRUE(Eventually(
      [&] { return Ids(Stored<QList<Rule>>(db_.rulesDao().queryProfileDisabledRules(pid))) == QList<qint64>{7}; }));
}

// A put before the first read must not take "a0" beside a stored "a0".
TEST_F(Collections, RulePutBeforeTheFirstReadKeysBelowTheStoredFirst) {
  const qint64 pid = 3;
  Await(db_.profilesDao().put(toCompanion(P(pid))));
  Await(db_.rulesDao().putProfileCustomRule(pid, R(1, "a0")));
  auto sub = c_.listen(profileCustomRulesProvider(pid), [](const auto&, const auto&) {});
  auto rules = c_.notifier(profileCustomRulesProvider(pid));
  ASSERT_FALSE(c_.read(profileCustomRulesProvider(pid)).hasList());
  rules->put(R(2));
  EXPECT_EQ(Ids(rules->value()), (QList<qint64>{2}));
  ASSERT_TRUE(Eventually([&] { return rules->value().size() == 2; }));
  const QList<Rule> stored = rules->value();
  EXPECT_EQ(Ids(stored), (QList<qint64>{2, 1}));
  EXPECT_LT(*stored[0].order, QStringLiteral("a0"));

  // Read: a new rule keys below the first; an edit keeps key and place.
  rules->put(R(3));
  EXPECT_EQ(Ids(rules->value()), (QList<qint64>{3, 2, 1}));
  EXPECT_LT(*rules->value()[0].order, *stored[0].order);
  Rule edited = stored[1];
  edited.content = QStringLiteral("edited.example");
  rules->put(edited);
  EXPECT_EQ(rules->value()[2].content, "edited.example");
  EXPECT_EQ(rules->value()[2].order, "a0");
}

TEST_F(Collections, RuleMovesPersistInOrder) {
  const qint64 pid = 4;
  Await(db_.profilesDao().put(toCompanion(P(pid))));
  const QStringList keys = indexing().generateNKeysBetween(4);
  for (int i = 0; i < 4; ++i) Await(db_.rulesDao().putProfileAddedRule(pid, R(10 + i, keys[i])));
  auto sub = c_.listen(profileAddedRulesProvider(pid), [](const auto&, const auto&) {});
  ReadList(profileAddedRulesProvider(pid));
  auto rules = c_.notifier(profileAddedRulesProvider(pid));
  const auto storedIds = [&] { return Ids(Stored<QList<Rule>>(db_.rulesDao().queryProfileAddedRules(pid))); };

  struct Move {
    qsizetype from, to;
    QList<qint64> expected;
  };
  // To the first place, to the last, and onto its own place.
  for (const Move& m : {Move{2, 0, {12, 10, 11, 13}}, Move{0, 3, {10, 11, 13, 12}}, Move{1, 1, {10, 11, 13, 12}}}) {
    rules->order(m.from, m.to);
    EXPECT_EQ(Ids(rules->value()), m.expected);
    ASSERT_TRUE(Eventually([&] { return storedIds() == m.expected; })) << m.from << " -> " << m.to;
    ASSERT_TRUE(Eventually([&] { return Ids(rules->value()) == m.expected; }));
    Settle();
  }
  const QList<Rule> now = rules->value();
  for (qsizetype i = 1; i < now.size(); ++i) EXPECT_LT(*now[i - 1].order, *now[i].order);

  // Equal neighbour keys: no key fits, nothing changes.
  Await(db_.rulesDao().orderProfileAddedRule(pid, *now[1].order, now[2].id));
  ASSERT_TRUE(Eventually([&] { return rules->value()[2].order == now[1].order; }));
  const QList<Rule> equalKeys = rules->value();
  EXPECT_THROW(rules->order(3, 2), OrderKeyError);
  EXPECT_EQ(rules->value(), equalKeys);
  EXPECT_THROW(rules->order(0, 9), AppError);
  Settle();
  EXPECT_EQ(rules->value(), equalKeys);

  // delAll removes the rules themselves, from every list.
  Await(db_.rulesDao().putDisabledLink(pid, 10));
  rules->delAll({10, 11});
  EXPECT_EQ(rules->value().size(), 2);
  ASSERT_TRUE(Eventually([&] { return Await(db_.count("rules")) == 2; }));
  EXPECT_TRUE(Stored<QList<Rule>>(db_.rulesDao().queryProfileDisabledRules(pid)).isEmpty());
}

// Moves made before the re-read of the one before: each key comes from the
// shown list, so the shown list must carry the keys written. The re-read
// then equals what is shown and tells nobody; a refused move comes back.
TEST_F(Collections, RuleMovesBeforeTheirRereadsKeepTheShownOrder) {
  const qint64 pid = 5;
  Await(db_.profilesDao().put(toCompanion(P(pid))));
  const QStringList keys = indexing().generateNKeysBetween(4);
  for (int i = 0; i < 4; ++i) Await(db_.rulesDao().putProfileCustomRule(pid, R(10 + i, keys[i])));
  int told = 0;
  auto sub = c_.listen(profileCustomRulesProvider(pid), [&](const auto&, const auto&) { ++told; });
  ReadList(profileCustomRulesProvider(pid));
  auto rules = c_.notifier(profileCustomRulesProvider(pid));
  const auto stored = [&] { return Stored<QList<Rule>>(db_.rulesDao().queryProfileCustomRules(pid)); };

  told = 0;
  const QList<Rule> kept = rules->value();  // a copy someone holds stays as it was
  auto release = Hold();
  EXPECT_NO_THROW({
    rules->order(0, 2);  // 11 12 10 13
    rules->order(3, 2);  // 11 12 13 10: between 12 and the 10 just moved
    rules->order(0, 3);  // 12 13 10 11
  });
  const QList<Rule> shown = rules->value();
  EXPECT_EQ(Ids(shown), (QList<qint64>{12, 13, 10, 11}));
  EXPECT_EQ(Ids(kept), (QList<qint64>{10, 11, 12, 13}));
  EXPECT_EQ(kept[0].order, keys[0]);
  for (qsizetype i = 1; i < shown.size(); ++i) EXPECT_LT(*shown[i - 1].order, *shown[i].order) << i;
  release();
  ASSERT_TRUE(Eventually([&] { return stored() == shown; }));
  Settle();
  EXPECT_EQ(rules->value(), shown);
  EXPECT_EQ(told, 3);

  Refuse("profile_rule_mapping", "UPDATE");
  told = 0;
  release = Hold();
  rules->order(3, 0);
  EXPECT_EQ(Ids(rules->value()), (QList<qint64>{11, 12, 13, 10}));
  release();
  ASSERT_TRUE(Eventually([&] { return rules->value() == shown; }));
  Settle();
  EXPECT_EQ(told, 2);
  EXPECT_EQ(stored(), shown);
}

// A refused move whose list changed meanwhile (a rule put before it failed):
// the moved rule goes back before the rule it stood before, and what the put
// showed stays.
TEST_F(Collections, ARefusedMoveGoesBackBesideItsNeighbour) {
  const qint64 pid = 11;
  Await(db_.profilesDao().put(toCompanion(P(pid))));
  const QStringList keys = indexing().generateNKeysBetween(4);
  for (int i = 0; i < 4; ++i) Await(db_.rulesDao().putProfileCustomRule(pid, R(10 + i, keys[i])));
  QList<QList<qint64>> told;
  auto sub = c_.listen(profileCustomRulesProvider(pid), [&](const auto&, const ListState<Rule>& next) {
    told.append(Ids(next.value()));
  });
  ReadList(profileCustomRulesProvider(pid));
  auto rules = c_.notifier(profileCustomRulesProvider(pid));
  Refuse("profile_rule_mapping", "UPDATE");
  told.clear();
  auto release = Hold();
  rules->order(1, 3);
  rules->put(R(20));
  release();
  const QList<qint64> expected{20, 10, 11, 12, 13};
  ASSERT_TRUE(Eventually([&] { return Ids(Stored<QList<Rule>>(db_.rulesDao().queryProfileCustomRules(pid))) == expected; }));
  Settle(100);
  EXPECT_EQ(told, (QList<QList<qint64>>{{10, 12, 13, 11}, {20, 10, 12, 13, 11}, expected}));
  EXPECT_EQ(rules->value(), Stored<QList<Rule>>(db_.rulesDao().queryProfileCustomRules(pid)));
}

TEST_F(Collections, GroupRenameReachesOnlyThatProfile) {
  Await(db_.profilesDao().setAll({P(1), P(2)}));
  for (qint64 pid : {1, 2}) {
    Await(db_.rulesDao().putProfileCustomRule(pid, R(pid * 100, "a0", "Old")));
    Await(db_.proxyGroupsDao().put(toCompanion(G(pid * 10, "Old", {"DIRECT"}), pid, QStringLiteral("a0"))));
    Await(db_.proxyGroupsDao().put(toCompanion(G(pid * 10 + 1, "Outer", {"Old", "DIRECT"}), pid, QStringLiteral("a1"))));
  }
  auto sub = c_.listen(proxyGroupsProvider(1), [](const auto&, const auto&) {});
  ReadList(proxyGroupsProvider(1));
  auto groups = c_.notifier(proxyGroupsProvider(1));

  // A taken name, new or by rename, is refused and nothing changes.
  const QList<ProxyGroup> before = groups->value();
  EXPECT_FALSE(groups->put(G(99, "Outer")));
  ProxyGroup merge = before[0];
  merge.name = "Outer";
  EXPECT_FALSE(groups->put(merge));
  EXPECT_EQ(groups->value(), before);
  Settle(100);
  EXPECT_EQ(Stored<QList<ProxyGroup>>(db_.proxyGroupsDao().query(1)), before);

  ProxyGroup renamed = before[0];
  renamed.name = "New";
  renamed.icon = "https://icons.example/new.png";
  EXPECT_TRUE(groups->put(renamed));
  ASSERT_TRUE(Eventually([&] {
    const auto g = Stored<QList<ProxyGroup>>(db_.proxyGroupsDao().query(1));
    return g.size() == 2 && g[0].name == "New" && g[1].proxies == QStringList{"New", "DIRECT"};
  }));
  EXPECT_EQ(Stored<QList<Rule>>(db_.rulesDao().queryProfileCustomRules(1)).first().ruleTarget, "New");
  // The other profile keeps its names.
  EXPECT_EQ(Stored<QList<Rule>>(db_.rulesDao().queryProfileCustomRules(2)).first().ruleTarget, "Old");
  EXPECT_EQ(Stored<QList<ProxyGroup>>(db_.proxyGroupsDao().query(2))[1].proxies, (QStringList{"Old", "DIRECT"}));
  EXPECT_EQ(Await(db_.iconRecordsDao().query("new.png")).size(), 1);

  // A new group goes last, by key as well.
  EXPECT_TRUE(groups->put(G(50, "Third")));
  EXPECT_EQ(groups->value().last().name, "Third");
  ASSERT_TRUE(Eventually([&] { return Stored<QList<ProxyGroup>>(db_.proxyGroupsDao().query(1)).size() == 3; }));
  ASSERT_TRUE(Eventually([&] { return groups->value().size() == 3 && groups->value().last().name == "Third"; }));

  groups->order(2, 0);
  groups->order(2, 1);  // before the re-read, beside the group just moved
  EXPECT_EQ(Ids(groups->value()), (QList<qint64>{50, 11, 10}));
  ASSERT_TRUE(Eventually(
      [&] { return Ids(Stored<QList<ProxyGroup>>(db_.proxyGroupsDao().query(1))) == QList<qint64>{50, 11, 10}; }));

  // No icon, no record; a name no group has deletes nothing and tells nobody.
  const int icons = Await(db_.iconRecordsDao().query("")).size();
  ProxyGroup plain = groups->value().at(1);
  plain.icon = QString();
  EXPECT_TRUE(groups->put(plain));
  int told = 0;
  auto counting = c_.listen(proxyGroupsProvider(1), [&](const auto&, const auto&) { ++told; });
  groups->del("Nowhere");
  EXPECT_EQ(told, 0);
  Settle(100);
  EXPECT_EQ(Await(db_.iconRecordsDao().query("")).size(), icons);

  groups->del("Outer");
  ASSERT_TRUE(Eventually([&] { return Stored<QList<ProxyGroup>>(db_.proxyGroupsDao().query(1)).size() == 2; }));
  EXPECT_EQ(Stored<QList<ProxyGroup>>(db_.proxyGroupsDao().query(2)).size(), 2);
}

// A rename the database refuses for the group itself: the rules and members
// that follow the name stay with the name the group keeps.
TEST_F(Collections, ARefusedRenameLeavesRuleTargetsAndMembers) {
  Await(db_.profilesDao().put(toCompanion(P(1))));
  Await(db_.rulesDao().putProfileCustomRule(1, R(100, "a0", "Old")));
  Await(db_.proxyGroupsDao().put(toCompanion(G(10, "Old", {"DIRECT"}), 1, QStringLiteral("a0"))));
  Await(db_.proxyGroupsDao().put(toCompanion(G(11, "Outer", {"Old", "DIRECT"}), 1, QStringLiteral("a1"))));
  OnWorker(db_, [](SqlEngine& e) {
    e.exec(QStringLiteral("CREATE TRIGGER refuse_name BEFORE UPDATE OF name ON proxy_groups WHEN NEW.name = 'Refused' "
                          "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"));
  });
  auto sub = c_.listen(proxyGroupsProvider(1), [](const auto&, const auto&) {});
  ReadList(proxyGroupsProvider(1));
  auto groups = c_.notifier(proxyGroupsProvider(1));
  const QList<ProxyGroup> before = groups->value();

  LogCapture logs;
  ProxyGroup renamed = before[0];
  renamed.name = "Refused";
  auto release = Hold();
  EXPECT_TRUE(groups->put(renamed));
  EXPECT_EQ(groups->value()[0].name, "Refused");
  release();
  ASSERT_TRUE(Eventually([&] { return groups->value() == before; }));
  ASSERT_TRUE(Eventually([&] { return logs.any("refused by trigger"); }));
  Settle(100);
  EXPECT_EQ(Stored<QList<ProxyGroup>>(db_.proxyGroupsDao().query(1)), before);
  EXPECT_EQ(Stored<QList<Rule>>(db_.rulesDao().queryProfileCustomRules(1)).first().ruleTarget, "Old");
}

// A refused write of an operation nobody awaits ends in a warning naming the
// collection and the database's reason, on the event loop, and nowhere else:
// the profile list and a stream-backed list alike.
TEST_F(Collections, AFailedWriteIsLoggedAtWarning) {
  const qint64 pid = 6;
  Await(db_.profilesDao().put(toCompanion(P(pid))));
  auto profilesSub = c_.listen(profilesProvider, [](const auto&, const auto&) {});
  auto rulesSub = c_.listen(profileCustomRulesProvider(pid), [](const auto&, const auto&) {});
  ASSERT_TRUE(Eventually([&] { return c_.read(profilesProvider).size() == 1; }));
  ReadList(profileCustomRulesProvider(pid));
  const QList<Profile> profilesBefore = c_.read(profilesProvider);
  Refuse("profiles", "INSERT");
  Refuse("rules", "INSERT");

  LogCapture logs;
  const auto failures = [&](const QString& cell) {
    int n = 0;
    for (const Log& l : logs.lines)
      n += l.payload.contains(cell) && l.payload.contains(QStringLiteral(" write failed: ")) &&
           l.payload.contains(QStringLiteral("refused by trigger"));
    return n;
  };
  c_.notifier(profilesProvider)->put(P(7));
  c_.notifier(profileCustomRulesProvider(pid))->put(R(1));
  ASSERT_TRUE(Eventually([&] { return failures("profilesProvider") == 1 && failures("profileCustomRulesProvider") == 1; }));
  EXPECT_EQ(logs.count(LogLevel::warning, QString()), 2);
  EXPECT_EQ(logs.count(QString()), 2);
  EXPECT_EQ(c_.read(profilesProvider), profilesBefore);
  EXPECT_TRUE(Eventually([&] { return c_.read(profileCustomRulesProvider(pid)).value().isEmpty(); }));
}

TEST_F(Collections, ScriptsAndTheScriptCell) {
  auto sub = c_.listen(scriptsProvider, [](const auto&, const auto&) {});
  auto idSub = c_.listen(scriptProvider(std::optional<qint64>(2)), [](const auto&, const auto&) {});
  ReadList(scriptsProvider);
  auto scripts = c_.notifier(scriptsProvider);
  EXPECT_EQ(Await(c_.await(scriptProvider(std::nullopt))), std::nullopt);
  const Script a{1, "Rewrite", QDateTime::fromSecsSinceEpoch(10)};
  const Script b{2, "Other", QDateTime::fromSecsSinceEpoch(20)};
  scripts->put(a);
  scripts->put(b);
  EXPECT_EQ(Ids(scripts->value()), (QList<qint64>{1, 2}));
  EXPECT_TRUE(scripts->isExits("Rewrite"));
  EXPECT_FALSE(scripts->isExits("rewrite"));
  ASSERT_TRUE(Eventually([&] { return Await(db_.count("scripts")) == 2; }));
  EXPECT_EQ(Await(c_.await(scriptProvider(std::optional<qint64>(2)))), b);

  Script renamed = a;
  renamed.label = "Renamed";
  scripts->put(renamed);
  EXPECT_EQ(scripts->value()[0].label, "Renamed");
  scripts->del(42);  // unknown: nothing written
  scripts->del(2);
  EXPECT_EQ(Ids(scripts->value()), (QList<qint64>{1}));
  ASSERT_TRUE(Eventually([&] { return Await(db_.count("scripts")) == 1; }));
}

// A write that fails after its instance went: the restore is dropped and the
// failure stays on the event loop; a new instance reads what is stored.
TEST_F(Collections, RestoreThroughAGoneInstanceIsDropped) {
  const qint64 pid = 8;
  Await(db_.profilesDao().put(toCompanion(P(pid))));
  Refuse("rules", "INSERT");
  {
    auto sub = c_.listen(profileAddedRulesProvider(pid), [](const auto&, const auto&) {});
    ReadList(profileAddedRulesProvider(pid));
    c_.notifier(profileAddedRulesProvider(pid))->put(R(1));
  }
  c_.collect();
  EXPECT_FALSE(c_.exists(profileAddedRulesProvider(pid)));
  Settle(200);
  auto sub = c_.listen(profileAddedRulesProvider(pid), [](const auto&, const auto&) {});
  EXPECT_TRUE(ReadList(profileAddedRulesProvider(pid)).isEmpty());
}

TEST_F(Collections, CountsFollowTheirTables) {
  const qint64 pid = 9;
  Await(db_.profilesDao().put(toCompanion(P(pid))));
  auto rulesSub = c_.listen(customRulesCountProvider(pid), [](const auto&, const auto&) {});
  auto groupsSub = c_.listen(proxyGroupsCountProvider(pid), [](const auto&, const auto&) {});
  ASSERT_TRUE(Eventually([&] { return c_.read(customRulesCountProvider(pid)).value == 0; }));
  Await(db_.rulesDao().putProfileCustomRule(pid, R(1, "a0")));
  Await(db_.proxyGroupsDao().put(toCompanion(G(1, "A"), pid)));
  EXPECT_TRUE(Eventually([&] { return c_.read(customRulesCountProvider(pid)).value == 1; }));
  EXPECT_TRUE(Eventually([&] { return c_.read(proxyGroupsCountProvider(pid)).value == 1; }));

  // The global rules: linked with no profile, by key.
  Await(db_.rulesDao()._put(R(5, "a1"), std::nullopt, RuleScene::added));
  Await(db_.rulesDao()._put(R(6, "a0"), std::nullopt, RuleScene::disabled));
  auto globalSub = c_.listen(globalRulesProvider, [](const auto&, const auto&) {});
  EXPECT_EQ(Ids(ReadList(globalRulesProvider)), (QList<qint64>{6, 5}));
}

}  // namespace
}  // namespace kalvento::state
