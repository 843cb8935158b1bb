// The connection over recording channels and a scripted core, on a clock the
// test moves.

#include "actions/connection.h"

#include <QTimeZone>
#include <gtest/gtest.h>
#include <deque>

#include "core/bridge_test_util.h"
#include "l10n/localizations.h"
#include "state/app_state.h"
#include "state/global_state.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

namespace kt = ::kalvento::testing;
using kt::Await;

// A point the scripted side waits at until the test releases it.
struct Hold {
  // When false, pass() goes straight through. A test sets it before the call it wants to stop.
  bool armed = false;
  Completer<bool> gate;
  // Waits on a copy of the gate, which shares its state with the member, so release() wakes it.
  // The gate is not renewed: once released, later passes go through even while armed.
  QCoro::Task<void> pass() {
    if (!armed) co_return;
    const Completer<bool> g = gate;
    co_await g;
  }
  void release() { gate.complete(true); }
};

// The host's two channels, recording every call.
struct Host {
  // Calls in the order they arrive: TUN calls carry the prefix "tun.", a start carries its port
  // and bypass list, as in start 7890 ["localhost"], and the other proxy calls stand under their
  // bare names.
  QStringList calls;
  bool authorized = true;
  // The path the authorisation check expects; a test puts another one here to make an authorised
  // host fail that check.
  QString launcher = QString::fromLatin1(kTunLauncherPath);
  bool startAnswer = true, restoreAnswer = true;
  std::optional<bool> recovery = true;  // none: the call raises
  Hold startHold;

  // Sets both handlers, replacing those already there, so a test that has put in its own can call
  // this again to get the scripted host back. The handlers point to this object and read its
  // fields at each call.
  void install(ChannelRegistry& r) {
    r.setHandler(QString::fromLatin1(kTunChannel), [this](QString m, Json) -> QCoro::Task<Json> {
      calls << QStringLiteral("tun.") + m;
      if (m == QStringLiteral("status"))
        co_return Json{{"authorized", authorized}, {"launcher", launcher.toStdString()}};
      // Any other TUN call, such as a request to install the launcher, is declined.
      co_return Json(false);
    });
    r.setHandler(QString::fromLatin1(kProxyChannel), [this](QString m, Json a) -> QCoro::Task<Json> {
      if (m == QStringLiteral("start")) {
        // Recorded before the hold, so a test can see that the request has arrived while its
        // answer is still outstanding.
        calls << QStringLiteral("start %1 %2").arg(a["port"].get<int>()).arg(QString::fromStdString(a["bypass"].dump()));
        co_await startHold.pass();
        co_return Json(startAnswer);
      }
      calls << m;
      if (m == QStringLiteral("restore")) co_return Json(restoreAnswer);
      // An empty recovery stands for a host that cannot tell, which must not be taken for a no.
      if (!recovery) throw ChannelError(QStringLiteral("PROXY_STATE_UNREADABLE"), QString());
      co_return Json(*recovery);
    });
  }
};

// The channel classes and the proxy layer alone, without a connection. Members are built in the
// order they are declared, and tun, proxy and layer each take a reference to one above them, so
// that order has to be kept.
class Channels : public ::testing::Test {
 protected:
  void SetUp() override { host.install(registry); }
  ChannelRegistry registry;
  Host host;
  bool mark = false;
  MacosTunAuthorization tun{registry};
  MacosSystemProxy proxy{registry, tun};
  // The recovery mark is a plain bool here, reached through the two lambdas, so tests can both set
  // it and watch it.
  SystemProxyLayer layer{proxy, RecoveryMark{[this] { return mark; }, [this](bool v) { mark = v; }}};
};

// A clear mark means that there is nothing of ours to undo, so the answer is true without asking
// the host.
TEST_F(Channels, RestoreWithTheMarkClearSendsNothing) {
  EXPECT_TRUE(Await(layer.applySystemProxyState(false)));
  EXPECT_TRUE(host.calls.isEmpty());
}

// The refusal has to come before the mark is set, or the next start would offer to undo a change
// that was not made.
TEST_F(Channels, SwitchOnAfterTheExitBeganIsRefused) {
  layer.systemProxyExitStarted = true;
  EXPECT_FALSE(Await(layer.applySystemProxyState(true, 7890)));
  EXPECT_TRUE(host.calls.isEmpty());
  EXPECT_FALSE(mark);
}

