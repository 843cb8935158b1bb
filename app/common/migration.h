#pragma once

#include <QHash>
#include <QString>
#include <functional>
#include <optional>

#include "common/preferences.h"
#include "models/config.h"

namespace kalvento {

// Decides at start-up whether the stored settings are current, converts data
// of the legacy layout, lets the caller restore the result, and records the
// data version.
class Migration {
 public:
  static inline const QString kDamaged = QStringLiteral("Local data is damaged. A reset is required to fix this issue.");
  using Restore = std::function<Config(const MigrationData&)>;

  // homeDir is the data root the legacy profile and script files live under.
  Migration(Preferences& preferences, QString homeDir);

  // Throws AppError with kDamaged for settings that are neither current nor
  // legacy; a failing conversion or restore passes through and writes no version.
  Config migrationIfNeeded(std::optional<Json> settings, const Restore& restore);
  MigrationData _oldToNow(const Json& settings);

 private:
  Preferences& preferences_;
  QString home_;
  int old_version_ = 0;
};

// The legacy conversion itself; changes the map in place. Runs on a worker
// thread with its own id generator.
MigrationData oldToNowTask(Json& settings, const QString& homeDir);

}  // namespace kalvento
