/*
 * Checks the app-state cells, the settings cells and the cells that decide whether the connection
 * counts as started. A test builds a container with startContainer, or a bare one with no seeds,
 * writes through a cell's notifier and reads the result back from the container. A Told put on a
 * cell before the writes counts the changes its watchers hear of, and also keeps an autoDispose
 * cell alive while it exists. Time moves only when a test advances its ManualScheduler, so the
 * waits of the loading flag and of saving are exact.
 */
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

#include "common/credential_store.h"
#include "common/preferences.h"
#include "state/app_state.h"
#include "state/network_detection.h"
#include "state/catalogue.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"
#include "testing/cells_test_util.h"

namespace kalvento::state {
namespace {

using cells::Container;
using cells::Override;
using kalvento::testing::Await;

// The container start-up makes: the app-state seeds, then the settings'.
std::unique_ptr<Container> startContainer(const Config& config = Config{}, std::vector<Override> extra = {}) {
  // The 14 given here is the system's major version, which versionProvider later reads back. The
  // extra overrides let a test put its own scheduler or core in place of the start-up one.
  return kalvento::testing::StartContainer(AppState::atStart(Brightness::light, 14), config, std::move(extra));
}

using kalvento::testing::Told;

TEST(Catalogue, SeedsComeInTheirOrders) {
  // Order matters as well as content, so the seeds are compared position by position. A new seed
  // needs its place in this list and a new count below.
  const auto app = buildAppStateOverrides(AppState::atStart(Brightness::dark, 14));
  // Cells are told apart by address: an entry matches only if it is the very same global cell
  // object, not one with an equal name.
  const std::vector<const void*> appOrder = {
      &initProvider, &backBlockProvider, &currentPageLabelProvider, &packagesProvider, &sortNumProvider,
      &viewSizeProvider, &sideWidthProvider, &delayDataSourceProvider, &groupsProvider, &checkIpNumProvider,
      &systemBrightnessProvider, &runTimeProvider, &providersProvider, &localIpProvider, &requestsProvider,
      &versionProvider, &logsProvider, &trafficsProvider, &totalTrafficProvider, &realTunEnableProvider,
      &systemUiOverlayStyleStateProvider, &coreStatusProvider};
  // The size is asserted first because the loop indexes the expected list by the seeds' count; a
  // longer result would read past its end.
  ASSERT_EQ(app.size(), 22u);
  for (std::size_t i = 0; i < app.size(); ++i) EXPECT_EQ(app[i].cell, appOrder[i]) << i;

  const auto settings = buildConfigOverrides(Config{});
  const std::vector<const void*> settingsOrder = {
      &appSettingProvider, &windowSettingProvider, &vpnSettingProvider, &networkSettingProvider,
      &themeSettingProvider, &currentProfileIdProvider, &davSettingProvider, &overrideDnsProvider,
      &hotKeyActionsProvider, &proxiesStyleSettingProvider, &patchVantorConfigProvider, &excludeSSIDsProvider};
  // The same guard as above: a wrong count ends the test before the loop can index beyond the
  // expected settings.
  ASSERT_EQ(settings.size(), 12u);
  for (std::size_t i = 0; i < settings.size(); ++i) EXPECT_EQ(settings[i].cell, settingsOrder[i]) << i;
}

// The rows are a sample of the catalogue, picked to cover each kind with its lifetimes. Changing a
// cell from keepAlive to autoDispose changes when its value is lost, so such an edit should fail
// here.
TEST(Catalogue, KindsLifetimesAndTexts) {
  using L = cells::Lifetime;
  struct Row {
    const char* name;
    CellKind kind;
    L lifetime;
  };
  const Row rows[] = {
      {"logsProvider", CellKind::notifier, L::keepAlive},
      {"coreStatusProvider", CellKind::notifier, L::keepAlive},
      {"realTunEnableProvider", CellKind::notifier, L::autoDispose},
      {"viewModeProvider", CellKind::functional, L::keepAlive},
      {"loadingProvider", CellKind::family, L::keepAlive},
      {"isUpdatingProvider", CellKind::family, L::autoDispose},
      {"itemsProvider", CellKind::family, L::autoDispose},
      {"windowSettingProvider", CellKind::notifier, L::keepAlive},
      // Setting cells are kept alive so that none falls back to its seed.
      {"appSettingProvider", CellKind::notifier, L::keepAlive},
      {"configProvider", CellKind::functional, L::autoDispose},
      {"isStartProvider", CellKind::functional, L::autoDispose},
      {"checkIpProvider", CellKind::functional, L::autoDispose},
      {"setupActionProvider", CellKind::notifier, L::keepAlive},
      {"storeActionProvider", CellKind::notifier, L::keepAlive},
  };
  const auto all = catalogue();
  for (const Row& r : rows) {
    // Entries are looked up by name, so the rows may stand in any order. The assert that follows
    // stops the test before an end iterator is dereferenced.
    auto it = std::find_if(all.begin(), all.end(), [&](const CatalogueEntry& e) { return e.name == r.name; });
    ASSERT_NE(it, all.end()) << r.name;
    EXPECT_EQ(it->kind, r.kind) << r.name;
    EXPECT_EQ(it->lifetime, r.lifetime) << r.name;
  }
  // A set drops duplicates, so its size equals the catalogue's only when no two entries share a
  // name.
  QSet<QString> names;
  for (const auto& e : all) names.insert(e.name);
  EXPECT_EQ(names.size(), all.size());  // one entry per cell
  // A family member's text is the family's name with its key in brackets. An enum key shows as its
  // name, a string key as it stands.
  EXPECT_EQ(loadingProvider(LoadingTag::batteryOptimization).text(), "loadingProvider(batteryOptimization)");
  EXPECT_EQ(isUpdatingProvider(QStringLiteral("profile_3")).text(), "isUpdatingProvider(profile_3)");
  EXPECT_EQ(name(WifiSsidPermission::permanentlyDenied), "permanentlyDenied");
  EXPECT_EQ(name(LoadingTag::batteryOptimization), "batteryOptimization");

  // No override is given here, so the action cell holds nothing yet and asking for its action
  // throws instead of returning something empty.
  Container c;
  EXPECT_THROW(c.notifier(setupActionProvider)->action(), AppError);  // filled later
}

TEST(AppStateCells, StartValuesSeededAndUnseeded) {
  auto c = startContainer();
  EXPECT_EQ(c->read(coreStatusProvider), CoreStatus::connecting);  // the seed, not the build step
  EXPECT_EQ(c->read(versionProvider), 14);
  EXPECT_EQ(c->read(logsProvider).capacity(), 1000);
  EXPECT_EQ(c->read(requestsProvider).capacity(), 1000);
  EXPECT_EQ(c->read(trafficsProvider).capacity(), 30);
  EXPECT_EQ(c->read(currentPageLabelProvider), PageLabel::dashboard);
  EXPECT_EQ(c->read(systemBrightnessProvider), Brightness::light);
  // This cell and the next two are not among the 22 seeds, so even in a started container their
  // values come from their own build.
  EXPECT_TRUE(c->read(macosProxyReadyProvider));
  EXPECT_FALSE(c->read(macosTunVerifiedProvider));
  EXPECT_EQ(c->read(locationPermissionsProvider), WifiSsidPermission::denied);
  EXPECT_TRUE(c->read(networkDetectionProvider).isLoading);

  // Without seeds each cell shows what its build returns. The bounded lists then have capacity 0,
  // so a container that is to hold logs needs the seeds or an explicit Ring.
  Container bare;
  EXPECT_EQ(bare.read(coreStatusProvider), CoreStatus::disconnected);
  EXPECT_EQ(bare.read(logsProvider).capacity(), 0);
  EXPECT_EQ(bare.read(systemBrightnessProvider), Brightness::dark);
  EXPECT_EQ(bare.read(versionProvider), 0);
  EXPECT_EQ(bare.read(viewSizeProvider), QSizeF(0, 0));
  EXPECT_EQ(bare.read(currentPageLabelProvider), PageLabel::dashboard);
}

TEST(AppStateCells, LifetimesOfTheSeededAndTheFamilies) {
  auto c = startContainer();
  {
    // The cell is autoDispose, so this watch is what holds the written true. When the block ends
    // the watch goes, and the next read builds the cell afresh from its seed, false.
    Told t(*c, realTunEnableProvider);
    c->notifier(realTunEnableProvider)->setState(true);
    EXPECT_TRUE(c->read(realTunEnableProvider));
  }
  EXPECT_FALSE(c->read(realTunEnableProvider));  // back to its seed

  // Neither of these two cells is watched. After collect the keepAlive loading flag is still true,
  // while the autoDispose updating flag is gone together with its value.
  c->notifier(loadingProvider(LoadingTag::profiles))->start();
  c->notifier(isUpdatingProvider(QStringLiteral("profile_1")))->setState(true);
  c->collect();
  EXPECT_TRUE(c->read(loadingProvider(LoadingTag::profiles)));
  // This must come before the read below: reading a disposed member creates it again, and it would
  // then exist.
  EXPECT_FALSE(c->exists(isUpdatingProvider(QStringLiteral("profile_1"))));
  EXPECT_FALSE(c->read(isUpdatingProvider(QStringLiteral("profile_1"))));

  // Two keys, two members: a write to one tells nobody of the other.
  Told one(*c, isUpdatingProvider(QStringLiteral("profile_1")));
  Told two(*c, isUpdatingProvider(QStringLiteral("profile_2")));
  c->notifier(isUpdatingProvider(QStringLiteral("profile_1")))->setState(true);
  EXPECT_EQ(one.n, 1);
  EXPECT_EQ(two.n, 0);
  EXPECT_FALSE(c->read(isUpdatingProvider(QStringLiteral("profile_2"))));
}

TEST(AppStateCells, BoundedListsAppendAndReset) {
  auto c = startContainer();
  Told told(*c, trafficsProvider);
  // The list holds 30, so the 31st append pushes out the first entry: 1 is dropped, 2 becomes the
  // oldest and 31 the newest.
  for (int i = 1; i <= 31; ++i) c->notifier(trafficsProvider)->addTraffic(Traffic{i, 0});
  const auto traffics = c->read(trafficsProvider);
  ASSERT_EQ(traffics.size(), 30);
  EXPECT_EQ(traffics[0].up, 2);
  EXPECT_EQ(traffics.last().up, 31);
  EXPECT_EQ(told.n, 31);  // every append is a new list
  // Clearing counts as one more change, 31 + 1 = 32, and empties the list without touching its
  // capacity.
  c->notifier(trafficsProvider)->clear();
  EXPECT_TRUE(c->read(trafficsProvider).isEmpty());
  EXPECT_EQ(c->read(trafficsProvider).capacity(), 30);
  EXPECT_EQ(told.n, 32);

  // The full re-setup's lists: at most 500 each.
  c->notifier(delayDataSourceProvider)->setState({});
  // The capacity belongs to the Ring value and not to the notifier, so setting a new Ring replaces
  // the seeded bound of 1000 and later appends follow the new one.
  c->notifier(logsProvider)->setState(Ring<Log>(500));
  c->notifier(requestsProvider)->setState(Ring<TrackerInfo>(500));
  // Ids run from 0 to 999 into lists of 500, so 0 to 499 fall out and the oldest left is 500.
  for (int i = 0; i < 1000; ++i) {
    TrackerInfo t;
    t.id = QString::number(i);
    c->notifier(requestsProvider)->add(t);
    c->notifier(logsProvider)->add(Log{LogLevel::info, QString::number(i), {}});
  }
  EXPECT_EQ(c->read(requestsProvider).size(), 500);
  EXPECT_EQ(c->read(logsProvider).size(), 500);
  EXPECT_EQ(c->read(requestsProvider)[0].id, "500");
}

TEST(AppStateCells, LoadingHoldsForASecond) {
  // The scheduler cell holds a bare pointer, so the clock is declared before the container and
  // outlives it.
  ManualScheduler clock;
  auto c = startContainer(Config{}, {schedulerProvider.overrideWithValue(&clock)});
  auto loading = c->notifier(loadingProvider(LoadingTag::proxies));
  Told told(*c, loadingProvider(LoadingTag::proxies));

  loading->stop();  // no start: false at once
  EXPECT_FALSE(c->read(loadingProvider(LoadingTag::proxies)));

  // The second is counted from the start and not from the stop. With the stop at 200 ms, 800 ms
  // remain: after 799 the flag still holds at 999 ms, and one more brings it to 1000 and false.
  loading->start();
  clock.advance(milliseconds(200));
  loading->stop();
  EXPECT_TRUE(c->read(loadingProvider(LoadingTag::proxies)));
  clock.advance(milliseconds(799));
  EXPECT_TRUE(c->read(loadingProvider(LoadingTag::proxies)));
  clock.advance(milliseconds(1));
  EXPECT_FALSE(c->read(loadingProvider(LoadingTag::proxies)));

  // A start during the wait cancels the pending false.
  loading->start();
  clock.advance(milliseconds(200));
  loading->stop();
  clock.advance(milliseconds(300));
  loading->start();
  clock.advance(milliseconds(600));
  EXPECT_TRUE(c->read(loadingProvider(LoadingTag::proxies)));
  EXPECT_EQ(clock.pending(), 0);
  // Now 600 + 500 = 1100 ms have passed since the last start, more than the minimum, so stop
  // clears the flag at once without a timer.
  clock.advance(milliseconds(500));
  loading->stop();  // over a second since the last start
  EXPECT_FALSE(c->read(loadingProvider(LoadingTag::proxies)));
  // Two rises and two falls. The stop without a start and the start during the wait left the value
  // as it was, so they told nobody.
  EXPECT_EQ(told.n, 4);
}

TEST(AppStateCells, DelaysCountersAndProviders) {
  auto c = startContainer();
  auto delays = c->notifier(delayDataSourceProvider);
  Told told(*c, delayDataSourceProvider);
  const QString url = QStringLiteral("https://t/a");
  // Delays are stored in two levels, first by URL and then by proxy name, which is how the reads
  // below look them up.
  delays->setDelay(Delay{QStringLiteral("p1"), url, 120});
  ASSERT_EQ(told.n, 1);
  // This keeps the value as it is now, so that a later write can be shown to build a new map
  // instead of changing one that readers still hold.
  const auto before = c->read(delayDataSourceProvider);
  EXPECT_EQ(before->value(url).value(QStringLiteral("p1")), 120);
  delays->setDelay(Delay{QStringLiteral("p1"), url, 120});  // already stored
  delays->setDelay(Delay{QStringLiteral("p9"), QStringLiteral("https://t/b"), std::nullopt});  // absent over absent
  EXPECT_EQ(told.n, 1);
  // A delay of 0 is a stored value of its own and not the same as an absent one, so it counts as a
  // change.
  delays->setDelay(Delay{QStringLiteral("p2"), url, 0});
  EXPECT_EQ(told.n, 2);
  // The previous value's inner map is not changed by the later write.
  EXPECT_FALSE(before->value(url).contains(QStringLiteral("p2")));
  delays->setDelay(Delay{QStringLiteral("p1"), QStringLiteral("https://t/new"), 5});  // a new URL
  EXPECT_EQ(c->read(delayDataSourceProvider)->value(QStringLiteral("https://t/new")).value(QStringLiteral("p1")), 5);

  // add returns the value before the raise, so the first call gives 0 while the cell already reads
  // 1.
  EXPECT_EQ(c->notifier(sortNumProvider)->add(), 0);
  EXPECT_EQ(c->read(sortNumProvider), 1);
  c->notifier(checkIpNumProvider)->add();
  EXPECT_EQ(c->read(checkIpNumProvider), 1);
  c->notifier(backBlockProvider)->backBlock();
  EXPECT_TRUE(c->read(backBlockProvider));
  c->notifier(backBlockProvider)->unBackBlock();
  EXPECT_FALSE(c->read(backBlockProvider));
  c->notifier(currentPageLabelProvider)->toProfiles();
  EXPECT_EQ(c->read(currentPageLabelProvider), PageLabel::profiles);

  ExternalProvider a, b;
  a.name = QStringLiteral("a");
  b.name = QStringLiteral("b");
  c->notifier(providersProvider)->setState(Shared<QList<ExternalProvider>>(QList<ExternalProvider>{a, b}));
  Told providers(*c, providersProvider);
  // A name not in the list and no provider at all both leave the list alone; neither appends an
  // entry nor tells a watcher.
  ExternalProvider unknown;
  unknown.name = QStringLiteral("zz");
  c->notifier(providersProvider)->setProvider(unknown);
  c->notifier(providersProvider)->setProvider(std::nullopt);
  EXPECT_EQ(providers.n, 0);
  // Matching goes by name only. The copy keeps the name b and differs in its count, so it takes
  // b's place at index 1 and the order stays.
  ExternalProvider b2 = b;
  b2.count = 7;
  c->notifier(providersProvider)->setProvider(b2);
  EXPECT_EQ(providers.n, 1);
  EXPECT_EQ(c->read(providersProvider)->at(1).count, 7);
}

// Stands in for the core: it hands back reply, or throws when fail is set. The call is counted
// before the check, so failed requests count too.
class FakeCore : public CoreProvidersSource {
 public:
  QCoro::Task<QList<ExternalProvider>> getExternalProviders() override {
    ++asked;
    // The co_return below makes this function a coroutine, so the exception is kept in the task
    // and reaches the caller when it awaits the result, not at the call itself.
    if (fail) throw AppError(QStringLiteral("CORE"), QStringLiteral("no reply"));
    co_return reply;
  }
  QList<ExternalProvider> reply;
  bool fail = false;
  int asked = 0;
};

TEST(AppStateCells, SyncProvidersAssignsTheCoresListOrKeepsItsOwn) {
  auto core = std::make_shared<FakeCore>();
  ExternalProvider p;
  p.name = QStringLiteral("rules");
  core->reply = {p};
  auto c = startContainer(Config{}, {coreProvidersSourceProvider.overrideWithValue(core)});
  Await(c->notifier(providersProvider)->syncProviders());
  ASSERT_EQ(c->read(providersProvider)->size(), 1);
  // Held to compare with after the failed request: the cell must still have this same list, not an
  // emptied or partly filled one.
  const auto kept = c->read(providersProvider);
  core->fail = true;
  EXPECT_THROW(Await(c->notifier(providersProvider)->syncProviders()), AppError);
  EXPECT_TRUE(c->read(providersProvider) == kept);
  EXPECT_EQ(core->asked, 2);
}

TEST(AppStateCells, ViewModesByWidth) {
  auto c = startContainer();
  Told modes(*c, viewModeProvider);
  // Both limits belong to the smaller class: 600 is still mobile and 840 still laptop, and half a
  // unit more moves on to the next. The size starts at 0, so the first row changes no mode.
  const std::pair<double, ViewMode> cases[] = {{0, ViewMode::mobile},       {600, ViewMode::mobile},
                                               {600.5, ViewMode::laptop},   {840, ViewMode::laptop},
                                               {840.5, ViewMode::desktop},  {1920, ViewMode::desktop}};
  for (const auto& [width, mode] : cases) {
    c->notifier(viewSizeProvider)->setState(QSizeF(width, 700));
    EXPECT_EQ(c->read(viewModeProvider), mode) << width;
    EXPECT_EQ(c->read(isMobileViewProvider), mode == ViewMode::mobile) << width;
    EXPECT_EQ(c->read(viewWidthProvider), width);
  }
  EXPECT_EQ(modes.n, 2);  // mobile to laptop to desktop; the other widths changed no mode
  // viewWidthProvider picks only the width out of the size, so a change of height stops there and
  // the mode is not worked out again.
  c->notifier(viewSizeProvider)->setState(QSizeF(1920, 300));  // height only
  EXPECT_EQ(modes.n, 2);
}

// ---- settings ------------------------------------------------------------------

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The settings file lies in a temporary directory made anew for each test, so no test sees
    // what another has stored.
    prefs_ = std::make_unique<Preferences>(dir_.filePath("shared_preferences.json"),
                                           std::make_shared<MemoryCredentialStore>());
  }
  // The container comes first because the saver takes a reference to it. Settings passed in here
  // are seeds and not changes, so starting alone causes no write.
  void start(const Config& config) {
    c_ = startContainer(config);
    saver_ = std::make_unique<SettingsPersistence>(*c_, debouncer_, [this](Config cfg) -> QCoro::Task<bool> {
      // Counted when the saver asks for a write, before the save itself runs, so the tests check
      // how often saving is triggered.
      ++writes_;
      co_return co_await prefs_->saveConfig(std::move(cfg));
    });
  }
  // The settings document as stored.
  Json stored() {
    // With nothing stored there is no map, and the caller gets an empty Json instead.
    auto map = Await(prefs_->getConfigMap());
    return map ? *map : Json();
  }

