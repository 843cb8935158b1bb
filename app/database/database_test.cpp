/*
 * Drives the database against real files in a temporary directory, mostly through awaited DAO
 * calls and through OnWorker, which runs a lambda with the engine on the worker thread. The tests
 * cover creating a file, upgrading one from version 1, all-or-nothing writes, value binding, file
 * permissions, job order and watches. A Database opens its file in its first job, so many tests
 * await userVersion first, and upgrade hooks are set before that call. Lambdas capture test locals
 * by reference, which works because the test waits for the job before it reads or leaves those
 * locals.
 */
#include "database/database.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QCoroTimer>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "database/daos.h"
#include "database/rules_dao.h"
#include "database/stored_forms.h"
#include "testing/build_path.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using testing::OnWorker;

using testing::BuildWithSqlite3;
using testing::Eventually;
using testing::ReadAll;

// The version 1 file is kept as a SQL script, so a test builds its own copy in its own directory
// and can damage or upgrade it freely.
QByteArray V1Sql() { return ReadAll(QString::fromStdString(kalvento::testing::BuildPath(KALVENTO_APP_TEST_DATA "/v1.sql"))); }

class DatabaseTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  // Built from dir_, so dir_ has to stay declared first. Nothing exists at this path until a
  // Database's first job or BuildWithSqlite3 creates it.
  QString path_ = dir_.filePath("database.sqlite");

  // Columns of a table, read through the app's own connection.
  static QStringList Columns(Database& db, const QString& table) {
    QStringList out;
    OnWorker(db, [&](SqlEngine& e) { return e.select("SELECT name FROM pragma_table_info(?)", {table}, [&](const QSqlQuery& q) { out.append(q.value(0).toString()); }); });
    return out;
  }
  static QStringList Entities(Database& db) {
    QStringList out;
    // The LIKE pattern leaves out SQLite's own entries, such as automatic indexes. Sorting by
    // rowid gives the order of creation, so the result can be compared directly with
    // allSchemaEntities.
    OnWorker(db, [&](SqlEngine& e) { return e.select("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid", {},
              [&](const QSqlQuery& q) { out.append(q.value(0).toString()); }); });
    return out;
  }
};

TEST_F(DatabaseTest, NewFileGetsEveryEntityAndVersion2) {
  Database db(path_);
  bool upgraded = false;
  db.setUpgradeStepHook([&](const QString&) { upgraded = true; });
  // This is the first job, so awaiting it is what creates the file; the hook is already in place
  // by then.
  EXPECT_EQ(Await(db.userVersion()), 2);
  EXPECT_EQ(Entities(db), Database::allSchemaEntities());
  // A new file is made at version 2 directly, so no upgrade step runs and the hook is not called.
  EXPECT_FALSE(upgraded);
  EXPECT_EQ(Columns(db, "proxy_groups"),
            (QStringList{"id", "profile_id", "name", "type", "proxies", "use", "url", "interval", "timeout",
                         "max_failed_times", "lazy", "disable_u_d_p", "filter", "exclude_filter", "exclude_type",
                         "expected_status", "include_all", "include_all_proxies", "include_all_providers", "hidden",
                         "icon", "order"}));
  // Booleans refuse anything but 0 and 1; NOT NULL columns refuse NULL.
  EXPECT_THROW(OnWorker(db, [&](SqlEngine& e) { return e.write("rules", "INSERT INTO rules (id, rule_action, src) VALUES (?, ?, ?)", {1, "DOMAIN", 2}); }),
               DatabaseError);
  EXPECT_THROW(OnWorker(db, [&](SqlEngine& e) { return e.write("rules", "INSERT INTO rules (id, rule_action) VALUES (?, ?)", {1, QVariant()}); }), DatabaseError);
  OnWorker(db, [&](SqlEngine& e) { return e.write("rules", "INSERT INTO rules (id, rule_action) VALUES (?, ?)", {1, "DOMAIN"}); });
  // The insert named neither flag, so this reads their defaults: 0 + 0 gives 0.
  EXPECT_EQ(OnWorker(db, [&](SqlEngine& e) { return e.selectCount("SELECT no_resolve + src FROM rules WHERE id = 1", {}); }), 0);
}

