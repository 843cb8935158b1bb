#include "common/single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/app_error.h"
#include "testing/build_path.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

// The probe is the app's start on a window-less host: AppWindow::init with
// the real lock and channel, under a HOME and runtime directory of the test's own.
class SingleInstanceTest : public ::testing::Test {
 protected:
  QTemporaryDir home_;
  QTemporaryDir runtime_;

  void SetUp() override { QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); }
  QString DataRoot() const { return home_.filePath(".local/share/com.kalvento.macos.divid1"); }

  std::unique_ptr<QProcess> Start(const QStringList& args) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home_.path());
    env.remove("XDG_DATA_HOME");
    env.remove("XDG_CONFIG_HOME");
    env.insert("XDG_RUNTIME_DIR", runtime_.path());
    // No session bus: the settings are saved without the Secret Service.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.filePath("no-bus"));
    p->setProcessEnvironment(env);
    p->start(QString::fromStdString(kalvento::testing::BuildPath(KALVENTO_INSTANCE_PROBE)), args);
    EXPECT_TRUE(p->waitForStarted(10000));
    return p;
  }
  static bool WaitForLine(QProcess& p, const QByteArray& line, int ms = 15000) {
    return testing::Eventually(
        [&] {
          p.waitForReadyRead(10);
          while (p.canReadLine()) {
            if (p.readLine().trimmed() == line) return true;
          }
          return false;
        },
        ms);
  }
  static unsigned Mode(const QString& path) {
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0xFFFF;
    return st.st_mode & 0777;
  }
};

