// The actions over a core that answers as the test scripts it, on a clock
// the test moves.

#include "actions/actions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/app_logger.h"
#include "core/bridge_test_util.h"
#include "l10n/localizations.h"
#include "state/app_state.h"
#include "state/catalogue.h"
#include "state/collection_cells.h"
#include "state/profile_cells.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"
#include "testing/scripted_http_server.h"

namespace kalvento {
namespace {

namespace kt = ::kalvento::testing;
using kt::Await;
using kt::Eventually;

ProxiesData Report(const char* json) { return ProxiesData::fromJson(Json::parse(json)); }
// G is the one entry with a group type and a member list; a and b are plain proxies, although
// "all" names the three of them. Tests that expect a groups list of size 1 rest on this, so a
// second Selector here would break them.
const char* kOneGroup = R"({"proxies":{"G":{"name":"G","type":"Selector","all":["a","b"],"now":"a"},
  "a":{"name":"a","type":"Socks5"},"b":{"name":"b","type":"Http"}},"all":["G","a","b"]})";

// The replies are plain fields that a test may change between two calls, and the counters and
// lists record what the actions sent. The methods do not suspend: a QCoro task starts running when
// it is called, so a request is recorded and answered before the caller gets the task back.
class ScriptedCore : public ActionCore {
 public:
  bool privileged = false;
  Json config = Json::object();
  // Empty means that the core accepts the configuration. Other text is a refusal, except for the
  // reply that the file is empty, which the actions take as success when there is no profile to
  // apply.
  QString setupReply;
  QList<ProxiesData> reports;  // one per call, the last one repeats
  std::optional<QString> reportFailure;  // the core's error reply instead
  int setups = 0, getProxiesCalls = 0, closes = 0, resets = 0;
  QList<ChangeProxyParams> changes;
  QList<UpdateParams> updates;
  QStringList deleted, geo;

  bool usesPrivilegedCore() override { return privileged; }
  QCoro::Task<Json> getConfig(qint64) override { co_return Json(config); }
  QCoro::Task<QString> setupConfig(SetupParams, std::function<void()> preload) override {
    ++setups;
    // Run after the count and before the reply, so a test can tell that the caller's hook came
    // through to the core.
    if (preload) preload();
    co_return QString(setupReply);
  }
  QCoro::Task<QString> updateConfig(UpdateParams p) override {
    updates.append(p);
    co_return QString();
  }
  QCoro::Task<ProxiesData> getProxies() override {
    // The counter is also the index into the script, and it goes up before a failure is thrown, so
    // failed calls count too. A test that puts in new reports must set it back to 0 to start from
    // the first one.
    const int i = getProxiesCalls++;
    // Thrown inside a coroutine, so the error is kept in the task and comes out where the caller
    // awaits it, not at the call itself.
    if (reportFailure) throw AppError(QStringLiteral("CORE_FAILURE"), *reportFailure);
    if (reports.isEmpty()) co_return Report(kOneGroup);
    // With three reports, calls 0, 1 and 2 get their own, and call 3 gets index min(3, 2) = 2, the
    // last one again. The explicit copy leaves the scripted list as it was.
    co_return ProxiesData(reports[std::min<qsizetype>(i, reports.size() - 1)]);
  }
  QCoro::Task<QString> changeProxy(ChangeProxyParams p) override {
    changes.append(p);
    co_return QString();
  }
  QCoro::Task<bool> closeConnections() override {
    ++closes;
    co_return true;
  }
  QCoro::Task<bool> resetConnections() override {
    ++resets;
    co_return true;
  }
  QCoro::Task<QString> deleteFile(QString path) override {
    // The path is recorded and nothing on disk is touched, so a providers directory stays where it
    // is in these tests.
    deleted.append(path);
    co_return QString();
  }
  QCoro::Task<QString> updateGeoData(QString name) override {
    geo.append(name);
    co_return QString();
  }
};

// Accepts every document; profiles are never parsed through it here.
class AcceptingCore : public CoreController {
 public:
  QCoro::Task<QString> validateConfig(QString) override { co_return QString(); }
  QCoro::Task<Json> getConfig(qint64) override { co_return Json::object(); }
};

// Dialogs and short notices go into one list, so a test checks the text without caring which way
// it was shown. A dialog is answered at once with no choice, as if it had been dismissed;
// otherwise an action awaiting the answer would hang.
class Notices : public DialogHost {
 public:
  QStringList texts;
  bool mounted() const override { return true; }
  QCoro::Task<std::optional<bool>> open(CommonDialog d) override {
    texts.append(d.text);
    co_return std::nullopt;
  }
  void notify(const QString& text) override { texts.append(text); }
};

