#include "common/single_instance.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/app_error.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  QTemporaryDir data_;
  QTemporaryDir runtime_;

  void SetUp() override { QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); }

  std::unique_ptr<QProcess> Start(const QStringList& args) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", data_.path());
    env.insert("XDG_RUNTIME_DIR", runtime_.path());
    p->setProcessEnvironment(env);
    p->start(QStringLiteral(KALVENTO_INSTANCE_PROBE), args);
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
};

TEST_F(SingleInstanceTest, ASecondLaunchForwardsItsLinkAndExits) {
  auto first = Start({});
  ASSERT_TRUE(WaitForLine(*first, "ready"));
  auto second = Start({"kalvento://install-config?url=x"});
  ASSERT_TRUE(second->waitForFinished(15000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_EQ(second->readAllStandardOutput().trimmed(), "forwarded");
  ASSERT_TRUE(WaitForLine(*first, "got kalvento://install-config?url=x"));
  // The channel's files are ours alone.
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(runtime_.filePath("kalvento")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(QFile::encodeName(runtime_.filePath("kalvento/instance.sock")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto quit = Start({"quit"});
  ASSERT_TRUE(quit->waitForFinished(15000));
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

TEST(SingleInstanceLock, OneHolderPerFile) {
  QTemporaryDir dir;
  SingleInstanceLock a, b;
  EXPECT_TRUE(a.acquire(dir.filePath("Kalvento.lock")));
  EXPECT_TRUE(a.acquire(dir.filePath("Kalvento.lock")));  // already ours
  EXPECT_FALSE(b.acquire(dir.filePath("Kalvento.lock")));  // another open file description
  EXPECT_FALSE(b.acquire(dir.filePath("missing/Kalvento.lock")));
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

TEST(CoreIdentity, TheBuiltCoreMatchesAndATamperedOneDoesNot) {
  ASSERT_TRUE(QRegularExpression("^[a-f0-9]{64}$").match(expectedCoreDigest()).hasMatch());
  const QString core = QStringLiteral(KALVENTO_CORE_EXECUTABLE);
  EXPECT_NO_THROW(verifyCoreBuild(core));
  QTemporaryDir dir;
  const QString copy = dir.filePath("KalventoCore");
  ASSERT_TRUE(QFile::copy(core, copy));
  QFile f(copy);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  f.seek(f.size() / 2);
  char c = 0;
  f.getChar(&c);
  f.seek(f.size() / 2);
  f.putChar(static_cast<char>(c ^ 0x01));
  f.close();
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