  // The order of these members matters, as they are destroyed from the last to the first: the
  // saver goes before the container and the debouncer it refers to, the debouncer before its
  // clock, and the preferences before the directory they write to.
  QTemporaryDir dir_;
  std::unique_ptr<Preferences> prefs_;
  ManualScheduler clock_;
  Debouncer debouncer_{clock_};
  std::unique_ptr<Container> c_;
  std::unique_ptr<SettingsPersistence> saver_;
  int writes_ = 0;
};

TEST_F(SettingsTest, ABurstOfChangesGivesOneWriteWithTheLastValue) {
  start(Config{});
  auto app = c_->notifier(appSettingProvider);
  // Changes fall at 0, 200 and 400 ms, each restarting the wait. At 600 ms only 200 have passed
  // since the last one, so nothing is written yet; at 1000 ms it is 600, and a single write has
  // gone out with the last value, true.
  for (const bool v : {true, false, true}) {
    app->update([v](AppSettingProps p) {
      p.autoLaunch = v;
      return p;
    });
    clock_.advance(milliseconds(200));
  }
  EXPECT_EQ(writes_, 0);
  clock_.advance(milliseconds(400));
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(stored()["appSettingProps"]["autoLaunch"], true);
  clock_.advance(milliseconds(5000));
  EXPECT_EQ(writes_, 1);
}

