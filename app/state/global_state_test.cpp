/*
 * Drives a GlobalState through init, attach, its action wrappers and its dialogs, using preference
 * and database files in a temporary directory. A scripted dialog host and a recorder of start
 * steps take the place of the window and the core, so the tests compare what was asked, called and
 * notified. State set up by init is read through the container that init returns. Order matters: a
 * preferences file has to be on disk before Reopen, Reopen has to come before init, and attach
 * follows init.
 */
#include "state/global_state.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <deque>

#include "common/file_ext.h"
#include "common/migration.h"
#include "common/preferences.h"
#include "core/completer.h"
#include "database/daos.h"
#include "database/database.h"
#include "l10n/intl.h"
#include "l10n/localizations.h"
#include "state/app_state.h"
#include "state/collection_cells.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;

// A navigator whose dialogs answer from a script (none: dismissed) or stay
// open until the test closes them.
class ScriptedDialogs : public DialogHost {
 public:
  // When false, showNotifier drops its text and showMessage throws, as DialogsAndNotices checks.
  bool isMounted = true;
  bool holdOpen = false;
  // Used from the front, one entry per dialog opened; an entry of nullopt dismisses the dialog
  // just as an empty queue does.
  std::deque<std::optional<bool>> answers;
  QList<CommonDialog> opened;
  QStringList notices;
  // Filled only by a dialog opened under holdOpen; completing it lets that dialog's coroutine
  // finish.
  std::optional<Completer<bool>> held;

  bool mounted() const override { return isMounted; }
  QCoro::Task<std::optional<bool>> open(CommonDialog dialog) override {
    // Recorded before any wait, so a test can inspect a dialog that is still open.
    opened.append(dialog);
    if (holdOpen) {
      held.emplace();
      // The coroutine awaits its own copy, so a later held dialog that replaces the member does
      // not destroy the object being awaited.
      const Completer<bool> c = *held;
      co_return co_await c;
    }
    if (answers.empty()) co_return std::nullopt;
    const std::optional<bool> a = answers.front();
    answers.pop_front();
    co_return a;
  }
  void notify(const QString& text) override { notices.append(text); }
};

// The start sequence's steps, recorded.
class RecordingSteps : public StartSteps {
 public:
  QStringList calls;
  // nullopt stands for a host that cannot say; the recovery table expects it to lead to an offer
  // just as true does.
  std::optional<bool> recoveryRequired;
  bool restoreResult = true;
  // False makes attach leave out initCore and initStatus.
  bool connects = true;
  void updateTray() override { calls.append("tray"); }
  void autoUpdateProfiles() override { calls.append("autoUpdate"); }
  void showWindow() override { calls.append("show"); }
  void hideWindow() override { calls.append("hide"); }
  QCoro::Task<std::optional<bool>> systemProxyRecoveryRequired() override {
    calls.append("askHost");
    co_return recoveryRequired;
  }
  QCoro::Task<bool> restoreSystemProxy() override {
    calls.append("restore");
    co_return restoreResult;
  }
  void safeExit() override { calls.append("exit"); }
  QCoro::Task<bool> connectCore() override {
    calls.append("connect");
    co_return connects;
  }
  QCoro::Task<void> initCore() override {
    calls.append("initCore");
    co_return;
  }
  QCoro::Task<void> initStatus() override {
    calls.append("initStatus");
    co_return;
  }
  void checkPermissions() override { calls.append("permissions"); }
};

