// The line re-synced after the network comes back, with the network's state
// read from real links in a namespace of the test's own: a veth pair taken
// down and up again.

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>

#include "manager/proxy_manager.h"
#include "service/line_auto_sync.h"
#include "testing/app_test_util.h"
#include "testing/peer.h"

namespace kalvento {
namespace {

namespace kt = ::kalvento::testing;
using namespace std::chrono_literals;

// Both the subscription and the downloaded config take their revision from this hash of the same
// text, so the two agree whatever yaml holds.
QString revisionOf(const QString& yaml) {
  return QString::fromLatin1(QCryptographicHash::hash(yaml.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The service, reachable only while the test says the link is up.
class OutageRemote : public KalventoResourceRemote {
 public:
  // Keeps answering during the outage, as fetchConfig does; the unreachable service is played by
  // fetchSubscription alone. The null expires_at stands beside an active plan with all 10 of its
  // 10 bytes left.
  QCoro::Task<QJsonObject> fetchPlan(QString) override {
    QJsonObject plan{{"name", "Basic"},
                     {"status", "active"},
                     {"traffic", QJsonObject{{"used_bytes", 0}, {"total_bytes", 10}, {"remaining_bytes", 10}}},
                     {"expires_at", QJsonValue()}};
    co_return plan;
  }
  QCoro::Task<QJsonObject> fetchSubscription(QString) override {
    // Thrown before the counter moves, so subscriptions counts answered requests and a sync during
    // the outage leaves it unchanged. The code given here is the one the test later finds as the
    // line's warning.
    if (!reachable) throw KalventoApiException("NETWORK_UNAVAILABLE", "网络不可用");
    ++subscriptions;
    QJsonObject s{{"revision", revisionOf(yaml)},
                  {"generated_at", "2026-08-14T07:00:00Z"},
                  {"node_count", 1},
                  {"config_endpoint", "/api/client/v1/subscription/config"},
                  {"update_interval_seconds", 86400}};
    co_return s;
  }
  QCoro::Task<KalventoDownloadedConfig> fetchConfig(std::optional<QString>, QString) override {
    co_return KalventoDownloadedConfig{yaml, revisionOf(yaml)};
  }
  QCoro::Task<QStringList> resolveSubscriptionBaseUrls(bool) override { co_return QStringList{}; }
  bool reachable = true;
  int subscriptions = 0;
  QString yaml = "proxies: []\n";
};

class AnyText : public KalventoConfigValidator {
 public:
  // Accepts whatever it is given, so a config with an empty proxy list is enough for a line to
  // become ready.
  QCoro::Task<void> validate(QString) override { co_return; }
};

class Applied : public KalventoProfileAdapter {
 public:
  QCoro::Task<KalventoProfileApplyResult> apply(KalventoCachedConfig, std::function<bool()>) override {
    co_return KalventoProfileApplyResult{};
  }
  QCoro::Task<void> deactivate() override { co_return; }
};

TEST(LineResyncNetns, ALinkBackUpReSyncsAfterTheRecoveryDelay) {
  REQUIRE_NETNS();
  std::string why;
  // The process id in the name keeps test processes that run at the same time from claiming the
  // same namespace.
  auto ns = kt::NetNs::Create("kv-resync-" + std::to_string(::getpid()), &why);
  ASSERT_TRUE(ns) << why;
  int route = -1;
  // Entering a namespace affects the calling thread, and a socket stays in the one it was opened
  // in. A short-lived thread therefore opens it and the test's own thread never moves. The join
  // makes route readable without a lock; it stays -1 if entering failed.
  std::thread([&] {
    if (ns->Enter()) route = LinkMonitor::openRouteSocket();
  }).join();
  ASSERT_GE(route, 0);
  ASSERT_TRUE(ns->Ip({"link", "add", "kr0", "type", "veth", "peer", "name", "kr1"}).ok());
  // A veth end has a carrier while both ends are up, so both are raised here, and taking kr0 down
  // later is enough to cut the pair.
  ASSERT_TRUE(ns->Ip({"link", "set", "kr0", "up"}).ok());
  ASSERT_TRUE(ns->Ip({"link", "set", "kr1", "up"}).ok());
  LinkMonitor monitor(route);

  QTemporaryDir dir;
  OutageRemote remote;
  AnyText validator;
  FileKalventoConfigCache cache(dir.filePath("line-cache"));
  cells::Container c;
  // The delay is the app's setting; a short one keeps the test short.
  c.notifier(state::kalventoNetworkRecoveryDelayProvider)->setState(300ms);
  auto env = std::make_shared<KalventoLineEnvironment>();
  env->repository = std::make_shared<DefaultKalventoResourceRepository>(
      remote, cache, validator, [](const QString&, const DiagnosticFields&, LogLevel) {});
  env->adapter = std::make_shared<Applied>();
  env->log = [](const QString&, const DiagnosticFields&, LogLevel) {};
  c.notifier(state::kalventoLineEnvironmentProvider)->setState(env);
  auto network = c.notifier(state::kalventoNetworkAvailabilityProvider);
  QObject::connect(&monitor, &LinkMonitor::changed, [network](const QStringList& kinds) { network->updateFromKinds(kinds); });
  ASSERT_TRUE(kt::Eventually([&] { return monitor.current() == QStringList{"ethernet"}; }, 20000))
      << monitor.current().join(',').toStdString();
  // The signal reports changes, so a link that was already up when the monitor was made would
  // never be announced. The current kinds are handed over once by hand.
  network->updateFromKinds(monitor.current());
  // The subscription is held until the test ends. Its callback is empty because the test reads the
  // line's state directly.
  cells::Subscription coordinator = c.listen(state::kalventoLineAutoSyncCoordinatorProvider, [](const auto&, const auto&) {});

  KalventoAuthState auth;
  auth.status = KalventoAuthStatus::active;
  auth.account = QJsonObject{{"id", 5}};
  // The active account sets off the first sync. Its id, 5, also picks the cache directory used
  // below.
  c.notifier(state::kalventoAuthControllerProvider)->setState(auth);
  const auto line = [&] { return c.read(state::kalventoLineControllerProvider); };
  ASSERT_TRUE(kt::Eventually([&] { return line().status == KalventoLineStatus::ready; }, 10000));
  // Nothing else downloads this line for a day.
  QFile::remove(cache.accountDirectory(5) + "/official-line-cache.json");

  // The link goes; a sync meanwhile keeps the line with the network's failure.
  ASSERT_TRUE(ns->Ip({"link", "set", "kr0", "down"}).ok());
  ASSERT_TRUE(kt::Eventually([&] { return network->state() == false; }, 20000));
  remote.reachable = false;
  auto lineController = c.notifier(state::kalventoLineControllerProvider);
  // The sync completes with true although the service can't be reached; the failure shows in the
  // line's warning code.
  EXPECT_TRUE(kt::Await(lineController->startSync()));
  ASSERT_EQ(line().warningCode, "NETWORK_UNAVAILABLE");
  // Taken after the failed sync, which added nothing, so the one request expected later is
  // measured from here.
  const int before = remote.subscriptions;

  // It comes back: one sync, after the delay.
  remote.reachable = true;
  ASSERT_TRUE(ns->Ip({"link", "set", "kr0", "up"}).ok());
  ASSERT_TRUE(kt::Eventually([&] { return network->state() == true; }, 20000));
  // This has to run within the 300 ms delay set above, so no slow step belongs between the wait
  // and this check.
  EXPECT_EQ(remote.subscriptions, before);  // not before the delay
  ASSERT_TRUE(kt::Eventually([&] { return line().status == KalventoLineStatus::ready; }, 10000));
  // Exactly one more request: the link's return must not set off several syncs.
  EXPECT_EQ(remote.subscriptions, before + 1);
  EXPECT_FALSE(line().warningCode);
}

}  // namespace
}  // namespace kalvento
