#include "common/app_path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include "common/app_error.h"
#include "common/utils.h"

namespace kalvento {

namespace {

QString Join(const QString& a, const QString& b) { return a + QLatin1Char('/') + b; }

// Record ids are signed 64-bit integers (the official line's is negative):
// at most 19 decimal digits after an optional minus.
const QString& CheckedId(const QString& id) {
  static const QRegularExpression decimal(QStringLiteral("^-?[0-9]{1,19}$"));
  bool ok = false;
  if (!decimal.match(id).hasMatch() || (id.toLongLong(&ok), !ok)) {
    throw ArgumentError(QStringLiteral("Invalid record id: ") + id);
  }
  return id;
}

QString Location(QStandardPaths::StandardLocation where) {
  return QDir::cleanPath(QStandardPaths::writableLocation(where));
}

}  // namespace

AppPath::AppPath()
    : home_(Join(Location(QStandardPaths::GenericDataLocation), QString::fromLatin1(kAppBundleId))),
      // Temporary files hold the same secrets as the files they become: a
      // private directory under the data root, never the shared /tmp, and on
      // the same file system, so a finished file is renamed, not copied.
      temp_(Join(home_, QStringLiteral("tmp"))),
      downloads_(Location(QStandardPaths::DownloadLocation)) {}

AppPath::AppPath(QString home, QString temp, QString downloads)
    : home_(std::move(home)), temp_(std::move(temp)), downloads_(std::move(downloads)) {}

QString AppPath::databasePath() const { return Join(home_, QStringLiteral("database.sqlite")); }
QString AppPath::configFilePath() const { return Join(home_, QStringLiteral("config.yaml")); }
QString AppPath::profilesPath() const { return Join(home_, QStringLiteral("profiles")); }
QString AppPath::scriptsDirPath() const { return Join(home_, QStringLiteral("scripts")); }
QString AppPath::logsDirPath() const { return Join(home_, QStringLiteral("logs")); }
QString AppPath::sharedPreferencesPath() const { return Join(home_, QStringLiteral("shared_preferences.json")); }
QString AppPath::lockFilePath() const { return Join(home_, QStringLiteral("Kalvento.lock")); }
QString AppPath::tempFilePath() const { return Join(temp_, QStringLiteral("temp") + Utils::id()); }

QString AppPath::getProfilePath(const QString& id) const {
  return Join(profilesPath(), CheckedId(id) + QStringLiteral(".yaml"));
}
QString AppPath::getProfilePath(qint64 id) const { return getProfilePath(QString::number(id)); }

QString AppPath::getProvidersDirPath(const QString& id) const {
  return Join(Join(profilesPath(), QStringLiteral("providers")), CheckedId(id));
}
QString AppPath::getProvidersDirPath(qint64 id) const { return getProvidersDirPath(QString::number(id)); }

QString AppPath::getScriptPath(const QString& id) const {
  return Join(scriptsDirPath(), CheckedId(id) + QStringLiteral(".js"));
}
QString AppPath::getScriptPath(qint64 id) const { return getScriptPath(QString::number(id)); }

QString AppPath::executableDirPath() {
  // Resolved through /proc, so it answers before any QCoreApplication exists.
  return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

QString AppPath::corePath() { return Join(executableDirPath(), QStringLiteral("KalventoCore")); }

AppPath& appPath() {
  // Made only once the application has its name, as the process's other
  // directories are. A throw leaves the instance unmade, so a later call
  // after the name is set succeeds.
  static AppPath instance = [] {
    if (QCoreApplication::applicationName().isEmpty()) {
      throw AppError(QStringLiteral("STATE_ERROR"), QStringLiteral("the data root is asked for before the application name is set"));
    }
    return AppPath();
  }();
  return instance;
}

}  // namespace kalvento
