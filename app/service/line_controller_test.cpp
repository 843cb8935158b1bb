/*
 * Drives the line controller and its auto-sync coordinator from sign-in to logout over the real
 * repository and file cache, with fakes for the service, the validator, the profile adapter and
 * the connection. A test scripts the fakes, sets the auth state, starts a sync and then compares
 * the controller state, the cache files, the call counters and the logged events. One manual
 * scheduler supplies both the timers and the clock, so ages and due times are exact. Cache files
 * and fakes outlive a remount of the container, which is how a restart is played.
 */
#include "service/line_controller.h"

#include <QCryptographicHash>
#include <QTimeZone>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "service/line_auto_sync.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;
using L = KalventoLineStatus;
using namespace std::chrono_literals;

// The scripted generated_at of 07:00 UTC lies an hour before this start, and cache ages are given
// as offsets from it.
const QDateTime kStart = QDateTime(QDate(2026, 8, 14), QTime(8, 0), Qt::UTC);

// The numbers have to pass KalventoPlan::fromJson, which refuses a remainder above the total: here
// 1 is used and 9 of 10 are left. Without expires the field is JSON null, read as a plan with no
// expiry.
QJsonObject planJson(const char* status, std::optional<QDateTime> expires = std::nullopt) {
  return {{"name", "Basic"},
          {"status", status},
          {"traffic", QJsonObject{{"used_bytes", 1}, {"total_bytes", 10}, {"remaining_bytes", 9}}},
          {"expires_at", expires ? QJsonValue(expires->toString(Qt::ISODate)) : QJsonValue()}};
}

