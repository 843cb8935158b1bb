/*
 * Owns the SQLite engine and the one worker thread that uses it. Callers' work is queued as jobs
 * that run in the order they were handed over; a Batch becomes a single job whose steps share one
 * transaction. The engine reports changed tables with a generation number, which is passed on as
 * tablesChanged. QueryWatch compares that number with the newest one its reads have covered and
 * reads again only when it has fallen behind.
 */
#include "database/database.h"

#include <QMetaObject>
#include <QSqlQuery>
#include <algorithm>

#include "common/app_path.h"
#include "database/daos.h"
#include "database/rules_dao.h"
#include "database/selectable.h"
#include "database/stored_forms.h"
#include "database/tables.h"

namespace kalvento {

namespace {

// Outside the schema's ten entities: made by a conversion that keeps its
// record, dropped once its settings are written.
const QString kConversions = QStringLiteral("legacy_conversions");
// Created only when restore has a record to keep, so readers must allow for the table not being
// there.
const char* const kCreateConversions =
    R"(CREATE TABLE IF NOT EXISTS "legacy_conversions" ("input" TEXT NOT NULL, "ids" TEXT NOT NULL, )"
    R"(PRIMARY KEY ("input")))";

}  // namespace

Database::Database(QString path, QObject* parent) : QObject(parent) {
  engine_ = std::make_unique<SqlEngine>(std::move(path), [this](const QStringList& tables, quint64 generation) {
    emit tablesChanged(tables, generation);
  });
  worker_.setObjectName(QStringLiteral("kalvento-sql"));
  // Has no parent because Qt does not move an object with a parent to another thread. Jobs are
  // invoked on it, which makes them run on the worker.
  worker_context_ = new QObject;
  worker_context_->moveToThread(&worker_);
  // The context is deleted when the thread finishes, not by the destructor.
  connect(&worker_, &QThread::finished, worker_context_, &QObject::deleteLater);
  worker_.start();
}

Database::~Database() {
  // The last job: everything handed over before it runs first, in order.
  QObject* context = worker_context_;
  enqueue([context](SqlEngine& engine) {
    engine.close();
    // Quits from inside the job, after the close, so the event loop cannot end before the queued
    // jobs have had their turn.
    context->thread()->quit();
  });
  // Blocks until the thread has ended, so no job can still be using engine_ when it is destroyed.
  worker_.wait();
}

// The raw engine pointer is valid for each job because the destructor waits for the worker. The
// queued connection also means a job enqueued from the worker itself runs later, not nested in the
// current one.
void Database::enqueue(std::function<void(SqlEngine&)> job) {
  SqlEngine* engine = engine_.get();
  QMetaObject::invokeMethod(
      worker_context_, [engine, job = std::move(job)] { job(*engine); }, Qt::QueuedConnection);
}

void Database::setUpgradeStepHook(std::function<void(const QString&)> hook) {
  // Goes through the queue, so the hook is in place for jobs enqueued after it, not for those
  // already waiting.
  enqueue([hook = std::move(hook)](SqlEngine& engine) { engine.setUpgradeStepHook(hook); });
}

const QStringList& Database::allSchemaEntities() {
  static const QStringList entities = {
      "profiles",        "scripts",         "rules",           "profile_rule_mapping",    "proxy_groups",
      "icon_records",    "idx_rule_target", "idx_profile_scene_order", "idx_profile_name_order", "last_accessed_url",
  };
  return entities;
}

// Each DAO is built on first use and then kept, so the returned reference stays valid as long as
// the database. The check has no lock: make these calls from one thread.
ProfilesDao& Database::profilesDao() {
  if (!profiles_dao_) profiles_dao_ = std::make_unique<ProfilesDao>(this);
  return *profiles_dao_;
}
ScriptsDao& Database::scriptsDao() {
  if (!scripts_dao_) scripts_dao_ = std::make_unique<ScriptsDao>(this);
  return *scripts_dao_;
}
RulesDao& Database::rulesDao() {
  if (!rules_dao_) rules_dao_ = std::make_unique<RulesDao>(this);
  return *rules_dao_;
}
ProxyGroupsDao& Database::proxyGroupsDao() {
  if (!proxy_groups_dao_) proxy_groups_dao_ = std::make_unique<ProxyGroupsDao>(this);
  return *proxy_groups_dao_;
}
IconRecordsDao& Database::iconRecordsDao() {
  if (!icon_records_dao_) icon_records_dao_ = std::make_unique<IconRecordsDao>(this, kMaxIconRecords);
  return *icon_records_dao_;
}

QCoro::Task<qint64> Database::count(QString table) {
  auto job = [table](SqlEngine& engine) { return engine.count(table); };
  co_return co_await run(std::move(job));
}

QCoro::Task<int> Database::userVersion() {
  auto job = [](SqlEngine& engine) { return engine.userVersion(); };
  co_return co_await run(std::move(job));
}

QCoro::Task<void> Database::runBatch(Batch batch, bool durable) {
  // The steps are moved into shared storage so that copying the job copies a pointer and not every
  // captured list.
  auto steps = std::make_shared<std::vector<std::function<void(SqlEngine&)>>>(std::move(batch.steps_));
  auto job = [steps, durable](SqlEngine& engine) {
    const auto all = [&] {
      for (auto& s : *steps) s(engine);
    };
    if (durable)
      engine.durableTransaction(all);
    else
      engine.transaction(all);
  };
  co_await run(std::move(job));
}

QCoro::Task<void> Database::restore(QList<Profile> profiles, QList<Script> scripts, QList<Rule> rules,
                                    QList<ProfileRuleLink> links, QList<ProxyGroup> proxyGroups,
                                    std::function<void()> beforeCommit, std::optional<ConversionRecord> record) {
  // This return also skips the record and beforeCommit, so a caller must not rely on the callback
  // having run.
  if (profiles.isEmpty() && scripts.isEmpty() && rules.isEmpty() && links.isEmpty()) co_return;
  Batch batch;
  QList<Values> rows;
  // Positions are stored as the profiles carry them. Profiles are only added or updated, whereas
  // the scripts and groups below replace their whole tables.
  for (const Profile& p : profiles) rows.append(toCompanion(p));
  profilesDao().putAllWithBatch(batch, rows);
  scriptsDao().setAllWithBatch(batch, scripts);
  rulesDao().restoreWithBatch(batch, rules, links);
  proxyGroupsDao().setAllWithBatch(std::nullopt, batch, proxyGroups);
  if (record) {
    batch.add([record = std::move(*record)](SqlEngine& e) {
      e.exec(QString::fromLatin1(kCreateConversions));
      e.write(kConversions, QStringLiteral(R"(INSERT OR REPLACE INTO "legacy_conversions" ("input", "ids") VALUES (?, ?))"),
              {record.input, QString::fromUtf8(record.ids)});
    });
  }
  // Added as the last step, so it runs when all rows are written but not yet committed.
  if (beforeCommit) batch.add([beforeCommit = std::move(beforeCommit)](SqlEngine&) { beforeCommit(); });
  // The settings that name these rows are saved after them: the rows must
  // outlast a power cut before that.
  co_await runBatch(std::move(batch), true);
}

QCoro::Task<std::optional<QByteArray>> Database::conversionIds(QString input) {
  auto job = [input](SqlEngine& e) -> std::optional<QByteArray> {
    // Selecting from a table that does not exist is an SQL error, so its presence is checked
    // first. A missing table and an unknown input both give an empty optional.
    const qint64 kept = e.selectCount(
        QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'legacy_conversions'"), {});
    if (kept == 0) return std::nullopt;
    std::optional<QByteArray> ids;
    e.select(QStringLiteral(R"(SELECT "ids" FROM "legacy_conversions" WHERE "input" = ?)"), {input},
             [&](const QSqlQuery& q) { ids = q.value(0).toString().toUtf8(); });
    return ids;
  };
  co_return co_await run(std::move(job));
}

void Database::clearConversionsAfter(std::function<void()> first) {
  // A record that stays is harmless beside the current settings: only the
  // same legacy data, found again, reads it.
  (void)post([first = std::move(first)](SqlEngine& e) {
    // Must come before the drop: if it throws, the drop is not reached and the record remains.
    first();
    e.exec(QStringLiteral(R"(DROP TABLE IF EXISTS "legacy_conversions")"));
  });
}

// Groups and rules share one transaction, so no reader sees the new groups with the old rules.
QCoro::Task<void> Database::setProfileCustomData(qint64 profileId, QList<ProxyGroup> proxyGroups, QList<Rule> rules) {
  Batch batch;
  proxyGroupsDao().setAllWithBatch(profileId, batch, proxyGroups);
  rulesDao()._setWithBatch(batch, rules, profileId);
  co_await runBatch(std::move(batch));
}

QCoro::Task<void> Database::putRenamedGroup(qint64 profileId, Values row, QString newName, QString oldName) {
  auto job = [profileId, row, newName, oldName](SqlEngine& e) {
    e.transaction([&] {
      RulesDao::renameCustomRuleTargetOn(e, profileId, newName, oldName);
      ProxyGroupsDao::renameProxiesOn(e, profileId, newName, oldName);
      // Written last so that the given row has the final say: its columns replace whatever the
      // renames above changed in this same group.
      e.upsert(tables::kGroups, QStringLiteral("id"), row);
    });
  };
  co_await run(std::move(job));
}

Database& database() {
  // A function-local static is built on the first call, and C++ guarantees that this happens once
  // even if threads race.
  static Database instance(appPath().databasePath());
  return instance;
}

// ---- watches ----

QueryWatch::QueryWatch(Database* db, QStringList tables, Start start)
    : db_(db), tables_(std::move(tables)), start_(std::move(start)) {
  // Connected before the first read is scheduled, so a commit arriving in between is noticed.
  connect(db, &Database::tablesChanged, this, &QueryWatch::onTablesChanged);
  schedule();
}

void QueryWatch::onTablesChanged(const QStringList& tables, quint64 generation) {
  // A read that already saw this commit needs no other.
  if (generation <= seen_) return;
  for (const QString& t : tables) {
    if (tables_.contains(t)) {
      wanted_ = std::max(wanted_, generation);
      schedule();
      return;
    }
  }
}

void QueryWatch::schedule() {
  if (scheduled_ || in_flight_) return;  // a read out now is followed up in readDone
  scheduled_ = true;
  // Through the event loop: several notices before it runs give one read.
  QMetaObject::invokeMethod(this, [this] { readNow(); }, Qt::QueuedConnection);
}

void QueryWatch::readNow() {
  scheduled_ = false;
  if (!db_) return;  // a database gone before its watch reads nothing
  in_flight_ = true;
  // Notes which generation this read is meant to cover, since wanted_ may rise while the read is
  // out.
  asked_ = wanted_;
  QFutureWatcherBase* fw = start_(this);
  // Connected after the delivery, so the result is handed out first.
  connect(fw, &QFutureWatcherBase::finished, this, &QueryWatch::readDone);
}

void QueryWatch::delivered(quint64 generation) { seen_ = std::max(seen_, generation); }

// Counts the attempt as seen. Otherwise readDone would find wanted_ still ahead and repeat a
// failing read without end; now only a later commit triggers another.
void QueryWatch::failed() { seen_ = std::max(seen_, asked_); }

void QueryWatch::readDone() {
  in_flight_ = false;
  // If a read saw generation 5 and a commit made wanted_ 6 meanwhile, 6 > 5 schedules one more. If
  // the read already saw 6, nothing follows.
  if (wanted_ > seen_) schedule();
}

}  // namespace kalvento