// The layer runs its changes one after another. Both are asked for here, but while the start is
// held the host has seen only the status check and the start; the restore is sent once the start
// has been answered.
TEST_F(Channels, RestoreWaitsBehindAPendingSwitchOn) {
  host.startHold.armed = true;
  QCoro::Task<bool> on = layer.applySystemProxyState(true, 7890, {QStringLiteral("localhost")});
  QCoro::Task<bool> off = layer.applySystemProxyState(false);
  EXPECT_TRUE(mark);  // set before the host was asked
  EXPECT_EQ(host.calls, (QStringList{"tun.status", R"(start 7890 ["localhost"])"}));
  host.startHold.release();
  EXPECT_TRUE(Await(std::move(on)));
  EXPECT_TRUE(Await(std::move(off)));
  EXPECT_EQ(host.calls.last(), "restore");
  EXPECT_FALSE(mark);
}

// A refused restore leaves the system settings possibly still ours, so the mark must outlast it.
// It is cleared later, when the host itself says that no recovery is needed.
TEST_F(Channels, RefusedRestoreKeepsTheMarkForTheNextStart) {
  EXPECT_TRUE(Await(layer.applySystemProxyState(true, 7890)));
  host.restoreAnswer = false;
  EXPECT_FALSE(Await(layer.applySystemProxyState(false)));
  EXPECT_TRUE(mark);
  // The next start asks the host; its error keeps the offer and the mark.
  host.recovery = std::nullopt;
  EXPECT_TRUE(Await(layer.shouldOfferMacSystemProxyRecovery()));
  EXPECT_TRUE(mark);
  host.recovery = false;
  EXPECT_FALSE(Await(layer.shouldOfferMacSystemProxyRecovery()));
  EXPECT_FALSE(mark);
  // Both checks asked the host, the one that raised and the one that answered false.
  EXPECT_EQ(host.calls.count("recoveryRequired"), 2);
}

// A failed change must not block the ones queued after it. The mark is set first because a restore
// with a clear mark would return true without reaching the failing handler.
TEST_F(Channels, FailedCallsReachTheirCallerOnlyAndTheChainGoesOn) {
  mark = true;
  registry.setHandler(QString::fromLatin1(kProxyChannel), [](QString, Json) -> QCoro::Task<Json> {
    throw ChannelError(QStringLiteral("PROXY_RESTORE_FAILED"), QString());
    co_return Json();
  });
  EXPECT_THROW(Await(layer.applySystemProxyState(false)), ChannelError);
  host.install(registry);
  EXPECT_TRUE(Await(layer.applySystemProxyState(false)));
  EXPECT_FALSE(mark);
}

// The host's authorized flag is not enough: the launcher path it reports has to match too. Without
// both, startProxy stops before the proxy channel is used.
TEST_F(Channels, AuthorisedOnlyWithOurLauncher) {
  EXPECT_TRUE(Await(tun.authorized()));
  host.launcher = QStringLiteral("/tmp/KalventoTunLauncher");
  EXPECT_FALSE(Await(tun.authorized()));
  // Not authorised and the host declines to install: no "start".
  EXPECT_FALSE(Await(proxy.startProxy(7890, {})));
  // A plain substring test will do, since "tun.status" does not contain "start".
  EXPECT_FALSE(host.calls.join(',').contains("start"));
  // With no handlers at all, the authorisation check answers false, while a proxy call raises, so
  // the caller can tell an absent channel from a refusal.
  ChannelRegistry empty;
  MacosTunAuthorization none(empty);
  EXPECT_FALSE(Await(none.authorized()));
  MacosSystemProxy noProxy(empty, none);
  EXPECT_THROW(Await(noProxy.stopProxy()), ChannelNotImplemented);
}