TEST_F(DatabaseTest, Version1UpgradesRulesLinksAndTables) {
  BuildWithSqlite3(path_, V1Sql());
  Database db(path_);
  QStringList steps;
  // The hook records step names on the worker; steps is read here only after userVersion has been
  // awaited, so the two threads do not touch it at once.
  db.setUpgradeStepHook([&](const QString& s) { steps.append(s); });
  EXPECT_EQ(Await(db.userVersion()), 2);
  EXPECT_TRUE(steps.contains("dropValue"));
  // The exact list also proves that no column of the old layout is left behind and that the new
  // ones come in the same order as in a new file.
  EXPECT_EQ(Columns(db, "rules"), (QStringList{"id", "rule_action", "content", "rule_target", "rule_provider",
                                               "sub_rule", "no_resolve", "src"}));
  const QStringList entities = Entities(db);
  for (const char* e : {"proxy_groups", "icon_records", "idx_rule_target"}) EXPECT_TRUE(entities.contains(e)) << e;

  struct Row {
    qint64 id;
    const char* action;
    QVariant content, target, provider;
    int noResolve, src;
  };
  // Rule ids survive the upgrade. Rule 1 ends with the no_resolve flag set and rule 6 with src
  // set; rule 4 carries DIRECT both as content and as target. No rule 5 is listed, so nothing is
  // checked about one.
  const Row want[] = {
      {1, "IP_CIDR", "10.0.0.0/8", "DIRECT", QVariant(), 1, 0},
      {2, "DOMAIN_SUFFIX", "example.com", "Proxy", QVariant(), 0, 0},
      {3, "RULE_SET", QVariant(), "REJECT", "ads", 0, 0},
      {4, "MATCH", "DIRECT", "DIRECT", QVariant(), 0, 0},
      {6, "SRC_IP_CIDR", "192.168.0.0/16", "DIRECT", QVariant(), 0, 1},
  };
  for (const Row& r : want) {
    OnWorker(db, [&](SqlEngine& e) { return e.select("SELECT rule_action, content, rule_target, rule_provider, no_resolve, src FROM rules WHERE id = ?", {r.id},
              [&](const QSqlQuery& q) {
                EXPECT_EQ(q.value(0).toString(), r.action) << r.id;
                EXPECT_EQ(q.value(1).toString(), r.content.toString()) << r.id;
                // The text comparison above cannot tell NULL from an empty string, since both read
                // as empty. For rule 3 this line insists on a real NULL.
                EXPECT_EQ(q.value(1).isNull(), r.content.isNull()) << r.id;
                EXPECT_EQ(q.value(2).toString(), r.target.toString()) << r.id;
                EXPECT_EQ(q.value(3).toString(), r.provider.toString()) << r.id;
                EXPECT_EQ(q.value(4).toInt(), r.noResolve) << r.id;
                EXPECT_EQ(q.value(5).toInt(), r.src) << r.id;
              }); });
  }
  // The links got fresh keys, the one that had "a2" the smallest.
  const auto added = Await(db.rulesDao().queryProfileAddedRules(5).get());
  // Stops the test here on a wrong size, because the lines below index the list and dereference
  // its optional orders.
  ASSERT_EQ(added.size(), 3);
  EXPECT_EQ(added[0].id, 3);
  EXPECT_EQ(added[2].id, 1);
  EXPECT_LT(*added[0].order, *added[1].order);
  // Data of the old file reads back through the current models.
  const auto profiles = Await(db.profilesDao().query().get());
  ASSERT_EQ(profiles.size(), 1);
  EXPECT_EQ(profiles[0].subscriptionInfo, (SubscriptionInfo{1, 2, 3, 4}));
  EXPECT_EQ(Await(db.scriptsDao().query().get()).size(), 1);
}