TEST_F(SettingsTest, AnEqualUpdateTellsNobodyAndSavesNothing) {
  Config config;
  config.currentProfileId = 7;
  start(config);
  Told app(*c_, appSettingProvider);
  Told profile(*c_, currentProfileIdProvider);
  c_->notifier(appSettingProvider)->update([](AppSettingProps p) { return p; });
  c_->notifier(currentProfileIdProvider)->setState(7);
  // This wraps an equal copy of the names in a new Shared. The settings as a whole are still equal
  // in content, so no write follows.
  c_->notifier(excludeSSIDsProvider)->update([](const Shared<QStringList>& l) { return Shared<QStringList>(*l); });
  clock_.advance(milliseconds(1000));
  EXPECT_EQ(app.n, 0);
  EXPECT_EQ(profile.n, 0);
  EXPECT_EQ(writes_, 0);
  // A new list counts as a change.
  Told ssids(*c_, excludeSSIDsProvider);
  c_->notifier(excludeSSIDsProvider)->setState(Shared<QStringList>(QStringList{}));
  EXPECT_EQ(ssids.n, 1);
}

TEST_F(SettingsTest, AWindowMoveWritesItsPositionOnly) {
  Config config;
  config.windowProps.width = 900;
  config.windowProps.height = 700;
  start(config);
  // update is given the current window settings and returns them changed, so the fields not named
  // here, such as width and height, keep their values and are written along with the position.
  c_->notifier(windowSettingProvider)->update([](WindowProps w) {
    w.top = 40;
    w.left = 60;
    return w;
  });
  clock_.advance(milliseconds(600));
  ASSERT_EQ(writes_, 1);
  const Json window = stored()["windowProps"];
  EXPECT_EQ(window["top"], 40);
  EXPECT_EQ(window["left"], 60);
  EXPECT_EQ(window["width"], 900);
  EXPECT_EQ(window["height"], 700);
}

