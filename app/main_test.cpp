/*
 * Tests the start in two ways: as a whole process, with a probe executable and a copy of the core
 * in a temporary folder, and in-process, with Application driven by a manual clock and scripted
 * dialogs. A process test first prepares the disk (a tampered core, a link, written preferences),
 * then runs the probe to its end and judges it by its exit code and its two output streams. Its
 * folders outlive a run, so a second run in the same test finds what the first one left. The
 * in-process tests build the state over a preferences file and a database of their own, and
 * replace the profile actions and the exit with recorders.
 */
#include "main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <deque>

#include "common/app_error.h"
#include "core/completer.h"
#include "common/credential_store.h"
#include "common/file_ext.h"
#include "common/preferences.h"
#include "database/database.h"
#include "l10n/localizations.h"
#include "state/app_state.h"
#include "core/bridge_test_util.h"
#include "testing/app_test_util.h"
#include "testing/build_path.h"

namespace kalvento {
namespace {

using testing::Await;

// ---- main in a process of its own -------------------------------------------------

struct ProbeRun {
  // Stays -1 for a probe that crashed or was killed, so it can't be taken for one of the codes the
  // tests expect (0, 1 and 3).
  int exitCode = -1;
  QString out;
  QString err;
};

// The probe and a core side by side in a folder of their own, with a home,
// data and runtime directories of their own.
class StartProcessTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString bin, data, runtime;

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    bin = dir.filePath("bin");
    // The app's directories are the platform's under HOME, or it stops.
    data = dir.filePath("home/.local/share");
    // Kept apart from the home so that a test can spoil this directory alone, as the native
    // runtime test does with a link.
    runtime = dir.filePath("run");
    // The folders must exist before the copies below, because QFile::copy doesn't create missing
    // parents.
    for (const QString& d : {bin, data, runtime, dir.filePath("home")}) ASSERT_TRUE(QDir().mkpath(d));
    // The mode mkpath gives depends on the umask; a runtime directory has to be its owner's alone
    // (0700).
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(QFile::copy(QString::fromStdString(kalvento::testing::BuildPath(KALVENTO_START_PROBE)),
                            bin + "/app_start_probe"));
    InstallCore(false);
  }
  void InstallCore(bool tampered) {
    const QString core = bin + "/KalventoCore";
    // QFile::copy refuses to overwrite, so the core that SetUp installed has to go before a test
    // can put a tampered one in its place. On the first call there is nothing to remove and the
    // result is ignored.
    QFile::remove(core);
    ASSERT_TRUE(QFile::copy(QString::fromStdString(kalvento::testing::BuildPath(KALVENTO_CORE_EXECUTABLE)), core));
    if (tampered) {
      // The bit is flipped in the copy, never in the built core, which the other tests copy again.
      ASSERT_TRUE(testing::FlipMiddleBit(core));
    }
  }
  // The app's data root as the probe sees it, under the XDG_DATA_HOME that Start sets. The
  // isolation test compares it with the path the app itself reports.
  QString Home() const { return data + "/com.kalvento.macos.divid1"; }
  // The folder is made here because a test may write settings before the app has ever run. Callers
  // pass "config" as a string that holds JSON, so the file can be well formed while the settings
  // inside it are not.
  void WritePreferences(const Json& values) {
    ASSERT_TRUE(QDir().mkpath(Home()));
    FileExt::safeWriteAsBytes(Home() + "/shared_preferences.json", QByteArray::fromStdString(values.dump()));
  }
  // Runs the probe to its end and returns its exit code with everything it wrote. It blocks for up
  // to a minute, and a probe that hangs fails the test instead of stalling the suite.
  ProbeRun Start(const QStringList& args = {}) {
    QProcess p;
    // Starts from the caller's environment, so that settings such as library paths survive, then
    // replaces what would lead the probe to the real user's files, display or session bus.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", dir.filePath("home"));
    env.insert("XDG_DATA_HOME", data);
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("XDG_CACHE_HOME", dir.filePath("home/.cache"));
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    p.setProcessEnvironment(env);
    p.start(bin + "/app_start_probe", args);
    EXPECT_TRUE(p.waitForStarted(10000));
    const bool ended = p.waitForFinished(60000);
    if (!ended) {
      p.kill();
      // The second wait lets the killed process be collected before the QProcess goes out of
      // scope, and its remaining output be read below.
      p.waitForFinished(5000);
    }
    EXPECT_TRUE(ended) << "the probe did not end";
    // QProcess gives a meaningful exit code just for a normal exit, so a crash is mapped to -1
    // here.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
  }
};