TEST_F(DatabaseTest, Version1WithoutRulesOrWithCurrentRules) {
  {
    // A version 1 file holding only the links table: the upgrade has to create rules itself, with
    // all eight columns, instead of rewriting one.
    BuildWithSqlite3(path_, "CREATE TABLE profile_rule_mapping (id TEXT NOT NULL PRIMARY KEY, profile_id INTEGER, "
                            "rule_id INTEGER NOT NULL, scene TEXT, \"order\" TEXT); PRAGMA user_version = 1;");
    Database db(path_);
    EXPECT_EQ(Await(db.userVersion()), 2);
    EXPECT_EQ(Columns(db, "rules").size(), 8);
  }
  const QString other = dir_.filePath("current.sqlite");
  // Here rules already has rule_action, so the upgrade must take it as current. The additional
  // column and its row stay, and no columns are added, although the table lacks most of those a
  // new file has.
  BuildWithSqlite3(other,
                   "CREATE TABLE profile_rule_mapping (id TEXT NOT NULL PRIMARY KEY, profile_id INTEGER, "
                   "rule_id INTEGER NOT NULL, scene TEXT, \"order\" TEXT);"
                   "CREATE TABLE rules (id INTEGER NOT NULL PRIMARY KEY, rule_action TEXT NOT NULL, extra TEXT);"
                   "INSERT INTO rules VALUES (1, 'GEOIP', 'kept'); PRAGMA user_version = 1;");
  Database db(other);
  EXPECT_EQ(Await(db.userVersion()), 2);
  EXPECT_EQ(Columns(db, "rules"), (QStringList{"id", "rule_action", "extra"}));
  EXPECT_EQ(OnWorker(db, [&](SqlEngine& e) { return e.selectCount("SELECT COUNT(*) FROM rules WHERE extra = 'kept'", {}); }), 1);
}

TEST_F(DatabaseTest, FailedUpgradeLeavesTheFileAsItWas) {
  BuildWithSqlite3(path_, V1Sql());
  // The raw bytes are kept for comparison, a stricter check than reading rows back: a changed
  // header or page would show as well.
  const QByteArray before = ReadAll(path_);
  for (const char* where : {"createProxyGroups", "createIconRecords", "resetOrders", "migrateRules", "addRuleColumns",
                            "rewriteRules", "dropValue", "setVersion"}) {
    // A new Database for each step name means a new first job, so the upgrade is tried again on
    // the same file, each time failing one step further along or at the version change.
    Database db(path_);
    db.setUpgradeStepHook([&](const QString& s) {
      if (s == where) throw DatabaseError("injected failure at " + s);
    });
    EXPECT_THROW(Await(db.userVersion()), DatabaseError) << where;
    // Every later statement fails too while the upgrade keeps failing.
    EXPECT_THROW(Await(db.rulesDao()._query().get()), DatabaseError) << where;
    // Compared while the Database is still open, so the file must be untouched right after the
    // failure and not merely once it has been closed.
    EXPECT_EQ(ReadAll(path_), before) << "file changed by a failure at " << where;
  }
  // After eight failed attempts and with no hook set, the very same file still upgrades to version
  // 2.
  Database db(path_);
  EXPECT_EQ(Await(db.userVersion()), 2);
  EXPECT_EQ(Await(db.rulesDao()._query().get()).size(), 1);
}

TEST_F(DatabaseTest, UnopenablePathFailsEveryStatement) {
  QDir().mkpath(path_);  // a directory where the file should be
  // The constructor itself does not throw; the failure to open surfaces in the awaited calls, in
  // the second one as well as the first.
  Database db(path_);
  EXPECT_THROW(Await(db.userVersion()), DatabaseError);
  EXPECT_THROW(Await(db.profilesDao().query().get()), DatabaseError);
}

Profile MakeProfile(qint64 id, std::optional<qint64> order = std::nullopt) {
  Profile p;
  p.id = id;
  p.label = QStringLiteral("p%1").arg(id);
  p.url = "https://example.invalid";
  p.order = order;
  return p;
}

// The content is derived from the id, so rule 1 holds r1.example and rules with different ids stay
// distinguishable.
Rule MakeRule(qint64 id, const char* target = "DIRECT") {
  Rule r;
  r.id = id;
  r.ruleAction = RuleAction::DOMAIN;
  r.content = QStringLiteral("r%1.example").arg(id);
  r.ruleTarget = QString::fromLatin1(target);
  return r;
}

