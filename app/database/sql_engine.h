#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/app_error.h"

class QSqlQuery;
class QThread;
struct sqlite3_stmt;

namespace kalvento {

class DatabaseError : public AppError {
 public:
  explicit DatabaseError(const QString& message) : AppError(QStringLiteral("DATABASE_ERROR"), message) {}
};

// A write record: the present columns (names from this code) and their stored
// values; an absent column is simply not listed. A null QVariant writes NULL.
using Values = std::vector<std::pair<const char*, QVariant>>;

// Which rows a shared table operation touches: conditions on columns named in
// this code, all of which a row must meet (none: every row). Values are
// bound, never spliced into the SQL; a list of any length is one bound value.
class RowFilter {
 public:
  RowFilter& equals(const char* column, QVariant value);
  RowFilter& isNull(const char* column);
  RowFilter& in(const char* column, QVariantList values);
  RowFilter& notIn(const char* column, QVariantList values);
  // " WHERE ..." (empty for every row), its arguments appended to args.
  QString where(QVariantList& args) const;

 private:
  enum class Op { equals, isNull, in, notIn };
  struct Condition {
    const char* column;
    Op op;
    QVariant value;
  };
  std::vector<Condition> conditions_;
};

// The SQL file and its statements. It lives on the database's worker thread:
// the connection is made there on the first statement, and every method runs
// there, one job at a time (Database::run hands jobs over). Values are always
// bound; only table and column names from this code are spliced into SQL.
class SqlEngine {
 public:
  static constexpr int kSchemaVersion = 2;
  // Told the tables a commit wrote and the commit's sequence number.
  using ChangeSink = std::function<void(const QStringList&, quint64)>;

  SqlEngine(QString path, ChangeSink onChanged);
  ~SqlEngine();
  SqlEngine(const SqlEngine&) = delete;
  SqlEngine& operator=(const SqlEngine&) = delete;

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

  // A transaction whose commit is on disk when it returns (a plain commit
  // may be lost to a power cut until the next checkpoint); not nested.
  void durableTransaction(const std::function<void()>& fn);

  // `table` names what a write changes, for the watchers.
  void select(const QString& sql, const QVariantList& args, const std::function<void(const QSqlQuery&)>& onRow);
  qint64 selectCount(const QString& sql, const QVariantList& args);
  int write(const QString& table, const QString& sql, const QVariantList& args);
  // Insert-or-update on the primary key; gives the written row's id.
  qint64 upsert(const QString& table, const QString& key, const Values& values);
  // Deletes the rows whose column value is not among the given values.
  int deleteNotIn(const QString& table, const QString& column, const QVariantList& keep);
  // Deletes the rows whose column value is among the given values.
  int deleteIn(const QString& table, const QString& column, const QVariantList& values);
  qint64 count(const QString& table);
  // Deletes the rows the filter matches; gives their number.
  int remove(const QString& table, const RowFilter& filter);
  void exec(const QString& sql);

  int userVersion();
  void touch(const QString& table);
  // The number of committed writes so far; a read taken now reflects them all.
  quint64 generation() const { return generation_; }

  // Called with each upgrade step's name before it runs; a throw fails the
  // upgrade there (a test seam).
  void setUpgradeStepHook(std::function<void(const QString&)> hook) { upgrade_hook_ = std::move(hook); }

  // Closes the connection (on the worker, before it stops).
  void close();

 private:
  QSqlQuery& prepare(const QString& sql);
  QSqlQuery& run(const QString& sql, const QVariantList& args);
  void ensureOpen();
  void useWriteAheadLog();
  void migrate();
  void create();
  void upgradeFrom1();
  void migrateRules();
  void step(const QString& name);
  void begin();
  void commit();
  void rollback();
  void flushChanges();

  QString path_;
  QString connection_;
  ChangeSink on_changed_;
  QThread* owner_ = nullptr;
  bool open_ = false;
  bool migrating_ = false;
  int depth_ = 0;
  bool rollback_only_ = false;
  QSet<QString> pending_;
  quint64 generation_ = 0;
  std::unique_ptr<QHash<QString, QSqlQuery>> statements_;
  // The upserts by table and column list, as SQLite statements of their own:
  // Qt's binding formats a placeholder name and looks it up for every value,
  // several times the cost of the insert itself. The row id comes from the
  // insert or, after an update, from a lookup by the key (RETURNING cost
  // several times the insert as well).
  struct Upsert {
    QString sql;
    sqlite3_stmt* statement = nullptr;
    sqlite3_stmt* rowid = nullptr;  // the row id by key
    int key_at = -1;                // the key among the values
  };
  QHash<QString, Upsert> upserts_;
  std::function<void(const QString&)> upgrade_hook_;
};

}  // namespace kalvento
