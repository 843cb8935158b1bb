/*
 * Runs the log store against a real logger, a temporary folder and archives unpacked with the
 * unzip tool. The fixture attaches its logger to a container; a test then logs lines, installs an
 * export host whose dialog answers with a fixed path, exports, and inspects the file that was
 * written. Run state is set through the cells before the export, because the snapshot in the
 * manifest is taken at that moment.
 */
#include "state/log_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <memory>

#include "state/run_cells.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"
#include "testing/cells_test_util.h"

namespace kalvento::state::log_store_test {
namespace {

using cells::Container;
using kalvento::testing::Await;

std::unique_ptr<Container> startContainer() {
  return kalvento::testing::StartContainer(AppState::atStart(Brightness::light, kLinuxOsMajorVersion));
}

// With -p the tool writes the contents to standard output. Naming entries in extra limits it to
// those; without them all entries come out joined together.
QByteArray Unzip(const QString& zip, const QStringList& extra = {}) {
  QProcess p;
  p.start(QStringLiteral("unzip"), QStringList{QStringLiteral("-p"), zip} + extra);
  EXPECT_TRUE(p.waitForFinished(20000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return p.readAllStandardOutput();
}

// Gives the permission bits only, or -1 when the path cannot be examined, which can never match an
// expected mode.
int Mode(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

QCoro::Task<std::optional<QString>> Pick(std::optional<QString> path) { co_return path; }

// A logger of its own, attached to the store, and a save dialog that picks
// a path (or is dismissed).
class LogStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  QString logs_ = dir_.filePath(QStringLiteral("logs"));
  QString downloads_ = dir_.filePath(QStringLiteral("Downloads"));
  std::unique_ptr<CommonPrint> logger_;
  // Declared after logger_, so it is destroyed first; the logger's callback then finds its
  // container gone and drops the line.
  std::unique_ptr<Container> c_ = startContainer();
  DiagnosticSession session_;
  int asked_ = 0;

  void SetUp() override {
    CommonPrint::Options o;
    o.console = [](const QString&) {};
    // A full minute keeps a repeat summary pending during a test, so it is the export's own flush
    // that has to bring it out.
    o.repeatFlushDelay = std::chrono::milliseconds(60'000);
    logger_ = std::make_unique<CommonPrint>(o);
    attachLogStore(*c_, *logger_);
    QDir().mkpath(downloads_);
  }
  // Puts a new host in the cell, so a test can call it again with another path. The host holds
  // plain pointers to the fixture's logger and session and does not own them.
  void install(std::optional<QString> pick) {
    auto host = std::make_shared<DiagnosticExportHost>();
    host->logger = logger_.get();
    host->logsDirectory = logs_;
    host->downloadsDirectory = downloads_;
    host->session = &session_;
    host->choose = [this, pick](QString name, QString start) {
      // Counts the dialogs, so a test can tell a dismissed one from one that was never shown.
      ++asked_;
      EXPECT_TRUE(name.startsWith(QStringLiteral("Tellurio_diagnostic_")));
      EXPECT_EQ(start, downloads_);
      return Pick(pick);
    };
    c_->notifier(diagnosticExportHostProvider)->setState(host);
  }
  // Waits for the task to end; an exception thrown inside it comes out here, which the failure
  // tests rely on.
  bool exportBundle() { return Await(c_->notifier(logsProvider)->exportDiagnosticBundle("1.4.0", "140")); }
  nlohmann::ordered_json runtime(const QString& zip) {
    return nlohmann::ordered_json::parse(Unzip(zip, {QStringLiteral("manifest.json")}).toStdString())["runtime"];
  }
};

TEST_F(LogStoreTest, TheStoreKeepsItsCapacityAndTheReSetupsSmallerOne) {
  for (int i = 0; i < 1001; ++i) logger_->log(QStringLiteral("line %1").arg(i));
  Ring<Log> lines = c_->read(logsProvider);
  ASSERT_EQ(lines.size(), 1000);
  EXPECT_EQ(lines[0].payload, "[APP] line 1");
  EXPECT_EQ(lines.last().payload, "[APP] line 1000");
  EXPECT_EQ(lines.last().logLevel, LogLevel::info);

  c_->notifier(logsProvider)->setState(Ring<Log>(500));  // the full re-setup
  for (int i = 0; i < 1000; ++i) logger_->log(QStringLiteral("again %1").arg(i), LogLevel::warning);
  lines = c_->read(logsProvider);
  ASSERT_EQ(lines.size(), 500);
  EXPECT_EQ(lines[0].payload, "[APP] again 500");
  EXPECT_EQ(lines[0].logLevel, LogLevel::warning);

  // Gone with its container: later lines are dropped, nothing fails.
  c_.reset();
  logger_->log(QStringLiteral("after"));
}

TEST_F(LogStoreTest, TheBundleHoldsTheRunsLinesAndTheSnapshotWithoutSecrets) {
  logger_->configurePersistentDirectory(logs_);
  logger_->log(QStringLiteral("subscription token=S3cretTok3nValue fetched"));
  logger_->log(QStringLiteral("login password: hunter2secret"), LogLevel::error);
  for (int i = 0; i < 3; ++i) logger_->log(QStringLiteral("same again"));  // folded: a count line is pending
  const QString target = downloads_ + QStringLiteral("/bundle.zip");
  install(target);
  c_->notifier(runTimeProvider)->setState(5000);
  c_->notifier(coreStatusProvider)->setState(CoreStatus::connected);

  ASSERT_TRUE(exportBundle());
  EXPECT_EQ(asked_, 1);
  ASSERT_TRUE(QFileInfo::exists(target));
  EXPECT_EQ(Mode(target), 0600);

  const QByteArray session = Unzip(target, {QStringLiteral("logs/session.log")});
  // The summary was still pending when the export began, so finding it in the archive shows that
  // the flush came before the lines were taken. The store must hold it as well.
  EXPECT_TRUE(session.contains("previous_log_repeated count=")) << session.toStdString();
  EXPECT_TRUE(c_->read(logsProvider).last().payload.contains("previous_log_repeated"));
  QFile raw(target);
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  // The raw bytes are searched together with the unpacked contents, since compression would hide a
  // text from a search of the raw file alone.
  const QByteArray everything = raw.readAll() + Unzip(target);
  for (const char* secret : {"S3cretTok3nValue", "hunter2secret"}) EXPECT_FALSE(everything.contains(secret)) << secret;

  const nlohmann::ordered_json r = runtime(target);
  const std::vector<std::string> keys = {"os_version", "architecture", "core_status", "proxy_mode",
                                         "system_proxy_enabled", "tun_requested", "tun_active",
                                         "connection_started", "failed_log_writes", "dropped_log_lines",
                                         "truncated_log_lines", "previous_unclean_exit", "session_storage_failed"};
  // Asserted before the loop, which indexes keys by position and would run past the end if the
  // manifest had more entries. The ordered JSON type keeps the file's order, so the order of the
  // keys is checked too.
  ASSERT_EQ(r.size(), keys.size()) << r.dump();
  std::size_t i = 0;
  for (auto it = r.begin(); it != r.end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
  // Joined from the kernel type and the processor of the machine running the test, so this expects
  // 64-bit x86 Linux.
  EXPECT_EQ(r["architecture"], "linux_x86_64");
  EXPECT_EQ(r["core_status"], "connected");
  EXPECT_EQ(r["proxy_mode"], "rule");
  EXPECT_EQ(r["system_proxy_enabled"], true);
  EXPECT_EQ(r["connection_started"], true);
  // Running, but TUN is not verified: not active.
  EXPECT_EQ(r["tun_active"], false);
  EXPECT_EQ(r["tun_requested"], false);
}

TEST_F(LogStoreTest, TunIsActiveOnlyWhenVerifiedAndRunning) {
  install(downloads_ + QStringLiteral("/a.zip"));
  c_->notifier(macosTunVerifiedProvider)->setState(true);
  ASSERT_TRUE(exportBundle());
  EXPECT_EQ(runtime(downloads_ + QStringLiteral("/a.zip"))["tun_active"], false);  // verified, not running
  c_->notifier(runTimeProvider)->setState(1);
  c_->notifier(coreStatusProvider)->setState(CoreStatus::connected);
  // A second file name, so the result read next cannot come from the first archive.
  install(downloads_ + QStringLiteral("/b.zip"));
  ASSERT_TRUE(exportBundle());
  EXPECT_EQ(runtime(downloads_ + QStringLiteral("/b.zip"))["tun_active"], true);
}

TEST_F(LogStoreTest, WithoutAFileWriterTheCountsAreZero) {
  // No persistent directory was configured, so there is no writer to ask and the snapshot leaves
  // its counters at their defaults. The lines still reach the archive, since they come from the
  // store.
  ASSERT_EQ(logger_->writer(), nullptr);
  logger_->log(QStringLiteral("only in memory"));
  install(downloads_ + QStringLiteral("/nowriter.zip"));
  ASSERT_TRUE(exportBundle());
  const nlohmann::ordered_json r = runtime(downloads_ + QStringLiteral("/nowriter.zip"));
  EXPECT_EQ(r["failed_log_writes"], 0);
  EXPECT_EQ(r["dropped_log_lines"], 0);
  EXPECT_EQ(r["truncated_log_lines"], 0);
  EXPECT_TRUE(Unzip(downloads_ + QStringLiteral("/nowriter.zip"), {QStringLiteral("logs/session.log")})
                  .contains("only in memory"));
}

TEST_F(LogStoreTest, ADismissedDialogWritesNothing) {
  install(std::nullopt);
  const auto before = c_->read(logsProvider);
  EXPECT_FALSE(exportBundle());
  EXPECT_EQ(asked_, 1);
  // Hidden files are listed as well, so a leftover temporary with a leading dot would be noticed.
  EXPECT_TRUE(QDir(downloads_).entryList(QDir::Files | QDir::Hidden).isEmpty());
  // An unchanged size shows that the export puts no line of its own into the store.
  EXPECT_EQ(c_->read(logsProvider).size(), before.size());
}

TEST_F(LogStoreTest, AFailedWriteLeavesNoPartialArchiveAndAReplacedOneIsPrivate) {
  // The chosen path is a folder: the write fails, the folder stays, no temporary is left.
  const QString folder = downloads_ + QStringLiteral("/taken");
  QDir().mkpath(folder);
  install(folder);
  EXPECT_THROW(exportBundle(), std::exception);
  EXPECT_TRUE(QFileInfo(folder).isDir());
  EXPECT_EQ(QDir(downloads_).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).size(), 0);

  const QString existing = downloads_ + QStringLiteral("/old.zip");
  {
    QFile f(existing);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
    // The old file starts out readable by others. Ending at 0600 shows that the archive does not
    // take over the mode of the file it replaces.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
  }
  install(existing);
  ASSERT_TRUE(exportBundle());
  EXPECT_EQ(Mode(existing), 0600);
  EXPECT_FALSE(Unzip(existing, {QStringLiteral("manifest.json")}).isEmpty());
}

TEST_F(LogStoreTest, WithoutASaveDialogTheExportFails) {
  // No host was installed, so there is no dialog to call, and the export throws before it flushes
  // or builds anything.
  EXPECT_THROW(exportBundle(), AppError);
}

}  // namespace
}  // namespace kalvento::state::log_store_test