// The profile may be empty: setProfileCustomData is handed such groups and fills in the profile
// itself.
ProxyGroup MakeGroup(qint64 id, std::optional<qint64> profile, QStringList proxies = {"A"}) {
  ProxyGroup g;
  g.id = id;
  g.profileId = profile;
  g.name = QStringLiteral("g%1").arg(id);
  g.proxies = std::move(proxies);
  return g;
}

TEST_F(DatabaseTest, RestoreWritesExactlyTheGivenSets) {
  Database db(path_);
  Await(db.restore({}, {}, {}, {}, {MakeGroup(1, 5)}));
  EXPECT_EQ(Await(db.count("proxy_groups")), 0);  // groups alone are not written

  // The first link has no profile and no scene, the form of a link that belongs to no single
  // profile; the second puts rule 2 in profile 5's added list. The scripts, rules, links and
  // groups are all counted below.
  Await(db.restore({MakeProfile(5)}, {{9, "s", QDateTime::fromSecsSinceEpoch(1000)}}, {MakeRule(1), MakeRule(2)},
             {{std::nullopt, 1, std::nullopt, std::nullopt}, {5, 2, RuleScene::added, std::nullopt}},
             {MakeGroup(1, 5)}));
  EXPECT_EQ(Await(db.count("scripts")), 1);
  EXPECT_EQ(Await(db.count("rules")), 2);
  EXPECT_EQ(Await(db.count("profile_rule_mapping")), 2);
  EXPECT_EQ(Await(db.count("proxy_groups")), 1);

  // One profile and nothing else: every script, rule, link and group goes;
  // other profiles stay.
  Await(db.restore({MakeProfile(6)}, {}, {}, {}, {}));
  EXPECT_EQ(Await(db.count("scripts")), 0);
  EXPECT_EQ(Await(db.count("rules")), 0);
  EXPECT_EQ(Await(db.count("profile_rule_mapping")), 0);
  EXPECT_EQ(Await(db.count("proxy_groups")), 0);
  // Profiles are added to rather than replaced: 5 from the earlier restore plus 6 from this one
  // makes 2.
  EXPECT_EQ(Await(db.count("profiles")), 2);
}

