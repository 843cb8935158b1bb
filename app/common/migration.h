#pragma once

#include <QHash>
#include <QString>
#include <QCoroTask>
#include <QFuture>
#include <exception>
#include <functional>
#include <optional>

#include "common/file_ext.h"
#include "common/preferences.h"
#include <nlohmann/json.hpp>

#include "models/config.h"

namespace kalvento {

// Where the restore keeps a conversion's record with its rows
// (MigrationData::record): find gives the ids of a committed conversion of
// the same data, clear drops the records once the settings are on disk:
// after its argument has run and returned, in that order, not awaited (a
// throw keeps them). Without them, a start that ended between the two
// converts again with new ids beside the stored rows.
struct MigrationRecords {
  std::function<QCoro::Task<std::optional<QByteArray>>(QString input)> find;
  std::function<void(std::function<void()> first)> clear;
};

// Decides at start-up whether the stored settings are current, converts data
// of the legacy layout, lets the caller restore the result, and records the
// data version.
class Migration {
 public:
  static inline const QString kDamaged = QStringLiteral("Local data is damaged. A reset is required to fix this issue.");
  using Restore = std::function<QCoro::Task<Config>(MigrationData)>;

  // homeDir is the data root the legacy profile and script files live under.
  Migration(Preferences& preferences, QString homeDir, MigrationRecords records);

  // Throws AppError with kDamaged for settings that are neither current nor
  // legacy; a failing conversion or restore passes through and writes no
  // version. The migration and its preferences must outlive the task.
  QCoro::Task<Config> migrationIfNeeded(std::optional<Json> settings, Restore restore);
  // The conversion on a background worker with a copy of the map; the event
  // loop goes on meanwhile.
  QCoro::Task<MigrationData> _oldToNow(Json settings);

 private:
  Preferences& preferences_;
  QString home_;
  MigrationRecords records_;
  int old_version_ = 0;
  // The conversion's files being flushed: the failure, or none.
  std::optional<QFuture<std::exception_ptr>> files_on_disk_;
};

// The legacy conversion itself; changes the map in place. Runs on a worker
// thread with its own id generator. Its files are on disk when it returns.
MigrationData oldToNowTask(Json& settings, const QString& homeDir);
// The same, its files handed to the batch and left for the caller to
// finish (the documents are linked or copied then).
MigrationData oldToNowTask(Json& settings, const QString& homeDir, FileExt::NewFiles& files);
// The same, the map moved into the result.
MigrationData oldToNowTaskConsuming(Json& settings, const QString& homeDir, FileExt::NewFiles& files);
// A conversion of data whose rows are stored already: its recorded ids
// again, its files made again into the batch, no rows given.
MigrationData oldToNowAgain(Json& settings, const QString& homeDir, const Json& recordedIds, FileExt::NewFiles& files);

}  // namespace kalvento