// Each test gets its own temporary directory, database, cells and manual clock, with the actions
// installed over them. Debounces and retries wait for clock.advance, while coroutines, worker
// threads and the database run in real time. That is why the tests mix exact clock steps with
// Eventually.
class Actions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    std::vector<cells::Override> seeds = buildAppStateOverrides(AppState::atStart(Brightness::light, 14));
    for (auto& o : buildConfigOverrides(Config{})) seeds.push_back(std::move(o));
    seeds.push_back(state::databaseProvider.overrideWithValue(&db));
    global.container = std::make_unique<cells::Container>(std::move(seeds));
    c = global.container.get();
    global.setDialogHost(notices);
    // The listener does nothing; it is there for the subscription, which the fixture holds so that
    // the profile list is listened to throughout the test, from before the actions are installed.
    profilesSub = c->listen(state::profilesProvider, [](const auto&, const auto&) {});
    ActionContext ctx;
    ctx.container = c;
    ctx.global = &global;
    ctx.core = &core;
    // Uses the same paths as the actions, so a profile stored here lands in the temporary
    // directory where they look for it. Its own core accepts any document, so the validity of a
    // profile's text plays no part in these tests.
    ctx.files = std::make_shared<ProfileFiles>(std::make_shared<AcceptingCore>(), request(), paths);
    ctx.debouncer = &debouncer;
    // The debouncer was built on this same clock, so one advance moves debounces and retries
    // together.
    ctx.scheduler = &clock;
    ctx.credentials = &secrets;
    ctx.paths = paths;
    ctx.defaultUA = QStringLiteral("Tellurio/test");
    ctx.updateStatus = [this](bool on) { statusCalls.append(on); };
    // Reads the member at call time, so a test can move the wall clock by assigning to now. This
    // is separate from the manual clock: advancing one does not move the other.
    ctx.now = [this] { return now; };
    // A coroutine lambda keeps its captures in the closure and not in the coroutine frame. That
    // works here because the closure lives in the context and the body ends without suspending; a
    // co_await added to it would need the closure to live until the end of the task.
    ctx.saveConfig = [this](Config cfg) -> QCoro::Task<bool> {
      saved.append(cfg);
      co_return true;
    };
    // Far below the default of ten seconds, so that the test with a looping script ends soon.
    ctx.scriptLimit = std::chrono::milliseconds(500);
    actions = installActions(ctx);
  }

  // Work a test left running (a detached apply, a group computation on a
  // worker, a database write) ends before the cells and the database go.
  void TearDown() override {
    // One round is not enough, because the kinds of work feed each other: a result from the pool
    // resumes a coroutine in the event loop, and that may start a database write whose end needs
    // the loop again. Waiting for the pool is bounded at ten seconds a round, and returns at once
    // when it is idle.
    for (int i = 0; i < 3; ++i) {
      QThreadPool::globalInstance()->waitForDone(10000);
      OnWorkerDrain();
      Spin(20);
    }
  }
  // The job does nothing and its result is dropped; the call is made for the wait alone.
  void OnWorkerDrain() { kt::OnWorker(db, [](SqlEngine&) { return 0; }); }

  // Stores the profiles and waits until the list shows them all.
  void Store(const QList<Profile>& profiles) {
    for (const Profile& p : profiles) Await(c->notifier(state::profilesProvider)->putAndWait(p));
    // The re-read of the last write has landed: the list is the stored one, in its order.
    ASSERT_TRUE(Eventually([&] { return kt::Ids(c->read(state::profilesProvider)) == kt::Ids(profiles); }));
  }
  // Also writes the profile's file, but does not put the profile in the database; that is left to
  // Store. It has no URL unless the test sets one. The check is an EXPECT because a gtest ASSERT
  // cannot be used in a function that returns a value.
  Profile LocalProfile(qint64 id) {
    Profile p;
    p.id = id;
    p.label = QStringLiteral("p%1").arg(id);
    p.order = id;
    QDir().mkpath(paths.profilesPath());
    QFile f(paths.getProfilePath(id));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("proxies: []\n");
    return p;
  }
  // Profile 1, stored and current, with a script override of this text.
  std::pair<Script, Profile> CurrentScriptProfile(const QString& text) {
    Script script = Script::create(QStringLiteral("s")).save(text, paths);
    c->notifier(state::scriptsProvider)->put(script);
    // Putting the script does not wait for the database, so the row is looked for until it is
    // there, before a profile that refers to its id is stored.
    EXPECT_TRUE(Eventually([&] { return Await(db.scriptsDao().get(script.id).get()).has_value(); }));
    Profile p = LocalProfile(1);
    p.overwriteType = OverwriteType::script;
    p.scriptId = script.id;
    Store({p});
    c->notifier(state::currentProfileIdProvider)->setState(1);
    return {script, p};
  }
  // A file that cannot be opened gives a marker instead of empty bytes, so a test can tell an
  // empty configuration that was written from one that was not written at all.
  QByteArray Written() {
    QFile f(paths.configFilePath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  // Lets the event loop run for some real time without moving the manual clock. Used before
  // checking that something did not happen, since such a check made at once would pass even if the
  // work were merely late.
  void Spin(int ms = 50) { kalvento::testing::Settle(ms); }

  // The order of the members matters. The database needs the directory and the debouncer needs the
  // clock, so these are built first. Destruction runs backwards: the actions go first, then the
  // subscription, then the cells inside global, and after them the core, the clock, the database
  // and the directory they point to.
  QTemporaryDir dir;
  AppPath paths{dir.filePath("home"), dir.filePath("tmp"), dir.filePath("dl")};
  Database db{dir.filePath("db.sqlite")};
  ManualScheduler clock;
  Debouncer debouncer{clock};
  MemoryCredentialStore secrets;
  ScriptedCore core;
  std::shared_ptr<Notices> notices = std::make_shared<Notices>();
  QList<bool> statusCalls;
  QList<Config> saved;
  // A fixed moment, so that the ages of profiles are exact to the second whatever the real time
  // is.
  QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
  GlobalState global;
  cells::Container* c = nullptr;
  cells::Subscription profilesSub;
  InstalledActions actions;
};

TEST_F(Actions, WithoutAProfileTheEmptyConfigurationIsApplied) {
  core.setupReply = QStringLiteral("configuration file /x/config.yaml is empty");
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(false, true)));
  EXPECT_EQ(Written(), "");
  EXPECT_EQ(core.setups, 1);
  // The digest is set but is the empty string, not the MD5 of no bytes. This differs from the
  // unset digest left by a refusal, so the comparison is with an optional holding "".
  EXPECT_EQ(global.lastConfigMd5, std::optional<QString>(QString()));
}