// Member order matters here: gs is declared after the preferences, database and logger it gets as
// raw pointers, so it is destroyed before them, and the directory, declared first, is removed
// last.
class GlobalStateTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  // Shared by each Preferences that Reopen builds, so a reopened store works with the same
  // credentials.
  std::shared_ptr<MemoryCredentialStore> creds = std::make_shared<MemoryCredentialStore>();
  std::optional<Preferences> prefs;
  std::optional<Database> db;
  CommonPrint logger{CommonPrint::Options{{}, std::chrono::milliseconds(5000), [](const QString&) {}}};
  GlobalState gs;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<RecordingSteps> steps = std::make_shared<RecordingSteps>();
  QStringList windowInits;
  std::optional<quint32> accent;
  // Takes precedence over accent: the query throws even when a colour is set.
  bool colourFails = false;

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // An ASSERT that fails in SetUp skips the test body, so no test runs without a directory.
    Reopen();
    gs.setDialogHost(dialogs);
    gs.setStartSteps(steps);
    // Texts are reached through free functions rather than the fixture, so each test starts from
    // English whatever locale an earlier one loaded.
    AppLocalizations::load(startupLocale(QStringLiteral("en_US")));
  }
  // Builds both stores anew over the same files, as a new start of the app would. Needed after the
  // preferences file is written or removed behind the back of the current Preferences.
  void Reopen() {
    prefs.emplace(dir.filePath("shared_preferences.json"), creds);
    db.emplace(dir.filePath("database.sqlite"));
  }
  void WriteStore(const Json& values) {
    FileExt::safeWriteAsBytes(dir.filePath("shared_preferences.json"), QByteArray::fromStdString(values.dump()));
    Reopen();
  }
  // The pointers and the captured this refer into the fixture, so the environment must not outlive
  // it. A later Reopen replaces the objects behind the two store pointers.
  InitEnvironment Env() {
    InitEnvironment env;
    env.preferences = &*prefs;
    env.database = &*db;
    env.homeDir = dir.path();
    env.logger = &logger;
    env.packageInfo = {"Tellurio", "com.kalvento.macos.divid1", "2.1.0", "7"};
    env.accentColor = [this]() -> std::optional<quint32> {
      if (colourFails) throw std::runtime_error("no portal");
      return accent;
    };
    env.initWindow = [this](int version, const WindowProps& props) {
      // Records one line per window set-up, for example version 11 with a size of 680 by 580 as
      // "11 680x580".
      windowInits.append(QStringLiteral("%1 %2x%3").arg(version).arg(props.size().first).arg(props.size().second));
    };
    return env;
  }
  // Good for one call per test, because a second init on the same GlobalState throws; the recovery
  // test therefore makes a new GlobalState for each case.
  cells::Container* Init() { return Await(gs.init(kLinuxOsMajorVersion, Env())); }
};

TEST_F(GlobalStateTest, AFirstStartSeedsDefaultsAndASecondInitFails) {
  cells::Container* c = Init();
  ASSERT_NE(c, nullptr);
  // Compared with a default-constructed Config, so the test follows the defaults when they change.
  EXPECT_EQ(c->read(state::appSettingProvider), Config{}.appSettingProps);
  EXPECT_TRUE(c->read(state::profilesProvider).isEmpty());
  EXPECT_EQ(c->read(state::versionProvider), kLinuxOsMajorVersion);
  EXPECT_EQ(c->read(state::coreStatusProvider), CoreStatus::connecting);
  // GNOME gives no accent: the fixed one, and no palette.
  EXPECT_EQ(gs.accentColor, 0xFFD8C0C3u);
  EXPECT_FALSE(gs.corePalette.has_value());
  EXPECT_EQ(c->read(state::platformColorsProvider).accentColor, 0xFFD8C0C3u);
  EXPECT_EQ(gs.packageInfo->version, "2.1.0");
  EXPECT_EQ(windowInits, QStringList{"11 680x580"});
  // The directory is derived from the homeDir that Env passes, with "logs" appended.
  EXPECT_EQ(logger.writer()->directory(), dir.filePath("logs"));
  EXPECT_THROW(Await(gs.init(kLinuxOsMajorVersion, Env())), AppError);
}

TEST_F(GlobalStateTest, AFailingColourQueryLeavesTheFixedAccent) {
  // A colour is set as well, so an ignored colourFails would show up as 0xFF123456 instead of the
  // fixed accent.
  accent = 0xFF123456u;
  colourFails = true;
  Init();
  EXPECT_EQ(gs.accentColor, 0xFFD8C0C3u);
  EXPECT_FALSE(gs.corePalette.has_value());
}

TEST_F(GlobalStateTest, StoredSettingsTheLanguageAndTheProfilesLoad) {
  Config stored;
  stored.appSettingProps.locale = QStringLiteral("zh_CN");
  stored.appSettingProps.silentLaunch = true;
  // The config entry is a string that itself holds JSON, hence one dump here and another in
  // WriteStore.
  WriteStore({{"version", 1}, {"config", stored.toJson().dump()}});
  Profile b;
  b.id = 20;
  b.label = "b";
  Profile a;
  a.id = 10;
  a.label = "a";
  Await(db->profilesDao().setAll({b, a}));
  cells::Container* c = Init();
  // Chinese although the system is not.
  EXPECT_EQ(l10n::currentLocaleName(), "zh_CN");
  EXPECT_EQ(currentAppLocalizations().tip(), "提示");
  // The ids are stored in descending order on purpose: a list sorted by id would give 10, 20 and
  // fail.
  EXPECT_EQ(testing::Ids(c->read(state::profilesProvider)), (QList<qint64>{20, 10}));
  EXPECT_TRUE(c->read(state::appSettingProvider).silentLaunch);
}

