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
}  // namespace

// ---- profiles ----

Selectable<QList<Profile>> ProfilesDao::query() const {
  Database* db = db_;
  const QString sql = QStringLiteral("SELECT ") + QLatin1String(kProfileColumns) +
                      QStringLiteral(R"( FROM profiles ORDER BY "order" ASC NULLS LAST, id ASC)");
  return {db, {kProfiles}, [db, sql] {
            QList<Profile> out;
            db->select(sql, {}, [&](const QSqlQuery& q) { out.append(toProfile(q)); });
            return out;
          }};
}

void ProfilesDao::setAll(const QList<Profile>& profiles) {
  Batch batch;
  setAllWithBatch(batch, profiles);
  db_->runBatch(batch);
}

void ProfilesDao::setAllWithBatch(Batch& batch, const QList<Profile>& profiles) {
  batch.add([profiles](Database& db) {
    QVariantList ids;
    for (qsizetype i = 0; i < profiles.size(); ++i) {
      db.upsert(kProfiles, kId, toCompanion(profiles[i], i));
      ids.append(profiles[i].id);
    }
    db.deleteNotIn(kProfiles, kId, ids);
    // Foreign keys are not enforced: the dependents of removed profiles go here.
    db.write(kLinks, QStringLiteral("DELETE FROM profile_rule_mapping WHERE profile_id IS NOT NULL "
                                    "AND profile_id NOT IN (SELECT id FROM profiles)"), {});
    db.write(kGroups, QStringLiteral("DELETE FROM proxy_groups WHERE profile_id IS NOT NULL "
                                     "AND profile_id NOT IN (SELECT id FROM profiles)"), {});
  });
}

void ProfilesDao::putAllWithBatch(Batch& batch, const QList<Values>& rows) {
  batch.add([rows](Database& db) {
    for (const Values& row : rows) db.upsert(kProfiles, kId, row);
  });
}

int ProfilesDao::remove(qint64 id) {
  return db_->transaction([&] {
    db_->write(kLinks, QStringLiteral("DELETE FROM profile_rule_mapping WHERE profile_id = ?"), {id});
    db_->write(kGroups, QStringLiteral("DELETE FROM proxy_groups WHERE profile_id = ?"), {id});
    return db_->write(kProfiles, QStringLiteral("DELETE FROM profiles WHERE id = ?"), {id});
  });
}

// ---- scripts ----

Selectable<QList<Script>> ScriptsDao::query() const {
  Database* db = db_;
  const QString sql = QStringLiteral("SELECT ") + QLatin1String(kScriptColumns) + QStringLiteral(" FROM scripts");
  return {db, {kScripts}, [db, sql] {
            QList<Script> out;
            db->select(sql, {}, [&](const QSqlQuery& q) { out.append(toScript(q)); });
            return out;
          }};
}

Selectable<std::optional<Script>> ScriptsDao::get(qint64 id) const {
  Database* db = db_;
  const QString sql =
      QStringLiteral("SELECT ") + QLatin1String(kScriptColumns) + QStringLiteral(" FROM scripts WHERE id = ?");
  return {db, {kScripts}, [db, sql, id] {
            std::optional<Script> out;
            db->select(sql, {id}, [&](const QSqlQuery& q) {
              if (out) throw DatabaseError(QStringLiteral("more than one script with id %1").arg(id));
              out = toScript(q);
            });
            return out;
          }};
}

void ScriptsDao::setAllWithBatch(Batch& batch, const QList<Script>& scripts) {
  batch.add([scripts](Database& db) {
    QVariantList ids;
    for (const Script& s : scripts) {
      db.upsert(kScripts, kId, toCompanion(s));
      ids.append(s.id);
    }
    db.deleteNotIn(kScripts, kId, ids);
  });
}

// ---- proxy groups ----

Selectable<QList<ProxyGroup>> ProxyGroupsDao::query(qint64 profileId) const {
  Database* db = db_;
  const QString sql = QStringLiteral("SELECT ") + QLatin1String(kProxyGroupColumns) +
                      QStringLiteral(R"( FROM proxy_groups WHERE profile_id = ? ORDER BY "order" ASC NULLS LAST)");
  return {db, {kGroups}, [db, sql, profileId] {
            QList<ProxyGroup> out;
            db->select(sql, {profileId}, [&](const QSqlQuery& q) { out.append(toProxyGroup(q)); });
            return out;
          }};
}

