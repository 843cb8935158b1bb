/*
 * Tests the DAOs through a Database on a file in a temporary directory, new for each test. Await
 * turns each task into a plain result, so the steps of a test run one after another. OnWorker
 * reaches the engine directly to set up states that the DAO calls do not offer or would build
 * slowly. Stored results are checked by reading them back through query() or counting rows.
 */
#include "database/daos.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "database/database.h"
#include "database/rules_dao.h"
#include "database/stored_forms.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using testing::Ids;
using testing::OnWorker;

// Without an order the profile has no position, which is what sorts it behind the others.
Profile P(qint64 id, std::optional<qint64> order = std::nullopt) {
  Profile p;
  p.id = id;
  p.label = QStringLiteral("p%1").arg(id);
  p.url = "https://example.invalid";
  p.order = order;
  return p;
}

// The group carries no profile here; the calls that store it name one.
ProxyGroup G(qint64 id, QStringList proxies) {
  ProxyGroup g;
  g.id = id;
  g.name = QStringLiteral("g%1").arg(id);
  g.proxies = std::move(proxies);
  return g;
}

class DaosTest : public ::testing::Test {
 protected:
  // Declared before db_ because members are destroyed in reverse: the database closes its file
  // before the directory is deleted.
  QTemporaryDir dir_;
  Database db_{dir_.filePath("db.sqlite")};
};

TEST_F(DaosTest, ProfilesOrderedWithUnorderedLast) {
  // restore keeps positions as given, while setAll would overwrite them with list indexes. Profile
  // 9 has position 0, 1 and 3 share position 1 and are ordered by id, and 2 and 4 have none.
  Await(db_.restore({P(4), P(3, 1), P(2), P(1, 1), P(9, 0)}, {}, {}, {}, {}));
  EXPECT_EQ(Ids(Await(db_.profilesDao().query().get())), (QList<qint64>{9, 1, 3, 2, 4}));
}

TEST_F(DaosTest, SetAllRewritesPositionsAndRemovesTheRest) {
  Await(db_.restore({P(1), P(2), P(3), P(4)}, {}, {}, {}, {}));
  // The position 9 on the first profile must be ignored in favour of 0, and profile 4, not in the
  // list, must go.
  Await(db_.profilesDao().setAll({P(3, 9), P(1), P(2)}));
  const auto profiles = Await(db_.profilesDao().query().get());
  EXPECT_EQ(Ids(profiles), (QList<qint64>{3, 1, 2}));
  EXPECT_EQ(profiles[0].order, 0);
  EXPECT_EQ(profiles[2].order, 2);
  // An empty list is a valid call that clears the table.
  Await(db_.profilesDao().setAll({}));
  EXPECT_EQ(Await(db_.count("profiles")), 0);
}