TEST_F(SettingsTest, NoDavPropsIsWrittenAsNull) {
  Config config;
  config.davProps = std::nullopt;
  start(config);
  EXPECT_EQ(c_->read(davSettingProvider), std::nullopt);
  // Any change will do here: a save happens only after one, and it writes the whole document, the
  // absent davProps included.
  c_->notifier(overrideDnsProvider)->setState(true);
  clock_.advance(milliseconds(600));
  ASSERT_EQ(writes_, 1);
  const Json doc = stored();
  // The key must be there with a null value; leaving it out would be a different document. The
  // assert also keeps the next line from looking up a missing key.
  ASSERT_TRUE(doc.contains("davProps"));
  EXPECT_TRUE(doc["davProps"].is_null());
  EXPECT_EQ(doc["overrideDns"], true);
}

TEST_F(SettingsTest, CellsStartFromTheStoredSettingsAndNeverFallBack) {
  Config config;
  config.overrideDns = true;
  config.excludeSSIDs = {QStringLiteral("home")};
  start(config);
  EXPECT_EQ(c_->read(configProvider), config);
  // The saver was what watched configProvider. With it gone, collect may drop that autoDispose
  // cell, but the setting cells behind it are keepAlive and must keep the stored values.
  saver_.reset();  // nothing watches configProvider now
  c_->collect();
  EXPECT_TRUE(c_->read(overrideDnsProvider));
  EXPECT_EQ(*c_->read(excludeSSIDsProvider), QStringList{QStringLiteral("home")});
  Container bare;
  EXPECT_FALSE(bare.read(overrideDnsProvider));  // the own default, without a seed
}

