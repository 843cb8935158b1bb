#pragma once

#include <QList>
#include <QCoroTask>
#include <functional>
#include <optional>

#include "database/database.h"
#include "database/selectable.h"
#include "models/models.h"

namespace kalvento {

class ProfilesDao {
 public:
  explicit ProfilesDao(Database* db) : db_(db) {}
  // Ordered by position, profiles without one last, then by id.
  Selectable<QList<Profile>> query() const;
  // Makes the list the whole profile table, positions 0, 1, ... in list order.
  QCoro::Task<void> setAll(QList<Profile> profiles);
  // Removed profiles take their links and proxy groups with them.
  void setAllWithBatch(Batch& batch, const QList<Profile>& profiles);
  void putAllWithBatch(Batch& batch, const QList<Values>& rows);
  // Deletes one profile with its links and groups in one transaction; gives
  // the number of profile rows deleted.
  QCoro::Task<int> remove(qint64 id);
  // The shared table operations. put: one insert-or-update, the row id it
  // wrote. remove: the profiles the filter matches, with the links and groups
  // they leave behind; the number of profiles deleted. count: all rows.
  QCoro::Task<qint64> put(Values row);
  QCoro::Task<int> remove(RowFilter filter);
  Selectable<qint64> count() const;

 private:
  Database* db_;
};

class ScriptsDao {
 public:
  explicit ScriptsDao(Database* db) : db_(db) {}
  Selectable<QList<Script>> query() const;
  Selectable<std::optional<Script>> get(qint64 id) const;
  void setAllWithBatch(Batch& batch, const QList<Script>& scripts);
  // The shared table operations (see ProfilesDao).
  QCoro::Task<qint64> put(Values row);
  QCoro::Task<int> remove(RowFilter filter);
  Selectable<qint64> count() const;

 private:
  Database* db_;
};

class ProxyGroupsDao {
 public:
  explicit ProxyGroupsDao(Database* db) : db_(db) {}
  Selectable<QList<ProxyGroup>> query(qint64 profileId) const;
  Selectable<qint64> count(qint64 profileId) const;
  // Writes the whole group row with the new key; gives its row id.
  QCoro::Task<qint64> order(qint64 profileId, QString order, ProxyGroup group);
  // Renames the member old to new in every group of the profile, on the
  // decoded member lists; gives the number of groups changed.
  QCoro::Task<int> renameProxies(qint64 profileId, QString newName, QString oldName);
  static int renameProxiesOn(SqlEngine& db, qint64 profileId, const QString& newName, const QString& oldName);
  void setAllWithBatch(std::optional<qint64> profileId, Batch& batch, const QList<ProxyGroup>& groups);
  // The shared table operations (see ProfilesDao); count() counts every group.
  QCoro::Task<qint64> put(Values row);
  QCoro::Task<int> remove(RowFilter filter);
  Selectable<qint64> count() const;

 private:
  Database* db_;
};

class IconRecordsDao {
 public:
  using Clock = std::function<qint64()>;  // ms since the epoch
  IconRecordsDao(Database* db, int maxRecords);
  // URLs containing the text (a LIKE match, so % and _ are wildcards), most
  // recent first.
  QCoro::Task<QList<IconRecord>> query(QString search) const;
  // Records the use now and prunes the least recently used beyond the limit.
  QCoro::Task<void> put(QString url);
  QCoro::Task<void> putIfAbsent(QString url);
  void setClock(Clock clock) { clock_ = std::move(clock); }

 private:
  Database* db_;
  int max_records_;
  Clock clock_;
};

}  // namespace kalvento