TEST_F(Actions, AnUnchangedSecondApplyWritesAndRefreshesNothing) {
  Store({LocalProfile(1)});
  c->notifier(state::currentProfileIdProvider)->setState(1);
  core.config = Json::parse(R"({"proxies":[],"rules":["MATCH,DIRECT"]})");
  bool preloaded = false;
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(false, true, [&] { preloaded = true; })));
  EXPECT_TRUE(preloaded);
  EXPECT_EQ(core.setups, 1);
  // The scripted core answers with a group at the first request, so a successful apply costs one
  // report; a second would mean a needless refresh or retry.
  EXPECT_EQ(core.getProxiesCalls, 1);
  EXPECT_EQ(c->read(state::groupsProvider)->size(), 1);
  const QByteArray first = Written();
  EXPECT_EQ(global.lastConfigMd5, md5Hex(QString::fromUtf8(first)));
  // With the file gone, a second write would show as a new file. Comparing contents could not tell
  // an identical rewrite from no write at all.
  QFile::remove(paths.configFilePath());
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(false, true)));
  EXPECT_EQ(core.setups, 1);
  EXPECT_EQ(core.getProxiesCalls, 1);
  EXPECT_FALSE(QFileInfo::exists(paths.configFilePath()));
  // Forced, it goes again.
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(true, true)));
  EXPECT_EQ(core.setups, 2);
  EXPECT_EQ(Written(), first);
}

// A forced apply makes its digest beside the write and the core's apply: it
// is the MD5 of the bytes written (a name outside ASCII in them), so that an
// unchanged apply after it writes nothing; refused, there is none.
TEST_F(Actions, AForcedApplyKeepsTheDigestOfWhatItWrote) {
  Store({LocalProfile(1)});
  c->notifier(state::currentProfileIdProvider)->setState(1);
  // The JSON parser turns the escape into the real letter, so the name reaches the actions as one
  // character outside ASCII.
  core.config = Json::parse(R"({"proxies":[{"name":"caf\u00e9","type":"direct"}],"rules":["MATCH,DIRECT"]})");
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(true, true)));
  const QByteArray first = Written();
  // The two bytes c3 a9 are that letter in UTF-8. Without this check the writer might escape the
  // name, the file would be plain ASCII, and the digest checks below would no longer cover the
  // difference between text and bytes.
  ASSERT_TRUE(first.contains("caf\xc3\xa9")) << first.toStdString();
  EXPECT_EQ(global.lastConfigMd5, md5HexOfBytes(first));
  // Hashing the bytes and hashing the decoded text must agree. If they did not, the unforced apply
  // below could see a change where there is none and send the configuration again.
  EXPECT_EQ(global.lastConfigMd5, md5Hex(QString::fromUtf8(first)));
  QFile::remove(paths.configFilePath());
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(false, true)));
  EXPECT_EQ(core.setups, 1);
  EXPECT_FALSE(QFileInfo::exists(paths.configFilePath()));
  core.setupReply = QStringLiteral("proxy 0: missing type");
  EXPECT_FALSE(Await(actions.setup->applyProfileChecked(true, true)));
  EXPECT_EQ(core.setups, 2);
  // A refused apply drops the digest of the earlier success too, so the next unforced apply is not
  // skipped as already current.
  EXPECT_FALSE(global.lastConfigMd5.has_value());
}

TEST_F(Actions, ARefusedConfigurationIsSentAgainNextTime) {
  core.setupReply = QStringLiteral("proxy 0: missing type");
  EXPECT_FALSE(Await(actions.setup->applyProfileChecked(false, true)));
  EXPECT_FALSE(global.lastConfigMd5.has_value());
  EXPECT_TRUE(notices->texts.contains("proxy 0: missing type"));
  // Only the core's reply changes; the configuration is the same both times. Had the refused apply
  // left its digest, the second one would count as current, return true and leave setups at 1.
  core.setupReply.clear();
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(false, true)));
  EXPECT_EQ(core.setups, 2);
  EXPECT_TRUE(global.lastConfigMd5.has_value());
}

TEST_F(Actions, TunWithAnUnprivilegedCoreIsDroppedWithTheNotice) {
  Store({LocalProfile(1)});
  c->notifier(state::currentProfileIdProvider)->setState(1);
  c->notifier(state::patchVantorConfigProvider)->update([](const PatchVantorConfig& p) {
    return p.copyWith(&PatchVantorConfig::tun, [](Tun& t) { t.enable = true; });
  });
  // The apply still succeeds. The flag is off afterwards in three places: the written file, the
  // user's settings and the cell with the decided value. Because the setting itself was switched
  // off, the second half has to switch it on again.
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(false, true)));
  EXPECT_FALSE(YAML::Load(Written().toStdString())["tun"]["enable"].as<bool>());
  EXPECT_FALSE(c->read(state::patchVantorConfigProvider).tun.enable);
  EXPECT_FALSE(c->read(state::realTunEnableProvider));
  EXPECT_TRUE(notices->texts.contains(currentAppLocalizations().macosTunAuthorizationRequired()));

  // A privileged core keeps it.
  core.privileged = true;
  c->notifier(state::patchVantorConfigProvider)->update([](const PatchVantorConfig& p) {
    return p.copyWith(&PatchVantorConfig::tun, [](Tun& t) { t.enable = true; });
  });
  // No force is needed here: with TUN on, the text differs from the last one applied, so its
  // digest differs as well.
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(false, true)));
  EXPECT_TRUE(YAML::Load(Written().toStdString())["tun"]["enable"].as<bool>());
  EXPECT_TRUE(c->read(state::realTunEnableProvider));
}

