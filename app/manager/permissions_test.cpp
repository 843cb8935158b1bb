// The permission check over a scripted "wifi_ssid" host.

#include "manager/permissions.h"

#include <gtest/gtest.h>

#include "actions/native_channels.h"
#include "manager/proxy_manager.h"
#include "state/app_state.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"
#include "testing/cells_test_util.h"

namespace kalvento {
namespace permissions_test {

using P = WifiSsidPermission;

// Answers the channel's calls with numbers the test sets, and records each method in order. As the
// cases below show, 0 is granted, 1 denied and 2 permanently denied. The handler captures this, so
// a Host must stay where it was built.
struct Host {
  ChannelRegistry channels;
  WifiSsidManager wifi{channels};
  Json check = 0, request = 0;
  std::optional<OneShot<Json>> held;  // a request that waits for the test
  QStringList calls;
  Host() {
    channels.setHandler(QStringLiteral("wifi_ssid"), [this](QString method, Json) -> QCoro::Task<Json> {
      calls << method;
      if (method == u"checkPermission") co_return check;
      if (method == u"requestPermission") {
        if (held) {
          // Waits on a copy, so the handler does not go back to held after the test has reset it.
          OneShot<Json> wait = *held;
          co_return co_await wait;
        }
        co_return request;
      }
      co_return Json("cafe");
    });
  }
};

// The stored permission is written before any check runs, so each test picks the state that the
// first answer meets.
std::unique_ptr<cells::Container> Start(QStringList excluded, P stored) {
  Config config;
  config.excludeSSIDs = std::move(excluded);
  auto c = testing::StartContainer(AppState::atStart(Brightness::light, kLinuxOsMajorVersion), config);
  c->notifier(state::locationPermissionsProvider)->setState(stored);
  return c;
}

TEST(Permissions, TheStateIsStoredAndADenialAskedForOnlyWithExcludedNetworks) {
  struct Case {
    const char* what;
    P stored;
    int check;
    QStringList excluded;
    int request;
    P after;
    QStringList calls;
    std::optional<QString> ssid;
  };
  const QStringList home{"home"};
  // In the refused row the check gives 1, "home" is excluded, the request gives 1 again, and so
  // the name "cafe" is read and stored. The other rows leave the SSID empty, because getSsid is
  // not reached.
  const Case cases[] = {
      {"granted", P::denied, 0, home, 0, P::granted, {"checkPermission"}, std::nullopt},
      {"denied, nothing excluded", P::granted, 1, {}, 0, P::denied, {"checkPermission"}, std::nullopt},
      {"denied, asked, granted", P::denied, 1, home, 0, P::granted, {"checkPermission", "requestPermission"},
       std::nullopt},
      {"denied, asked, refused: the name read", P::denied, 1, home, 1, P::denied,
       {"checkPermission", "requestPermission", "getSsid"}, QString("cafe")},
      {"a permanent refusal stays over a denial", P::permanentlyDenied, 1, {}, 0, P::permanentlyDenied,
       {"checkPermission"}, std::nullopt},
      {"a permanent refusal gives way to a grant", P::permanentlyDenied, 0, home, 0, P::granted, {"checkPermission"},
       std::nullopt},
      {"permanently refused: never asked", P::denied, 2, home, 0, P::permanentlyDenied, {"checkPermission"},
       std::nullopt},
  };
  for (const Case& k : cases) {
    // A new host and container for each row, so no recorded call or stored state carries over.
    Host host;
    host.check = k.check;
    host.request = k.request;
    auto c = Start(k.excluded, k.stored);
    Permissions permissions(*c, host.wifi);
    // Awaited directly and not through check(), which keeps the battery check out and would not
    // swallow an exception.
    testing::Await(permissions.checkLocationPermissions());
    EXPECT_EQ(c->read(state::locationPermissionsProvider), k.after) << k.what;
    EXPECT_EQ(host.calls, k.calls) << k.what;
    EXPECT_EQ(c->read(state::currentSSIDProvider), k.ssid) << k.what;
  }
}

TEST(Permissions, OneRequestAtATimeAndABadAnswerLeavesTheStateAlone) {
  Host host;
  host.check = 1;
  // An unfilled value keeps the request waiting, as a prompt the user has not answered would.
  host.held.emplace();
  auto c = Start({"home"}, P::denied);
  Permissions permissions(*c, host.wifi);
  permissions.check();
  ASSERT_TRUE(testing::Eventually([&] { return host.calls.contains("requestPermission"); }));
  // Back to the foreground while the user is still asked: no second prompt.
  permissions.check();
  ASSERT_TRUE(testing::Eventually([&] { return host.calls.count("checkPermission") == 2; }));
  // Gives a wrong second request time to show up before the count is taken.
  testing::Settle();
  EXPECT_EQ(host.calls.count("requestPermission"), 1);
  host.held->fill(Json(0));
  ASSERT_TRUE(testing::Eventually([&] { return c->read(state::locationPermissionsProvider) == P::granted; }));
  // From here the handler answers from request at once.
  host.held.reset();
  // Asked again once the first request is over.
  host.request = 1;
  // The check still answers 1, so the grant just stored turns back into a denial and the question
  // is put again.
  permissions.check();
  ASSERT_TRUE(testing::Eventually([&] { return host.calls.count("requestPermission") == 2; }));

  // An answer outside the list fails the check, which is logged; the stored
  // state stays and the battery check still runs.
  Host bad;
  // 7 lies outside 0 to 2, so the conversion throws before the stored permission is touched.
  bad.check = 7;
  auto d = Start({"home"}, P::granted);
  // Starts as true so that the false awaited below can only come from the check.
  d->notifier(state::batteryOptimizationDisableProvider)->setState(true);
  Permissions other(*d, bad.wifi);
  other.check();
  ASSERT_TRUE(testing::Eventually([&] { return !d->read(state::batteryOptimizationDisableProvider); }));
  EXPECT_EQ(d->read(state::locationPermissionsProvider), P::granted);
  EXPECT_EQ(bad.calls, QStringList{"checkPermission"});
  // The loading mark must be down again once the battery check is over.
  EXPECT_FALSE(d->read(state::loadingProvider(LoadingTag::batteryOptimization)));
}

}  // namespace permissions_test
}  // namespace kalvento
