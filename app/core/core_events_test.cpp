// Failure classification, event delivery, the core manager's handling of
// events, the TUN monitor on a clock of the test's, and the recovery.

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bridge_test_util.h"
#include "core/connection_failure.h"
#include "core/core_action.h"
#include "core/core_events.h"
#include "core/recording_hooks.h"
#include "core/socket_core_controller.h"
#include "state/app_state.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using std::chrono::milliseconds;
using testing::Eventually;
using testing::RecordingHooks;

TEST(ConnectionFailureTest, FirstMatchingRuleDecides) {
  using F = ConnectionFailure;
  // Several texts fit more than one rule, and those rows pin the order: "launcher:
  // TUN_AUTH_FAILED" holds "TUN_" but must count as lost authorization. It also shows that the
  // mark may stand anywhere in the text, not just at its start.
  const struct {
    const char* text;
    F kind;
  } cases[] = {
      {"PROXY_CANCELLED", F::cancelled},
      {"TUN_AUTH_CANCELLED", F::cancelled},  // though it holds "TUN_"
      {"CONNECTION_AUTHORIZATION_LOST", F::authorizationRequired},
      {"TUN_LAUNCH_IDENTITY_FAILED", F::authorizationRequired},
      {"launcher: TUN_AUTH_FAILED", F::authorizationRequired},
      {"TUN_ADAPTER_NOT_READY", F::tunUnavailable},
      {"TUN_PRIVILEGED_CORE_FAILED", F::tunUnavailable},
      {"CORE_NOT_CONNECTED", F::coreUnavailable},
      {"CORE_START_TIMEOUT", F::coreUnavailable},
      {"LISTENER_FAILED", F::coreUnavailable},
      {"PROXY_APPLY_FAILED", F::proxyUnavailable},
      {"PROXY_RESTORE_FAILED", F::proxyUnavailable},
      {"dial tcp 1.2.3.4:443: i/o timeout", F::nodeUnavailable},
      {"DIAL TCP 1.2.3.4:443: I/O TIMEOUT", F::nodeUnavailable},
      {"Dial Tcp example.com:443: connection Refused", F::nodeUnavailable},
      {"dial udp 9.9.9.9:53: connect: no route to host", F::nodeUnavailable},
      {"dial tcp: lookup x.invalid: no such host", F::nodeUnavailable},
      {"dial tcp 1.2.3.4:443: network is unreachable", F::nodeUnavailable},
      {"dial unix /x: timeout", F::unknown},
      {"CONNECTION_CANCELLED", F::unknown},
      {"CONNECTION_APPLY_FAILED", F::unknown},
      {"core_start", F::unknown},  // case matters outside the dial rule
  };
  // The streamed text names the failing row, which the shared source line could not.
  for (const auto& c : cases) EXPECT_EQ(classifyConnectionFailure(QString::fromLatin1(c.text)), c.kind) << c.text;
  // The second argument replaces unknown as the answer when no rule matches.
  EXPECT_EQ(classifyConnectionFailure(QStringLiteral("nothing"), F::coreUnavailable), F::coreUnavailable);
  // Only the second argument of AppError holds a known mark, so that text must take part in the
  // classification.
  EXPECT_EQ(classifyConnectionFailure(std::make_exception_ptr(AppError(QStringLiteral("X"), QStringLiteral("TUN_x")))),
            F::tunUnavailable);
  EXPECT_EQ(message(F::coreUnavailable),
            "Core startup failed or timed out. Retry connecting, or check the runtime logs.");
  EXPECT_EQ(messageKey(F::unknown), "connectionFailureUnknown");
}

// Notes each loaded name and can run one action in the middle of a delivery.
struct Recorder : CoreEventListener {
  QStringList seen;
  std::function<void()> during;
  void onLoaded(const QString& name) override {
    seen << name;
    // The exchange empties the member before the call, so the action runs for the first event
    // only. The function being called lives on in the temporary until it returns.
    if (during) std::exchange(during, nullptr)();
  }
};