TEST_F(Actions, AnOpenControllerGetsOneSecretFromTheStore) {
  c->notifier(state::patchVantorConfigProvider)->update([](const PatchVantorConfig& p) {
    return p.copyWith([](PatchVantorConfig& n) { n.externalController = ExternalControllerStatus::open; });
  });
  Store({LocalProfile(1)});
  c->notifier(state::currentProfileIdProvider)->setState(1);
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(false, true)));
  const QString secret = QString::fromStdString(YAML::Load(Written().toStdString())["secret"].as<std::string>());
  EXPECT_EQ(secret.size(), 64);
  // The stored value is the one written to the file, so a later run can find it again.
  EXPECT_EQ(secrets.items().value(kControllerSecretItem), secret);
  // The same secret next time: the configuration is unchanged.
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(false, true)));
  // A secret made afresh for each apply would change the text and its digest, and setups would be
  // 2.
  EXPECT_EQ(core.setups, 1);
}

TEST_F(Actions, AScriptOverrideEditsTheMapAndALoopingOneFailsTheApply) {
  auto scripts = c->listen(state::scriptsProvider, [](const auto&, const auto&) {});
  const auto [script, p] = CurrentScriptProfile(
      QStringLiteral("function main(config) { config['mode'] = 'direct'; config['proxies'] = [{name: 'x', type: "
                     "'socks5', server: '127.0.0.1', port: 1}]; return config; }"));
  EXPECT_TRUE(Await(actions.setup->applyProfileChecked(false, true)));
  const YAML::Node out = YAML::Load(Written().toStdString());
  EXPECT_EQ(out["proxies"][0]["name"].as<std::string>(), "x");
  EXPECT_EQ(out["mode"].as<std::string>(), "rule");  // the settings still win

  // Writes the looping text under the same script id, so the stored profile already points to it.
  // The Script that save returns is not needed.
  script.save(QStringLiteral("function main(config) { for (;;) {} }"), paths);
  // The endless loop is ended by the 500 ms limit of the fixture, and the apply throws instead of
  // returning false. As setups stays at 1, the core has not been given a configuration from the
  // failed script.
  EXPECT_THROW(Await(actions.setup->applyProfileChecked(true, true)), AppError);
  EXPECT_EQ(core.setups, 1);
}

// The list may show an older read for a moment while an apply runs: the
// apply keeps the override of the profile it started with.
TEST_F(Actions, AnApplyKeepsItsProfilesOverrideWhileTheListShowsAnOlderRead) {
  auto scripts = c->listen(state::scriptsProvider, [](const auto&, const auto&) {});
  const auto [script, p] = CurrentScriptProfile(QStringLiteral(
      "function main(config) { config['proxies'] = [{name: 'x', type: 'socks5', server: '127.0.0.1', port: 1}]; "
      "return config; }"));
  // The task is kept and not awaited yet. It starts running at this call and goes on until it
  // first has to wait, so the empty list put in by the next line arrives while the apply is under
  // way.
  QCoro::Task<bool> applying = actions.setup->applyProfileChecked(false, true);
  c->notifier(state::profilesProvider)->restore({});  // an older read, without the profile
  EXPECT_TRUE(Await(std::move(applying)));
  c->notifier(state::profilesProvider)->restore({p});
  const YAML::Node out = YAML::Load(Written().toStdString());
  ASSERT_TRUE(out["proxies"].IsSequence());
  // The scripted core's configuration is an empty object, so the one proxy can come from the
  // script alone. Had the apply read the profile again from the emptied list, the override would
  // be lost and x would not be here.
  ASSERT_EQ(out["proxies"].size(), 1u);
  EXPECT_EQ(out["proxies"][0]["name"].as<std::string>(), "x");
}

TEST_F(Actions, TheLiveUpdateGoesOnce600msAfterTheLastChangeAndNeverDuringASwitch) {
  for (int i = 0; i < 3; ++i) {
    actions.setup->updateConfigDebounce();
    clock.advance(milliseconds(200));
  }
  EXPECT_TRUE(core.updates.isEmpty());
  // The changes came at 0, 200 and 400 ms and the clock now stands at 600. The last change set the
  // deadline to 400 + 600 = 1000, which this step reaches exactly.
  clock.advance(milliseconds(400));
  ASSERT_TRUE(Eventually([&] { return core.updates.size() == 1; }));
  EXPECT_EQ(c->read(state::checkIpNumProvider), 1);

  actions.setup->isSwitchingConnection = true;
  actions.setup->updateConfigDebounce();
  // The debounce runs out as before, but the switch flag is set, so no request goes out and the
  // count stays at 1.
  clock.advance(milliseconds(600));
  Spin();
  EXPECT_EQ(core.updates.size(), 1);
}