TEST_F(StartProcessTest, TheIsolationCheckEndsAfterTheStorageStage) {
  ProbeRun r = Start({"--divid1-isolation-check"});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  // Found under home/.cache because Start points XDG_CACHE_HOME there.
  QFile report(dir.filePath("home/.cache/com.kalvento.macos.divid1/divid1-isolation-check.json"));
  ASSERT_TRUE(report.open(QIODevice::ReadOnly));
  const Json values = Json::parse(report.readAll().toStdString());
  EXPECT_EQ(values.at("platform"), "linux");
  EXPECT_EQ(values.at("support_path"), Home().toStdString());
  EXPECT_EQ(values.at("product_name"), "Tellurio");
  EXPECT_FALSE(r.err.contains("startup stage=native_runtime"));
  EXPECT_FALSE(r.out.contains("attached"));

  // The second half runs in the same home with a damaged core. With the switch a failure ends with
  // code 1 and no failure screen, while a normal start ends with 3 and shows one.
  InstallCore(true);
  r = Start({"--divid1-isolation-check"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.contains("startup_failed stage=storage_validation type=")) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("Core build identity missing or mismatched; rebuild with the platform formal build script."));
  EXPECT_FALSE(r.out.contains("failure_screen"));
}

TEST_F(StartProcessTest, AFreshHomeStartsThroughEveryStageToTheConnectedCore) {
  const ProbeRun r = Start();
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("attached core=connected")) << r.out.toStdString() << r.err.toStdString();
  const QStringList stages{"startup stage=storage_validation version=1.0.0 build=1", "startup stage=native_runtime",
                           "startup stage=application_state", "startup stage=ui_started"};
  qsizetype at = 0;
  for (const QString& s : stages) {
    // Each search begins where the previous stage was found, which proves the order as well as the
    // presence. A missing stage gives -1 and fails even while at is still 0; the max below then
    // keeps the last good position, so the stages after it are still checked from there.
    const qsizetype next = r.err.indexOf(s, at);
    EXPECT_GE(next, at) << s.toStdString();
    at = std::max(at, next);
  }
  // The logs went to the data root's logs folder.
  EXPECT_TRUE(QFile::exists(Home() + "/logs/app.log"));
}

TEST_F(StartProcessTest, ATamperedCoreShowsTheFailureScreen) {
  InstallCore(true);
  const ProbeRun r = Start();
  EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("startup_failed stage=storage_validation"));
  // The match runs across the line break on purpose: it ties the message to the failure screen,
  // not just to some place in the output.
  EXPECT_TRUE(r.out.contains("failure_screen children=none\nCore build identity missing or mismatched"))
      << r.out.toStdString();
}

TEST_F(StartProcessTest, AnUnusableRuntimeDirectoryFailsTheNativeRuntimeAndStartsNoCore) {
  QTemporaryDir elsewhere;
  // Puts a symbolic link where the app wants its private socket directory. The target is a real
  // directory of the same user, and it must outlive the run so that the link doesn't dangle.
  ASSERT_TRUE(QFile::link(elsewhere.path(), runtime + "/kalvento"));
  const ProbeRun r = Start();
  EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("startup_failed stage=native_runtime type=FileError")) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("failure_screen children=none")) << r.out.toStdString();
  EXPECT_FALSE(r.err.contains("startup stage=application_state"));
  // The page shows the error as the log has it, redacted.
  const QString shown = r.out.section("failure_screen children=none\n", 1).section(u'\n', 0, 0);
  const QString logged = r.err.section("startup_failed stage=native_runtime type=FileError\n", 1).section(u'\n', 0, 0);
  EXPECT_TRUE(shown.startsWith("unsafe socket directory: ")) << shown.toStdString();
  EXPECT_EQ(shown, logged);
}

TEST_F(StartProcessTest, DamagedSettingsEndOnTheFailureScreen) {
  // This config parses as JSON but its content is refused, which ends the start. Text that doesn't
  // parse at all is treated differently: SettingsThatAreNotJsonStartWithDefaults expects a normal
  // start.
  WritePreferences({{"version", 1}, {"config", R"({"currentProfileId":"abc"})"}});
  const ProbeRun r = Start();
  EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("startup_failed stage=application_state"));
  EXPECT_TRUE(r.out.contains("failure_screen children=none\nLocal data is damaged. A reset is required to fix this issue."))
      << r.out.toStdString();
}