TEST(CoreEventManagerTest, DeliversInOrderToASnapshotOfTheListeners) {
  CoreEventManager manager;
  Recorder a, b, c;
  manager.addListener(&a);
  manager.addListener(&b);
  // a changes the list while the first event is delivered: b still gets it,
  // c only the events after.
  a.during = [&] {
    // The delivery of "one" goes over a copy of the list made before this call, so c misses that
    // event.
    manager.addListener(&c);
  };
  manager.sendEvent(CoreEvent{CoreEventType::loaded, Json("one")});
  // The number makes deliver throw; "two" arriving afterwards proves that the queue survives a bad
  // event.
  manager.sendEvent(CoreEvent{CoreEventType::loaded, Json(42)});  // undecodable: dropped
  manager.sendEvent(CoreEvent{CoreEventType::loaded, Json("two")});
  EXPECT_TRUE(a.seen.isEmpty());  // later, not inside sendEvent
  // Waiting for b is enough: c stands after b in the list and gets "two" within the same delivery.
  ASSERT_TRUE(Eventually([&] { return b.seen.size() == 2; }));
  EXPECT_EQ(a.seen, (QStringList{"one", "two"}));
  EXPECT_EQ(b.seen, (QStringList{"one", "two"}));
  EXPECT_EQ(c.seen, (QStringList{"two"}));
  // The manager holds plain pointers, so the recorders leave before they go out of scope.
  manager.removeListener(&a);
  manager.removeListener(&b);
  manager.removeListener(&c);
}

// The core manager over a scripted core that is never started.
class ManagerTest : public ::testing::Test {
 protected:
  // The order of the members matters, as C++ destroys them in reverse: the manager leaves the
  // event manager in its destructor, so events is declared before it, and the clock comes before
  // the debouncer built on it.
  ManualScheduler clock;
  Debouncer debounce{clock};
  testing::ScriptedNative native;
  QTemporaryDir dir;
  std::unique_ptr<cells::Container> container;
  std::unique_ptr<CoreService> service;
  std::unique_ptr<SocketCoreController> controller;
  RecordingHooks hooks;
  std::unique_ptr<CoreAction> action;
  CoreEventManager events;
  std::unique_ptr<CoreManagerState> manager;
  // The manager calls this through the fixture, so a test may replace it even after make.
  std::function<QCoro::Task<bool>()> probe = [] { return ok(); };

  static QCoro::Task<bool> ok() { co_return true; }

  // Each test calls this first, because the pointers above are empty until then.
  void make(bool openLogs) {
    Config config;
    config.appSettingProps.openLogs = openLogs;
    std::vector<cells::Override> all = buildAppStateOverrides(AppState::atStart(Brightness::light, 14));
    for (auto& o : buildConfigOverrides(config)) all.push_back(std::move(o));
    container = std::make_unique<cells::Container>(std::move(all));
    // Nothing exists at the program path in the fresh directory, so an attempt to start the core
    // fails.
    service = std::make_unique<CoreService>(CoreServiceOptions{
        .program = dir.filePath(QStringLiteral("missing-core")),
        .socketPath = dir.filePath(QStringLiteral("s.sock")),
        .native = &native,
        .scheduler = &clock,
    });
    controller = std::make_unique<SocketCoreController>(
        *service, SocketCoreController::Options{dir.path(), dir.path(), dir.path()});
    action = std::make_unique<CoreAction>(*container, *controller, hooks);
    // Events, clock and debouncer are the fixture's own, so nothing goes through the shared ones
    // and time passes only by clock.advance.
    manager = std::make_unique<CoreManagerState>(CoreManagerState::Deps{
        .container = container.get(),
        .hooks = &hooks,
        .action = action.get(),
        .controller = controller.get(),
        .events = &events,
        .scheduler = &clock,
        .debouncer = &debounce,
        .probe = [this] { return probe(); },
    });
  }
  static Log error(const QString& text) { return Log{LogLevel::error, text, QString()}; }
};