// put, remove and count of the three tables the state layer writes one row at a time.
TEST_F(DaosTest, PutRemoveAndCountOneTableAtATime) {
  ScriptsDao& scripts = db_.scriptsDao();
  ProxyGroupsDao& groups = db_.proxyGroupsDao();
  ProfilesDao& profiles = db_.profilesDao();
  // Empty tables count 0; a filter that matches nothing removes nothing.
  EXPECT_EQ(Await(scripts.count().get()), 0);
  EXPECT_EQ(Await(groups.count().get()), 0);
  EXPECT_EQ(Await(profiles.count().get()), 0);
  EXPECT_EQ(Await(scripts.remove(RowFilter().equals("id", 1))), 0);
  EXPECT_EQ(Await(groups.remove(RowFilter())), 0);
  EXPECT_EQ(Await(profiles.remove(RowFilter().in("id", {1, 2}))), 0);

  // The id is 2^53 + 1, the first positive integer a double cannot hold, so any detour through
  // floating point would change it.
  Script s{9007199254740993LL, "big id", QDateTime::fromSecsSinceEpoch(5)};  // above 2^53: exact
  EXPECT_EQ(Await(scripts.put(toCompanion(s))), s.id);
  s.label = "renamed";
  EXPECT_EQ(Await(scripts.put(toCompanion(s))), s.id);  // the same row, updated
  EXPECT_EQ(Await(scripts.count().get()), 1);
  EXPECT_EQ(Await(scripts.get(s.id).get())->label, "renamed");
  // The neighbour 2^53 is what the id would round to as a double. A match here would mean that
  // digits were lost on the way.
  EXPECT_EQ(Await(scripts.remove(RowFilter().in("id", {9007199254740992LL}))), 0);
  EXPECT_EQ(Await(scripts.remove(RowFilter().in("id", {s.id}))), 1);
  EXPECT_EQ(Await(scripts.count().get()), 0);

  for (qint64 id : {1, 2, 3}) EXPECT_EQ(Await(profiles.put(toCompanion(P(id)))), id);
  EXPECT_EQ(Await(groups.put(toCompanion(G(10, {"a"}), 1))), 10);
  EXPECT_EQ(Await(groups.put(toCompanion(G(11, {"b"}), 2))), 11);
  // No profile gives a NULL profile_id, which the isNull filter below must find without touching
  // groups 10 and 11.
  EXPECT_EQ(Await(groups.put(toCompanion(G(12, {"c"}), std::nullopt))), 12);
  EXPECT_EQ(Await(groups.count().get()), 3);
  EXPECT_EQ(Await(groups.remove(RowFilter().isNull("profile_id"))), 1);
  // Removing profiles takes their groups along; the count is of profiles.
  EXPECT_EQ(Await(profiles.remove(RowFilter().notIn("id", {3}))), 2);
  EXPECT_EQ(Ids(Await(profiles.query().get())), QList<qint64>{3});
  EXPECT_EQ(Await(groups.count().get()), 0);
  // Names and texts are bound: a quote in a value is only a value.
  EXPECT_EQ(Await(groups.remove(RowFilter().equals("name", "x' OR 1=1 --"))), 0);
  EXPECT_EQ(Await(profiles.count().get()), 1);
}

// A list of texts in a filter matches each text as it is: quotes,
// backslashes, control characters, non-ASCII, digits that are no number.
TEST_F(DaosTest, ListsOfTextsMatchEachTextAsItIs) {
  const QStringList labels = {"plain", "quo\"te", "back\\slash", "tab\tnew\nline", "\x01", "日本語", "emoji 😀", "12"};
  QList<Profile> all;
  QVariantList every;
  for (int i = 0; i < labels.size(); ++i) {
    Profile p = P(i + 1);
    p.label = labels[i];
    all.append(p);
    every.append(labels[i]);
  }
  // The one row whose label is not in the list. If a listed text were altered on its way into the
  // filter, its row would be removed too and the count would exceed 1.
  Profile outside = P(100);
  outside.label = "outside";
  all.append(outside);
  Await(db_.restore(all, {}, {}, {}, {}));
  ProfilesDao& profiles = db_.profilesDao();
  EXPECT_EQ(Await(profiles.remove(RowFilter().notIn("label", every))), 1);
  for (int i = 0; i < labels.size(); ++i) {
    // The second text matches no row, so the count must come from the label alone. Of eight
    // labels, seven are left after the first pass and none after the last.
    EXPECT_EQ(Await(profiles.remove(RowFilter().in("label", {labels[i], QStringLiteral("nobody")}))), 1) << i;
    EXPECT_EQ(Await(profiles.count().get()), labels.size() - 1 - i) << i;
  }
}