TEST_F(Actions, FullSetupWaitsForInitialisationThenClearsAndForces) {
  actions.setup->fullSetup();
  // Gives a wrongly started setup time to reach the core before its absence is checked.
  Spin();
  EXPECT_EQ(core.setups, 0);
  c->notifier(state::initProvider)->setState(true);
  actions.setup->fullSetup();
  ASSERT_TRUE(Eventually([&] { return core.setups == 1 && c->read(state::groupsProvider)->size() == 1; }));
  EXPECT_EQ(c->read(state::logsProvider).capacity(), SetupAction::kBoundedLists);
  EXPECT_EQ(c->read(state::requestsProvider).capacity(), SetupAction::kBoundedLists);
}

TEST_F(Actions, GlobalModeMakesGlobalTheCurrentGroup) {
  // The current group is a field of the profile, so a stored and current profile is needed for the
  // change to be seen.
  Store({LocalProfile(1)});
  c->notifier(state::currentProfileIdProvider)->setState(1);
  actions.setup->changeMode(Mode::global);
  EXPECT_EQ(c->read(state::patchVantorConfigProvider).mode, Mode::global);
  EXPECT_EQ(c->read(state::currentProfileProvider)->currentGroupName, std::optional<QString>("GLOBAL"));
}

TEST_F(Actions, GroupsFillAtTheThirdTry) {
  // An empty report stands for a core that has not loaded its proxies yet, which is the case worth
  // asking again.
  core.reports = {ProxiesData{}, ProxiesData{}, Report(kOneGroup)};
  auto done = kt::SpawnVoid(actions.proxies->updateGroups());
  ASSERT_TRUE(Eventually([&] { return core.getProxiesCalls == 1 && clock.pending() == 1; }));
  // One millisecond short of the 200 ms between two tries: at 199 there is still one request, and
  // the next step of 1 ms brings the second.
  clock.advance(milliseconds(199));
  Spin();
  EXPECT_EQ(core.getProxiesCalls, 1);
  clock.advance(milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return core.getProxiesCalls == 2 && clock.pending() == 1; }));
  clock.advance(milliseconds(200));
  ASSERT_TRUE(Eventually([&] { return done->done; }));
  EXPECT_EQ(core.getProxiesCalls, 3);
  EXPECT_EQ(c->read(state::groupsProvider)->size(), 1);

  // Never any groups: empty after three tries, no error.
  core.reports = {ProxiesData{}};
  // The counter doubles as the index into the reports and is checked again below, so it starts
  // over with the new script.
  core.getProxiesCalls = 0;
  auto empty = kt::SpawnVoid(actions.proxies->updateGroups());
  // Three tries have two waits between them. Each round first waits for the retry timer to be set,
  // because advancing the clock too early would move it before there is anything to fire.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Eventually([&] { return clock.pending() == 1; }));
    clock.advance(milliseconds(200));
  }
  ASSERT_TRUE(Eventually([&] { return empty->done; }));
  EXPECT_FALSE(empty->error);
  EXPECT_EQ(core.getProxiesCalls, 3);
  EXPECT_TRUE(c->read(state::groupsProvider)->isEmpty());
}

// Asked once: a report that names groups none of which can be shown is
// empty for good, and a core that fails the report is no core that has not
// loaded yet; each would otherwise fetch a report of the whole line twice more.
TEST_F(Actions, GroupsAreAskedOnceWhenTheReportIsEmptyForGood) {
  struct Case {
    const char* what;
    std::optional<ProxiesData> report;
    std::optional<QString> failure;
  };
  for (const Case& k : {Case{"no group kinds", Report(R"({"proxies":{"a":{"name":"a","type":"Socks5"}},"all":["a"]})"),
                             std::nullopt},
                        Case{"a failed report", std::nullopt, QStringLiteral("core reply too large")}}) {
    SCOPED_TRACE(k.what);
    // Filled with a group beforehand, so the empty list at the end shows that the cell was really
    // cleared and not just left as it was.
    c->notifier(state::groupsProvider)->setState(cells::Shared<QList<Group>>(QList<Group>{Group{}}));
    core.reports = k.report ? QList<ProxiesData>{*k.report} : QList<ProxiesData>{};
    core.reportFailure = k.failure;
    core.getProxiesCalls = 0;
    auto done = kt::SpawnVoid(actions.proxies->updateGroups());
    ASSERT_TRUE(Eventually([&] { return done->done; }));
    EXPECT_FALSE(done->error);
    EXPECT_EQ(core.getProxiesCalls, 1);
    // No retry is waiting on the clock; together with the single request this shows that the
    // answer was taken as final.
    EXPECT_EQ(clock.pending(), 0);
    EXPECT_TRUE(c->read(state::groupsProvider)->isEmpty());
  }
  core.reportFailure.reset();
}