// ---- run cells -----------------------------------------------------------------

class RunCellsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    // Being on the network named office is what suspends the connection in the tests below.
    config.excludeSSIDs = {QStringLiteral("office")};
    c_ = startContainer(config);
  }
  template <class C>
  auto read(const C& cell) {
    return c_->read(cell);
  }
  template <class C>
  auto n(const C& cell) {
    return c_->notifier(cell);
  }
  std::unique_ptr<Container> c_;
};

TEST_F(RunCellsTest, IsStartThroughItsSteps) {
  Told start(*c_, isStartProvider);
  // realTunEnableProvider is autoDispose, so the test watches it directly; otherwise a written
  // true could fall back to the seed while nothing else watches the cell.
  Told tunKeep(*c_, realTunEnableProvider);
  EXPECT_FALSE(read(isStartProvider));  // 1 not running
  n(runTimeProvider)->setState(1000);
  n(coreStatusProvider)->setState(CoreStatus::connected);
  n(macosProxyReadyProvider)->setState(false);
  EXPECT_FALSE(read(isStartProvider));  // 2 proxy not confirmed
  n(macosProxyReadyProvider)->setState(true);
  EXPECT_TRUE(read(isStartProvider));
  n(realTunEnableProvider)->setState(true);
  EXPECT_FALSE(read(isStartProvider));  // 3 TUN unverified
  n(macosTunVerifiedProvider)->setState(true);
  EXPECT_TRUE(read(isStartProvider));
  n(currentSSIDProvider)->setState(QStringLiteral("office"));
  EXPECT_FALSE(read(isStartProvider));  // 4 suspended
  n(currentSSIDProvider)->setState(QStringLiteral("cafe"));
  EXPECT_TRUE(read(isStartProvider));
  n(coreStatusProvider)->setState(CoreStatus::connecting);
  EXPECT_FALSE(read(isStartProvider));  // 5 core not connected
  // The changes in turn: connected true, proxy unready false, ready true, TUN false, verified
  // true, office false, cafe true, core connecting false. That makes eight.
  EXPECT_EQ(start.n, 8);  // each step's change, the first write (still connecting) none
  n(runTimeProvider)->setState(2000);  // still running: nobody told
  EXPECT_EQ(start.n, 8);
}