// Runs the gate over steps that write down their names, so the order string shows both what ran
// and what was skipped. The gate asks twice whether the connection is still wanted, before the
// proxy is applied and again before the commit, because either step may take long enough for the
// user's wish to change.
TEST(ConnectionGate, RunsItsStepsInOrderAndRollsBackOnFailure) {
  struct Case {
    // The answers of the steps in turn: listener start, proxy change, first and second question
    // whether still wanted, and whether a rollback is needed. In the last case that answer is
    // false, so the order ends at "restore?" with no rollback, but the error is still raised.
    bool listener, proxy, wantedFirst, wantedSecond, restored;
    const char* code;  // none: committed
    const char* order;
  };
  const Case cases[] = {
      {true, true, true, true, true, nullptr, "listen,wanted,proxy,wanted,commit"},
      {false, true, true, true, true, "LISTENER_FAILED", "listen,restore?,rollback"},
      {true, true, false, true, true, "CONNECTION_CANCELLED", "listen,wanted,restore?,rollback"},
      {true, false, true, true, true, "PROXY_APPLY_FAILED", "listen,wanted,proxy,restore?,rollback"},
      {true, true, true, false, true, "CONNECTION_CANCELLED", "listen,wanted,proxy,wanted,restore?,rollback"},
      {true, true, true, false, false, "CONNECTION_CANCELLED", "listen,wanted,proxy,wanted,restore?"},
  };
  for (const Case& k : cases) {
    QStringList order;
    int wanted = 0;
    MacosConnectionGate::Steps s;
    s.startListener = [&]() -> QCoro::Task<bool> { order << "listen"; co_return k.listener; };
    s.applyProxy = [&]() -> QCoro::Task<bool> { order << "proxy"; co_return k.proxy; };
    s.needsRollback = [&]() -> QCoro::Task<bool> { order << "restore?"; co_return k.restored; };
    s.rollback = [&]() -> QCoro::Task<void> { order << "rollback"; co_return; };
    s.stillWanted = [&] {
      order << "wanted";
      // Counts the questions, so the first and second can be answered differently: false at the
      // second means that the change came while the proxy was being applied.
      return ++wanted == 1 ? k.wantedFirst : k.wantedSecond;
    };
    s.commit = [&] { order << "commit"; };
    // Stays empty when the run commits, which is what a case without a code expects.
    QString code;
    try {
      Await(MacosConnectionGate::run(s));
    } catch (const AppError& e) {
      code = e.message();
    }
    EXPECT_EQ(code, k.code ? QString::fromLatin1(k.code) : QString()) << k.order;
    EXPECT_EQ(order.join(','), k.order);
  }
}

// An empty restore function counts as nothing to do: true, and the mark is cleared. An answer of
// false and a thrown error both give false and leave the mark alone, so of the three calls one
// clears it.
TEST(ProxySafety, RestoreClearsTheMarkOnlyAfterATrueAnswer) {
  int cleared = 0;
  auto setter = [&](bool v) { if (!v) ++cleared; };
  EXPECT_TRUE(Await(KalventoSystemProxySafety::restore({}, setter)));
  EXPECT_FALSE(Await(KalventoSystemProxySafety::restore([]() -> QCoro::Task<bool> { co_return false; }, setter)));
  EXPECT_FALSE(Await(KalventoSystemProxySafety::restore(
      []() -> QCoro::Task<bool> { throw AppError(QStringLiteral("X"), QStringLiteral("X")); co_return true; }, setter)));
  EXPECT_EQ(cleared, 1);
}

// ---- The connection ---------------------------------------------------------

class ListenerCore : public ConnectionCore {
 public:
  // privileged is what the core says of itself and tunUp is whether the adapter is ready. They are
  // separate so that a test can fail one while the other holds.
  bool privileged = false, listenerAnswer = true, tunUp = true;
  // An empty reply means that the core took the update; any text is its error. With one entry, the
  // first update fails and the next succeeds.
  QStringList updateReplies;  // one per update, then ""
  // listening is a state, 1 or 0, while the others count calls.
  int listening = 0, starts = 0, stops = 0, trafficCalls = 0, resets = 0, destroys = 0;
  QList<UpdateParams> updates;
  Hold trafficHold, destroyHold;

  bool usesPrivilegedCore() override { return privileged; }
  QCoro::Task<bool> startListener() override {
    ++starts;
    // A failed start leaves listening as it was, so a test can tell a listener that was stopped
    // from one that did not start.
    if (listenerAnswer) listening = 1;
    co_return listenerAnswer;
  }
  QCoro::Task<bool> stopListener() override {
    ++stops;
    listening = 0;
    co_return true;
  }
  QCoro::Task<bool> tunReady() override { co_return tunUp; }
  QCoro::Task<Traffic> getTraffic(bool) override {
    ++trafficCalls;
    // Counted before the hold, so a call that is stuck in the core still shows in trafficCalls.
    co_await trafficHold.pass();
    co_return Traffic{10, 20};
  }
  QCoro::Task<Traffic> getTotalTraffic(bool) override { co_return Traffic{100, 200}; }
  void resetTraffic() override { ++resets; }
  QCoro::Task<QString> updateConfig(UpdateParams p) override {
    updates << p;
    co_return updateReplies.isEmpty() ? QString() : updateReplies.takeFirst();
  }
  QCoro::Task<void> destroy() override {
    // Also counted before the hold: an exit that hangs here has visibly reached the core.
    ++destroys;
    co_await destroyHold.pass();
  }
};