TEST_F(GlobalStateTest, SettingsThatAreNotJsonStartWithDefaults) {
  // Text that does not parse falls back to defaults, whereas the next test has text that parses
  // but holds a value of the wrong type, and that stops init.
  WriteStore({{"version", 1}, {"config", "{not json"}});
  cells::Container* c = Init();
  EXPECT_EQ(c->read(state::appSettingProvider), Config{}.appSettingProps);
}

TEST_F(GlobalStateTest, DamagedSettingsFailTheInit) {
  WriteStore({{"version", 1}, {"config", R"({"currentProfileId":"abc"})"}});
  try {
    Init();
    // Reached only when Init returns normally; an exception of another type passes the handler and
    // fails the test too.
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), Migration::kDamaged);
  }
}

TEST_F(GlobalStateTest, TheStartSequenceRunsInOrderAndOnlyOnce) {
  cells::Container* c = Init();
  Await(gs.attach());
  // There is no "askHost" entry because nothing set the recovery flag in this store.
  EXPECT_EQ(steps->calls,
            (QStringList{"tray", "autoUpdate", "show", "connect", "initCore", "initStatus", "permissions"}));
  EXPECT_TRUE(c->read(state::initProvider));
  EXPECT_TRUE(gs.isAttached);
  // Emptied so that the next check sees only what the second attach adds, which must be nothing.
  steps->calls.clear();
  Await(gs.attach());
  EXPECT_TRUE(steps->calls.isEmpty());
}

TEST_F(GlobalStateTest, AFailedConnectionSkipsTheCoreSteps) {
  steps->connects = false;
  cells::Container* c = Init();
  Await(gs.attach());
  // The permission check still runs after a failed connection; only the two core steps drop out,
  // and initProvider stays false.
  EXPECT_EQ(steps->calls, (QStringList{"tray", "autoUpdate", "show", "connect", "permissions"}));
  EXPECT_FALSE(c->read(state::initProvider));
}