Selectable<qint64> ProxyGroupsDao::count(qint64 profileId) const {
  Database* db = db_;
  const QString sql = QStringLiteral(R"(SELECT COUNT(*) FROM proxy_groups WHERE profile_id = ?)");
  return {db, {kGroups}, [db, sql, profileId] { return db->selectCount(sql, {profileId}); }};
}

qint64 ProxyGroupsDao::order(qint64 profileId, const QString& order, const ProxyGroup& group) {
  return db_->upsert(kGroups, kId, toCompanion(group, profileId, order));
}

int ProxyGroupsDao::renameProxies(qint64 profileId, const QString& newName, const QString& oldName) {
  // Renaming on the decoded lists: a text replacement on the JSON would miss
  // or corrupt names that JSON escapes and could match inside other names.
  return db_->transaction([&] {
    std::vector<std::pair<qint64, QStringList>> changed;
    db_->select(QStringLiteral("SELECT id, proxies FROM proxy_groups WHERE profile_id = ? AND proxies IS NOT NULL"),
                {profileId}, [&](const QSqlQuery& q) {
                  QStringList members = StringListConverter::fromSql(q.value(1).toString());
                  bool hit = false;
                  for (QString& m : members) {
                    if (m == oldName) {
                      m = newName;
                      hit = true;
                    }
                  }
                  if (hit) changed.emplace_back(q.value(0).toLongLong(), std::move(members));
                });
    for (const auto& [id, members] : changed) {
      db_->write(kGroups, QStringLiteral("UPDATE proxy_groups SET proxies = ? WHERE id = ?"),
                 {StringListConverter::toSql(members), id});
    }
    return static_cast<int>(changed.size());
  });
}

void ProxyGroupsDao::setAllWithBatch(std::optional<qint64> profileId, Batch& batch, const QList<ProxyGroup>& groups) {
  batch.add([profileId, groups](Database& db) {
    const QStringList keys = indexing().generateNKeysBetween(static_cast<int>(groups.size()));
    if (profileId) {
      db.write(kGroups, QStringLiteral("DELETE FROM proxy_groups WHERE profile_id = ?"), {*profileId});
    } else {
      db.write(kGroups, QStringLiteral("DELETE FROM proxy_groups"), {});
    }
    for (qsizetype i = 0; i < groups.size(); ++i) db.upsert(kGroups, kId, toCompanion(groups[i], profileId, keys[i]));
  });
}

// ---- icon records ----

IconRecordsDao::IconRecordsDao(Database* db, int maxRecords)
    : db_(db), max_records_(maxRecords), clock_([] { return QDateTime::currentMSecsSinceEpoch(); }) {}

QList<IconRecord> IconRecordsDao::query(const QString& search) const {
  QList<IconRecord> out;
  db_->select(QStringLiteral("SELECT url, last_accessed FROM icon_records WHERE url LIKE ? ORDER BY last_accessed DESC"),
              {QStringLiteral("%") + search + QStringLiteral("%")},
              [&](const QSqlQuery& q) { out.append({q.value(0).toString(), q.value(1).toLongLong()}); });
  return out;
}

void IconRecordsDao::put(const QString& url) {
  const qint64 now = clock_();
  db_->transaction([&] {
    db_->upsert(kIcons, QStringLiteral("url"), toCompanion(IconRecord{url, now}));
    const qint64 n = db_->count(kIcons);
    if (n > max_records_) {
      db_->write(kIcons,
                 QStringLiteral("DELETE FROM icon_records WHERE url IN "
                                "(SELECT url FROM icon_records ORDER BY last_accessed ASC LIMIT ?)"),
                 {n - max_records_});
    }
  });
}

void IconRecordsDao::putIfAbsent(const QString& url) {
  bool known = false;
  db_->select(QStringLiteral("SELECT url FROM icon_records WHERE url = ?"), {url}, [&](const QSqlQuery&) { known = true; });
  if (!known) put(url);
}

}  // namespace kalvento
