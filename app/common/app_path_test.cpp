#include "common/app_path.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/app_error.h"

namespace kalvento {
namespace {

TEST(AppPath, LayoutUnderHome) {
  const AppPath p("/data/home", "/data/tmp", "/data/dl");
  struct Row {
    QString got;
    const char* want;
  };
  const Row rows[] = {
      {p.homeDirPath(), "/data/home"},
      {p.databasePath(), "/data/home/database.sqlite"},
      {p.configFilePath(), "/data/home/config.yaml"},
      {p.profilesPath(), "/data/home/profiles"},
      {p.getProfilePath("42"), "/data/home/profiles/42.yaml"},
      {p.getProfilePath(42), "/data/home/profiles/42.yaml"},
      {p.getProvidersDirPath("42"), "/data/home/profiles/providers/42"},
      {p.getProvidersDirPath(42), "/data/home/profiles/providers/42"},
      {p.scriptsDirPath(), "/data/home/scripts"},
      {p.getScriptPath("42"), "/data/home/scripts/42.js"},
      {p.getScriptPath(9223372036854775807LL), "/data/home/scripts/9223372036854775807.js"},
      {p.logsDirPath(), "/data/home/logs"},
      {p.sharedPreferencesPath(), "/data/home/shared_preferences.json"},
      {p.lockFilePath(), "/data/home/Kalvento.lock"},
      {p.downloadDirPath(), "/data/dl"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, QString::fromLatin1(r.want));
}

TEST(AppPath, OnlyDecimalIdsNameFiles) {
  const AppPath p("/h", "/t", "/d");
  for (const char* bad : {"", "..", "../x", "4/2", "-", "--1", "+1", " 42", "42 ", "1e3", "0x2a",
                          "9223372036854775808", "-9223372036854775809", "42.yaml", "٤٢"}) {
    EXPECT_THROW(p.getProfilePath(QString::fromUtf8(bad)), ArgumentError) << bad;
    EXPECT_THROW(p.getProvidersDirPath(QString::fromUtf8(bad)), ArgumentError) << bad;
    EXPECT_THROW(p.getScriptPath(QString::fromUtf8(bad)), ArgumentError) << bad;
  }
  // The official line's id is negative.
  EXPECT_EQ(p.getProfilePath(-2026081401), "/h/profiles/-2026081401.yaml");
  EXPECT_EQ(p.getProvidersDirPath("-2026081401"), "/h/profiles/providers/-2026081401");
  EXPECT_EQ(p.getScriptPath(-5), "/h/scripts/-5.js");
}

TEST(AppPath, TheDataRootWaitsForTheApplicationName) {
  // Fixed before the name is set, the data root would be the data directory
  // every program shares; appPath() refuses while the name is empty. With a
  // QCoreApplication running (as here) Qt answers an empty name with the
  // executable's, so only the call with a name is seen here.
  const QString name = QCoreApplication::applicationName();
  QCoreApplication::setApplicationName(QStringLiteral("KalventoPathProbe"));
  // The root is the app's support directory, named after its bundle id.
  EXPECT_TRUE(appPath().homeDirPath().endsWith(QStringLiteral("/com.kalvento.macos.divid1")));
  // The temporary files go to a private directory under it, never /tmp.
  EXPECT_TRUE(appPath().tempFilePath().startsWith(appPath().homeDirPath() + QStringLiteral("/tmp/temp")));
  QCoreApplication::setApplicationName(name);
}

TEST(AppPath, TempPathsAreFresh) {
  const AppPath p("/h", "/t", "/d");
  const QString a = p.tempFilePath();
  const QString b = p.tempFilePath();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.startsWith("/t/temp"));
}

TEST(AppPath, ExecutableAnswersAtOnce) {
  const QString dir = AppPath::executableDirPath();
  EXPECT_TRUE(QDir(dir).exists());
  EXPECT_TRUE(QFileInfo::exists(dir + "/app_common_test"));
  EXPECT_EQ(AppPath::corePath(), dir + "/KalventoCore");
}

}  // namespace
}  // namespace kalvento