TEST_F(DaosTest, RemovedProfilesTakeTheirLinksAndGroups) {
  Await(db_.restore({P(1), P(2)}, {}, {}, {}, {}));
  Rule r;
  // One rule linked to two profiles makes two links, so each removal can be checked by the links
  // that remain.
  r.id = 7;
  Await(db_.rulesDao().putProfileCustomRule(1, r));
  Await(db_.rulesDao().putProfileCustomRule(2, r));
  Await(db_.proxyGroupsDao().order(1, "a0", G(10, {"A"})));
  Await(db_.proxyGroupsDao().order(2, "a0", G(20, {"A"})));
  // Drops profile 1 through the batch path; the later remove(2) covers the path by id.
  Await(db_.profilesDao().setAll({P(2)}));
  EXPECT_EQ(Await(db_.count("profile_rule_mapping")), 1);
  EXPECT_EQ(Await(db_.count("proxy_groups")), 1);
  EXPECT_EQ(Await(db_.profilesDao().remove(2)), 1);
  EXPECT_EQ(Await(db_.count("profile_rule_mapping")), 0);
  EXPECT_EQ(Await(db_.count("proxy_groups")), 0);
}

TEST_F(DaosTest, Scripts) {
  const QDateTime t = QDateTime::fromSecsSinceEpoch(1700000000);
  Batch batch;
  db_.scriptsDao().setAllWithBatch(batch, {{1, "a", t}, {2, "b", t}});
  Await(db_.runBatch(batch));
  EXPECT_EQ(Await(db_.scriptsDao().query().get()).size(), 2);
  EXPECT_EQ(Await(db_.scriptsDao().get(2).get()), (Script{2, "b", t}));
  // An unknown id is an empty result, not an error.
  EXPECT_EQ(Await(db_.scriptsDao().get(3).get()), std::nullopt);
  Batch empty;
  db_.scriptsDao().setAllWithBatch(empty, {});
  Await(db_.runBatch(empty));
  EXPECT_EQ(Await(db_.count("scripts")), 0);
}

TEST_F(DaosTest, GroupsOrderAndCount) {
  EXPECT_EQ(Await(db_.proxyGroupsDao().count(5).get()), 0);
  // Stored against key order, so the expected result shows sorting by key and not by insertion.
  Await(db_.proxyGroupsDao().order(5, "a1", G(1, {})));
  Await(db_.proxyGroupsDao().order(5, "a0", G(2, {})));
  ProxyGroup unordered = G(3, {});
  Await(db_.proxyGroupsDao().order(5, QString(), unordered));
  // order() takes a key, so the NULL that must sort last is written straight to the table.
  OnWorker(db_, [](SqlEngine& e) { e.write("proxy_groups", "UPDATE proxy_groups SET \"order\" = NULL WHERE id = 3", {}); });
  // A group of another profile, which must appear in neither the list nor the count for profile 5.
  Await(db_.proxyGroupsDao().order(6, "a0", G(4, {})));
  EXPECT_EQ(Ids(Await(db_.proxyGroupsDao().query(5).get())), (QList<qint64>{2, 1, 3}));
  EXPECT_EQ(Await(db_.proxyGroupsDao().count(5).get()), 3);
}

TEST_F(DaosTest, RenameProxiesOnDecodedLists) {
  // Holds quotes, a backslash and a tab, all of which JSON writes as escapes, so the stored text
  // differs from the name.
  const QString tricky = QStringLiteral("HK \"01\" \\ fast\t");
  Await(db_.proxyGroupsDao().order(5, "a0", G(1, {"A", "C"})));
  Await(db_.proxyGroupsDao().order(5, "a1", G(2, {"AA"})));
  Await(db_.proxyGroupsDao().order(5, "a2", G(3, {tricky, "x\"A\"y"})));
  Await(db_.proxyGroupsDao().order(6, "a0", G(4, {"A"})));
  // Only group 1 has a member equal to "A". Groups 2 and 3 merely contain the letter, and group 4
  // belongs to another profile.
  EXPECT_EQ(Await(db_.proxyGroupsDao().renameProxies(5, "B", "A")), 1);
  auto groups = Await(db_.proxyGroupsDao().query(5).get());
  EXPECT_EQ(groups[0].proxies, (QStringList{"B", "C"}));
  EXPECT_EQ(groups[1].proxies, QStringList{"AA"});
  EXPECT_EQ(groups[2].proxies, (QStringList{tricky, "x\"A\"y"}));
  EXPECT_EQ(Await(db_.proxyGroupsDao().query(6).get())[0].proxies, QStringList{"A"});
  // Names JSON escapes are found, renamed and stay readable.
  const QString renamed = QStringLiteral("new \\\"name\"");
  EXPECT_EQ(Await(db_.proxyGroupsDao().renameProxies(5, renamed, tricky)), 1);
  groups = Await(db_.proxyGroupsDao().query(5).get());
  EXPECT_EQ(groups[2].proxies, (QStringList{renamed, "x\"A\"y"}));
  // A quote occurs inside members of group 3, but no whole member equals it, so no group changes.
  EXPECT_EQ(Await(db_.proxyGroupsDao().renameProxies(5, "z", "\"")), 0);
}