TEST_F(Actions, QuickPicksSendOnlyTheLastChoice) {
  actions.proxies->changeProxyDebounce("G", "a");
  clock.advance(milliseconds(300));
  actions.proxies->changeProxyDebounce("G", "b");
  // The second pick came at 300 ms and put the deadline at 900. This step stops at 899 with
  // nothing sent, and the next millisecond sends b alone; a has been replaced.
  clock.advance(milliseconds(599));
  Spin();
  EXPECT_TRUE(core.changes.isEmpty());
  clock.advance(milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return core.changes.size() == 1; }));
  EXPECT_EQ(core.changes[0], (ChangeProxyParams{"G", "b"}));
  EXPECT_EQ(core.closes, 1);  // closeConnections is on by default
  Spin();
  EXPECT_EQ(core.getProxiesCalls, 0);
  // Reading the groups after a change is debounced as well, so it takes another 600 ms on the
  // clock before the core is asked for a report.
  clock.advance(milliseconds(600));
  ASSERT_TRUE(Eventually([&] { return core.getProxiesCalls == 1; }));

  c->notifier(state::appSettingProvider)->update([](const AppSettingProps& a) {
    return a.copyWith([](AppSettingProps& n) { n.closeConnections = false; });
  });
  // The direct call, without the debounce. With the setting off, the connections are reset instead
  // of closed, so closes keeps its earlier value of 1.
  Await(actions.proxies->changeProxy("G", "a"));
  EXPECT_EQ(core.resets, 1);
  EXPECT_EQ(core.closes, 1);
}

// The same name, URL and value given twice must leave the table equal to its copy. The third call,
// with 11 in place of 10, shows that the comparison does notice a real change.
TEST_F(Actions, AnEqualDelayLeavesTheTable) {
  actions.proxies->setDelay(Delay{"a", "http://t/", 10});
  const auto before = c->read(state::delayDataSourceProvider);
  actions.proxies->setDelay(Delay{"a", "http://t/", 10});
  EXPECT_TRUE(c->read(state::delayDataSourceProvider) == before);
  actions.proxies->setDelay(Delay{"a", "http://t/", 11});
  EXPECT_FALSE(c->read(state::delayDataSourceProvider) == before);
}

TEST_F(Actions, TheSelectionMapChangesOnlyForANewChoice) {
  Store({LocalProfile(1)});
  c->notifier(state::currentProfileIdProvider)->setState(1);
  actions.profiles->updateCurrentSelectedMap("G", "a");
  const Profile once = *c->read(state::currentProfileProvider);
  EXPECT_EQ(once.selectedMap.value("G"), "a");
  int changes = 0;
  // Attached after the first choice, so it counts what follows. Picking the same proxy again must
  // not notify the list at all, as a notice would set off work in whatever listens to the
  // profiles.
  auto sub = c->listen(state::profilesProvider, [&](const auto&, const auto&) { ++changes; });
  actions.profiles->updateCurrentSelectedMap("G", "a");
  EXPECT_EQ(changes, 0);
  // A choice for another group is added to the map beside the one for G and does not replace it.
  actions.profiles->updateCurrentSelectedMap("H", "b");
  EXPECT_EQ(c->read(state::currentProfileProvider)->selectedMap,
            (StringMap{{QStringLiteral("G"), QStringLiteral("a")}, {QStringLiteral("H"), QStringLiteral("b")}}));
}

TEST_F(Actions, DeletingTheCurrentProfilePicksTheFirstLeftOrStops) {
  Store({LocalProfile(1), LocalProfile(2), LocalProfile(3)});
  c->notifier(state::currentProfileIdProvider)->setState(2);
  actions.profiles->deleteProfile(2);
  // Profiles 1 and 3 are left, and the first of them becomes current before deleteProfile returns.
  // The core's deletion of the providers directory comes later, so it is waited for.
  EXPECT_EQ(c->read(state::currentProfileIdProvider), std::optional<qint64>(1));
  ASSERT_TRUE(Eventually([&] { return core.deleted.size() == 1; }));
  EXPECT_EQ(core.deleted[0], paths.getProvidersDirPath(2));
  EXPECT_FALSE(QFileInfo::exists(paths.getProfilePath(2)));

  // Not the current one: the current stays.
  actions.profiles->deleteProfile(3);
  EXPECT_EQ(c->read(state::currentProfileIdProvider), std::optional<qint64>(1));
  // A file already gone still has its providers deleted by the core.
  QFile::remove(paths.getProfilePath(1));
  actions.profiles->deleteProfile(1);
  EXPECT_FALSE(c->read(state::currentProfileIdProvider).has_value());
  // The connection is stopped once, at the deletion that leaves no profile. The two earlier
  // deletions left a profile to run and did not touch it.
  EXPECT_EQ(statusCalls, QList<bool>{false});
  ASSERT_TRUE(Eventually([&] { return core.deleted.size() == 3; }));
  EXPECT_EQ(core.deleted[2], paths.getProvidersDirPath(1));
}

