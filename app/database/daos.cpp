/*
 * Reads and writes the tables of profiles, scripts, proxy groups and icon records. A read is
 * returned as a Selectable holding the tables it depends on and a closure that maps rows to
 * models, or awaited as a job. A single write is a job passed to Database::run. The WithBatch
 * methods only append a step, so nothing is written until the caller hands the Batch to runBatch,
 * which lets several DAOs share one transaction. Closures hold copies of their arguments, because
 * they run after the calling method has moved on.
 */
#include "database/daos.h"

#include <QDateTime>
#include <QSqlQuery>

#include "common/indexing.h"
#include "database/converters.h"
#include "database/stored_forms.h"
#include "database/tables.h"

namespace kalvento {

namespace {
using namespace tables;
const QString kId = QStringLiteral("id");
// Declared ahead because IconRecordsDao::put uses it before its body, which sits in a later
// unnamed namespace of the same source file.
void PutIcon(SqlEngine& db, const QString& url, qint64 now, int max);

// Table and row come by value: a coroutine keeps its own copies of such parameters, while a
// reference could dangle once the task is suspended. The upsert is keyed on id, so putting the
// same id twice leaves one row.
QCoro::Task<qint64> PutRow(Database* db, QString table, Values row) {
  auto job = [table, row](SqlEngine& e) { return e.upsert(table, kId, row); };
  co_return co_await db->run(std::move(job));
}

// Deletes just the matching rows and nothing that refers to them. That suits scripts and groups;
// profiles need their own remove, which clears dependents as well.
QCoro::Task<int> RemoveRows(Database* db, QString table, RowFilter filter) {
  auto job = [table, filter](SqlEngine& e) { return e.remove(table, filter); };
  co_return co_await db->run(std::move(job));
}

// A reference is enough here, as this is no coroutine and the closure copies the name. The table
// list tells a watch which commits affect the count.
Selectable<qint64> CountRows(Database* db, const QString& table) {
  return {db, {table}, [table](SqlEngine& e) { return e.count(table); }};
}
}  // namespace

// ---- profiles ----

Selectable<QList<Profile>> ProfilesDao::query() const {
  Database* db = db_;
  // The column name order is quoted because ORDER is an SQL keyword. Equal positions fall back to
  // id, so the result is the same on each read.
  const QString sql = QStringLiteral("SELECT ") + QLatin1String(kProfileColumns) +
                      QStringLiteral(R"( FROM profiles ORDER BY "order" ASC NULLS LAST, id ASC)");
  return {db, {kProfiles}, [sql](SqlEngine& e) {
            QList<Profile> out;
            e.select(sql, {}, [&](const QSqlQuery& q) { out.append(toProfile(q)); });
            return out;
          }};
}

QCoro::Task<void> ProfilesDao::setAll(QList<Profile> profiles) {
  Batch batch;
  setAllWithBatch(batch, profiles);
  co_await db_->runBatch(std::move(batch));
}

// Updates or inserts the listed rows first, then deletes those not listed, so a profile that stays
// is never absent in between. An empty list leaves the table empty.
void ProfilesDao::setAllWithBatch(Batch& batch, const QList<Profile>& profiles) {
  batch.add([profiles](SqlEngine& db) {
    QVariantList ids;
    for (qsizetype i = 0; i < profiles.size(); ++i) {
      // The index replaces the position the profile carries: one with order 9 at the head of the
      // list is stored with 0.
      db.upsert(kProfiles, kId, toCompanion(profiles[i], i));
      ids.append(profiles[i].id);
    }
    db.deleteNotIn(kProfiles, kId, ids);
    // Foreign keys are not enforced: the dependents of removed profiles go here.
    db.write(kLinks, QStringLiteral("DELETE FROM profile_rule_mapping WHERE profile_id IS NOT NULL "
                                    "AND profile_id NOT IN (SELECT id FROM profiles)"), {});
    // Like the statement above, this reads the profiles that are left, so both must follow
    // deleteNotIn. The IS NOT NULL test protects rows that belong to no profile: in SQLite, NULL
    // NOT IN an empty set is true, so with no profiles left they would be deleted too.
    db.write(kGroups, QStringLiteral("DELETE FROM proxy_groups WHERE profile_id IS NOT NULL "
                                     "AND profile_id NOT IN (SELECT id FROM profiles)"), {});
  });
}

// Only adds or updates; profiles outside the list stay. Rows are stored as given, so any position
// must already be in them.
void ProfilesDao::putAllWithBatch(Batch& batch, const QList<Values>& rows) {
  batch.add([rows](SqlEngine& db) {
    for (const Values& row : rows) db.upsert(kProfiles, kId, row);
  });
}

QCoro::Task<int> ProfilesDao::remove(qint64 id) {
  auto job = [id](SqlEngine& db) {
    return db.transaction([&] {
      db.write(kLinks, QStringLiteral("DELETE FROM profile_rule_mapping WHERE profile_id = ?"), {id});
      db.write(kGroups, QStringLiteral("DELETE FROM proxy_groups WHERE profile_id = ?"), {id});
      // The result of this last statement becomes the result of the transaction and of the task,
      // so deleted links and groups are not counted.
      return db.write(kProfiles, QStringLiteral("DELETE FROM profiles WHERE id = ?"), {id});
    });
  };
  co_return co_await db_->run(std::move(job));
}

QCoro::Task<qint64> ProfilesDao::put(Values row) { return PutRow(db_, kProfiles, std::move(row)); }

// The filter may test any column, so the ids it removes are not known here. Dependents are found
// afterwards as rows whose profile no longer exists. With profiles 1, 2 and 3 and a filter for ids
// other than 3, the result is 2 and the groups of 1 and 2 go as well.
QCoro::Task<int> ProfilesDao::remove(RowFilter filter) {
  auto job = [filter](SqlEngine& db) {
    return db.transaction([&] {
      // Taken before the clean-up, so that the count covers profiles alone.
      const int n = db.remove(kProfiles, filter);
      // Foreign keys are not enforced: the dependents of removed profiles go too.
      db.write(kLinks, QStringLiteral("DELETE FROM profile_rule_mapping WHERE profile_id IS NOT NULL "
                                      "AND profile_id NOT IN (SELECT id FROM profiles)"), {});
      db.write(kGroups, QStringLiteral("DELETE FROM proxy_groups WHERE profile_id IS NOT NULL "
                                       "AND profile_id NOT IN (SELECT id FROM profiles)"), {});
      return n;
    });
  };
  co_return co_await db_->run(std::move(job));
}

Selectable<qint64> ProfilesDao::count() const { return CountRows(db_, kProfiles); }

// ---- scripts ----

Selectable<QList<Script>> ScriptsDao::query() const {
  Database* db = db_;
  const QString sql = QStringLiteral("SELECT ") + QLatin1String(kScriptColumns) + QStringLiteral(" FROM scripts");
  return {db, {kScripts}, [sql](SqlEngine& e) {
            QList<Script> out;
            e.select(sql, {}, [&](const QSqlQuery& q) { out.append(toScript(q)); });
            return out;
          }};
}

// Gives an empty optional when no script has the id.
Selectable<std::optional<Script>> ScriptsDao::get(qint64 id) const {
  Database* db = db_;
  const QString sql =
      QStringLiteral("SELECT ") + QLatin1String(kScriptColumns) + QStringLiteral(" FROM scripts WHERE id = ?");
  return {db, {kScripts}, [sql, id](SqlEngine& e) {
            std::optional<Script> out;
            e.select(sql, {id}, [&](const QSqlQuery& q) {
              // A value already in out means this is a second row. That breaks the rule of one row
              // per id and is reported instead of silently keeping the last.
              if (out) throw DatabaseError(QStringLiteral("more than one script with id %1").arg(id));
              out = toScript(q);
            });
            return out;
          }};
}

// Same replace scheme as for profiles, but without positions: query() has no ORDER BY, so the
// order of the list is not kept.
void ScriptsDao::setAllWithBatch(Batch& batch, const QList<Script>& scripts) {
  batch.add([scripts](SqlEngine& db) {
    QVariantList ids;
    for (const Script& s : scripts) {
      db.upsert(kScripts, kId, toCompanion(s));
      ids.append(s.id);
    }
    db.deleteNotIn(kScripts, kId, ids);
  });
}

QCoro::Task<qint64> ScriptsDao::put(Values row) { return PutRow(db_, kScripts, std::move(row)); }
QCoro::Task<int> ScriptsDao::remove(RowFilter filter) { return RemoveRows(db_, kScripts, std::move(filter)); }
Selectable<qint64> ScriptsDao::count() const { return CountRows(db_, kScripts); }

// ---- proxy groups ----

Selectable<QList<ProxyGroup>> ProxyGroupsDao::query(qint64 profileId) const {
  Database* db = db_;
  const QString sql = QStringLiteral("SELECT ") + QLatin1String(kProxyGroupColumns) +
                      QStringLiteral(R"( FROM proxy_groups WHERE profile_id = ? ORDER BY "order" ASC NULLS LAST)");
  return {db, {kGroups}, [sql, profileId](SqlEngine& e) {
            QList<ProxyGroup> out;
            e.select(sql, {profileId}, [&](const QSqlQuery& q) { out.append(toProxyGroup(q)); });
            return out;
          }};
}

Selectable<qint64> ProxyGroupsDao::count(qint64 profileId) const {
  Database* db = db_;
  const QString sql = QStringLiteral(R"(SELECT COUNT(*) FROM proxy_groups WHERE profile_id = ?)");
  return {db, {kGroups}, [sql, profileId](SqlEngine& e) { return e.selectCount(sql, {profileId}); }};
}

// Every column built from the group is written, not just the key, so an outdated copy of the group
// would put its old fields back.
QCoro::Task<qint64> ProxyGroupsDao::order(qint64 profileId, QString order, ProxyGroup group) {
  Values row = toCompanion(group, profileId, order);
  auto job = [row](SqlEngine& db) { return db.upsert(kGroups, kId, row); };
  co_return co_await db_->run(std::move(job));
}

QCoro::Task<int> ProxyGroupsDao::renameProxies(qint64 profileId, QString newName, QString oldName) {
  auto job = [profileId, newName, oldName](SqlEngine& db) { return renameProxiesOn(db, profileId, newName, oldName); };
  co_return co_await db_->run(std::move(job));
}

// Takes the engine directly so that it can join a job already running, as
// Database::putRenamedGroup does inside its own transaction.
int ProxyGroupsDao::renameProxiesOn(SqlEngine& db, qint64 profileId, const QString& newName, const QString& oldName) {
  // Renaming on the decoded lists: a text replacement on the JSON would miss
  // or corrupt names that JSON escapes and could match inside other names.
  return db.transaction([&] {
    // Changes are collected first and written once the select is over, so the table is not
    // modified while its rows are being read.
    std::vector<std::pair<qint64, QStringList>> changed;
    db.select(QStringLiteral("SELECT id, proxies FROM proxy_groups WHERE profile_id = ? AND proxies IS NOT NULL"),
              {profileId}, [&](const QSqlQuery& q) {
                QStringList members = StringListConverter::fromSql(q.value(1).toString());
                bool hit = false;
                for (QString& m : members) {
                  // Compares whole names: renaming "A" touches neither "AA" nor a longer name with
                  // a quoted A in it. Each occurrence in the list is replaced.
                  if (m == oldName) {
                    m = newName;
                    hit = true;
                  }
                }
                // Groups without the name are not rewritten. A group holding it twice still counts
                // once in the result.
                if (hit) changed.emplace_back(q.value(0).toLongLong(), std::move(members));
              });
    for (const auto& [id, members] : changed) {
      db.write(kGroups, QStringLiteral("UPDATE proxy_groups SET proxies = ? WHERE id = ?"),
               {StringListConverter::toSql(members), id});
    }
    return static_cast<int>(changed.size());
  });
}

// With a profile id only that profile's groups are replaced; without one the whole table is
// cleared first.
void ProxyGroupsDao::setAllWithBatch(std::optional<qint64> profileId, Batch& batch, const QList<ProxyGroup>& groups) {
  batch.add([profileId, groups](SqlEngine& db) {
    // Fresh keys are made for the whole list and paired by index, so any earlier keys are dropped
    // and list order becomes the stored order.
    const QStringList keys = indexing().generateNKeysBetween(static_cast<int>(groups.size()));
    if (profileId) {
      db.write(kGroups, QStringLiteral("DELETE FROM proxy_groups WHERE profile_id = ?"), {*profileId});
    } else {
      db.write(kGroups, QStringLiteral("DELETE FROM proxy_groups"), {});
    }
    for (qsizetype i = 0; i < groups.size(); ++i) db.upsert(kGroups, kId, toCompanion(groups[i], profileId, keys[i]));
  });
}

QCoro::Task<qint64> ProxyGroupsDao::put(Values row) { return PutRow(db_, kGroups, std::move(row)); }
QCoro::Task<int> ProxyGroupsDao::remove(RowFilter filter) { return RemoveRows(db_, kGroups, std::move(filter)); }
Selectable<qint64> ProxyGroupsDao::count() const { return CountRows(db_, kGroups); }

// ---- icon records ----

IconRecordsDao::IconRecordsDao(Database* db, int maxRecords)
    : db_(db), max_records_(maxRecords), clock_([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

// The text is bound between two percent signs, so an empty search returns all records.
QCoro::Task<QList<IconRecord>> IconRecordsDao::query(QString search) const {
  auto job = [search](SqlEngine& db) {
  QList<IconRecord> out;
  db.select(QStringLiteral("SELECT url, last_accessed FROM icon_records WHERE url LIKE ? ORDER BY last_accessed DESC"),
              {QStringLiteral("%") + search + QStringLiteral("%")},
              [&](const QSqlQuery& q) { out.append({q.value(0).toString(), q.value(1).toLongLong()}); });
  return out;
  };
  co_return co_await db_->run(std::move(job));
}

QCoro::Task<void> IconRecordsDao::put(QString url) {
  // Clock and limit are read now, not in the job: the stored time is that of the call, however
  // long the job waits, and the closure needs no access to this object.
  const qint64 now = clock_();
  const int max = max_records_;
  auto job = [url, now, max](SqlEngine& db) { PutIcon(db, url, now, max); };
  co_await db_->run(std::move(job));
}

namespace {
// The upsert comes before the count so that a new URL is included. With max 1000 and a full table,
// a new URL makes n 1001 and the single oldest row is deleted; a known URL leaves n at 1000 and
// nothing is pruned.
void PutIcon(SqlEngine& db, const QString& url, qint64 now, int max) {
  db.transaction([&] {
    db.upsert(kIcons, QStringLiteral("url"), toCompanion(IconRecord{url, now}));
    const qint64 n = db.count(kIcons);
    if (n > max) {
      db.write(kIcons,
                 QStringLiteral("DELETE FROM icon_records WHERE url IN "
                                "(SELECT url FROM icon_records ORDER BY last_accessed ASC LIMIT ?)"),
                 {n - max});
    }
  });
}
}  // namespace

// A known URL keeps its old time. Should another job add the URL between the check and the put,
// the upsert still leaves one row, with the later time.
QCoro::Task<void> IconRecordsDao::putIfAbsent(QString url) {
  // The check and the put are two jobs, as the put takes its time first.
  auto job = [url](SqlEngine& db) {
    bool found = false;
    db.select(QStringLiteral("SELECT url FROM icon_records WHERE url = ?"), {url},
              [&](const QSqlQuery&) { found = true; });
    return found;
  };
  const bool known = co_await db_->run(std::move(job));
  if (!known) co_await put(url);
}

}  // namespace kalvento
