#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/app_error.h"
#include "models/models.h"

class QSqlQuery;

namespace kalvento {

class DatabaseError : public AppError {
 public:
  explicit DatabaseError(const QString& message) : AppError(QStringLiteral("DATABASE_ERROR"), message) {}
};

// A write record: the present columns (names from this code) and their stored
// values; an absent column is simply not listed. A null QVariant writes NULL.
using Values = std::vector<std::pair<const char*, QVariant>>;

class Database;
class ProfilesDao;
class ScriptsDao;
class RulesDao;
class ProxyGroupsDao;
class IconRecordsDao;

// Statements collected by the bulk writers and run in one transaction.
class Batch {
 public:
  void add(std::function<void(Database&)> step) { steps_.push_back(std::move(step)); }
  bool empty() const { return steps_.empty(); }

 private:
  friend class Database;
  std::vector<std::function<void(Database&)>> steps_;
};

// The app's SQL file: opened on first use, created or upgraded to schema
// version 2, and the one place statements run. Values are always bound;
// only table and column names from this code are spliced into SQL.
class Database : public QObject {
  Q_OBJECT

 public:
  static constexpr int kSchemaVersion = 2;
  static constexpr int kMaxIconRecords = 1000;

  explicit Database(QString path, QObject* parent = nullptr);
  ~Database() override;

  // The ten tables and indexes, in the order a new file creates them.
  static const QStringList& allSchemaEntities();

  ProfilesDao& profilesDao();
  ScriptsDao& scriptsDao();
  RulesDao& rulesDao();
  ProxyGroupsDao& proxyGroupsDao();
  IconRecordsDao& iconRecordsDao();

  // Writes migrated data in one transaction; nothing when the profiles,
  // scripts, rules and links are all empty.
  void restore(const QList<Profile>& profiles, const QList<Script>& scripts, const QList<Rule>& rules,
               const QList<ProfileRuleLink>& links, const QList<ProxyGroup>& proxyGroups);
  // Replaces one profile's custom groups and custom rule list in one transaction.
  void setProfileCustomData(qint64 profileId, const QList<ProxyGroup>& proxyGroups, const QList<Rule>& rules);

  void runBatch(Batch& batch);

  // Runs fn in a transaction; inside another one it joins it, and a failure
  // inside dooms the outer one even when caught. Watchers hear of the written
  // tables after the outermost commit.
  template <class F>
  auto transaction(F&& fn) {
    begin();
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        commit();
      } else {
        auto result = fn();
        commit();
        return result;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }

  // Statement helpers for the data-access objects. `table` names what a write
  // changes, for the watchers.
  void select(const QString& sql, const QVariantList& args, const std::function<void(const QSqlQuery&)>& onRow);
  qint64 selectCount(const QString& sql, const QVariantList& args);
  int write(const QString& table, const QString& sql, const QVariantList& args);
  // Insert-or-update on the primary key; the row id comes from the statement itself.
  qint64 upsert(const QString& table, const QString& key, const Values& values);
  // Deletes the rows whose column value is not among the given values.
  int deleteNotIn(const QString& table, const QString& column, const QVariantList& keep);
  // Deletes the rows whose column value is among the given values.
  int deleteIn(const QString& table, const QString& column, const QVariantList& values);
  qint64 count(const QString& table);

  int userVersion();
  void touch(const QString& table);

  // Test seam: called with each upgrade step's name before it runs; a throw
  // fails the upgrade there.
  void setUpgradeStepHook(std::function<void(const QString&)> hook) { upgrade_hook_ = std::move(hook); }

 signals:
  void tablesChanged(const QStringList& tables);

 private:
  QSqlQuery& prepare(const QString& sql);
  QSqlQuery& run(const QString& sql, const QVariantList& args);
  void exec(const QString& sql);
  void ensureOpen();
  void migrate();
  void create();
  void upgradeFrom1();
  void migrateRules();
  void step(const QString& name);
  void begin();
  void commit();
  void rollback();
  void flushChanges();
  void closeConnection();

  QString path_;
  QString connection_;
  bool open_ = false;
  bool migrating_ = false;
  int depth_ = 0;
  bool rollback_only_ = false;
  QSet<QString> pending_;
  std::unique_ptr<QHash<QString, QSqlQuery>> statements_;
  QHash<QString, QString> upsert_sql_;  // by table and column list
  std::function<void(const QString&)> upgrade_hook_;
  std::unique_ptr<ProfilesDao> profiles_dao_;
  std::unique_ptr<ScriptsDao> scripts_dao_;
  std::unique_ptr<RulesDao> rules_dao_;
  std::unique_ptr<ProxyGroupsDao> proxy_groups_dao_;
  std::unique_ptr<IconRecordsDao> icon_records_dao_;
};

// The process's database at the data root's database path.
Database& database();

// Runs the action; when it throws, hands the previous value to rollback and
// rethrows the very exception.
template <class T, class Action, class Rollback>
void withRollback(Action&& action, Rollback&& rollback, const T& previous) {
  try {
    action();
  } catch (...) {
    rollback(previous);
    throw;
  }
}

}  // namespace kalvento