TEST_F(Actions, AutoUpdateTakesDueProfilesOnly) {
  kt::ScriptedServer server;
  const QByteArray doc = "proxies: []\nrules: [MATCH,DIRECT]\n";
  for (const char* path : {"/never", "/due", "/fresh", "/off"}) server.routes[path] = kt::Answer(200, doc);
  // Makes a profile with a file, a URL on the local server and an update period of one hour; the
  // last update and the switch for automatic updates are what the cases vary.
  auto withUrl = [&](qint64 id, const char* path, std::optional<QDateTime> last, bool autoUpdate = true) {
    Profile p = LocalProfile(id);
    p.url = server.url(QString::fromLatin1(path)).toString();
    p.lastUpdateDate = last;
    p.autoUpdate = autoUpdate;
    p.autoUpdateDuration = std::chrono::hours(1);
    return p;
  };
  // The period is 3600 s, so an age of 3601 is due and one of 3599 is not. A profile with no last
  // update counts as due. The fourth has its updates switched off and the fifth has no URL, so
  // neither is fetched.
  Store({withUrl(1, "/never", std::nullopt), withUrl(2, "/due", now.addSecs(-3601)),
         withUrl(3, "/fresh", now.addSecs(-3599)), withUrl(4, "/off", std::nullopt, false), LocalProfile(5)});
  Await(actions.profiles->autoUpdateProfiles());
  EXPECT_EQ(server.targets, (QList<QByteArray>{"/never", "/due"}));
  const auto updated = getProfile(c->read(state::profilesProvider), 1);
  ASSERT_TRUE(updated && updated->lastUpdateDate);

  // A failure is a warning and the loop goes on.
  server.routes["/never"] = kt::Answer(500, "no");
  // Two hours on, the profile behind /fresh is 3599 + 7200 = 10799 s old and is due as well.
  now = now.addSecs(7200);
  kt::LogCapture logs;
  Await(actions.profiles->autoUpdateProfiles());
  // The first two requests belong to the earlier run and are cut off. The failing one comes first
  // in the list, so the two after it prove that the loop went on.
  EXPECT_EQ(server.targets.mid(2), (QList<QByteArray>{"/never", "/due", "/fresh"}));
  EXPECT_FALSE(c->read(state::isUpdatingProvider(updated->updatingKey())));
}

TEST_F(Actions, AddingByUrlTakesHttpOnlyAndTheFirstBecomesCurrent) {
  kt::ScriptedServer server;
  server.routes["/sub"] = kt::Answer(200, "proxies: []\n", {{"subscription-userinfo", "upload=1; download=2; total=3"}});
  // A local file, an address with no host and two schemes that are not taken for profiles, even
  // with a host. Each must give its own notice, so the count below is exactly 4.
  for (const QString& bad : {QStringLiteral("file:///etc/passwd"), QStringLiteral("http://"),
                             QStringLiteral("ftp://127.0.0.1/x"), QStringLiteral("gopher://h/")}) {
    Await(actions.profiles->addProfileFormURL(bad));
  }
  EXPECT_EQ(notices->texts.count("Invalid url"), 4);
  EXPECT_TRUE(c->read(state::profilesProvider).isEmpty());
  EXPECT_EQ(c->read(state::currentPageLabelProvider), PageLabel::profiles);

  Await(actions.profiles->addProfileFormURL(server.url("/sub").toString()));
  ASSERT_EQ(c->read(state::profilesProvider).size(), 1);
  const Profile first = c->read(state::profilesProvider).first();
  EXPECT_EQ(c->read(state::currentProfileIdProvider), std::optional<qint64>(first.id));
  EXPECT_EQ(first.subscriptionInfo->total, 3);
  // The same address again is not merged with the profile it made before: a second one is added,
  // and the current choice stays with the first.
  Await(actions.profiles->addProfileFormURL(server.url("/sub").toString()));
  EXPECT_TRUE(Eventually([&] { return c->read(state::profilesProvider).size() == 2; }));
  EXPECT_EQ(c->read(state::currentProfileIdProvider), std::optional<qint64>(first.id));
}

TEST_F(Actions, AFileImportIsCheckedStoredAndMadeCurrent) {
  const QString picked = dir.filePath("Mine.yaml");
  {
    QFile f(picked);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("proxies: []\nrules: [MATCH,DIRECT]\n");
  }
  std::optional<QString> choice;
  // The fixture's context has no file picker, so this test builds its own action over the same
  // cells and paths.
  ActionContext ctx;
  ctx.container = c;
  ctx.global = &global;
  ctx.core = &core;
  ctx.files = std::make_shared<ProfileFiles>(std::make_shared<AcceptingCore>(), request(), paths);
  ctx.paths = paths;
  // Captures the choice by reference, so one action can first see a cancelled picker and then a
  // picked file.
  ctx.pickFile = [&]() -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(choice); };
  ProfilesAction importing(ctx);
  Await(importing.addProfileFormFile());  // cancelled: nothing
  EXPECT_TRUE(c->read(state::profilesProvider).isEmpty());
  choice = picked;
  Await(importing.addProfileFormFile());
  ASSERT_EQ(c->read(state::profilesProvider).size(), 1);
  const Profile p = c->read(state::profilesProvider).first();
  EXPECT_EQ(p.label, "Mine.yaml");
  EXPECT_EQ(c->read(state::currentProfileIdProvider), std::optional<qint64>(p.id));
  EXPECT_EQ(c->read(state::currentPageLabelProvider), PageLabel::profiles);
  QFile stored(paths.getProfilePath(p.id));
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
  // The imported document is kept byte for byte under the new profile's id; the picked name lives
  // on in the label.
  EXPECT_EQ(stored.readAll(), "proxies: []\nrules: [MATCH,DIRECT]\n");
}