// The core is launched ahead of the start sequence's connect whether main
// makes the start steps or a host gives its own; a start that fails after
// that launch still leaves no core behind its failure screen.
TEST_F(StartProcessTest, TheCoreStartsAheadWithMainsOrAHostsStartStepsAndAFailedStartEndsIt) {
  for (const QStringList& args : {QStringList{}, QStringList{"--probe-host-steps"}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    // Each round needs a fresh home; otherwise the second would begin with the damaged preferences
    // the first one wrote.
    QDir(Home()).removeRecursively();
    ProbeRun r = Start(args);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("state core_ahead=1\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("attached core=connected")) << r.out.toStdString() << r.err.toStdString();

    WritePreferences({{"version", 1}, {"config", R"({"currentProfileId":"abc"})"}});
    r = Start(args);
    EXPECT_EQ(r.exitCode, 3) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("startup_failed stage=application_state"));
    EXPECT_TRUE(r.out.contains("failure_screen children=none\nLocal data is damaged.")) << r.out.toStdString();
  }
}

// A host's hold keeps the core's first launch back (here until the state is
// built); the start then connects it as before.
TEST_F(StartProcessTest, AHostsHoldKeepsTheCoresFirstLaunchBack) {
  const ProbeRun r = Start({"--probe-host-steps", "--probe-core-hold"});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  // The first line shows that the hold was awaited, the next that no core ran while it lasted, and
  // the last that the start still reached a connected core.
  EXPECT_TRUE(r.out.contains("core_hold asked\n")) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("held core_running=0\n")) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("attached core=connected")) << r.out.toStdString() << r.err.toStdString();
}

TEST_F(StartProcessTest, SettingsThatAreNotJsonStartWithDefaults) {
  WritePreferences({{"version", 1}, {"config", "not json at all"}});
  const ProbeRun r = Start();
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("attached core=connected")) << r.out.toStdString();
}

// ---- the root after the first frame -------------------------------------------------

class ScriptedDialogs : public DialogHost {
 public:
  bool isMounted = true;
  // Each opened dialog takes the front answer. With none left, open returns no value at once, so
  // an unscripted dialog can't block a test, and it is still recorded in opened.
  std::deque<std::optional<bool>> answers;
  QList<CommonDialog> opened;
  bool mounted() const override { return isMounted; }
  QCoro::Task<std::optional<bool>> open(CommonDialog dialog) override {
    opened.append(dialog);
    if (answers.empty()) co_return std::nullopt;
    const std::optional<bool> a = answers.front();
    answers.pop_front();
    co_return a;
  }
  void notify(const QString&) override {}
};

class ApplicationTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  std::optional<Preferences> prefs;
  std::optional<Database> db;
  CommonPrint logger{CommonPrint::Options{{}, std::chrono::milliseconds(5000), [](const QString&) {}}};
  // Declaration order matters from here on: members are destroyed in reverse, so app goes before
  // the clock and the state it refers to, and the state before the database and preferences it was
  // given by pointer.
  GlobalState gs;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  ManualScheduler clock;
  QStringList added;
  int updates = 0;
  std::optional<Completer<bool>> running;
  std::optional<int> exited;
  std::unique_ptr<Application> app;

  void SetUp() override {
    prefs.emplace(dir.filePath("shared_preferences.json"), std::make_shared<MemoryCredentialStore>());
    db.emplace(dir.filePath("database.sqlite"));
    InitEnvironment env;
    env.preferences = &*prefs;
    env.database = &*db;
    env.homeDir = dir.path();
    env.logger = &logger;
    gs.setDialogHost(dialogs);
    Await(gs.init(kLinuxOsMajorVersion, std::move(env)));
    AppLocalizations::load(startupLocale(QStringLiteral("en_US")));
    Application::Options o;
    o.scheduler = &clock;
    o.autoUpdateProfiles = [this]() -> QCoro::Task<void> {
      ++updates;
      // Runs until the test ends it.
      running.emplace();
      // Copies of a completer share one result, so completing the member ends the wait on this
      // copy. The copy belongs to this run and stays valid when a later run puts a new completer
      // in the member.
      const Completer<bool> r = *running;
      co_await r;
    };
    o.addProfileFormURL = [this](QString url) -> QCoro::Task<void> {
      added.append(url);
      co_return;
    };
    o.exitProcess = [this](int code) { exited = code; };
    app = std::make_unique<Application>(gs, std::move(o));
  }
};

TEST_F(ApplicationTest, WithoutANavigatorTheProcessEnds) {
  dialogs->isMounted = false;
  Await(app->onFirstFrame());
  // An empty optional doesn't equal 0, so this also fails when the exit was never asked for.
  EXPECT_EQ(exited, 0);
  EXPECT_FALSE(gs.isAttached);
}