// The restore's step before its commit runs with every row written and none
// yet committed (another connection sees none); a throw there rolls them all
// back and fails the restore.
TEST_F(DatabaseTest, RestoreCommitsOnlyAfterItsStepBeforeCommit) {
  Database db(path_);
  // Counts profiles through a second connection, which sees only committed rows. The result stays
  // -1 when opening or querying fails, so a locked or unreadable file cannot pass for an empty
  // table.
  const auto committedProfiles = [this] {
    qint64 n = -1;
    {
      // Qt ties a connection to the thread that made it. Adding and removing it within one call
      // lets this lambda run on the worker before the commit and on the test's thread afterwards.
      // The inner block ends the query and the handle first, because removeDatabase expects the
      // connection to be out of use.
      QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other"));
      other.setDatabaseName(path_);
      if (other.open()) {
        QSqlQuery q(other);
        if (q.exec(QStringLiteral("SELECT count(*) FROM profiles")) && q.next()) n = q.value(0).toLongLong();
      }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other"));
    return n;
  };
  Await(db.userVersion());  // the schema in place for the other connection
  std::optional<qint64> seen;
  Await(db.restore({MakeProfile(5)}, {}, {MakeRule(1)}, {{5, 1, RuleScene::added, std::nullopt}}, {},
                   [&] { seen = committedProfiles(); }));
  // Zero and not -1: the other connection could read during the open transaction, and it still saw
  // the state before the restore.
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(Await(db.count("profiles")), 1);

  // The step throws an AppError and the caller must receive that type, not a DatabaseError wrapped
  // around it.
  EXPECT_THROW(Await(db.restore({MakeProfile(6)}, {}, {MakeRule(2)}, {}, {},
                                [] { throw AppError("FILE_ERROR", "cannot flush"); })),
               AppError);
  // Profile 6 was written before the step threw; had it stayed, the count would be 2.
  EXPECT_EQ(Await(db.count("profiles")), 1);
  EXPECT_EQ(Await(db.count("rules")), 1);
  EXPECT_EQ(committedProfiles(), 1);
}

TEST_F(DatabaseTest, FailedBatchWritesNothing) {
  Database db(path_);
  Await(db.restore({MakeProfile(5)}, {}, {MakeRule(1)}, {{std::nullopt, 1, std::nullopt, std::nullopt}}, {}));
  // Despite its name this row is an ordinary profile. The step added after it is the one that
  // fails, so profile 7 has been inserted by then and must be undone.
  Profile broken = MakeProfile(7);
  Batch batch;
  db.profilesDao().putAllWithBatch(batch, {toCompanion(broken)});
  batch.add([](SqlEngine& d) { d.write("profiles", "INSERT INTO profiles (id) VALUES (?)", {8}); });  // NOT NULL fails
  EXPECT_THROW(Await(db.runBatch(batch)), DatabaseError);
  EXPECT_EQ(Await(db.count("profiles")), 1);
}

TEST_F(DatabaseTest, SetProfileCustomDataTouchesOnlyThatProfile) {
  Database db(path_);
  // Rule 1 belongs to profile 5's custom list and rule 2 to profile 6's, while rule 3 has no link
  // at all. The three cases come back in the last checks.
  Await(db.restore({MakeProfile(5), MakeProfile(6)}, {}, {MakeRule(1), MakeRule(2), MakeRule(3)},
             {{5, 1, RuleScene::custom, std::nullopt}, {6, 2, RuleScene::custom, std::nullopt}}, {}));
  Await(db.proxyGroupsDao().order(6, "a0", MakeGroup(60, 6)));
  Await(db.proxyGroupsDao().order(5, "a0", MakeGroup(50, 5)));
  Await(db.setProfileCustomData(5, {MakeGroup(51, std::nullopt), MakeGroup(52, std::nullopt)},
                          {MakeRule(10), MakeRule(11), MakeRule(12)}));
  const auto groups = Await(db.proxyGroupsDao().query(5).get());
  ASSERT_EQ(groups.size(), 2);
  EXPECT_EQ(groups[0].id, 51);
  // The new groups came without a profile, so the 5 was set by the call.
  EXPECT_EQ(groups[0].profileId, 5);
  EXPECT_EQ(Await(db.proxyGroupsDao().query(6).get()).size(), 1);
  const auto custom = Await(db.rulesDao().queryProfileCustomRules(5).get());
  ASSERT_EQ(custom.size(), 3);
  EXPECT_EQ(custom[0].id, 10);
  // Three rules get three fresh keys in the order of the list: 10 gets a0, 11 gets a1, 12 gets a2.
  EXPECT_EQ(custom[0].order, "a0");
  EXPECT_EQ(custom[1].order, "a1");
  EXPECT_EQ(custom[2].order, "a2");
  EXPECT_EQ(Await(db.rulesDao().queryProfileCustomRules(6).get()).size(), 1);
  // Rule 1 lost its only link; rule 3 never had one.
  EXPECT_EQ(OnWorker(db, [&](SqlEngine& e) { return e.selectCount("SELECT COUNT(*) FROM rules WHERE id IN (1, 3)", {}); }), 0);
  EXPECT_EQ(OnWorker(db, [&](SqlEngine& e) { return e.selectCount("SELECT COUNT(*) FROM rules WHERE id = 2", {}); }), 1);
}

TEST_F(DatabaseTest, CaughtFailureInsideATransactionRollsItAllBack) {
  Database db(path_);
  EXPECT_THROW(OnWorker(db,
                        [&](SqlEngine& e) {
                          // putOn opens a transaction of its own, so these calls nest. The outer
                          // body swallows the inner failure and returns normally, yet the outer
                          // transaction must refuse to commit and throw, or rule 1 would be stored
                          // without the part that failed.
                          e.transaction([&] {
                            RulesDao::putOn(e, MakeRule(1), 5, RuleScene::custom);
                            try {
                              e.transaction([&] {
                                RulesDao::putOn(e, MakeRule(2), 5, RuleScene::custom);
                                throw DatabaseError("inner");
                              });
                            } catch (const DatabaseError&) {
                            }
                          });
                        }),
               DatabaseError);
  // Rule 1 was written outside the failed inner transaction and is gone too.
  EXPECT_EQ(Await(db.count("rules")), 0);
  Await(db.rulesDao().putProfileCustomRule(5, MakeRule(3)));  // the next transaction is clean
  EXPECT_EQ(Await(db.count("rules")), 1);
}

// An upsert binds each kind of value as Qt's driver does for any other
// statement (null texts, bytes and times as NULL), inserts, then updates only
// the columns it names; a constraint it breaks fails it and writes nothing.
TEST_F(DatabaseTest, UpsertsStoreValuesAsQtsBindingDoes) {
  Database db(path_);
  // The odd 123 milliseconds make a binding that drops the fraction of a second visible.
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
  // Chosen to catch narrow bindings: 1 << 40 does not fit in 32 bits, the byte array starts with a
  // zero byte, and null and empty texts stand side by side. The positions matter, since entries 4
  // and 5 are checked by index below.
  const QVariantList kinds = {QVariant(7), QVariant(qint64(1) << 40), QVariant(2.5), QVariant(true),
                              QVariant(QStringLiteral("tökén")), QVariant(QString()), QVariant(QString("")),
                              QVariant(QByteArray("\x00\x01", 2)), QVariant(QByteArray()), QVariant(when),
                              QVariant(QDateTime()), QVariant(), QVariant(QUrl("https://a.example/x"))};
  QStringList viaQt, viaUpsert;
  // typeof and quote together separate values that would read alike, such as the number 7 and the
  // text '7', or NULL and an empty text.
  const QString read = QStringLiteral("SELECT typeof(v) || ':' || quote(v) FROM kinds WHERE id = ?");
  OnWorker(db, [&](SqlEngine& e) {
    // Column v has no declared type, so SQLite stores what is bound without converting it. Column
    // w is never given a value that succeeds, so its default shows whether an upsert touched a
    // column it did not name.
    e.exec("CREATE TABLE kinds (id INTEGER PRIMARY KEY, v, w TEXT NOT NULL DEFAULT 'kept')");
    // Value i goes to row 2i by a plain insert and to row 2i + 1 by upsert; value 1, for instance,
    // fills rows 2 and 3.
    for (qsizetype i = 0; i < kinds.size(); ++i) {
      e.write("kinds", "INSERT INTO kinds (id, v) VALUES (?, ?)", {2 * i, kinds[i]});
      EXPECT_EQ(e.upsert("kinds", "id", {{"id", 2 * i + 1}, {"v", kinds[i]}}), 2 * i + 1);
      e.select(read, {2 * i}, [&](const QSqlQuery& q) { viaQt.append(q.value(0).toString()); });
      e.select(read, {2 * i + 1}, [&](const QSqlQuery& q) { viaUpsert.append(q.value(0).toString()); });
    }
    // Row 1 exists already, so this is the update path: v changes, w keeps its default, and the
    // row number is still reported.
    EXPECT_EQ(e.upsert("kinds", "id", {{"id", 1}, {"v", QStringLiteral("again")}}), 1);
    // Row 3 exists too, but w refuses NULL. Its old value is read back below to show that nothing
    // was written.
    EXPECT_THROW(e.upsert("kinds", "id", {{"id", 3}, {"w", QVariant()}}), DatabaseError);
    // Keyed by a text: the row's own number, inserted or updated, first or not.
    e.exec("CREATE TABLE named (name TEXT PRIMARY KEY, n INTEGER)");
    const qint64 a = e.upsert("named", "name", {{"name", QStringLiteral("a")}, {"n", 1}});
    const qint64 b = e.upsert("named", "name", {{"name", QStringLiteral("b")}, {"n", 2}});
    EXPECT_NE(a, b);
    // The latest insert was b, so an answer taken from the connection's last inserted row would be
    // b here; the updated row's own number is required.
    EXPECT_EQ(e.upsert("named", "name", {{"name", QStringLiteral("a")}, {"n", 3}}), a);
    EXPECT_EQ(e.upsert("named", "name", {{"name", QStringLiteral("b")}, {"n", 4}}), b);
    EXPECT_EQ(e.selectCount("SELECT n FROM named WHERE rowid = ?", {a}), 3);
  });
  EXPECT_EQ(viaUpsert, viaQt);
  EXPECT_EQ(viaQt.value(5), "null:NULL");
  EXPECT_EQ(viaQt.value(4), QStringLiteral("text:'tökén'"));
  QStringList after;
  OnWorker(db, [&](SqlEngine& e) {
    e.select("SELECT quote(v) || ',' || w FROM kinds WHERE id IN (1, 3) ORDER BY id", {},
             [&](const QSqlQuery& q) { after.append(q.value(0).toString()); });
  });
  // Row 1 shows the update and row 3 still holds 1099511627776, its value from before the failed
  // upsert.
  EXPECT_EQ(after, QStringList({"'again',kept", QString::number(qint64(1) << 40) + ",kept"}));
}

// The database holds subscription links with their tokens: the file, its
// write-ahead log and shared memory are the user's alone, and so is a
// directory made for them; a file an older start left open to others is narrowed.
TEST_F(DatabaseTest, FilesArePrivateFromTheFirstWrite) {
  // Returns the permission bits alone. A failed stat gives 0xFFFF, which no masked mode can equal,
  // so a missing file fails the comparison.
  const auto mode = [](const QString& path) {
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0xFFFFu;
  };
  // Neither new nor new/root exists yet, so both directories have to be made by the database.
  const QString nested = dir_.filePath("new/root/database.sqlite");
  {
    Database db(nested);
    Await(db.scriptsDao().put(toCompanion(Script{1, "s", QDateTime::fromSecsSinceEpoch(1)})));
    // Checked while the database is open, because SQLite normally removes the log and shared
    // memory files when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(nested + suffix), 0600u) << suffix;
    EXPECT_EQ(mode(dir_.filePath("new/root")), 0700u);
    EXPECT_EQ(mode(dir_.filePath("new")), 0700u);
  }
  ::chmod(QFile::encodeName(nested).constData(), 0644);
  Database again(nested);
  // The file is opened by the first job, so this await has to come before the mode is read. It
  // also shows that the row written earlier is still there.
  EXPECT_EQ(Await(again.scriptsDao().count().get()), 1);
  EXPECT_EQ(mode(nested), 0600u);
  for (const char* suffix : {"-wal", "-shm"}) EXPECT_EQ(mode(nested + suffix), 0600u) << suffix;
}

TEST_F(DatabaseTest, StatementsRunOnTheWorkerInOrder) {
  Database db(path_);
  EXPECT_NE(OnWorker(db, [](SqlEngine&) { return QThread::currentThread(); }), QThread::currentThread());
  // Jobs handed over without waiting run one at a time, in order, while the
  // event loop stays free.
  std::vector<QCoro::Task<qint64>> puts;
  std::vector<QByteArray> targets;
  for (int i = 1; i <= 20; ++i) targets.push_back("T" + QByteArray::number(i));
  // A QCoro task starts running when it is created, so all twenty jobs are queued before the first
  // is awaited. They write the same rule id with targets T1 to T20, and only in-order execution
  // leaves T20.
  for (const QByteArray& t : targets) puts.push_back(db.rulesDao().putProfileCustomRule(5, MakeRule(1, t.constData())));
  bool loopRan = false;
  // A zero timer fires only when the event loop turns, so it shows that awaiting the puts did not
  // block the loop.
  QTimer::singleShot(0, [&] { loopRan = true; });
  for (auto& t : puts) Await(std::move(t));
  EXPECT_TRUE(loopRan);
  const auto rules = Await(db.rulesDao().queryProfileCustomRules(5).get());
  ASSERT_EQ(rules.size(), 1);
  EXPECT_EQ(rules[0].ruleTarget, "T20");
  // The connection belongs to the worker: a statement from another thread is refused.
  SqlEngine* engine = nullptr;
  // Lets the engine pointer out of its job solely to show that using it on this thread is refused.
  OnWorker(db, [&](SqlEngine& e) { engine = &e; });
  EXPECT_THROW(engine->count("rules"), DatabaseError);
}

TEST_F(DatabaseTest, WatchOutlivingItsDatabaseDeliversNothing) {
  // Held by pointer so that it can be destroyed while the watch, declared after it, is still
  // alive.
  auto db = std::make_unique<Database>(path_);
  int deliveries = 0;
  auto watch = db->profilesDao().query().watch([&](const QList<Profile>&) { ++deliveries; });
  // The destructor waits for jobs already queued, so a first read may well have finished by now;
  // its result must still not reach the callback.
  db.reset();
  testing::Settle();
  EXPECT_EQ(deliveries, 0);
}

QCoro::Task<void> Succeeds() { co_return; }
// Takes the exception by value, since the coroutine suspends before it throws and a reference
// could outlive its target. The short sleep makes the failure arrive after a suspension, unlike
// Succeeds, which ends at once.
QCoro::Task<void> FailsWith(DatabaseError e) {
  co_await QCoro::sleepFor(std::chrono::milliseconds(1));
  throw e;
}

TEST(WithRollback, CallsRollbackOnlyOnFailure) {
  int calls = 0;
  int seen = 0;
  const auto rollback = [&](int previous) {
    ++calls;
    seen = previous;
  };
  Await(withRollback(Succeeds(), rollback, 7));
  EXPECT_EQ(calls, 0);
  const DatabaseError thrown("disk I/O error");
  try {
    Await(withRollback(FailsWith(thrown), rollback, 7));
    // Reached only if withRollback swallowed the failure.
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "disk I/O error");
  }
  EXPECT_EQ(calls, 1);
  // The rollback received the previous value handed to withRollback.
  EXPECT_EQ(seen, 7);
}