// Collects dialogs and short notices in one list, in the order they are shown. A dialog closes at
// once without a choice, so nothing waits for a user.
class ConnectionNotices : public DialogHost {
 public:
  QStringList texts;
  bool mounted() const override { return true; }
  QCoro::Task<std::optional<bool>> open(CommonDialog d) override {
    texts.append(d.text);
    co_return std::nullopt;
  }
  void notify(const QString& text) override { texts.append(text); }
};

// The whole connection over a scripted host, core and clock. The action is declared last and so
// destroyed first, while the container, core, layer and clock that its context points to are still
// there.
class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<cells::Override> seeds = buildAppStateOverrides(AppState::atStart(Brightness::light, 14));
    Config cfg;
    // With the system proxy on, a plain connect also switches the host's proxy, and most tests
    // here rely on that; the local proxy tests turn it off.
    cfg.networkProps.systemProxy = true;
    for (auto& o : buildConfigOverrides(cfg)) seeds.push_back(std::move(o));
    global.container = std::make_unique<cells::Container>(std::move(seeds));
    c = global.container.get();
    global.setDialogHost(notices);
    // A listener held for the life of the fixture, so the cell has a reader whether or not the
    // action is watching it.
    keep = c->listen(state::realTunEnableProvider, [](const auto&, const auto&) {});
    c->notifier(state::coreStatusProvider)->setState(CoreStatus::connected);
    c->notifier(state::initProvider)->setState(true);
    host.install(registry);
    // Kept as a member so that a test can change an operation and build a new action from it, as
    // the tray test does.
    ctx = ConnectionContext{};
    ctx.container = c;
    ctx.global = &global;
    ctx.core = &core;
    ctx.proxy = &layer;
    ctx.tun = &tun;
    ctx.scheduler = &clock;
    ctx.now = [this] { return now; };
    // Writes the same flag as the proxy layer's mark, so the tests see one value whichever side
    // changes it.
    ctx.setRecoveryPending = [this](bool v) { mark = v; };
    ctx.tryStartCore = []() -> QCoro::Task<bool> { co_return false; };
    ctx.showCloseDialog = [this]() -> QCoro::Task<std::optional<bool>> {
      // Counted before the wait, so an open dialog can be seen. The choice is read after the gate,
      // which lets a test set it while the dialog is open.
      ++closeDialogs;
      const Completer<bool> g = closeGate;
      co_await g;
      co_return closeChoice;
    };
    ctx.showExitFailure = [this]() -> QCoro::Task<bool> {
      ++failureDialogs;
      bool r = false;
      // Takes the prepared answers from the front. When none are left the answer is false, which
      // ends the retries, so a failing exit cannot loop for ever.
      if (!retryAnswers.empty()) {
        r = retryAnswers.front();
        retryAnswers.pop_front();
      }
      co_return r;
    };
    ctx.saveConfig = [this]() -> QCoro::Task<void> { ++saves; co_return; };
    ctx.hide = [this] { ++hides; };
    // Counts the end of the exit in place of ending the process.
    ctx.finishExit = [this] { ++exits; };
    ctx.flushLog = []() -> QCoro::Task<void> { co_return; };
    ctx.localIp = [] { return QStringLiteral("192.0.2.7"); };
    action = std::make_unique<ConnectionAction>(ctx);
  }

  // An ASSERT needs a function returning void, and leaves only this helper: when it fails, the
  // calling test still goes on.
  void Connect() {
    Await(action->_handleStart());
    ASSERT_TRUE(action->connectedAt.has_value());
  }
  // The wall time moves before the timers fire, so a tick reads the new time. The other way round,
  // the first tick after a connect would show a run time of 0 instead of 1000.
  void Advance(int ms) {
    now = now.addMSecs(ms);
    clock.advance(milliseconds(ms));
  }
  // Changes the one field on a copy and puts that back, so the other network settings stay as the
  // test left them.
  void SetBypass(QStringList b) {
    c->notifier(state::networkSettingProvider)->update([b](const NetworkProps& p) {
      NetworkProps n = p;
      n.bypassDomain = b;
      return n;
    });
  }

  std::shared_ptr<ConnectionNotices> notices = std::make_shared<ConnectionNotices>();
  GlobalState global;
  cells::Container* c = nullptr;
  cells::Subscription keep;
  ChannelRegistry registry;
  Host host;
  bool mark = false;
  MacosTunAuthorization tun{registry};
  MacosSystemProxy proxy{registry, tun};
  SystemProxyLayer layer{proxy, RecoveryMark{[this] { return mark; }, [this](bool v) { mark = v; }}};
  ListenerCore core;
  ManualScheduler clock;
  QDateTime now = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
  Completer<bool> closeGate;
  std::optional<bool> closeChoice;
  std::deque<bool> retryAnswers;
  int closeDialogs = 0, failureDialogs = 0, saves = 0, hides = 0, exits = 0;
  ConnectionContext ctx;
  std::unique_ptr<ConnectionAction> action;
};