TEST_F(Actions, UpdatingTheCurrentProfileAppliesItLaterAndClearsItsFlag) {
  kt::ScriptedServer server;
  server.routes["/sub"] = kt::Answer(200, "proxies: []\n");
  server.routes["/bad"] = kt::Answer(404, "");
  Profile p = LocalProfile(1);
  p.url = server.url("/sub").toString();
  Store({p});
  c->notifier(state::currentProfileIdProvider)->setState(1);
  auto flag = c->listen(state::isUpdatingProvider(p.updatingKey()), [](const auto&, const auto&) {});
  // Spawned and not awaited, so the flag can be read while the update is still waiting for the
  // server.
  auto running = kt::SpawnVoid(actions.profiles->updateProfile(p, true));
  EXPECT_TRUE(c->read(state::isUpdatingProvider(p.updatingKey())));
  ASSERT_TRUE(Eventually([&] { return running->done; }));
  EXPECT_FALSE(running->error);
  EXPECT_FALSE(c->read(state::isUpdatingProvider(p.updatingKey())));
  // The new document is stored but not applied yet. The apply goes through the debounce and comes
  // after 600 ms on the manual clock.
  EXPECT_EQ(core.setups, 0);
  clock.advance(milliseconds(600));  // the debounced apply
  ASSERT_TRUE(Eventually([&] { return core.setups == 1; }));

  // Changes the local copy and not the stored profile; the update fetches the URL of the profile
  // it is given. The 404 ends the task with an error, and the flag must still be cleared, or the
  // profile would look busy for good.
  p.url = server.url("/bad").toString();
  auto failing = kt::SpawnVoid(actions.profiles->updateProfile(p, true));
  ASSERT_TRUE(Eventually([&] { return failing->done; }));
  EXPECT_TRUE(failing->error);
  EXPECT_FALSE(c->read(state::isUpdatingProvider(p.updatingKey())));
}

TEST_F(Actions, ThePreviewShowsTheConfigurationOrNothing) {
  Store({LocalProfile(1)});
  core.config = Json::parse(R"({"proxies":[],"rules":["MATCH,DIRECT"]})");
  const QString text = Await(actions.setup->getProfileWithId(1));
  EXPECT_TRUE(text.contains("MATCH,DIRECT"));
  // The preview makes the configuration's text but neither sends it to the core nor writes the
  // file, so looking at a profile leaves the running configuration alone.
  EXPECT_EQ(core.setups, 0);
  EXPECT_FALSE(QFileInfo::exists(paths.configFilePath()));

  class FailingCore : public ScriptedCore {
   public:
    QCoro::Task<Json> getConfig(qint64) override {
      throw AppError(QString::fromLatin1(kCoreFailure), QStringLiteral("yaml: line 3: bad"));
      // Not reached, but needed: without a co_return this would be a plain function and the error
      // would be thrown at the call, instead of being kept in the task until it is awaited.
      co_return Json();
    }
  } failing;
  ActionContext ctx;
  ctx.container = c;
  ctx.global = &global;
  ctx.core = &failing;
  ctx.paths = paths;
  SetupAction preview(ctx);
  // The core's error does not get out of the call: the caller gets an empty text, and the message
  // is shown as a notice.
  EXPECT_EQ(Await(preview.getProfileWithId(1)), "");
  EXPECT_TRUE(notices->texts.contains("yaml: line 3: bad"));
}

TEST_F(Actions, GeoUrlsMustBeUrlsWithAHost) {
  const GeoXUrl before = c->read(state::patchVantorConfigProvider).geoXUrl;
  for (const char* bad : {"file:///tmp/geoip.dat", "http://", "not a url"}) {
    try {
      actions.geo->updateGeoResourceUrl(GeoResource::GEOIP, QString::fromLatin1(bad));
      // Reached when the call did not throw; it names the address that was wrongly accepted.
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(e.message(), "Invalid url");
    }
  }
  EXPECT_EQ(c->read(state::patchVantorConfigProvider).geoXUrl, before);
  actions.geo->updateGeoResourceUrl(GeoResource::GEOIP, QStringLiteral("http://127.0.0.1:1/geoip.dat"));
  const GeoXUrl after = c->read(state::patchVantorConfigProvider).geoXUrl;
  EXPECT_EQ(after.value(GeoResource::GEOIP), "http://127.0.0.1:1/geoip.dat");
  // The databases are an ordered list of pairs, and a new URL replaces the value at its own
  // position. Appending it instead would change the order and leave GEOIP in another place.
  EXPECT_EQ(after[2].first, GeoResource::GEOIP);  // in its place
  Await(actions.geo->updateGeoResource(GeoResource::GEOSITE));
  EXPECT_EQ(core.geo, QStringList{"GEOSITE"});
}

TEST_F(Actions, ManySettingsChangesMakeOneSaveOfTheLast) {
  for (int port : {1000, 1001, 1002}) {
    c->notifier(state::patchVantorConfigProvider)->update([port](const PatchVantorConfig& p) {
      return p.copyWith([port](PatchVantorConfig& n) { n.mixedPort = port; });
    });
    actions.store->savePreferencesDebounce();
    // The calls come 100 ms apart, less than the debounce, so each restarts the wait and no save
    // happens in between. The one save holds port 1002, the value set last.
    clock.advance(milliseconds(100));
  }
  clock.advance(milliseconds(600));
  ASSERT_TRUE(Eventually([&] { return saved.size() == 1; }));
  EXPECT_EQ(saved[0].patchVantorConfig.mixedPort, 1002);
}

TEST_F(Actions, ThemeValuesLandAfterTheFrame) {
  actions.theme->updateViewSize(QSizeF(800, 600));
  // Read straight after the call, the cell still has its old value. The fixture gives no
  // afterFrame, so the change lands on the next turn of the event loop; the manual clock plays no
  // part in it.
  EXPECT_EQ(c->read(state::viewSizeProvider), QSizeF(0, 0));
  ASSERT_TRUE(Eventually([&] { return c->read(state::viewSizeProvider) == QSizeF(800, 600); }));
}

}  // namespace
}  // namespace kalvento