// A TUN that is on but not verified keeps isStart false, and at the same time the observation and
// attention cells turn true. Verification then flips both isStart and the attention.
TEST_F(RunCellsTest, TunInUseUnverifiedNeedsAttention) {
  Told keep(*c_, connectionNeedsAttentionProvider);
  n(runTimeProvider)->setState(1);
  n(coreStatusProvider)->setState(CoreStatus::connected);
  n(realTunEnableProvider)->setState(true);
  EXPECT_FALSE(read(isStartProvider));
  EXPECT_TRUE(read(macosTunObservationProvider));
  EXPECT_TRUE(read(connectionNeedsAttentionProvider));
  n(macosTunVerifiedProvider)->setState(true);
  EXPECT_TRUE(read(isStartProvider));
  EXPECT_FALSE(read(connectionNeedsAttentionProvider));
  EXPECT_TRUE(read(autoSetSystemDnsStateProvider).a);
  // Only the run time is cleared and no TUN flag is written, so what changes in the next reads
  // comes from the run time alone.
  n(runTimeProvider)->setState(std::nullopt);
  EXPECT_FALSE(read(autoSetSystemDnsStateProvider).a);  // not running, TUN or not
  EXPECT_TRUE(read(autoSetSystemDnsStateProvider).b);
}

TEST_F(RunCellsTest, SuspendedMakesEveryIsStartFalse) {
  Told keep(*c_, proxyStateProvider);
  Told tunKeep(*c_, realTunEnableProvider);
  // The proxy-ready flag needs no write, as its build already gives true; the four writes here
  // meet the remaining conditions of a start.
  n(runTimeProvider)->setState(1);
  n(coreStatusProvider)->setState(CoreStatus::connected);
  n(realTunEnableProvider)->setState(true);
  n(macosTunVerifiedProvider)->setState(true);
  EXPECT_TRUE(read(proxyStateProvider).isStart);
  n(currentSSIDProvider)->setState(QStringLiteral("office"));
  EXPECT_TRUE(read(suspendProvider));
  EXPECT_FALSE(read(isStartProvider));
  EXPECT_FALSE(read(macosTunObservationProvider));
  EXPECT_FALSE(read(macosProxyRequestProvider).isStart);
  const ProxyState suspendedState = read(proxyStateProvider);
  EXPECT_FALSE(suspendedState.isStart);
  // No network name matches no excluded one, so the suspension ends and isStart comes back without
  // any other write.
  n(currentSSIDProvider)->setState(std::nullopt);
  ProxyState back = read(proxyStateProvider);
  EXPECT_TRUE(back.isStart);
  // The suspended state was kept above. Setting isStart to false in the resumed copy must make the
  // two equal, which shows that suspending altered no other field.
  back.isStart = false;
  EXPECT_EQ(back, suspendedState);  // nothing else changed
  EXPECT_EQ(back.port, read(patchVantorConfigProvider).mixedPort);
  EXPECT_EQ(back.bassDomain, read(networkSettingProvider).bypassDomain);
}