TEST_F(GlobalStateTest, TheRecoveryOfferFollowsTheAnswer) {
  // The first three values after the name are inputs: the stored flag, the host's reply and the
  // user's answer. The rest are expectations, where an empty notice means none was shown.
  struct Case {
    const char* name;
    bool pending;
    std::optional<bool> required;
    std::optional<bool> answer;
    bool restores;
    int dialogs;
    bool pendingAfter;
    QString notice;
  };
  // The flag is cleared by a successful restore or by a host that needs none. Refusing, dismissing
  // or a failed restore keeps it, so the offer can return at the next start.
  const Case cases[] = {
      {"confirmed", true, true, true, true, 1, false, "系统代理已恢复"},
      {"host cannot say", true, std::nullopt, true, true, 1, false, "系统代理已恢复"},
      {"refused", true, true, false, false, 1, true, ""},
      {"dismissed", true, true, std::nullopt, false, 1, true, ""},
      {"none needed", true, false, std::nullopt, false, 0, false, ""},
      {"no flag", false, true, std::nullopt, false, 0, false, ""},
      {"restore fails", true, true, true, true, 2, true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GlobalState fresh;
    auto d = std::make_shared<ScriptedDialogs>();
    auto s = std::make_shared<RecordingSteps>();
    s->recoveryRequired = k.required;
    // Tied to the row's name, so renaming that row turns its failing restore into a successful
    // one.
    s->restoreResult = std::string_view(k.name) != "restore fails";
    // The script holds exactly one entry, so in the "restore fails" case the second dialog finds
    // the queue empty and counts as dismissed.
    d->answers = {k.answer};
    fresh.setDialogHost(d);
    fresh.setStartSteps(s);
    // Removes the flag left by the previous case. Reopen must follow, since the current
    // Preferences was built from the old file.
    QDir(dir.path()).remove("shared_preferences.json");
    Reopen();
    // Set before init and attach, because attach acts on the flag.
    prefs->setSystemProxyRecoveryPending(k.pending);
    Await(fresh.init(kLinuxOsMajorVersion, Env()));
    Await(fresh.attach());
    EXPECT_EQ(s->calls.contains("restore"), k.restores);
    ASSERT_EQ(d->opened.size(), k.dialogs);
    if (k.dialogs > 0) {
      const CommonDialog& offer = d->opened[0];
      // The recovery texts are expected in Chinese although SetUp loads English, unlike the button
      // labels checked in DialogsAndNotices.
      EXPECT_EQ(offer.title, "检测到上次异常退出");
      // The host may still return no answer, which the "dismissed" case expects to be treated like
      // a refusal.
      EXPECT_FALSE(offer.dismissible);
      ASSERT_EQ(offer.buttons.size(), 2);
      EXPECT_EQ(offer.buttons[0].label, "稍后处理");
      EXPECT_EQ(offer.buttons[1].label, "一键恢复");
    }
    if (k.dialogs > 1) {
      EXPECT_EQ(d->opened[1].title, "恢复失败");
      ASSERT_EQ(d->opened[1].buttons.size(), 1);
      EXPECT_EQ(d->opened[1].buttons[0].label, "知道了");
    }
    EXPECT_EQ(prefs->getSystemProxyRecoveryPending(), k.pendingAfter);
    // value(0) yields an empty string when the list is empty, so cases without a notice need no
    // separate check.
    EXPECT_EQ(d->notices.value(0), k.notice);
    // The core connects after the offer, whatever it came to.
    EXPECT_EQ(s->calls.contains("connect"), true);
  }
}

TEST_F(GlobalStateTest, UnreadablePreferencesAskAndThenExit) {
  FileExt::safeWriteAsString(dir.filePath("shared_preferences.json"), "{broken");
  Reopen();
  // Confirms that the broken file left the store unusable; init below must still succeed so that
  // attach can ask.
  ASSERT_FALSE(prefs->isInit());
  // Agreeing to clear deletes the file and then asks for an exit.
  dialogs->answers = {true};
  Init();
  Await(gs.attach());
  ASSERT_EQ(dialogs->opened.size(), 1);
  EXPECT_EQ(dialogs->opened[0].text, "The cache is corrupt. Do you want to clear it?");
  EXPECT_FALSE(QFile::exists(dir.filePath("shared_preferences.json")));
  EXPECT_TRUE(steps->calls.contains("exit"));
}

QCoro::Task<int> Fails() {
  throw AppError("TEST", "boom 42");
  // Never reached, but it makes the function a coroutine: the exception is then stored in the task
  // and thrown on await. Without it the throw would leave the call itself, before any task exists.
  co_return 0;
}
QCoro::Task<int> Gives(int v) { co_return v; }

TEST_F(GlobalStateTest, SafeRunReportsAFailureOnceAndGivesNothing) {
  Init();
  int ends = 0;
  // With true as the second argument the failure becomes a notice instead of a dialog. The last
  // argument is called when the run ends, after a failure as well as after a success.
  std::optional<int> r = Await(gs.safeRun<int>([] { return Fails(); }, true, std::nullopt, {}, [&] { ++ends; }));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(dialogs->notices, QStringList{"boom 42"});
  EXPECT_TRUE(dialogs->opened.isEmpty());

  r = Await(gs.safeRun<int>([] { return Gives(5); }, true, std::nullopt, {}, [&] { ++ends; }));
  EXPECT_EQ(r, 5);
  // The counter carries on from the failed run, so 2 means one more call.
  EXPECT_EQ(ends, 2);

  // Not silent: a dialog titled tip, not waited for.
  dialogs->holdOpen = true;
  // The dialog stays open at this point, so the Await would not return if safeRun waited for an
  // answer.
  r = Await(gs.safeRun<int>([] { return Fails(); }, false));
  EXPECT_FALSE(r.has_value());
  ASSERT_EQ(dialogs->opened.size(), 1);
  EXPECT_EQ(dialogs->opened[0].title, "tip");
  EXPECT_EQ(dialogs->opened[0].text, "boom 42");
  ASSERT_TRUE(dialogs->held.has_value());
  // Lets the suspended dialog coroutine finish before the fixture goes away.
  dialogs->held->complete(true);

  // A dialog that cannot be shown (no navigator) is nobody's to wait for:
  // the run still ends once and gives nothing.
  dialogs->holdOpen = false;
  // Opening a dialog in this state throws an AppError, which must not escape from safeRun.
  dialogs->isMounted = false;
  ends = 0;
  EXPECT_FALSE(Await(gs.safeRun<int>([] { return Fails(); }, false, std::nullopt, {}, [&] { ++ends; })).has_value());
  EXPECT_EQ(ends, 1);
}

TEST_F(GlobalStateTest, LoadingRunHoldsItsTagWhileTheActionRuns) {
  cells::Container* c = Init();
  ManualScheduler clock;
  // Time now moves only through advance, so the minimum display time is tested without waiting.
  // The clock has to be in place before loadingRun starts.
  c->notifier(state::schedulerProvider)->setState(&clock);
  bool during = false;
  // Held in a named variable because a coroutine lambda reads its captures through the lambda
  // object, which must live until the task ends.
  auto action = [&]() -> QCoro::Task<int> {
    // Sampled inside the action, the one place where the flag can be seen while the work is
    // running.
    during = c->read(state::loadingProvider(LoadingTag::profiles));
    throw AppError("TEST", "bad");
    co_return 0;
  };
  EXPECT_FALSE(Await(gs.loadingRun<int>(action, LoadingTag::profiles)).has_value());
  EXPECT_TRUE(during);
  // The loading flag stays at least a second, then goes.
  clock.advance(std::chrono::milliseconds(1000));
  EXPECT_FALSE(c->read(state::loadingProvider(LoadingTag::profiles)));
  // Not silent by default: the failure is a dialog.
  ASSERT_EQ(dialogs->opened.size(), 1);
  EXPECT_EQ(dialogs->opened[0].title, "tip");
}

TEST_F(GlobalStateTest, DialogsAndNotices) {
  Init();
  gs.showNotifier("");
  EXPECT_TRUE(dialogs->notices.isEmpty());
  gs.showNotifier("saved");
  EXPECT_EQ(dialogs->notices, QStringList{"saved"});
  dialogs->answers = {std::nullopt};
  // The final false leaves out the cancel button, so a single button remains and moves to index 0.
  EXPECT_EQ(Await(gs.showMessage("sure?", std::nullopt, std::nullopt, std::nullopt, false)), std::nullopt);
  ASSERT_EQ(dialogs->opened.last().buttons.size(), 1);
  EXPECT_EQ(dialogs->opened.last().buttons[0].label, "Confirm");
  dialogs->answers = {false};
  // Pressing cancel gives false, which differs from the nullopt of a dismissed dialog.
  EXPECT_EQ(Await(gs.showMessage("sure?")), false);
  EXPECT_EQ(dialogs->opened.last().buttons[0].label, "Cancel");
  dialogs->answers = {true};
  EXPECT_EQ(Await(gs.showAllUpdatingMessagesDialog({{"Home", "not modified"}, {"Work", "timeout"}})), true);
  EXPECT_EQ(dialogs->opened.last().rows.size(), 2);
  // Rows keep the order of the messages passed in.
  EXPECT_EQ(dialogs->opened.last().rows[1].label, "Work");
  dialogs->isMounted = false;
  gs.showNotifier("lost");
  // Still 1, from "saved": a notice without a navigator is lost silently, while a message throws.
  EXPECT_EQ(dialogs->notices.size(), 1);
  EXPECT_THROW(Await(gs.showMessage("x")), AppError);
}

TEST_F(GlobalStateTest, TheUserAgentFallsBackOnBlanks) {
  cells::Container* c = Init();
  // The version part equals the one Env passes as package info; the app name given there does not
  // appear.
  const QString package = "Pellora/v2.1.0 vantor-verge Platform/linux";
  EXPECT_EQ(gs.ua(), package);
  auto patch = c->read(state::patchVantorConfigProvider);
  patch.globalUa = "   ";
  // read gave a copy, so the edit has no effect until it is set back.
  c->notifier(state::patchVantorConfigProvider)->setState(patch);
  EXPECT_EQ(gs.ua(), package);
  patch.globalUa = "  curl/8  ";
  c->notifier(state::patchVantorConfigProvider)->setState(patch);
  // A value with text in it is used, but trimmed at both ends.
  EXPECT_EQ(gs.ua(), "curl/8");
}

}  // namespace
}  // namespace kalvento