// Follows one connection from commit to stop. The run time is 0 at the commit and grows with the
// wall clock; two seconds give two ticks and so two traffic entries.
TEST_F(Connection, CommitStartsTheRunTimeAndTheTicks) {
  Connect();
  EXPECT_EQ(core.starts, 1);
  EXPECT_TRUE(host.calls.join(',').contains("start 7890"));
  EXPECT_TRUE(mark);
  EXPECT_TRUE(c->read(state::macosProxyReadyProvider));
  EXPECT_EQ(c->read(state::runTimeProvider), std::optional<qint64>(0));
  EXPECT_TRUE(c->read(state::isStartProvider));
  Advance(1000);
  EXPECT_EQ(c->read(state::runTimeProvider), std::optional<qint64>(1000));
  Advance(1000);
  EXPECT_EQ(c->read(state::runTimeProvider), std::optional<qint64>(2000));
  EXPECT_EQ(c->read(state::trafficsProvider).size(), 2);
  EXPECT_EQ(c->read(state::totalTrafficProvider), (Traffic{100, 200}));

  // The stop undoes all of it: proxy restored, mark cleared, listener closed, counters reset, run
  // time and traffic list emptied.
  Await(action->updateStatus(false));
  EXPECT_EQ(host.calls.last(), "restore");
  EXPECT_FALSE(mark);
  EXPECT_EQ(core.listening, 0);
  EXPECT_EQ(core.resets, 1);
  EXPECT_FALSE(c->read(state::runTimeProvider).has_value());
  EXPECT_EQ(c->read(state::trafficsProvider).size(), 0);
  // Three more seconds would bring three more calls if the ticks still ran; the count stays at the
  // two from before.
  Advance(3000);
  EXPECT_EQ(core.trafficCalls, 2);  // the ticks stopped with the connection
}

// The first start is held at the host, so the second finds it pending and joins it. The core is
// started once, both tasks finish, and pendingStart is empty again so that a later start is
// possible.
TEST_F(Connection, ConcurrentStartsShareOneAttempt) {
  host.startHold.armed = true;
  QCoro::Task<void> a = action->_handleStart();
  QCoro::Task<void> b = action->_handleStart();
  host.startHold.release();
  Await(std::move(a));
  Await(std::move(b));
  EXPECT_EQ(core.starts, 1);
  EXPECT_FALSE(action->pendingStart.has_value());
}

// The listener is already up and the host's start is on its way when the bypass list changes. Once
// the host answers, the attempt sees that it no longer matches the settings, restores the proxy
// and closes the listener instead of committing.
TEST_F(Connection, BypassChangeMidAttemptCancelsAndStopsTheListener) {
  host.startHold.armed = true;
  QCoro::Task<void> attempt = action->_handleStart();
  EXPECT_EQ(core.listening, 1);
  SetBypass({QStringLiteral("example.org")});
  host.startHold.release();
  Await(std::move(attempt));
  EXPECT_FALSE(action->connectedAt.has_value());
  EXPECT_EQ(host.calls.last(), "restore");
  EXPECT_EQ(core.listening, 0);
  EXPECT_FALSE(mark);
  // Cancelled is of no failure kind: the unknown kind's sentence.
  EXPECT_EQ(notices->texts, QStringList{message(ConnectionFailure::unknown)});
}

// The host was given port 7890 while the settings now say 7899. Committing would leave the system
// proxy pointing at the old port, so the attempt is undone as a whole.
TEST_F(Connection, APortChangeWhileTheProxyIsSetCancelsAndRollsBack) {
  host.startHold.armed = true;
  QCoro::Task<void> attempt = action->_handleStart();
  c->notifier(state::patchVantorConfigProvider)->update([](const PatchVantorConfig& p) {
    PatchVantorConfig n = p;
    n.mixedPort = 7899;
    return n;
  });
  host.startHold.release();  // the system proxy is set, then the gate sees the change
  Await(std::move(attempt));
  EXPECT_FALSE(action->connectedAt.has_value());
  EXPECT_TRUE(host.calls.join(',').contains("start 7890"));
  EXPECT_EQ(host.calls.last(), "restore");
  EXPECT_EQ(core.listening, 0);
  EXPECT_FALSE(mark);
  EXPECT_EQ(notices->texts, QStringList{message(ConnectionFailure::unknown)});
}

