#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QCoroFuture>
#include <QCoroTask>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/sql_engine.h"
#include "models/models.h"

namespace kalvento {

class ProfilesDao;
class ScriptsDao;
class RulesDao;
class ProxyGroupsDao;
class IconRecordsDao;

// Statements collected by the bulk writers and run in one transaction.
class Batch {
 public:
  void add(std::function<void(SqlEngine&)> step) { steps_.push_back(std::move(step)); }
  bool empty() const { return steps_.empty(); }

 private:
  friend class Database;
  std::vector<std::function<void(SqlEngine&)>> steps_;
};

// The app's SQL file. The engine runs on a worker thread of its own and takes
// jobs one at a time in the order they were handed over; callers on the event
// loop await the results (QCoro tasks) and never block. The file is opened,
// created or upgraded to schema version 2 by the first job.
class Database : public QObject {
  Q_OBJECT

 public:
  static constexpr int kSchemaVersion = SqlEngine::kSchemaVersion;
  static constexpr int kMaxIconRecords = 1000;

  explicit Database(QString path, QObject* parent = nullptr);
  // Waits for the jobs handed over so far, then closes the file.
  ~Database() override;

  // The ten tables and indexes, in the order a new file creates them.
  static const QStringList& allSchemaEntities();

  ProfilesDao& profilesDao();
  ScriptsDao& scriptsDao();
  RulesDao& rulesDao();
  ProxyGroupsDao& proxyGroupsDao();
  IconRecordsDao& iconRecordsDao();

  // Hands fn (called with the engine) to the worker; the future holds its
  // result or the exception it threw. fn and what it captures must be safe
  // to use on the worker: copies, never references to the caller's locals.
  template <class F>
  auto post(F fn) -> QFuture<std::invoke_result_t<F&, SqlEngine&>> {
    using R = std::invoke_result_t<F&, SqlEngine&>;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    enqueue([promise, fn = std::move(fn)](SqlEngine& engine) mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn(engine);
        } else {
          promise->addResult(fn(engine));
        }
      } catch (...) {
        promise->setException(std::current_exception());
      }
      promise->finish();
    });
    return future;
  }

  // post, awaited: resumes on the caller's thread with the result, or throws
  // what fn threw.
  template <class F>
  auto run(F fn) -> QCoro::Task<std::invoke_result_t<F&, SqlEngine&>> {
    auto future = post(std::move(fn));
    co_return co_await future;
  }

  // Writes migrated data in one transaction, on disk when it ends; nothing
  // when the profiles, scripts, rules and links are all empty. beforeCommit,
  // when set, runs on the worker after the statements and before the
  // commit; a throw rolls everything back. The record, when set, is kept in
  // the same transaction.
  QCoro::Task<void> restore(QList<Profile> profiles, QList<Script> scripts, QList<Rule> rules,
                            QList<ProfileRuleLink> links, QList<ProxyGroup> proxyGroups,
                            std::function<void()> beforeCommit = {}, std::optional<ConversionRecord> record = {});
  // The ids a committed conversion of this input gave, or none. The records
  // live in a table of their own, made by the first restore that keeps one.
  QCoro::Task<std::optional<QByteArray>> conversionIds(QString input);
  // Drops the records, once the settings naming their rows are on disk:
  // after first has run on the worker, where later jobs see them gone; not
  // awaited. When first throws they stay.
  void clearConversionsAfter(std::function<void()> first);
  // Replaces one profile's custom groups and custom rule list in one transaction.
  QCoro::Task<void> setProfileCustomData(qint64 profileId, QList<ProxyGroup> proxyGroups, QList<Rule> rules);
  // Writes a group row renamed from oldName and, in the same transaction,
  // points that profile's custom rule targets and group members at its new
  // name: all of it or, when any part fails, none.
  QCoro::Task<void> putRenamedGroup(qint64 profileId, Values row, QString newName, QString oldName);
  // durable: the commit is flushed before the task ends.
  QCoro::Task<void> runBatch(Batch batch, bool durable = false);

  QCoro::Task<qint64> count(QString table);
  QCoro::Task<int> userVersion();

  // Test seam: called on the worker with each upgrade step's name before it
  // runs; a throw fails the upgrade there. Takes effect for the jobs handed
  // over after it.
  void setUpgradeStepHook(std::function<void(const QString&)> hook);

 signals:
  // After a commit that wrote to these tables (emitted on the worker, heard
  // on the receivers' threads).
  void tablesChanged(const QStringList& tables, quint64 generation);

 private:
  void enqueue(std::function<void(SqlEngine&)> job);

  std::unique_ptr<SqlEngine> engine_;
  QThread worker_;
  QObject* worker_context_ = nullptr;  // lives on worker_, receives the jobs
  std::unique_ptr<ProfilesDao> profiles_dao_;
  std::unique_ptr<ScriptsDao> scripts_dao_;
  std::unique_ptr<RulesDao> rules_dao_;
  std::unique_ptr<ProxyGroupsDao> proxy_groups_dao_;
  std::unique_ptr<IconRecordsDao> icon_records_dao_;
};

// The process's database at the data root's database path.
Database& database();

// Awaits the action; when it throws, hands the previous value to rollback and
// rethrows the very exception.
template <class T, class Rollback>
QCoro::Task<void> withRollback(QCoro::Task<void> action, Rollback rollback, T previous) {
  std::exception_ptr failure;
  try {
    co_await std::move(action);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    rollback(previous);
    std::rethrow_exception(failure);
  }
}

}  // namespace kalvento