// Yields the 64 lowercase hex digits the metadata check asks for. Metadata and download both
// derive it from the same text, so their revisions agree as long as yaml does not change between
// the two calls.
QString revisionOf(const QString& yaml) {
  return QString::fromLatin1(QCryptographicHash::hash(yaml.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The service side of the line, scripted: every operation counts its calls,
// may be held until the test lets it go, and answers or throws as told.
class ScriptedRemote : public KalventoResourceRemote {
 public:
  QCoro::Task<QJsonObject> fetchPlan(QString) override {
    ++planCalls;
    if (planHold) {
      // The gate is copied, so a test can put a new one into planHold while this call still waits
      // on the old one. planError is looked at after the gate, so an error set during the wait
      // still counts.
      const OneShot<bool> gate = *planHold;
      co_await gate;
    }
    if (planError) throw *planError;
    // A copy: co_return moves from a named value.
    QJsonObject answer = plan;
    co_return answer;
  }
  QCoro::Task<QJsonObject> fetchSubscription(QString) override {
    ++subscriptionCalls;
    // Download errors strike at the metadata, before any config is fetched: a failed sync raises
    // subscriptionCalls and leaves downloads as it was.
    if (downloadError) throw *downloadError;
    // Has to satisfy KalventoSubscription::fromJson: the fixed config path, at least one node and
    // an interval above zero. Anything else would surface as INVALID_RESPONSE.
    co_return QJsonObject{{"revision", revisionOf(yaml)},
                          {"generated_at", "2026-08-14T07:00:00Z"},
                          {"node_count", 3},
                          {"config_endpoint", "/api/client/v1/subscription/config"},
                          {"update_interval_seconds", 86400}};
  }
  QCoro::Task<KalventoDownloadedConfig> fetchConfig(std::optional<QString>, QString) override {
    ++downloads;
    co_return KalventoDownloadedConfig{yaml, revisionOf(yaml)};
  }
  // An empty list makes the repository use a single candidate without a base URL, so a sync that
  // gets past the metadata downloads once.
  QCoro::Task<QStringList> resolveSubscriptionBaseUrls(bool) override { co_return QStringList{}; }

  QJsonObject plan = planJson("active");
  std::optional<KalventoApiException> planError, downloadError;
  std::optional<OneShot<bool>> planHold;
  QString yaml = "proxies: []\n";
  int planCalls = 0, subscriptionCalls = 0, downloads = 0;
};

class ShapeValidator : public KalventoConfigValidator {
 public:
  QCoro::Task<void> validate(QString yaml) override {
    if (!yaml.contains("proxies")) throw KalventoApiException("CONFIG_INVALID", "线路配置无法加载，已保留上一次可用配置");
    co_return;
  }
};

// The official profile as the core sees it: what is applied, and a refusal
// on request that restores the line before it or not.
class RecordingAdapter : public KalventoProfileAdapter {
 public:
  // The refusal is tested first, then isCurrent, and only then is the text recorded, so applied
  // holds nothing that was refused or overtaken by an account switch.
  QCoro::Task<KalventoProfileApplyResult> apply(KalventoCachedConfig c, std::function<bool()> isCurrent) override {
    if (refuse) throw KalventoProfileApplyException(*refuse);
    if (!isCurrent()) throw KalventoProfileApplyException(false);
    applied.append(c.yaml);
    co_return KalventoProfileApplyResult{};
  }
  QCoro::Task<void> deactivate() override {
    // Counted before the gate, so a logout that is still held already shows.
    ++deactivations;
    if (deactivateHold) {
      const OneShot<bool> gate = *deactivateHold;
      co_await gate;
    }
    co_return;
  }
  QStringList applied;
  // Empty accepts the profile, false refuses it with the earlier line lost, true refuses it with
  // the earlier line put back.
  std::optional<bool> refuse;  // the restored flag of a refusal
  int deactivations = 0;
  std::optional<OneShot<bool>> deactivateHold;
};

class FakeConnection : public KalventoLineConnection {
 public:
  bool connectionUp() const override { return up; }
  QCoro::Task<void> stopConnection() override {
    ++stops;
    up = false;
    co_return;
  }
  bool up = false;
  int stops = 0;
};

// The controller over the real repository and file cache, a scripted
// service and a recording profile adapter, on a clock of the test's.
class LineControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { mount(); }
  // A container as the app has one per start: the files stay.
  void mount() {
    // These handles come from the old container, so they are dropped before it is replaced.
    line_.reset();
    sub_.reset();
    c_ = std::make_unique<cells::Container>();
    c_->notifier(state::schedulerProvider)->setState(&scheduler_);
    // The scheduler and the environment are in place before the controllers are asked for below,
    // because the line controller works with the repository, adapter, connection and clock it
    // finds there.
    auto env = std::make_shared<KalventoLineEnvironment>();
    env->repository = repo_;
    env->adapter = adapter_;
    env->connection = connection_;
    env->now = [this] { return now(); };
    env->log = [this](const QString& event, const DiagnosticFields& f, LogLevel) {
      events_.append(event);
      if (qEnvironmentVariableIsSet("LINE_TEST_TRACE")) qWarning() << event << f;
    };
    c_->notifier(state::kalventoLineEnvironmentProvider)->setState(env);
    line_ = c_->notifier(state::kalventoLineControllerProvider);
    auth_ = c_->notifier(state::kalventoAuthControllerProvider);
  }
  // Advancing the scheduler moves this clock too: after advance(21h) it reads 05:00 UTC on the
  // following day.
  QDateTime now() const {
    return kStart.addMSecs(std::chrono::duration_cast<milliseconds>(scheduler_.now().time_since_epoch()).count());
  }
  // Puts the auth state in place directly, with no login. The line controller reacts to the
  // change, and a different id is an account switch to it.
  void signIn(int id, KalventoAuthStatus status = KalventoAuthStatus::active) {
    KalventoAuthState s;
    s.status = status;
    s.account = QJsonObject{{"id", id}, {"email", "u@example.test"}};
    auth_->setState(s);
  }
  KalventoLineState state() const { return c_->read(state::kalventoLineControllerProvider); }
  // A good line cached for the account at the given time.
  void cacheLine(qint64 account, const QString& yaml, QDateTime at) {
    // Generated a minute before it was cached, and with 2 nodes where the scripted service reports
    // 3. The cache time is what later shows up as lastUpdated.
    cache_.write(KalventoCachedConfig{account, revisionOf(yaml), 2, at.addSecs(-60), at, yaml});
  }
  // Tests that expect the connection to be stopped need both: the official profile as the current
  // one and a connection that is up.
  void officialRunning() {
    c_->notifier(state::currentProfileIdProvider)->setState(kOfficialProfileId);
    connection_->up = true;
  }

  // Members are destroyed in reverse order, so the scheduler outlives the container that holds a
  // pointer to it, and line_ and auth_ are released before the container.
  ManualScheduler scheduler_;
  QTemporaryDir dir_;
  FileKalventoConfigCache cache_{dir_.filePath("line-cache")};
  ScriptedRemote remote_;
  ShapeValidator validator_;
  // The remote, the cache and the validator are passed by reference and therefore declared above.
  // The repository's own log goes to an empty function, so events_ holds just what is reported
  // through the environment.
  std::shared_ptr<DefaultKalventoResourceRepository> repo_ = std::make_shared<DefaultKalventoResourceRepository>(
      remote_, cache_, validator_, [](const QString&, const DiagnosticFields&, LogLevel) {},
      [this] { return now(); });
  std::shared_ptr<RecordingAdapter> adapter_ = std::make_shared<RecordingAdapter>();
  std::shared_ptr<FakeConnection> connection_ = std::make_shared<FakeConnection>();
  std::unique_ptr<cells::Container> c_;
  std::shared_ptr<KalventoLineController> line_;
  std::shared_ptr<KalventoAuthController> auth_;
  std::unique_ptr<cells::Subscription> sub_;
  QStringList events_;
};

TEST_F(LineControllerTest, AFreshLineIsAppliedCommittedAndReady) {
  EXPECT_EQ(state().status, L::unknown);
  signIn(7);
  EXPECT_EQ(state().status, L::notSynced);
  EXPECT_TRUE(Await(line_->startSync()));
  const KalventoLineState s = state();
  EXPECT_EQ(s.status, L::ready);
  EXPECT_EQ(s.revision, revisionOf(remote_.yaml));
  EXPECT_EQ(s.nodeCount, 3);
  EXPECT_EQ(s.lastUpdated, now());
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->status, KalventoPlanStatus::active);
  EXPECT_FALSE(s.warningCode);
  EXPECT_TRUE(s.canConnect());
  EXPECT_EQ(adapter_->applied, QStringList{remote_.yaml});
  ASSERT_TRUE(cache_.read(7));
  EXPECT_EQ(cache_.read(7)->yaml, remote_.yaml);
  // The order is the point: the cache commit follows the successful apply, so a line the adapter
  // refuses does not reach the disk.
  EXPECT_EQ(events_, (QStringList{"line_sync_started", "line_plan_started", "line_plan_succeeded",
                                  "line_configuration_prepared", "line_profile_apply_started",
                                  "line_profile_apply_succeeded", "line_cache_commit_completed",
                                  "line_sync_completed"}));
}

TEST_F(LineControllerTest, ARecentCacheIsReusedAfterThePlanAndAnExpiredPlanRestrictsIt) {
  cacheLine(7, "proxies: [cached]\n", kStart.addSecs(-3 * 3600));
  signIn(7);
  // The cached line is 3 h old. Its 10800 s lie within the 86400 s allowed here, so only the plan
  // is fetched; the 3600 s allowed further down are exceeded and bring a download.
  EXPECT_TRUE(Await(line_->syncIfDue(86400s)));
  EXPECT_EQ(remote_.planCalls, 1);
  EXPECT_EQ(remote_.downloads, 0);
  EXPECT_EQ(adapter_->applied, QStringList{"proxies: [cached]\n"});
  EXPECT_EQ(state().status, L::ready);
  EXPECT_EQ(state().lastUpdated, kStart.addSecs(-3 * 3600));
  // An older cache than asked for is downloaded again.
  EXPECT_TRUE(Await(line_->syncIfDue(3600s)));
  EXPECT_EQ(remote_.downloads, 1);
  // A maximum age of zero is an argument error and is thrown, not answered with false.
  EXPECT_THROW(Await(line_->syncIfDue(0s)), ArgumentError);

  // The line just downloaded is young enough for reuse, but the plan is judged first, so nothing
  // is applied and the revision is cleared.
  remote_.plan = planJson("expired");
  adapter_->applied.clear();
  EXPECT_FALSE(Await(line_->syncIfDue(86400s)));
  EXPECT_EQ(state().status, L::syncFailed);
  EXPECT_EQ(state().code, "PLAN_EXPIRED");
  EXPECT_FALSE(state().revision);
  EXPECT_FALSE(state().canConnect());
  EXPECT_TRUE(adapter_->applied.isEmpty());
}

TEST_F(LineControllerTest, CallersJoinTheRunningSyncAndAnAccountSwitchDropsIt) {
  signIn(7);
  remote_.planHold = OneShot<bool>();
  // The first call is held at the plan, so the second meets a running sync and shares its result:
  // one plan call and one download serve both.
  QCoro::Task<bool> first = line_->startSync();
  QCoro::Task<bool> second = line_->syncIfDue(10s);
  EXPECT_TRUE(line_->syncing());
  EXPECT_EQ(state().status, L::syncing);
  remote_.planHold->fill(true);
  EXPECT_TRUE(Await(std::move(first)));
  EXPECT_TRUE(Await(std::move(second)));
  EXPECT_EQ(remote_.planCalls, 1);
  EXPECT_EQ(remote_.downloads, 1);

  // Another account signs in while the plan of the first is on its way.
  remote_.planHold = OneShot<bool>();
  adapter_->applied.clear();
  QCoro::Task<bool> stale = line_->startSync();
  // The held plan belongs to account 7. Once released, that sync finds another account signed in
  // and ends with false, without applying a line or writing a policy for account 8.
  signIn(8);
  EXPECT_EQ(state().status, L::notSynced);
  remote_.planHold->fill(true);
  EXPECT_FALSE(Await(std::move(stale)));
  EXPECT_TRUE(adapter_->applied.isEmpty());
  EXPECT_EQ(state().status, L::notSynced);
  EXPECT_FALSE(cache_.readPolicy(8));
}

TEST_F(LineControllerTest, NetworkFailuresKeepTheLineInForce) {
  signIn(7);
  ASSERT_TRUE(Await(line_->startSync()));
  const QString revision = *state().revision;
  // This code allows the repository to fall back to its cached line; the code of the failure then
  // travels along as warningCode, and the sync still counts as successful.
  remote_.downloadError = KalventoApiException("NETWORK_UNAVAILABLE", "网络不可用");

  // The cache serves the line.
  adapter_->applied.clear();
  EXPECT_TRUE(Await(line_->startSync()));
  EXPECT_EQ(state().status, L::staleCache);
  EXPECT_EQ(state().warningCode, "NETWORK_UNAVAILABLE");
  EXPECT_EQ(adapter_->applied.size(), 1);

  // Without a readable cache the line in force stays untouched.
  QFile::remove(cache_.accountDirectory(7) + "/official-line-cache.json");
  adapter_->applied.clear();
  EXPECT_TRUE(Await(line_->startSync()));
  EXPECT_EQ(state().status, L::staleCache);
  EXPECT_EQ(state().revision, revision);
  EXPECT_TRUE(adapter_->applied.isEmpty());
  EXPECT_TRUE(events_.contains("line_sync_completed"));

  // A failure that allows no cache ends the line's sync as failed.
  remote_.downloadError = KalventoApiException("CONFIG_INVALID", "线路配置无法加载，已保留上一次可用配置", 400, {}, true);
  // CONFIG_INVALID as a code would allow the cache, and so would status 400. It is the API-error
  // flag, the last argument, that rules it out.
  EXPECT_FALSE(Await(line_->startSync()));
  EXPECT_EQ(state().status, L::loadFailed);
}

TEST_F(LineControllerTest, ADenialOnRecordOutlastsARestartAndYieldsOnlyToAFreshLine) {
  signIn(7);
  ASSERT_TRUE(Await(line_->startSync()));
  officialRunning();
  remote_.planError = KalventoApiException("PLAN_EXPIRED", "套餐已到期，请续费后重试", 403, {}, true);
  EXPECT_FALSE(Await(line_->startSync()));
  EXPECT_EQ(state().status, L::syncFailed);
  EXPECT_EQ(state().code, "PLAN_EXPIRED");
  ASSERT_TRUE(state().plan);
  // The plan fetched before said active; the denial code changes the status of the plan the state
  // holds.
  EXPECT_EQ(state().plan->status, KalventoPlanStatus::expired);
  EXPECT_EQ(connection_->stops, 1);
  EXPECT_EQ(cache_.readPolicy(7)->denialCode, "PLAN_EXPIRED");

  // A restart: the plan is fine again but the service cannot be reached;
  // the valid cache does not lift the denial.
  mount();
  signIn(7);
  remote_.planError.reset();
  // A timeout on its own would let the cached line serve, so it is the recorded denial that makes
  // the next sync fail.
  remote_.downloadError = KalventoApiException("REQUEST_TIMEOUT", "请求超时");
  adapter_->applied.clear();
  EXPECT_FALSE(Await(line_->startSync()));
  EXPECT_EQ(state().code, "PLAN_EXPIRED");
  EXPECT_TRUE(adapter_->applied.isEmpty());
  // Nor does an offline start.
  signIn(7, KalventoAuthStatus::offline);
  EXPECT_FALSE(Await(line_->restoreOffline()));
  EXPECT_EQ(state().code, "PLAN_EXPIRED");

  // A fresh line applied and cached lifts it.
  signIn(7);
  remote_.downloadError.reset();
  EXPECT_TRUE(Await(line_->startSync()));
  EXPECT_EQ(state().status, L::ready);
  EXPECT_FALSE(cache_.readPolicy(7)->denialCode);
}

TEST_F(LineControllerTest, ARefusedProfileGivesLoadFailedOrKeepsTheRestoredLine) {
  signIn(7);
  // False says that no earlier line was restored, so the sync ends without a line in force.
  adapter_->refuse = false;
  EXPECT_FALSE(Await(line_->startSync()));
  EXPECT_EQ(state().status, L::loadFailed);
  EXPECT_EQ(state().code, "PROFILE_APPLY_FAILED");
  EXPECT_FALSE(cache_.read(7));  // nothing refused is cached

  adapter_->refuse.reset();
  ASSERT_TRUE(Await(line_->startSync()));
  const QString revision = *state().revision;
  remote_.yaml = "proxies: [newer]\n";
  // True says that the earlier line is back. The sync still returns false, but the state keeps the
  // old revision with a warning, and the cache keeps it because the commit was not reached.
  adapter_->refuse = true;
  EXPECT_FALSE(Await(line_->startSync()));
  EXPECT_EQ(state().status, L::staleCache);
  EXPECT_EQ(state().warningCode, "PROFILE_APPLY_FAILED");
  EXPECT_EQ(state().revision, revision);
  EXPECT_EQ(cache_.read(7)->revision, revision);
}

TEST_F(LineControllerTest, SessionFailuresRestrictTheLineAndTellTheAuthController) {
  signIn(7);
  ASSERT_TRUE(Await(line_->startSync()));
  officialRunning();
  // A session failure ends differently from a plan denial: the connection is stopped and the auth
  // state moves to sessionExpired, so the final status is notSynced and not syncFailed.
  remote_.planError = KalventoApiException("AUTH_TOKEN_EXPIRED", "登录已过期", 401, {}, true);
  EXPECT_FALSE(Await(line_->startSync()));
  EXPECT_EQ(connection_->stops, 1);
  EXPECT_EQ(c_->read(state::kalventoAuthControllerProvider).status, KalventoAuthStatus::sessionExpired);
  // The auth change reset the line.
  EXPECT_EQ(state().status, L::notSynced);
  EXPECT_FALSE(state().canConnect());
}

TEST_F(LineControllerTest, OfflineTheCacheIsTheLineWhileThePlanAllowsIt) {
  cacheLine(7, "proxies: [cached]\n", kStart.addSecs(-3600));
  signIn(7, KalventoAuthStatus::offline);
  // No plan on record: no cache lookup.
  EXPECT_FALSE(Await(line_->startSync()));
  EXPECT_EQ(state().status, L::notSynced);

  // The recorded plan runs three days past the clock, which admits the cached line without a call
  // to the service.
  cache_.savePolicy(7, KalventoLinePolicy{KalventoPlan::fromJson(planJson("active", kStart.addDays(3))), {}});
  EXPECT_TRUE(Await(line_->startSync()));
  EXPECT_EQ(state().status, L::staleCache);
  EXPECT_EQ(adapter_->applied, QStringList{"proxies: [cached]\n"});
  EXPECT_TRUE(state().canConnect(true, now()));
  // A line in force: a sync while offline answers at once.
  EXPECT_TRUE(Await(line_->startSync()));
  EXPECT_EQ(remote_.planCalls, 0);

  // A plan that ran out by the local clock refuses the restore.
  cache_.savePolicy(7, KalventoLinePolicy{KalventoPlan::fromJson(planJson("active", kStart.addSecs(-1))), {}});
  // Switching to account 8 and back drops the line in force, so the restore starts from nothing
  // and has to judge the policy just saved.
  signIn(8, KalventoAuthStatus::offline);
  signIn(7, KalventoAuthStatus::offline);
  EXPECT_FALSE(Await(line_->restoreOffline()));
  EXPECT_EQ(state().code, "PLAN_EXPIRED");
}

TEST_F(LineControllerTest, LogoutWaitsForTheQueueAndRefusesToRunTwice) {
  signIn(7);
  ASSERT_TRUE(Await(line_->startSync()));
  // Keeps the first logout in flight while a second logout and a sync are tried against it.
  adapter_->deactivateHold = OneShot<bool>();
  QCoro::Task<void> first = line_->deactivateForLogout();
  EXPECT_EQ(state().status, L::notSynced);
  // ADD_FAILURE comes after the Await, so the test passes only if the second call throws.
  try {
    Await(line_->deactivateForLogout());
    ADD_FAILURE() << "a second logout ran";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Line cache operation in progress");
  }
  EXPECT_FALSE(Await(line_->startSync()));  // no sync while the line is torn down
  adapter_->deactivateHold->fill(true);
  Await(std::move(first));
  EXPECT_EQ(adapter_->deactivations, 1);
}

TEST(LineStateTest, CanConnectNeedsALineAndForAStaleOneAnActivePlan) {
  const QDateTime now = kStart;
  // Both plans report the status active; only the expiry, a day ahead or a second past, tells them
  // apart.
  KalventoPlan active = KalventoPlan::fromJson(planJson("active", now.addDays(1)));
  KalventoPlan lapsed = KalventoPlan::fromJson(planJson("active", now.addSecs(-1)));
  struct Case {
    L status;
    bool revision;
    std::optional<KalventoPlan> plan;
    bool planCheck;
    bool expected;
  };
  // A ready line without a plan connects unless the plan check is asked for. A stale one needs an
  // active plan that has not run out even without the check. Rows without a revision are refused
  // whatever their status.
  const Case cases[] = {
      {L::ready, true, std::nullopt, false, true},     {L::ready, true, std::nullopt, true, false},
      {L::ready, true, active, true, true},            {L::staleCache, true, active, false, true},
      {L::staleCache, true, lapsed, false, false},     {L::staleCache, true, std::nullopt, false, false},
      {L::syncing, true, std::nullopt, false, true},   {L::syncing, false, active, false, false},
      {L::syncFailed, false, active, false, false},    {L::notSynced, false, active, true, false},
  };
  for (const Case& c : cases) {
    KalventoLineState s;
    s.status = c.status;
    if (c.revision) s.revision = QString(64, 'a');
    s.plan = c.plan;
    EXPECT_EQ(s.canConnect(c.planCheck, now), c.expected) << name(c.status).toStdString() << " " << c.planCheck;
  }
}

// ---- auto-sync ------------------------------------------------------------------------

class LineAutoSyncTest : public LineControllerTest {
 protected:
  void SetUp() override {
    LineControllerTest::SetUp();
    // Reported before the coordinator is listened to, so that a later false followed by true is a
    // recovery and not a first report.
    c_->notifier(state::kalventoNetworkAvailabilityProvider)->update(true);
    keep_ = c_->listen(state::kalventoLineAutoSyncCoordinatorProvider, [](const auto&, const auto&) {});
  }
  void network(bool up) { c_->notifier(state::kalventoNetworkAvailabilityProvider)->update(up); }
  // Lets the coordinator's deferred calls and their syncs run.
  void settle() {
    // A sync already running gets a short wait, then the posted calls are delivered, which may
    // start another sync, and that one gets the longer wait.
    testing::Eventually([this] { return !line_->syncing(); }, 50);
    QCoreApplication::processEvents();
    testing::Eventually([this] { return !line_->syncing(); }, 2000);
  }
  // Holds the coordinator's subscription for the length of the test. As a member of the derived
  // fixture it is destroyed before the container.
  cells::Subscription keep_;
};

TEST_F(LineAutoSyncTest, ASignInReusesARecentCacheAndTheNextSyncIsDueADayAfterIt) {
  cacheLine(7, "proxies: [cached]\n", kStart.addSecs(-3 * 3600));
  signIn(7);
  settle();
  EXPECT_EQ(state().status, L::ready);
  EXPECT_EQ(remote_.downloads, 0);
  // The line was cached at 05:00 and is due 24 h later. With 3 h already gone, 21 h remain, so one
  // second short of that nothing may be downloaded.
  scheduler_.advance(21h - 1s);
  settle();
  EXPECT_EQ(remote_.downloads, 0);
  scheduler_.advance(1s);
  settle();
  EXPECT_EQ(remote_.downloads, 1);
  EXPECT_EQ(state().status, L::ready);
  // The fresh line is due a day after it was cached.
  scheduler_.advance(24h - 1s);
  settle();
  EXPECT_EQ(remote_.downloads, 1);
  scheduler_.advance(1s);
  settle();
  EXPECT_EQ(remote_.downloads, 2);
}

TEST_F(LineAutoSyncTest, ALineCachedLongAgoIsSyncedAtOnce) {
  cacheLine(7, "proxies: [cached]\n", kStart.addSecs(-30 * 3600));
  // An age of 30 h is past the day, so the download comes without the scheduler being advanced.
  signIn(7);
  settle();
  EXPECT_EQ(remote_.downloads, 1);
  EXPECT_EQ(state().lastUpdated, now());
}

TEST_F(LineAutoSyncTest, TheNetworkComingBackRetriesANetworkFailureOnce) {
  signIn(7);
  settle();
  remote_.downloadError = KalventoApiException("NETWORK_UNAVAILABLE", "网络不可用");
  // A successful commit deletes the previous copy, so without this one file there is no cached
  // line left to fall back on.
  QFile::remove(cache_.accountDirectory(7) + "/official-line-cache.json");
  Await(line_->startSync());
  ASSERT_EQ(state().warningCode, "NETWORK_UNAVAILABLE");
  remote_.downloadError.reset();
  // Counts metadata calls, since a failing one raises this counter but not downloads.
  const int before = remote_.subscriptionCalls;

  // The first recovery at 0 s would retry at 5 s. The second at 2 s moves that to 7 s, so nothing
  // may happen up to 1 ms before it.
  network(false);
  network(true);
  scheduler_.advance(2s);
  network(false);
  network(true);  // the retry is re-armed from here
  scheduler_.advance(5s - 1ms);
  settle();
  EXPECT_EQ(remote_.subscriptionCalls, before);
  scheduler_.advance(1ms);
  settle();
  EXPECT_EQ(remote_.subscriptionCalls, before + 1);
  EXPECT_EQ(state().status, L::ready);
  // The retry succeeded and left no network failure behind, so more time brings no further call.
  scheduler_.advance(10s);
  settle();
  EXPECT_EQ(remote_.subscriptionCalls, before + 1);
}

TEST_F(LineAutoSyncTest, APlanDenialOrTheFirstReportTriggersNoRetry) {
  signIn(7);
  settle();
  remote_.planError = KalventoApiException("PLAN_EXPIRED", "套餐已到期，请续费后重试", 403, {}, true);
  Await(line_->startSync());
  ASSERT_EQ(state().code, "PLAN_EXPIRED");
  const int plans = remote_.planCalls;
  network(false);
  network(true);
  // Twice the 5 s retry delay, so a retry wrongly armed would have run by now.
  scheduler_.advance(10s);
  settle();
  EXPECT_EQ(remote_.planCalls, plans);

  // A first report (from none) is no recovery.
  mount();
  keep_ = c_->listen(state::kalventoLineAutoSyncCoordinatorProvider, [](const auto&, const auto&) {});
  remote_.planError.reset();
  signIn(9);
  settle();
  remote_.downloadError = KalventoApiException("NETWORK_UNAVAILABLE", "网络不可用");
  QFile::remove(cache_.accountDirectory(9) + "/official-line-cache.json");
  Await(line_->startSync());
  ASSERT_EQ(state().warningCode, "NETWORK_UNAVAILABLE");
  const int calls = remote_.subscriptionCalls;
  // No availability was reported since the remount, unlike in SetUp, so this goes from none to up.
  // The failure on record would qualify for a retry, but the recovery is missing.
  network(true);
  scheduler_.advance(10s);
  settle();
  EXPECT_EQ(remote_.subscriptionCalls, calls);
}

}  // namespace
}  // namespace kalvento