TEST_F(DatabaseTest, WatchesRefireAfterCommittedWrites) {
  Database db(path_);
  std::vector<qint64> counts;
  auto watch = db.rulesDao().profileCustomRulesCount(5).watch([&](const qint64& n) { counts.push_back(n); });
  // Waits for the first delivery before writing anything; otherwise the first read could already
  // include the write and the sizes below would not line up.
  ASSERT_TRUE(Eventually([&] { return counts.size() == 1; }));
  EXPECT_EQ(counts.back(), 0);
  Await(db.rulesDao().putProfileCustomRule(5, MakeRule(1)));
  ASSERT_TRUE(Eventually([&] { return counts.size() == 2; }));
  EXPECT_EQ(counts.back(), 1);
  // Writes handed over together give one delivery with the last state: the
  // read that follows the first notice already sees the second write.
  auto second = db.rulesDao().putProfileCustomRule(5, MakeRule(2));
  auto third = db.rulesDao().putProfileCustomRule(5, MakeRule(3));
  Await(std::move(second));
  Await(std::move(third));
  ASSERT_TRUE(Eventually([&] { return counts.size() == 3; }));
  // Checks the size again after settling, so that a fourth delivery arriving late would be caught.
  testing::Settle();
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts.back(), 3);
  // A rolled-back transaction and writes to other tables deliver nothing.
  EXPECT_THROW(OnWorker(db,
                        [&](SqlEngine& e) {
                          e.transaction([&] {
                            RulesDao::putOn(e, MakeRule(4), 5, RuleScene::custom);
                            throw DatabaseError("abandon");
                          });
                        }),
               DatabaseError);
  // This commits, but to a table the count does not read, so the watch stays silent.
  Await(db.iconRecordsDao().put("https://example.invalid/i.png"));
  testing::Settle();
  EXPECT_EQ(counts.size(), 3u);
  // Read afresh, the count is still 3: rule 4 went with its transaction, so the silence above was
  // not a missed change.
  EXPECT_EQ(Await(db.rulesDao().profileCustomRulesCount(5).get()), 3);
  // A dropped watch hears nothing more.
  watch.reset();
  // Rule 5 is committed and would raise the count to 4, so an unchanged size can only come from
  // the dropped watch.
  Await(db.rulesDao().putProfileCustomRule(5, MakeRule(5)));
  testing::Settle();
  EXPECT_EQ(counts.size(), 3u);
}

}  // namespace
}  // namespace kalvento
