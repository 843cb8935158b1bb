#pragma once

#include <QString>

namespace kalvento {

// The app's identity, and the name of its directories under the platform's
// data and cache homes.
inline constexpr char kAppBundleId[] = "com.kalvento.macos.divid1";

// Where the app's files live. Every getter builds its path at each call; none
// creates a directory (the file helpers create parents when they write).
class AppPath {
 public:
  // The platform's directories: the app's support directory (the data root,
  // <data home>/<bundle id>), the private temporary directory <data root>/tmp
  // and the downloads directory.
  AppPath();
  // Fixed directories, for tests and for a data root chosen on the command line.
  AppPath(QString home, QString temp, QString downloads);

  QString homeDirPath() const { return home_; }
  QString databasePath() const;
  QString configFilePath() const;
  QString profilesPath() const;
  QString scriptsDirPath() const;
  QString logsDirPath() const;
  QString sharedPreferencesPath() const;
  QString lockFilePath() const;
  QString tempFilePath() const;
  QString downloadDirPath() const { return downloads_; }

  // Profile and script files are named after decimal record ids (a leading
  // minus allowed); any other text (a separator, "..", a plus) is refused
  // with ArgumentError.
  QString getProfilePath(const QString& id) const;
  QString getProfilePath(qint64 id) const;
  QString getProvidersDirPath(const QString& id) const;
  QString getProvidersDirPath(qint64 id) const;
  QString getScriptPath(const QString& id) const;
  QString getScriptPath(qint64 id) const;

  // The running executable's directory and the core beside it.
  static QString executableDirPath();
  static QString corePath();

 private:
  QString home_;
  QString temp_;
  QString downloads_;
};

// The process's paths, made on first use. Throws AppError STATE_ERROR while
// the application has no name (no QCoreApplication and none set).
AppPath& appPath();

}  // namespace kalvento