// The timer is armed again when a run ends, not at a fixed rate. Attached at 0 s, the first run
// starts at 1200 s and is held until 4200 s; the second starts at 5400 s, where a fixed rate would
// have been due at 2400 s and 3600 s.
TEST_F(ApplicationTest, TheProfileUpdateRunsEvery1200SecondsAfterTheLastRunEnded) {
  Await(app->onFirstFrame());
  EXPECT_TRUE(gs.isAttached);
  clock.advance(std::chrono::seconds(1199));
  EXPECT_EQ(updates, 0);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(updates, 1);  // at 1200 s
  // No timer while it runs: runs never overlap.
  clock.advance(std::chrono::seconds(3000));
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(clock.pending(), 0);
  running->complete(true);  // it ended at 4200 s
  clock.advance(std::chrono::seconds(1199));
  EXPECT_EQ(updates, 1);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(updates, 2);  // 1200 s after the first run ended
  running->complete(true);
  EXPECT_EQ(clock.pending(), 1);
}

TEST_F(ApplicationTest, AppLinksOfferOnlyInstallConfigWebAddresses) {
  Await(app->onFirstFrame());
  struct Case {
    const char* link;
    bool asks;
  };
  const Case cases[] = {
      {"kalvento://install-config?url=https%3A%2F%2Fsub.example%2Fa%3Ftoken%3D1", true},
      {"kalvento://install-config?url=http%3A%2F%2Fsub.example%2Fb", true},
      {"kalvento://other?url=https%3A%2F%2Fsub.example%2Fc", false},
      {"kalvento://install-config?name=x", false},
      {"kalvento://install-config?url=file%3A%2F%2F%2Fetc%2Fpasswd", false},
      {"kalvento://install-config?url=javascript%3Aalert(1)", false},
  };
  // One answer for each of the two links that should ask. A dialog for another link would find the
  // queue empty, and the count in the loop would report it.
  dialogs->answers = {true, false};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.link);
    const qsizetype before = dialogs->opened.size();
    Await(app->handleLink(k.link));
    EXPECT_EQ(dialogs->opened.size() - before, k.asks ? 1 : 0);
  }
  ASSERT_EQ(dialogs->opened.size(), 2);
  EXPECT_EQ(dialogs->opened[0].title, "Add Profile");
  EXPECT_TRUE(dialogs->opened[0].text.contains(" https://sub.example/a?token=1 "));
  EXPECT_TRUE(dialogs->opened[0].text.endsWith("Create Profile"));
  // The first was confirmed, the second refused.
  EXPECT_EQ(added, QStringList{"https://sub.example/a?token=1"});
}

// The check number rises when the VPN's presence equals that of the previous report, which starts
// as absent. The four reports give absent, present, present, absent, so the first and third raise
// it and the two changes don't.
TEST_F(ApplicationTest, TheIpCheckRunsAgainWhenTheVpnStateStays) {
  auto checks = [&] { return gs.container->read(state::checkIpNumProvider); };
  app->onConnectivityChanged({"wifi"});
  EXPECT_EQ(checks(), 1);  // no VPN, as before
  app->onConnectivityChanged({"wifi", "vpn"});
  EXPECT_EQ(checks(), 1);  // a VPN came
  app->onConnectivityChanged({"vpn"});
  EXPECT_EQ(checks(), 2);  // still there
  app->onConnectivityChanged({"none"});
  EXPECT_EQ(checks(), 2);
}

TEST(UnhandledErrors, AreLoggedWithTheirType) {
  testing::LogCapture capture;
  try {
    throw AppError("TEST", "escaped");
  } catch (...) {
    // Must be called inside the handler, since std::current_exception is null once the catch block
    // is left.
    reportUnhandledError(std::current_exception());
  }
  EXPECT_TRUE(capture.has("unhandled_error type=AppError\nescaped\n"));
  reportFrameworkError("QQmlError", "qrc:/x.qml:3: oops");
  EXPECT_TRUE(capture.has("framework_error type=QQmlError\nqrc:/x.qml:3: oops\n"));
}

TEST_F(StartProcessTest, AnExceptionEscapingASlotIsLoggedAndTheStartGoesOn) {
  const ProbeRun r = Start({"--probe-throw-in-slot"});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("unhandled_error type=AppError\nthrown in a slot")) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("attached core=connected"));
}

}  // namespace
}  // namespace kalvento