// The listener has to be up before the proxy is touched, or the system would be sent to a port
// where nobody listens.
TEST_F(Connection, AFalseListenerStartChangesNoProxy) {
  core.listenerAnswer = false;
  Await(action->_handleStart());
  EXPECT_FALSE(action->connectedAt.has_value());
  EXPECT_FALSE(host.calls.join(',').contains("start"));
  EXPECT_EQ(notices->texts, QStringList{message(ConnectionFailure::coreUnavailable)});
}

// tunUp is true here, so it is the missing privilege alone that fails the attempt. The listener
// step did run, as starts shows, but its result is not accepted.
TEST_F(Connection, TunWithAnUnprivilegedCoreIsNotReady) {
  c->notifier(state::realTunEnableProvider)->setState(true);
  Await(action->_handleStart());
  EXPECT_EQ(core.starts, 1);
  EXPECT_FALSE(action->connectedAt.has_value());
  EXPECT_FALSE(host.calls.join(',').contains("start"));  // no proxy switched for a failed listener step
  EXPECT_EQ(notices->texts, QStringList{message(ConnectionFailure::tunUnavailable)});
}

// The stop comes while the attempt still waits for the host. Both have to end: the stop with true,
// the attempt without a commit, and the proxy that was switched on in between is restored.
TEST_F(Connection, StopDuringAnAttemptRestoresAndStopsTheListener) {
  host.startHold.armed = true;
  QCoro::Task<void> attempt = action->_handleStart();
  QCoro::Task<bool> stop = action->handleStop();
  host.startHold.release();
  EXPECT_TRUE(Await(std::move(stop)));
  Await(std::move(attempt));
  EXPECT_FALSE(action->connectedAt.has_value());
  EXPECT_EQ(core.listening, 0);
  EXPECT_EQ(host.calls.last(), "restore");
  EXPECT_FALSE(mark);
}

// If the host refuses the restore, the system proxy may still point at our port, and closing the
// listener would cut off the traffic. So listener, mark and counters stay, and the user is told.
TEST_F(Connection, StopWithARefusedRestoreKeepsTheListener) {
  Connect();
  host.restoreAnswer = false;
  Await(action->updateStatus(false));
  EXPECT_EQ(core.listening, 1);
  EXPECT_TRUE(mark);
  EXPECT_EQ(core.resets, 0);
  EXPECT_EQ(notices->texts.last(), currentAppLocalizations().macosProxyRestoreFailed());
}

// Five ticks pass while the first traffic call is stuck. The later ones skip the core, so calls do
// not pile up, but the run time still moves on to 5000.
TEST_F(Connection, TrafficTicksSkipWhileTheCoreIsStalled) {
  Connect();
  core.trafficHold.armed = true;
  for (int i = 0; i < 5; ++i) Advance(1000);
  EXPECT_EQ(core.trafficCalls, 1);
  EXPECT_EQ(c->read(state::runTimeProvider), std::optional<qint64>(5000));
  core.trafficHold.armed = false;
  core.trafficHold.release();
  // The waiting call may finish a little after the release, and a tick before that would be
  // skipped too, so the flag is polled before the clock moves.
  EXPECT_TRUE(kt::Eventually([&] { return !action->common().trafficInFlight(); }));
  Advance(1000);
  EXPECT_EQ(core.trafficCalls, 2);
}

// The authorisation is checked before anything is changed: the configuration is compared as a
// whole, the core gets no update, and the running connection goes on. The switching flag must be
// cleared on this path too.
TEST_F(Connection, SwitchToTunUnauthorisedChangesNothing) {
  Connect();
  host.authorized = false;
  const Config before = c->read(state::configProvider);
  EXPECT_FALSE(Await(action->setConnectionMethod(false, true)));
  EXPECT_EQ(action->lastConnectionFailure, ConnectionFailure::authorizationRequired);
  EXPECT_EQ(c->read(state::configProvider), before);
  EXPECT_TRUE(action->connectedAt.has_value());
  EXPECT_TRUE(core.updates.isEmpty());
  EXPECT_FALSE(action->isSwitchingConnection);
}

