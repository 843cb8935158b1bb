// The proxy, connectivity and theme managers over a scripted core and host.

#include "manager/proxy_manager.h"

#include <gtest/gtest.h>

#include "actions/native_channels.h"
#include "core/completer.h"
#include "state/app_state.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"
#include "testing/cells_test_util.h"

namespace kalvento {
namespace proxy_manager_test {

// A scripted core and platform host for the manager. Each step is a coroutine that notes its name
// in calls, so a test can check which steps ran and in what order, and it answers with whatever
// the matching field holds at that moment.
struct Host {
  QStringList calls;
  std::optional<bool> applyAnswer = true;
  bool listenerAnswer = true;
  // Empty until the manager first reports a recovery mark, so a test can tell "never set" from
  // "set to false".
  std::optional<bool> pending;
  std::optional<Completer<bool>> hold;  // holds the next apply until released
  QStringList failures;

  ProxyManager::Steps steps() {
    ProxyManager::Steps s;
    s.exitRequested = [] { return false; };
    s.startListener = [this]() -> QCoro::Task<bool> {
      calls << "startListener";
      co_return listenerAnswer;
    };
    s.stopListener = [this]() -> QCoro::Task<bool> {
      calls << "stopListener";
      co_return true;
    };
    s.tunReady = [this]() -> QCoro::Task<bool> {
      calls << "tunReady";
      co_return true;
    };
    s.apply = [this](bool on, int port, QStringList bypass) -> QCoro::Task<std::optional<bool>> {
      calls << (on ? QStringLiteral("apply on %1 %2").arg(port).arg(bypass.join(',')) : QStringLiteral("apply off"));
      if (hold) {
        // A copy of the completer shares its state with the test's own. Waiting on the copy lets
        // the test reset hold, so that later applies pass, while this one still waits.
        const Completer<bool> h = *hold;
        co_await h;
      }
      // Read after the wait, so a held apply answers with the value set by the time of its
      // release.
      co_return applyAnswer;
    };
    s.setRecoveryPending = [this](bool v) { pending = v; };
    s.handleFailure = [this](std::exception_ptr e) -> QCoro::Task<void> {
      // Only an AppError is turned into a code. Another exception type would leave this coroutine
      // instead of being listed as a failure.
      try {
        std::rethrow_exception(e);
      } catch (const AppError& a) {
        failures << a.code();
      }
      co_return;
    };
    return s;
  }
};

// Puts a manager over a container whose config excludes the network "Cafe". The manager is
// declared last and so destroyed first, while the container it refers to and the host its steps
// point into still exist.
struct Fixture {
  std::unique_ptr<cells::Container> c;
  Host host;
  std::unique_ptr<ProxyManager> manager;
  explicit Fixture(bool systemProxy = true) {
    Config config;
    config.networkProps.systemProxy = systemProxy;
    config.excludeSSIDs = {"Cafe"};
    c = testing::StartContainer(AppState::atStart(Brightness::light, 11), config);
    manager = std::make_unique<ProxyManager>(*c, host.steps());
  }
  // The connect flow: the proxy applied and marked ready, then the run time.
  void connect() {
    // Ready is set before the run time, so when the core starts to count as running the proxy
    // already counts as applied. The tests rely on connect() making no host call.
    c->notifier(state::macosProxyReadyProvider)->setState(true);
    c->notifier(state::runTimeProvider)->setState(1000);
  }
  void setSystemProxy(bool on) {
    // Changes one field of the current settings, so the port and the bypass list stay as they
    // were.
    c->notifier(state::networkSettingProvider)->update([on](NetworkProps p) {
      p.systemProxy = on;
      return p;
    });
  }
  bool ready() { return c->read(state::macosProxyReadyProvider); }
};

// The setting is on from the start, yet the proxy is left alone until something changes while the
// core runs. Starting and stopping belong to other flows, and a call here would repeat their work.
TEST(ProxyManager, NothingAtStartNorOnTheConnectFlowsOwnApply) {
  Fixture f;
  EXPECT_TRUE(f.host.calls.isEmpty());
  f.connect();
  EXPECT_TRUE(f.host.calls.isEmpty());
  EXPECT_TRUE(f.ready());
  // Stopped: the stop flow restores the proxy itself.
  f.c->notifier(state::runTimeProvider)->setState(std::nullopt);
  EXPECT_TRUE(f.host.calls.isEmpty());
}

TEST(ProxyManager, TheSettingSwitchesTheProxyWhileConnectedAndMarksTheRecovery) {
  Fixture f;
  f.connect();
  f.setSystemProxy(false);
  // Switching the setting off still makes sure the listener runs: only the system proxy goes, the
  // core goes on serving.
  EXPECT_EQ(f.host.calls, (QStringList{"startListener", "apply off"}));
  EXPECT_EQ(f.host.pending, false);
  // Ready means that the wanted state has been reached, not that the proxy is on, so it is true
  // after "apply off" as well.
  EXPECT_TRUE(f.ready());
  f.setSystemProxy(true);
  // The first two calls belong to the switch-off, so mid(2) leaves just those of the switch-on.
  EXPECT_EQ(f.host.calls.mid(2), (QStringList{"startListener", "apply on 7890 " +
                                                  f.c->read(state::networkSettingProvider).bypassDomain.join(',')}));
  EXPECT_EQ(f.host.pending, true);
  EXPECT_TRUE(f.ready());
  EXPECT_FALSE(f.host.calls.contains("stopListener"));  // the core kept running
}

TEST(ProxyManager, AnExcludedNetworkSuspendsAndLeavingItResumes) {
  Fixture f;
  f.connect();
  f.c->notifier(state::currentSSIDProvider)->setState(QStringLiteral("Cafe"));
  // The reverse of resuming: the proxy is turned off while the listener still runs, and only then
  // is the listener stopped. Resuming starts the listener before it applies the proxy.
  EXPECT_EQ(f.host.calls, (QStringList{"apply off", "stopListener"}));
  // A suspended proxy is not ready, unlike one switched off by the setting.
  EXPECT_FALSE(f.ready());
  EXPECT_EQ(f.host.pending, false);
  f.c->notifier(state::currentSSIDProvider)->setState(QStringLiteral("Home"));
  EXPECT_EQ(f.host.calls.mid(2).first(), "startListener");
  EXPECT_TRUE(f.host.calls.last().startsWith("apply on 7890"));
  EXPECT_TRUE(f.ready());
  EXPECT_EQ(f.host.pending, true);
}

TEST(ProxyManager, FailuresReachTheSetupActionAndTheChainGoesOn) {
  Fixture f;
  f.connect();
  f.host.applyAnswer = std::nullopt;  // neither: nothing changes, nothing reported
  f.setSystemProxy(false);
  EXPECT_FALSE(f.ready());
  // This asks whether the optional holds a value, not whether the value is false:
  // setRecoveryPending was never called.
  EXPECT_FALSE(f.host.pending);
  EXPECT_TRUE(f.host.failures.isEmpty());
  f.host.applyAnswer = false;
  f.setSystemProxy(true);
  // A plain false is a failure and reaches handleFailure as an AppError, whereas the empty answer
  // above was passed over in silence.
  EXPECT_EQ(f.host.failures, QStringList{"PROXY_APPLY_FAILED"});
  // applyAnswer is still false here. Had apply run after the failed listener, a second
  // PROXY_APPLY_FAILED could have shown up, but the list gains LISTENER_FAILED alone.
  f.host.listenerAnswer = false;
  f.setSystemProxy(false);
  EXPECT_EQ(f.host.failures, (QStringList{"PROXY_APPLY_FAILED", "LISTENER_FAILED"}));
  f.host.listenerAnswer = true;
  f.host.applyAnswer = true;
  // An earlier failure must not block the chain: the next change runs normally and leaves nothing
  // pending.
  f.setSystemProxy(true);
  EXPECT_TRUE(f.ready());
  EXPECT_EQ(f.manager->pending(), 0);
}

TEST(ProxyManager, ABurstEndsWithTheNewestStateApplied) {
  Fixture f;
  f.connect();
  Completer<bool> gate;
  // The host keeps a copy, but completing gate releases it, since both share one state.
  f.host.hold = gate;
  f.setSystemProxy(false);  // held in the host
  f.host.hold.reset();
  f.setSystemProxy(true);
  f.setSystemProxy(false);
  f.setSystemProxy(true);
  // One update is running, held in apply, and the three later toggles wait behind it: 1 + 3 = 4.
  EXPECT_EQ(f.manager->pending(), 4);
  EXPECT_EQ(f.host.calls, (QStringList{"startListener", "apply off"}));
  // One after the other, each with the state as it is when it starts.
  gate.complete(true);
  // Completing the gate resumes the held update and runs the waiting ones before complete()
  // returns, so there is nothing to wait for here.
  EXPECT_EQ(f.manager->pending(), 0);
  // The toggles went off, on, off, on. The second "off" never reaches the host, because by the
  // time its update starts the state is already the final "on".
  EXPECT_EQ(f.host.calls.count("apply off"), 1);
  EXPECT_TRUE(f.host.calls.last().startsWith("apply on 7890"));
  EXPECT_EQ(f.host.pending, true);
  EXPECT_TRUE(f.ready());
}

TEST(Connectivity, TheSsidFollowsWifiAndTheHandlerIsToldAtOnce) {
  auto c = testing::StartContainer(AppState::atStart(Brightness::light, 11));
  // While this is empty the SSID lookup throws; otherwise the lookup waits for the completer held
  // here.
  std::optional<Completer<std::optional<QString>>> answer;
  // Pairs the reported kinds with the SSID as it stood when the handler was called, which shows
  // the order of the two changes.
  QList<std::pair<QStringList, std::optional<QString>>> told;
  ConnectivityManager::Steps s;
  s.getSsid = [&]() -> QCoro::Task<std::optional<QString>> {
    if (!answer) throw std::runtime_error("no wifi service");
    // The lookup keeps its own copy, so putting a new completer in answer does not redirect a
    // lookup already waiting.
    const Completer<std::optional<QString>> a = *answer;
    co_return co_await a;
  };
  s.onConnectivityChanged = [&](const QStringList& kinds) { told.append({kinds, c->read(state::currentSSIDProvider)}); };
  ConnectivityManager m(*c, s);
  answer = Completer<std::optional<QString>>();
  m.report({"wifi"});
  ASSERT_EQ(told.size(), 1);  // before the SSID has come
  answer->complete(QStringLiteral("Home"));
  EXPECT_EQ(c->read(state::currentSSIDProvider), QStringLiteral("Home"));
  // Off Wi-Fi: cleared before the handler hears of it.
  m.report({"ethernet"});
  EXPECT_EQ(told.last().second, std::nullopt);
  // A failing lookup keeps the SSID; a late answer for an old report is dropped.
  c->notifier(state::currentSSIDProvider)->setState(QStringLiteral("Kept"));
  // With no completer the lookup throws. The exception must stay inside the manager, and report()
  // returns as usual.
  answer.reset();
  m.report({"wifi"});
  EXPECT_EQ(c->read(state::currentSSIDProvider), QStringLiteral("Kept"));
  answer = Completer<std::optional<QString>>();
  m.report({"wifi"});
  Completer<std::optional<QString>> stale = *answer;
  // This newer report clears "Kept" and outdates the waiting lookup, so completing that one must
  // not write "Late" over the empty SSID.
  m.report({"none"});
  stale.complete(QStringLiteral("Late"));
  EXPECT_EQ(c->read(state::currentSSIDProvider), std::nullopt);
}

TEST(WifiSsid, PermissionsIndexTheListAndOthersAreRangeErrors) {
  ChannelRegistry channels;
  Json reply;
  // The handler captures reply by reference and ignores the method name, so each assignment below
  // scripts the next answer, whichever call asks for it.
  channels.setHandler("wifi_ssid", [&](QString, Json) -> QCoro::Task<Json> { co_return reply; });
  WifiSsidManager m(channels);
  // The host answers with a position in the enum: 0 is granted, 1 denied, 2 permanentlyDenied.
  // Reordering the enumerators would change what the answers mean.
  reply = 0;
  EXPECT_EQ(testing::Await(m.checkPermission()), WifiSsidPermissionAnswer::granted);
  reply = 2;
  EXPECT_EQ(testing::Await(m.requestPermission()), WifiSsidPermissionAnswer::permanentlyDenied);
  reply = nullptr;
  EXPECT_EQ(testing::Await(m.checkPermission()), WifiSsidPermissionAnswer::denied);
  // The first value past the last enumerator.
  reply = 3;
  EXPECT_THROW(testing::Await(m.checkPermission()), std::range_error);
  reply = "Home";
  EXPECT_EQ(testing::Await(m.getSsid()), QStringLiteral("Home"));
  reply = nullptr;
  EXPECT_EQ(testing::Await(m.getSsid()), std::nullopt);
}

TEST(ThemeManager, TheTextScaleStaysWithinItsRange) {
  struct Case {
    bool enable;
    double scale, platform, applied;
  };
  // The limits apply to both sources. With the setting on, 2.0 is cut to 1.4, 0.5 is raised to
  // 0.8, and 1.1 wins over a platform factor of 2.0. With it off the setting's 2.0 is ignored for
  // the platform's 1.2, and a platform factor of 3.0 is cut to 1.4.
  for (const Case& k : {Case{true, 2.0, 1.0, 1.4}, Case{true, 0.5, 1.0, 0.8}, Case{true, 1.1, 2.0, 1.1},
                        Case{false, 2.0, 1.2, 1.2}, Case{false, 1.0, 3.0, 1.4}}) {
    Config config;
    config.themeProps.textScale = TextScale{k.enable, k.scale};
    auto c = testing::StartContainer(AppState::atStart(Brightness::light, 11), config);
    EXPECT_DOUBLE_EQ(themeTextScale(*c, k.platform), k.applied) << k.scale << " " << k.platform;
  }
}

}  // namespace proxy_manager_test
}  // namespace kalvento