TEST_F(ManagerTest, LogLinesAndTheirNotices) {
  make(true);
  const QString timeout = QStringLiteral("dial tcp 1.2.3.4:443: i/o timeout");
  manager->onLog(error(timeout));
  clock.advance(milliseconds(10'000));
  manager->onLog(error(timeout));
  EXPECT_EQ(hooks.notices.size(), 1);
  // The wait counts from the notice at 0 s. Had the line at 10 s restarted it, only 21 s would
  // have passed here and this line would be held back too.
  clock.advance(milliseconds(21'000));  // 31 s after the first
  manager->onLog(error(timeout));
  EXPECT_EQ(hooks.notices.size(), 2);
  // Comes at the same moment as the last notice, so only the change of kind lets it through.
  manager->onLog(error(QStringLiteral("CORE_X")));  // another kind: at once
  ASSERT_EQ(hooks.notices.size(), 3);
  EXPECT_EQ(hooks.notices[0], message(ConnectionFailure::nodeUnavailable));
  EXPECT_EQ(hooks.notices[2], message(ConnectionFailure::coreUnavailable));
}

TEST_F(ManagerTest, WithLogsOffOnlyWarningsAndErrorsAreKeptAndNothingIsShown) {
  make(false);
  // Must exist before the lines are logged, or it would miss them.
  testing::LogCapture logs;
  manager->onLog(Log{LogLevel::info, QStringLiteral("info line"), {}});
  manager->onLog(Log{LogLevel::warning, QStringLiteral("warning line"), {}});
  // With logs on this text would bring a notice; here it may only reach the log.
  manager->onLog(error(QStringLiteral("dial tcp x: i/o timeout")));
  EXPECT_FALSE(logs.has("info line"));
  EXPECT_TRUE(logs.has("warning line"));
  EXPECT_TRUE(logs.has("dial tcp x"));
  EXPECT_TRUE(hooks.notices.isEmpty());
}

TEST_F(ManagerTest, ABurstOfDelaysRegroupsOnceFiveSecondsAfterTheLast) {
  make(false);
  for (int i = 0; i < 10; ++i) {
    // Each delay has a different name, yet all share one debounce key and so lead to one
    // regrouping.
    const Json delay = {{"url", "u"}, {"name", "n" + std::to_string(i)}, {"value", i}};
    events.sendEvent(CoreEvent{CoreEventType::delay, delay});
  }
  // The events arrive through the real event loop while the manual clock stands still. All ten
  // must be in before it moves, so that the 5 s count from the last one.
  ASSERT_TRUE(Eventually([&] { return hooks.delays.size() == 10; }));
  clock.advance(milliseconds(4999));
  EXPECT_EQ(hooks.regroups, 0);
  clock.advance(milliseconds(1));
  EXPECT_EQ(hooks.regroups, 1);
  // Twice the delay passes with no new event, which shows that the wait does not repeat.
  clock.advance(milliseconds(10'000));
  EXPECT_EQ(hooks.regroups, 1);
}

TEST_F(ManagerTest, GeoEventsSetAndClearTheUpdatingFlag) {
  make(false);
  const QString key = QStringLiteral("geo_resource_GEOIP");
  bool flag = false;
  auto watch = container->listen(state::isUpdatingProvider(key), [&](const auto&, bool v) { flag = v; });
  const auto geo = [&](Json data) { events.sendEvent(CoreEvent{CoreEventType::geoUpdate, std::move(data)}); };
  geo(Json{{"type", "GEOIP"}, {"updating", true}});
  // Waits before the closing event is sent; otherwise the flag could be set and cleared between
  // two looks.
  ASSERT_TRUE(Eventually([&] { return flag; }));
  geo(Json{{"type", "GEOIP"}, {"updating", false}, {"error", "boom"}});
  // An unknown type gives no notice and does not stop the ASN event behind it.
  geo(Json{{"type", "other"}, {"updating", false}});
  geo(Json{{"type", "ASN"}, {"updating", false}, {"skipped", true}});
  // The fourth notice belongs to the last event, so by then the flag has had its final value.
  ASSERT_TRUE(Eventually([&] { return hooks.notices.size() == 4; }));
  EXPECT_FALSE(flag);
  EXPECT_EQ(hooks.notices, (QStringList{"Updating GEOIP...", "GEOIP updated", "boom", "ASN skipped"}));
}

// On the manual clock the probes start at 0, 5, 10 and 15 s. The third takes 4 s, so it is given
// up at 13 s and its own answer at 14 s is ignored.
TEST_F(ManagerTest, TheMonitorsPeriodAndProbeLimit) {
  make(false);
  int probes = 0;
  bool slow = false;
  probe = [&]() -> QCoro::Task<bool> {
    ++probes;
    if (slow) {
      SleepFor wait(clock, milliseconds(4000));
      co_await wait;
    }
    co_return true;
  };
  QList<bool> reports;
  // A separate monitor reports into a list, so each report can be counted.
  TunHealthMonitor monitor([&] { return probe(); }, [&](bool v) { reports << v; }, clock);
  monitor.setEnabled(true);
  EXPECT_EQ(probes, 1);
  // The probe never suspends, so its report has already come when setEnabled returns.
  EXPECT_EQ(reports, (QList<bool>{true}));
  clock.advance(milliseconds(4999));
  EXPECT_EQ(probes, 1);
  clock.advance(milliseconds(1));
  EXPECT_EQ(probes, 2);
  slow = true;
  clock.advance(milliseconds(5000));  // a probe of 4 s
  EXPECT_EQ(probes, 3);
  // Reaches 12.999 s, one millisecond before the limit of the probe that began at 10 s.
  clock.advance(milliseconds(2999));
  EXPECT_EQ(reports.size(), 2);
  clock.advance(milliseconds(1));
  EXPECT_EQ(reports, (QList<bool>{true, true, false}));
  // Reaches 15 s. The slow probe did not push the period back, and its mark was cleared at the
  // limit, so a new probe may start.
  clock.advance(milliseconds(2000));  // the next period still probes
  EXPECT_EQ(probes, 4);
  // Disabled while a probe runs: false at once, the late result never.
  monitor.setEnabled(false);
  EXPECT_EQ(reports.last(), false);
  const auto n = reports.size();
  // Covers both the running probe's answer, due at 19 s, and the ticks that would have followed.
  clock.advance(milliseconds(20'000));
  EXPECT_EQ(reports.size(), n);
  EXPECT_EQ(probes, 4);
}

TEST_F(ManagerTest, ALostCoreWithTheSystemProxyOnRestoresItAndAFailedRestoreIsRetried) {
  make(false);
  container->notifier(state::runTimeProvider)->setState(1000);
  container->notifier(state::coreStatusProvider)->setState(CoreStatus::connected);
  // The one scripted answer fails the first restore. handleCrash then returns false and has shown
  // its own notice, which is why the manager adds the stop notice only on true.
  hooks.restoreAnswers = {false};
  EXPECT_FALSE(testing::Await(action->handleCrash()));
  EXPECT_EQ(hooks.restores, 1);
  EXPECT_TRUE(action->recoveryFailed());
  EXPECT_EQ(container->read(state::coreStatusProvider), CoreStatus::disconnected);
  ASSERT_EQ(hooks.notices.size(), 1);
  EXPECT_TRUE(hooks.notices[0].startsWith("Recovery is incomplete."));

  // The next connect recovers first (the restore succeeds now), then starts
  // the core, which is missing here: one notice naming the kind.
  container->notifier(state::runTimeProvider)->setState(std::nullopt);
  // False again, but for another reason: the recovery went through, as the cleared flags below
  // show, and the start itself failed.
  EXPECT_FALSE(testing::Await(action->connectCore()));
  EXPECT_EQ(hooks.restores, 2);
  EXPECT_FALSE(action->recoveryFailed());
  EXPECT_FALSE(action->pendingProxyRestore());
  ASSERT_EQ(hooks.notices.size(), 2);
  EXPECT_EQ(hooks.notices[1], message(ConnectionFailure::coreUnavailable));
}

TEST_F(ManagerTest, ACrashDuringAStopTheAppAskedForDoesNothing) {
  make(false);
  container->notifier(state::coreStatusProvider)->setState(CoreStatus::disconnected);
  events.sendEvent(CoreEvent{CoreEventType::crash, Json("core done")});
  // Nothing is expected to happen, so there is no condition to wait for; the test runs the event
  // loop instead to let the queued delivery through.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(hooks.cleared, 0);
  EXPECT_TRUE(hooks.notices.isEmpty());
}

TEST_F(ManagerTest, TheStopNoticeGoesOnceTheCoreRunsAgain) {
  make(false);
  container->notifier(state::coreStatusProvider)->setState(CoreStatus::connected);
  hooks.withdrawn.clear();  // the first connection's, with nothing shown yet
  // The status is connected, so unlike a stop the app asked for, this crash is handled and ends in
  // the notice.
  events.sendEvent(CoreEvent{CoreEventType::crash, Json("core gone")});
  const QString stopped = "The core stopped unexpectedly. Disconnected; you can reconnect.";
  ASSERT_TRUE(Eventually([&] { return !hooks.notices.isEmpty(); }));
  EXPECT_EQ(hooks.notices, QStringList{stopped});
  EXPECT_EQ(container->read(state::coreStatusProvider), CoreStatus::disconnected);
  EXPECT_TRUE(hooks.withdrawn.isEmpty());
  // Connecting alone is not enough: the core must really be back before the notice goes.
  container->notifier(state::coreStatusProvider)->setState(CoreStatus::connecting);
  EXPECT_TRUE(hooks.withdrawn.isEmpty());
  container->notifier(state::coreStatusProvider)->setState(CoreStatus::connected);
  // The text must equal the shown one exactly, since the withdrawal names the notice by its text.
  EXPECT_EQ(hooks.withdrawn, QStringList{stopped});
}

TEST_F(ManagerTest, AfterPrepareForExitNothingConnects) {
  make(false);
  hooks.exiting = true;
  action->prepareForExit();
  EXPECT_EQ(container->read(state::coreStatusProvider), CoreStatus::disconnected);
  EXPECT_FALSE(testing::Await(action->connectCore()));
  testing::Await(action->restartCore());
  // Neither connecting nor restarting got as far as running anything through the scripted native
  // layer.
  EXPECT_TRUE(native.runs.empty());
}

}  // namespace
}  // namespace kalvento