TEST_F(SingleInstanceTest, ASecondLaunchForwardsItsLinkAndExits) {
  auto first = Start({});
  ASSERT_TRUE(WaitForLine(*first, "ready"));
  auto second = Start({"kalvento://install-config?url=x"});
  ASSERT_TRUE(second->waitForFinished(15000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_FALSE(second->readAllStandardOutput().contains("ready"));  // it never got past the lock
  ASSERT_TRUE(WaitForLine(*first, "got kalvento://install-config?url=x"));
  // The channel's files are ours alone.
  EXPECT_EQ(Mode(runtime_.filePath("kalvento")), 0700u);
  EXPECT_EQ(Mode(runtime_.filePath("kalvento/instance.sock")), 0600u);
  auto quit = Start({"quit"});
  ASSERT_TRUE(quit->waitForFinished(15000));
  EXPECT_EQ(quit->exitCode(), 0);
  ASSERT_TRUE(first->waitForFinished(15000));
  EXPECT_EQ(first->exitCode(), 0);
}

TEST_F(SingleInstanceTest, TheLockDiesWithAKilledCopy) {
  auto first = Start({});
  ASSERT_TRUE(WaitForLine(*first, "ready"));
  first->kill();
  ASSERT_TRUE(first->waitForFinished(15000));
  auto again = Start({});
  ASSERT_TRUE(WaitForLine(*again, "ready"));  // it holds the lock, so it listens
  again->kill();
  again->waitForFinished(15000);
}

// The first start on an empty HOME: the lock makes the data root, and every
// directory and file the start writes (the lock, the run marker, the
// settings, a profile through a temporary file, a database row) is the
// user's alone.
TEST_F(SingleInstanceTest, AFirstStartOnAnEmptyHomeRunsAndKeepsItsFilesPrivate) {
  ASSERT_FALSE(QFileInfo::exists(home_.filePath(".local")));
  auto first = Start({"--first-start"});
  ASSERT_TRUE(first->waitForFinished(30000));
  const QByteArray out = first->readAllStandardOutput();
  ASSERT_EQ(first->exitCode(), 0) << out.toStdString() << first->readAllStandardError().toStdString();
  EXPECT_TRUE(out.contains("done")) << out.toStdString();
  const QString root = DataRoot();
  EXPECT_EQ(Mode(root), 0700u);
  // (The database's -wal and -shm files go with its last connection; the
  // database tests read their modes while it is open.)
  for (const char* file : {"Kalvento.lock", "logs/session.active", "shared_preferences.json", "profiles/1.yaml",
                           "database.sqlite"}) {
    EXPECT_EQ(Mode(root + "/" + file), 0600u) << file;
  }
  for (const char* dir : {"logs", "profiles", "tmp"}) EXPECT_EQ(Mode(root + "/" + dir), 0700u) << dir;
  EXPECT_EQ(testing::ReadAll(root + "/profiles/1.yaml"), "proxies: []\n");
  EXPECT_TRUE(QDir(root + "/tmp").isEmpty());  // the temporary file went to the data root, and went
  // Nothing under the data root is open to the group or others.
  QProcess find;
  find.start("find", {root, "-perm", "/077"});
  ASSERT_TRUE(find.waitForFinished(10000));
  EXPECT_EQ(find.readAllStandardOutput(), "");
  // A second start on the same tree runs as well: the lock is free again.
  auto again = Start({"--first-start"});
  ASSERT_TRUE(again->waitForFinished(30000));
  EXPECT_EQ(again->exitCode(), 0);
  EXPECT_TRUE(again->readAllStandardOutput().contains("done"));
}

TEST(SingleInstanceLock, OneHolderPerFileAndOnlyAHolderMeansAnotherCopy) {
  QTemporaryDir dir;
  SingleInstanceLock a, b, c, d;
  EXPECT_TRUE(a.acquire(dir.filePath("Kalvento.lock")));
  EXPECT_TRUE(a.acquire(dir.filePath("Kalvento.lock")));  // already ours
  EXPECT_EQ(b.tryAcquire(dir.filePath("Kalvento.lock")).kind, LockOutcome::heldElsewhere);  // another open file description
  // A missing data root is made, private, and the lock taken in it.
  EXPECT_EQ(c.tryAcquire(dir.filePath("missing/root/Kalvento.lock")).kind, LockOutcome::acquired);
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("missing/root")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("missing/root/Kalvento.lock")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A data root that cannot be made is a failure with its reason, not another copy.
  QFile blocker(dir.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  const LockOutcome failed = d.tryAcquire(dir.filePath("file/root/Kalvento.lock"));
  EXPECT_EQ(failed.kind, LockOutcome::failed);
  EXPECT_FALSE(failed.error.isEmpty());
  EXPECT_FALSE(d.acquire(dir.filePath("file/root/Kalvento.lock")));
}

TEST(RuntimeDirectory, RefusesADirectoryOpenToOthersOrNotADirectory) {
  QTemporaryDir base;
  qputenv("XDG_RUNTIME_DIR", base.path().toUtf8());
  const QString dir = runtimeDirectory();
  EXPECT_EQ(dir, base.filePath("kalvento"));
  QFile::setPermissions(dir, QFileDevice::Permissions(0x7777));  // world-open: tightened again
  runtimeDirectory();
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  QTemporaryDir linked;
  QDir(dir).removeRecursively();
  ASSERT_TRUE(QFile::link(linked.path(), dir));  // the name is a link: refused
  EXPECT_THROW(runtimeDirectory(), FileError);
  QFile::remove(dir);
  qunsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(unixSocketPath().contains("/KalventoDivid1_"));
  EXPECT_TRUE(unixSocketPath().endsWith(".sock"));
}

TEST(RuntimeDirectory, TheCoreSocketOfARuntimeDirectoryTooDeepForItGoesUnderTmp) {
  // unixSocketPath() is fixed per process: this test runs itself again in a
  // fresh one that asks it under the deep directory.
  const QByteArray deep = qgetenv("KALVENTO_TEST_DEEP_RUNTIME");
  if (!deep.isEmpty()) {
    const QString path = unixSocketPath();
    EXPECT_TRUE(path.startsWith(QStringLiteral("/tmp/kalvento-%1/KalventoDivid1_").arg(::getuid()))) << path.toStdString();
    EXPECT_LE(QFile::encodeName(path).size(), 107);
    // The instance socket's short name still fits in the runtime directory.
    EXPECT_EQ(runtimeDirectory(), QString::fromUtf8(deep) + QStringLiteral("/kalvento"));
    return;
  }
  QTemporaryDir base;
  const QString dir = base.filePath(QString(60, QLatin1Char('d')));
  ASSERT_TRUE(QDir().mkpath(dir));
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", dir);
  env.insert("KALVENTO_TEST_DEEP_RUNTIME", dir);
  child.setProcessEnvironment(env);
  child.start(QStringLiteral("/proc/self/exe"),
              {QStringLiteral("--gtest_filter=RuntimeDirectory.TheCoreSocketOfARuntimeDirectoryTooDeepForItGoesUnderTmp")});
  ASSERT_TRUE(child.waitForFinished(60000));
  EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
}

TEST(CoreIdentity, TheBuiltCoreMatchesAndATamperedOneDoesNot) {
  ASSERT_TRUE(QRegularExpression("^[a-f0-9]{64}$").match(expectedCoreDigest()).hasMatch());
  const QString core = QString::fromStdString(kalvento::testing::BuildPath(KALVENTO_CORE_EXECUTABLE));
  EXPECT_NO_THROW(verifyCoreBuild(core));
  QTemporaryDir dir;
  const QString copy = dir.filePath("KalventoCore");
  ASSERT_TRUE(QFile::copy(core, copy));
  ASSERT_TRUE(testing::FlipMiddleBit(copy));
  try {
    verifyCoreBuild(copy);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(),
              "Core build identity missing or mismatched; rebuild with the platform formal build script.");
  }
  EXPECT_THROW(verifyCoreBuild(dir.filePath("missing")), FileError);
  const QString expected = expectedCoreDigest();
  EXPECT_TRUE(isCoreBuildCompatible(expected));
  EXPECT_FALSE(isCoreBuildCompatible(expected.toUpper()));
  EXPECT_FALSE(isCoreBuildCompatible(" " + expected));
  EXPECT_FALSE(isCoreBuildCompatible(expected.left(63)));
}

}  // namespace
}  // namespace kalvento