// The core refuses the new settings, so the old ones are put back and sent again: one refused
// update and one that restores, two in all. The second gets the empty reply, as the list has run
// out.
TEST_F(Connection, FailingUpdateRollsBackAndResends) {
  core.updateReplies = {QStringLiteral("bad config")};
  EXPECT_FALSE(Await(action->setConnectionMethod(false, false)));
  EXPECT_EQ(core.updates.size(), 2);
  EXPECT_TRUE(c->read(state::networkSettingProvider).systemProxy);
  EXPECT_EQ(c->read(state::patchVantorConfigProvider).tun, Tun{});
  EXPECT_EQ(action->lastConnectionFailure, ConnectionFailure::unknown);
  // Without a failure: sent once, switched, nothing started.
  core.updates.clear();
  EXPECT_TRUE(Await(action->setConnectionMethod(false, false)));
  EXPECT_EQ(core.updates.size(), 1);
  EXPECT_FALSE(c->read(state::networkSettingProvider).systemProxy);
  // No connection was running before the change, so none is started after it.
  EXPECT_EQ(core.starts, 0);
}

// A running connection is stopped, changed and started again: starts counts the connect and the
// resume. With both flags off, the resumed connection leaves the host's proxy alone, so there is
// still a single start call.
TEST_F(Connection, SwitchWhileRunningStopsAndResumes) {
  Connect();
  EXPECT_TRUE(Await(action->setConnectionMethod(false, false)));
  EXPECT_EQ(core.starts, 2);
  EXPECT_TRUE(action->connectedAt.has_value());
  // The stop restored the proxy; local proxy only switches nothing on again.
  EXPECT_EQ(host.calls.count("restore"), 1);
  EXPECT_EQ(host.calls.filter("start").size(), 1);
  EXPECT_FALSE(mark);
}

// The exit restores the proxy before it stops the core, and a refusal ends it there, so the core
// is not destroyed. No retry answer was prepared, so the failure dialog is shown once and the app
// stays open.
TEST_F(Connection, RefusedRestoreAtExitShowsTheFailureAndBlocksStarts) {
  Connect();
  host.restoreAnswer = false;
  Await(action->system().handleExit());
  EXPECT_EQ(failureDialogs, 1);
  EXPECT_EQ(exits, 0);
  EXPECT_FALSE(action->system().isExiting);
  // isExiting falls back to false, but exitRequested stays set, and it is what blocks new
  // connections from here on.
  EXPECT_TRUE(action->system().exitRequested);
  EXPECT_EQ(core.destroys, 0);
  notices->texts.clear();
  Await(action->updateStatus(true));
  EXPECT_EQ(notices->texts, QStringList{currentAppLocalizations().safeExitBlockedTip()});
  EXPECT_EQ(core.starts, 1);
  // The proxy layer refuses by itself as well, so a switch on that goes past the connection is
  // stopped too.
  EXPECT_FALSE(Await(layer.applySystemProxyState(true, 7890)));
}

// The limit is 5 s for each try. At 4999 ms no dialog is open; at 5000 the first one opens, is
// answered with a retry, and the core is asked again. After another 5000 ms the second dialog is
// answered false and the exit gives up.
TEST_F(Connection, HungCoreFailsTheExitAtFiveSecondsAndRetryRestoresFirst) {
  Connect();
  core.destroyHold.armed = true;
  retryAnswers = {true, false};
  QCoro::Task<void> exiting = action->system().handleExit();
  EXPECT_EQ(core.destroys, 1);
  // Read after the first proxy step, so that the later comparison shows whether the retry sent
  // another restore.
  const int restores = host.calls.count("restore");
  Advance(4999);
  EXPECT_EQ(failureDialogs, 0);
  Advance(1);
  EXPECT_EQ(failureDialogs, 1);
  EXPECT_EQ(core.destroys, 2);  // retried, after the proxy step
  EXPECT_EQ(host.calls.count("restore"), restores);  // the mark is clear: nothing to send
  Advance(5000);
  Await(std::move(exiting));
  EXPECT_EQ(failureDialogs, 2);
  EXPECT_EQ(exits, 0);
  // Lets the held destroy calls finish while the core they belong to still exists.
  core.destroyHold.armed = false;
  core.destroyHold.release();
}