TEST_F(DaosTest, IconRecordsPruneTheLeastRecent) {
  auto& icons = db_.iconRecordsDao();
  qint64 now = 1000;
  // The clock reads the local variable, so the test decides each time and none depends on the real
  // one.
  icons.setClock([&] { return now; });
  // Fills the table to its limit in one transaction, with times from 1001 for 0.png to 2000 for
  // 999.png, instead of a thousand separate puts.
  OnWorker(db_, [&](SqlEngine& e) {
    e.transaction([&] {
      for (int i = 0; i < 1000; ++i) {
        ++now;
        e.upsert("icon_records", "url", {{"url", QStringLiteral("https://cdn.example/%1.png").arg(i)}, {"last_accessed", now}});
      }
    });
  });
  EXPECT_EQ(Await(db_.count("icon_records")), 1000);
  ++now;
  Await(icons.put("https://cdn.example/new.PNG"));
  EXPECT_EQ(Await(db_.count("icon_records")), 1000);
  // The leading slash matters: "0.png" alone would also match 10.png and others. 0.png had the
  // oldest time and made room for the new record.
  EXPECT_TRUE(Await(icons.query("/0.png")).isEmpty());
  EXPECT_EQ(Await(icons.query("/1.png")).size(), 1);
  // An existing URL only gets a new time.
  ++now;
  Await(icons.put("https://cdn.example/5.png"));
  EXPECT_EQ(Await(db_.count("icon_records")), 1000);
  EXPECT_EQ(Await(icons.query("/5.png")).at(0).lastAccessed, now);
  // putIfAbsent leaves a known URL's time alone.
  const qint64 before = Await(icons.query("/7.png")).at(0).lastAccessed;
  ++now;
  Await(icons.putIfAbsent("https://cdn.example/7.png"));
  EXPECT_EQ(Await(icons.query("/7.png")).at(0).lastAccessed, before);
  // Case-insensitive for ASCII, most recent first, and LIKE wildcards work.
  const auto pngs = Await(icons.query("png"));
  ASSERT_EQ(pngs.size(), 1000);
  // 5.png was put last, at 2002, just after new.PNG at 2001.
  EXPECT_EQ(pngs[0].url, "https://cdn.example/5.png");
  EXPECT_EQ(pngs[1].url, "https://cdn.example/new.PNG");
  EXPECT_EQ(Await(icons.query("new%PNG")).size(), 1);
  EXPECT_EQ(Await(icons.query("/_.png")).size(), 9);  // 1..9; 0 was pruned
}

TEST_F(DaosTest, ProfileWatchRefires) {
  QList<QList<qint64>> seen;
  auto watch = db_.profilesDao().query().watch([&](const QList<Profile>& p) { seen.append(Ids(p)); });
  // The first read arrives without any write. Waiting for it keeps the following write from being
  // merged into it, which would leave only one delivery.
  ASSERT_TRUE(testing::Eventually([&] { return seen.size() == 1; }));
  Await(db_.profilesDao().setAll({P(2), P(1)}));
  ASSERT_TRUE(testing::Eventually([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), (QList<qint64>{2, 1}));
}

}  // namespace
}  // namespace kalvento