TEST_F(RunCellsTest, ADnsEditLeavesUpdateParamsUntold) {
  Told params(*c_, updateParamsProvider);
  const UpdateParams before = read(updateParamsProvider);
  EXPECT_TRUE(before.tun.autoRoute);  // as handed to the core
  // The edit flips the flag instead of setting a fixed value, so it is a real change whatever the
  // default is; otherwise the zero count below would prove nothing.
  n(patchVantorConfigProvider)->update([](PatchVantorConfig p) {
    p.dns.enable = !p.dns.enable;
    return p;
  });
  n(networkSettingProvider)->update([](NetworkProps p) {
    // Picks whichever of the two modes is not set now, for the same reason.
    p.routeMode = p.routeMode == RouteMode::config ? RouteMode::bypassPrivate : RouteMode::config;
    return p;
  });
  EXPECT_EQ(params.n, 0);
  // The counterpart to the edits above: the port is part of the update parameters, so this one
  // change is told exactly once.
  n(patchVantorConfigProvider)->update([](PatchVantorConfig p) {
    p.mixedPort = 7999;
    return p;
  });
  EXPECT_EQ(params.n, 1);
  EXPECT_EQ(read(updateParamsProvider).mixedPort, 7999);
}

TEST_F(RunCellsTest, IpCheckCounterWithTheCardHiddenChangesOnlyCheckIp) {
  n(appSettingProvider)->update([](AppSettingProps p) {
    p.dashboardWidgets.removeAll(DashboardWidget::networkDetection);
    return p;
  });
  // Done before the watches are placed, so that neither this nor the hidden card is counted among
  // the changes below.
  n(initProvider)->setState(true);
  Told check(*c_, checkIpProvider);
  Told groups(*c_, needUpdateGroupsProvider);
  Told start(*c_, isStartProvider);
  n(checkIpNumProvider)->add();
  EXPECT_EQ(check.n, 1);
  EXPECT_EQ(groups.n, 0);
  EXPECT_EQ(start.n, 0);
  const IpCheckTrigger t = read(checkIpProvider);
  EXPECT_TRUE(t.a);
  EXPECT_EQ(t.b, 1);
  EXPECT_FALSE(t.c);  // so no detection starts

  n(currentPageLabelProvider)->setState(PageLabel::settings);  // still not proxies
  EXPECT_EQ(groups.n, 0);
  // Two changes reach the groups cell: opening the proxies page, then raising the sort counter
  // there. Going from the dashboard to the settings page gave none.
  n(currentPageLabelProvider)->setState(PageLabel::proxies);
  n(sortNumProvider)->add();
  EXPECT_EQ(groups.n, 2);
  EXPECT_EQ(read(needUpdateGroupsProvider).c, read(proxiesStyleSettingProvider).sortType);
}

}  // namespace
}  // namespace kalvento::state