TEST_F(Connection, GoodExitRunsEveryStep) {
  Connect();
  // Must be in place before the exit begins, or its first lines would be missed. The stages are
  // compared in order: the proxy is restored before the core is stopped.
  kt::LogCapture logs;
  Await(action->system().handleExit());
  EXPECT_EQ(logs.lines.filter("safe_exit").replaceInStrings("[APP] ", ""),
            (QStringList{"safe_exit stage=begin", "safe_exit stage=proxy_restored",
                         "safe_exit stage=core_stopped", "safe_exit stage=complete"}));
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(core.destroys, 1);
  EXPECT_EQ(failureDialogs, 0);
  EXPECT_FALSE(mark);
}

// No choice means cancel, which is different from false: nothing is saved, hidden or ended. The
// gate is completed beforehand, so the dialog answers at once.
TEST_F(Connection, ACancelledCloseDialogKeepsTheWindowAndTheAppRunning) {
  Connect();
  closeChoice = std::nullopt;
  closeGate.complete(true);
  Await(action->system().handleClose());
  EXPECT_EQ(closeDialogs, 1);
  EXPECT_EQ(hides, 0);
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(core.destroys, 0);
  // Had this flag stayed set, the next close would be taken for a second click and show no dialog.
  EXPECT_FALSE(action->system().isCloseDialogOpen);
  EXPECT_TRUE(action->connectedAt.has_value());
  // Asked again on the next close.
  Await(action->system().handleClose());
  EXPECT_EQ(closeDialogs, 2);
}

// The second close returns at once because a dialog is already open, which is why it can be
// awaited before the gate is completed. The answer false then saves the configuration and hides
// the window without an exit.
TEST_F(Connection, TwoQuickClosesShowOneDialog) {
  QCoro::Task<void> first = action->system().handleClose();
  QCoro::Task<void> second = action->system().handleClose();
  Await(std::move(second));
  closeChoice = false;
  closeGate.complete(true);
  Await(std::move(first));
  EXPECT_EQ(closeDialogs, 1);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(hides, 1);
  // A choice passed in takes the place of the dialog, so the window is hidden and the dialog count
  // stays at one.
  Await(action->system().handleClose(false));
  EXPECT_EQ(closeDialogs, 1);
  EXPECT_EQ(hides, 2);
}

// Without a tray icon a hidden window could not be brought back, so it is minimised instead. The
// same action then hides it once tray turns true, so the tray is asked about at each close.
TEST_F(Connection, ToTrayWithoutATrayMinimisesTheWindow) {
  int minimized = 0;
  bool tray = false;
  ctx.trayAvailable = [&] { return tray; };
  ctx.minimize = [&] { ++minimized; };
  action = std::make_unique<ConnectionAction>(ctx);
  Await(action->system().handleClose(false));
  EXPECT_EQ(minimized, 1);
  EXPECT_EQ(hides, 0);
  tray = true;
  Await(action->system().handleClose(false));
  EXPECT_EQ(minimized, 1);
  EXPECT_EQ(hides, 1);
}

TEST_F(Connection, VisibilityFlipsOnlyWithAWindowAndTheLocalAddressComesLater) {
  action->system().updateVisible();  // no window: nothing
  EXPECT_EQ(hides, 0);
  // An old address is put in first, so the test can show that it is cleared at once and not kept
  // until the new one arrives.
  c->notifier(state::localIpProvider)->setState(QStringLiteral("10.0.0.9"));
  action->system().updateLocalIp();
  EXPECT_FALSE(c->read(state::localIpProvider).has_value());
  // The new address is filled in after a delay of 300 ms: at 299 the cell is still empty, one more
  // millisecond fills it.
  Advance(299);
  EXPECT_FALSE(c->read(state::localIpProvider).has_value());
  Advance(1);
  EXPECT_EQ(c->read(state::localIpProvider), std::optional<QString>(QStringLiteral("192.0.2.7")));
}

// Three steps of the mode lead through global and direct to rule. updateStart connects or
// disconnects depending on the present state, and gives nothing to await, so both results are
// polled for.
TEST_F(Connection, ModeCyclesAndStartToggles) {
  const auto mode = [&] { return c->read(state::patchVantorConfigProvider).mode; };
  action->common().updateMode();
  EXPECT_EQ(mode(), Mode::global);
  action->common().updateMode();
  EXPECT_EQ(mode(), Mode::direct);
  action->common().updateMode();
  EXPECT_EQ(mode(), Mode::rule);
  action->common().updateStart();
  EXPECT_TRUE(kt::Eventually([&] { return action->connectedAt.has_value(); }));
  action->common().updateStart();
  EXPECT_TRUE(kt::Eventually([&] { return !c->read(state::runTimeProvider).has_value(); }));
}

}  // namespace
}  // namespace kalvento
