/*
 * Drives the derived layout, tray and colour scheme cells by writing their source cells in a
 * container and reading the results back. The tests build a fresh container with startContainer,
 * place the window with setWidth where width matters, and compare what the derived cell gives.
 * Those about needless updates attach a Told to a cell and check its count n. A read sits between
 * such a write and its count, so the change has been worked through before the count is judged.
 */
#include "state/layout_cells.h"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "testing/app_test_util.h"
#include "testing/cells_test_util.h"

namespace kalvento::state::layout_test {
namespace {

using cells::Container;
using cells::Override;

// The defaults give an empty config, light brightness and the Linux version. The tray test relies
// on that brightness, and the overlay test on that version being above 10. Entries in extra
// replace whole cells, as the profile list does below.
std::unique_ptr<Container> startContainer(const Config& config = Config{}, int version = kLinuxOsMajorVersion,
                                          std::vector<Override> extra = {}) {
  return kalvento::testing::StartContainer(AppState::atStart(Brightness::light, version), config, std::move(extra));
}

// The side width is written on each call, so leaving it out puts an earlier rail back to 0. The
// height stays at 700 throughout, since these tests vary only widths.
void setWidth(Container& c, double width, double side = 0) {
  c.notifier(viewSizeProvider)->setState(QSizeF(width, 700));
  c.notifier(sideWidthProvider)->setState(side);
}

// Cuts the items down to their labels in order, so a comparison catches a missing, extra or
// misplaced item but ignores the other fields.
QList<PageLabel> labels(const NavigationItemsState& s) {
  QList<PageLabel> out;
  for (const NavigationItem& i : s.value) out.append(i.label);
  return out;
}

using kalvento::testing::Told;

// The rows sit on both sides of each limit: 600 is still mobile and 600.5 is laptop, 840 is still
// laptop and 841 is desktop. With the rail at 80, a window of 841 leaves 761 of content, so the
// desktop result shows that the mode goes by the whole window and not by the content.
TEST(LayoutCells, WidthsChooseTheItemModeAndTheViewMode) {
  using P = PageLabel;
  // The mobile list lacks profiles, requests and connections. List equality also fixes the order,
  // which the index test further down depends on.
  const QList<P> mobileItems = {P::dashboard, P::proxies, P::store, P::account, P::settings};
  const QList<P> desktopItems = {P::dashboard, P::proxies, P::profiles, P::store, P::account,
                                 P::settings, P::requests, P::connections};
  struct Row {
    double width;
    QList<P> items;
    ViewMode mode;
  };
  for (const Row& r : {Row{600, mobileItems, ViewMode::mobile}, Row{600.5, desktopItems, ViewMode::laptop},
                       Row{840, desktopItems, ViewMode::laptop}, Row{841, desktopItems, ViewMode::desktop}}) {
    // A new container for each row, so no result can lean on the width set before it.
    auto c = startContainer();
    setWidth(*c, r.width, 80);
    EXPECT_EQ(labels(c->read(currentNavigationItemsStateProvider)), r.items) << r.width;
    const NavigationState nav = c->read(navigationStateProvider);
    EXPECT_EQ(nav.viewMode, r.mode) << r.width;
    // The navigation state carries its own copy of the items, which must agree with the cell read
    // above.
    EXPECT_EQ(labels(NavigationItemsState{nav.navigationItems}), r.items) << r.width;
    EXPECT_DOUBLE_EQ(c->read(contentWidthProvider), r.width - 80);
  }
}

TEST(LayoutCells, TheOverlayOffsetTakesTheHeaderStripInTheMobileView) {
  struct Row {
    int version;
    double width;
    double offset;
  };
  // The strip needs both conditions. Version 10 stays at 56 even at 500 wide, version 11 gets 56 +
  // 28 = 84 at 500 but 56 at 700, where the view is no longer mobile. The last row takes 600, the
  // widest mobile window.
  for (const Row& r : {Row{10, 500, 56}, Row{10, 1000, 56}, Row{11, 500, 84}, Row{11, 700, 56},
                       Row{kLinuxOsMajorVersion, 600, 84}}) {
    auto c = startContainer(Config{}, r.version);
    setWidth(*c, r.width);
    EXPECT_DOUBLE_EQ(c->read(overlayTopOffsetProvider), r.offset) << r.version << " at " << r.width;
  }
}

TEST(LayoutCells, TheLogsItemFollowsTheSetting) {
  for (bool openLogs : {false, true}) {
    Config config;
    config.appSettingProps.openLogs = openLogs;
    auto c = startContainer(config);
    const QList<NavigationItem> all = c->read(navigationItemsStateProvider).value;
    // The full list keeps its ten items whatever the setting is. Only the modes of the last item
    // change: with none, no view offers it.
    ASSERT_EQ(all.size(), 10);
    EXPECT_EQ(all.last().label, PageLabel::logs);
    EXPECT_EQ(all.last().modes.isEmpty(), !openLogs);
    setWidth(*c, 1200);
    EXPECT_EQ(labels(c->read(currentNavigationItemsStateProvider)).contains(PageLabel::logs), openLogs);
    // A narrow window leaves the logs item out even when the setting is on.
    setWidth(*c, 400);
    EXPECT_FALSE(labels(c->read(currentNavigationItemsStateProvider)).contains(PageLabel::logs));
  }
  // Turning it on reaches a watcher of the current items.
  auto c = startContainer();
  setWidth(*c, 1200);
  // Attached after the width is set, so that resize is not counted and the expected 1 belongs to
  // the setting alone.
  Told told(*c, currentNavigationItemsStateProvider);
  c->notifier(appSettingProvider)->update([](AppSettingProps a) {
    a.openLogs = true;
    return a;
  });
  c->read(currentNavigationItemsStateProvider);
  EXPECT_EQ(told.n, 1);
}

TEST(LayoutCells, TheCurrentIndexIsThePagesPlaceOrZero) {
  auto c = startContainer();
  setWidth(*c, 500);
  c->notifier(currentPageLabelProvider)->setState(PageLabel::settings);
  // Settings is the fifth of the mobile items, so its index counted from zero is 4.
  EXPECT_EQ(c->read(navigationStateProvider).currentIndex, 4);
  // Offered only under "more": not among the items.
  c->notifier(currentPageLabelProvider)->setState(PageLabel::resources);
  EXPECT_EQ(c->read(navigationStateProvider).currentIndex, 0);
  c->notifier(currentPageLabelProvider)->setState(PageLabel::profiles);
  // Profiles is no mobile item, so the index falls back to 0 here. The page label itself is kept:
  // once the window is 900 wide, the same label is found at index 2 without being set again.
  EXPECT_EQ(c->read(navigationStateProvider).currentIndex, 0);
  setWidth(*c, 900);
  EXPECT_EQ(c->read(navigationStateProvider).currentIndex, 2);
  Config ja;
  ja.appSettingProps.locale = QStringLiteral("ja_JP");
  EXPECT_EQ(startContainer(ja)->read(navigationStateProvider).locale, QStringLiteral("ja_JP"));
}

TEST(LayoutCells, TheTrayTitleTakesTheNewestSampleOrZero) {
  auto c = startContainer();
  // No sample has been added yet, so the cell must give a zero Traffic and not ask an empty ring
  // for its last entry.
  EXPECT_EQ(c->read(trayTitleStateProvider), (TrayTitleState{Traffic{0, 0}, true}));
  c->notifier(trafficsProvider)->addTraffic(Traffic{1, 2});
  c->notifier(trafficsProvider)->addTraffic(Traffic{3, 4});
  EXPECT_EQ(c->read(trayTitleStateProvider).traffic, (Traffic{3, 4}));
  // Clearing must bring the zero back; the sample 3, 4 may not linger in the title.
  c->notifier(trafficsProvider)->clear();
  EXPECT_EQ(c->read(trayTitleStateProvider).traffic, (Traffic{0, 0}));
}

TEST(LayoutCells, AnUnrelatedSettingTellsNoDashboardWatcher) {
  auto c = startContainer();
  setWidth(*c, 900);
  // The count starts at 0 for the value already present; only later changes raise it.
  Told dashboard(*c, dashboardStateProvider);
  // These fields live in the same settings cell as the dashboard widgets, so only the selection
  // inside the dashboard cell keeps the watcher quiet. They are flipped, not set, so the write is
  // a change whatever the defaults are.
  c->notifier(appSettingProvider)->update([](AppSettingProps a) {
    a.autoLaunch = !a.autoLaunch;
    a.showTrayTitle = !a.showTrayTitle;
    return a;
  });
  c->notifier(themeSettingProvider)->update([](ThemeProps t) {
    t.pureBlack = true;
    return t;
  });
  c->read(dashboardStateProvider);
  EXPECT_EQ(dashboard.n, 0);
  c->notifier(appSettingProvider)->update([](AppSettingProps a) {
    a.dashboardWidgets = {DashboardWidget::networkDetection};
    return a;
  });
  EXPECT_EQ(c->read(dashboardStateProvider).dashboardWidgets, QList<DashboardWidget>{DashboardWidget::networkDetection});
  EXPECT_EQ(dashboard.n, 1);
  // The width goes from 900 to 950 while the side is written as 0 again, which adds exactly one
  // notice.
  setWidth(*c, 950);
  EXPECT_DOUBLE_EQ(c->read(dashboardStateProvider).contentWidth, 950);
  EXPECT_EQ(dashboard.n, 2);
}

Profile profile(qint64 id, const char* label) {
  Profile p;
  p.id = id;
  p.label = QString::fromLatin1(label);
  return p;
}

TEST(LayoutCells, ProfileColumnsComeFromTheContentWidth) {
  Config config;
  config.currentProfileId = 7;
  // The profile list is overridden with a fixed value, while the current id comes in through the
  // config.
  auto c = startContainer(config, kLinuxOsMajorVersion,
                          {profilesProvider.overrideWithValue({profile(7, "home"), profile(9, "work")})});
  struct Row {
    double width;
    qint64 columns;
  };
  // The count is the width over 280, rounded down and at least 1: 560 gives 2, 839 gives 2.99 and
  // so 2, 840 gives 3, and both 250 and 0 are raised from 0 to 1.
  for (const Row& r : {Row{250, 1}, Row{560, 2}, Row{839, 2}, Row{840, 3}, Row{0, 1}}) {
    // The window is 100 wider than the row and the rail takes those 100, so the content width
    // equals the row's.
    setWidth(*c, r.width + 100, 100);
    EXPECT_EQ(c->read(profilesStateProvider).columns, r.columns) << r.width;
  }
  const ProfilesState s = c->read(profilesStateProvider);
  EXPECT_EQ(s.currentProfileId, 7);
  ASSERT_EQ(s.profiles.size(), 2);
  EXPECT_EQ(s.profiles[1].label, "work");

  // Wider by less than a column: the page is not told.
  setWidth(*c, 560);
  // Read before the watchers are attached, so the move to 560 without a rail is settled and not
  // counted.
  c->read(profilesStateProvider);
  Told page(*c, profilesStateProvider);
  Told dashboard(*c, dashboardStateProvider);
  // 600 / 280 is 2.14, still two columns as at 560. The dashboard takes the exact width and is
  // told of the same step.
  setWidth(*c, 600);
  c->read(profilesStateProvider);
  EXPECT_EQ(page.n, 0);
  EXPECT_EQ(dashboard.n, 1);
  // Nor by settings it does not read.
  c->notifier(appSettingProvider)->update([](AppSettingProps a) {
    a.autoLaunch = !a.autoLaunch;
    return a;
  });
  c->notifier(networkSettingProvider)->update([](NetworkProps n) {
    n.systemProxy = !n.systemProxy;
    return n;
  });
  c->read(profilesStateProvider);
  c->read(dashboardStateProvider);
  EXPECT_EQ(page.n, 0);
  EXPECT_EQ(dashboard.n, 1);
  c->notifier(currentProfileIdProvider)->setState(9);
  EXPECT_EQ(c->read(profilesStateProvider).currentProfileId, 9);
  EXPECT_EQ(page.n, 1);
}

TEST(LayoutCells, TheTrayFollowsItsInputsOnly) {
  Group g;
  g.name = QStringLiteral("Proxy");
  g.now = QStringLiteral("a");
  g.hidden = false;
  Profile current = profile(3, "home");
  // The profile's choice "b" differs from the group's own now, "a", so the map checked below can
  // only have come from the profile.
  current.selectedMap.set(QStringLiteral("Proxy"), QStringLiteral("b"));
  Config config;
  config.currentProfileId = 3;
  auto c = startContainer(config, kLinuxOsMajorVersion,
                          {profilesProvider.overrideWithValue({current})});
  c->notifier(groupsProvider)->setState(Shared<QList<Group>>(QList<Group>{g}));
  TrayState s = c->read(trayStateProvider);
  EXPECT_EQ(s.mode, Mode::rule);
  EXPECT_EQ(s.port, 7890);
  EXPECT_FALSE(s.tunEnable);
  EXPECT_FALSE(s.isStart);
  EXPECT_EQ(s.brightness, Brightness::light);
  ASSERT_EQ(s.groups.size(), 1);
  EXPECT_EQ(s.groups[0].name, "Proxy");
  EXPECT_EQ(s.selectedMap, (SelectedMap{{QStringLiteral("Proxy"), QStringLiteral("b")}}));

  Told tray(*c, trayStateProvider);
  c->notifier(appSettingProvider)->update([](AppSettingProps a) {
    a.openLogs = true;
    a.dashboardWidgets = {};
    return a;
  });
  c->notifier(themeSettingProvider)->update([](ThemeProps t) {
    t.pureBlack = true;
    return t;
  });
  // The log level shares its config cell with the mode, the port and the TUN switch, which the
  // tray does read; changing it alone must not reach the tray.
  c->notifier(patchVantorConfigProvider)->update([](PatchVantorConfig p) {
    p.logLevel = LogLevel::debug;
    return p;
  });
  c->read(trayStateProvider);
  EXPECT_EQ(tray.n, 0);

  // Three fields the tray reads change in one update, and the watcher is told once, not three
  // times.
  c->notifier(patchVantorConfigProvider)->update([](PatchVantorConfig p) {
    p.mode = Mode::global;
    p.mixedPort = 7891;
    p.tun.enable = true;
    return p;
  });
  s = c->read(trayStateProvider);
  EXPECT_EQ(tray.n, 1);
  EXPECT_EQ(s.mode, Mode::global);
  EXPECT_EQ(s.port, 7891);
  EXPECT_TRUE(s.tunEnable);
  c->notifier(systemBrightnessProvider)->setState(Brightness::dark);
  c->notifier(appSettingProvider)->update([](AppSettingProps a) {
    a.showTrayTitle = false;
    a.locale = QStringLiteral("ru");
    return a;
  });
  s = c->read(trayStateProvider);
  EXPECT_EQ(s.brightness, Brightness::dark);
  EXPECT_FALSE(s.showTrayTitle);
  EXPECT_EQ(s.locale, QStringLiteral("ru"));
  // The started flag is reached through a run time and a connected core, not by writing it
  // directly.
  c->notifier(runTimeProvider)->setState(1);
  c->notifier(coreStatusProvider)->setState(CoreStatus::connected);
  EXPECT_TRUE(c->read(trayStateProvider).isStart);
}

TEST(ColorSchemeCell, TheSeedIsThePrimaryColourElseThePaletteElseTheAccent) {
  Config chosen;
  chosen.themeProps.primaryColor = 0xFF03A9F4u;
  chosen.themeProps.schemeVariant = SchemeVariant::vibrant;
  auto c = startContainer(chosen);
  EXPECT_EQ(c->read(genColorSchemeProvider(Brightness::dark)),
            color::schemeFromSeed(0xFF03A9F4u, SchemeVariant::vibrant, Brightness::dark));
  EXPECT_EQ(c->read(genColorSchemeProvider(Brightness::light)),
            color::schemeFromSeed(0xFF03A9F4u, SchemeVariant::vibrant, Brightness::light));

  Config none;
  // Cleared explicitly, because a primary colour held here would win over anything the platform
  // offers.
  none.themeProps.primaryColor.reset();
  auto plain = startContainer(none);
  EXPECT_EQ(plain->read(genColorSchemeProvider(Brightness::light)).seed, 0xFFD8C0C3u);

  auto withPalette = startContainer(none);
  const color::CorePalette palette = color::CorePalette::of(0xFF00AA44u);
  // The palette is now present next to the default accent and must win over it, with its own
  // primary for each brightness.
  withPalette->notifier(platformColorsProvider)->setState(PlatformColors{palette, kDefaultAccentColor});
  EXPECT_EQ(withPalette->read(genColorSchemeProvider(Brightness::dark)).seed, palette.primaryFor(Brightness::dark));
  EXPECT_EQ(withPalette->read(genColorSchemeProvider(Brightness::light)).seed, palette.primaryFor(Brightness::light));
  // With the palette gone the accent decides again. The same container is used, so this also shows
  // that a later change of the platform colours reaches the scheme.
  withPalette->notifier(platformColorsProvider)->setState(PlatformColors{std::nullopt, 0xFF112233u});
  EXPECT_EQ(withPalette->read(genColorSchemeProvider(Brightness::light)).seed, 0xFF112233u);
}

TEST(ColorSchemeCell, APrimaryColourWithoutDefinedBitsIsNoSeedOfItsOwn) {
  // Out of range, negative, fractional beyond 32 bits, or no number: the
  // theme falls back whole and its seed is the fallback accent.
  for (const char* stored : {"4294967296", "-1", "1e20", "\"red\"", "true"}) {
    const std::string doc = std::string(R"({"themeProps": {"primaryColor": )") + stored +
                            R"(, "schemeVariant": "fidelity"}})";
    const Config config = Config::fromJson(Json::parse(doc));
    auto c = startContainer(config);
    const color::Scheme s = c->read(genColorSchemeProvider(Brightness::light));
    EXPECT_EQ(s.seed, kDefaultAccentColor) << stored;
    // The variant is taken from the result itself, so this comparison pins the seed and the
    // brightness, not which variant was chosen.
    EXPECT_EQ(s, color::schemeFromSeed(kDefaultAccentColor, s.variant, Brightness::light)) << stored;
  }
  // The largest colour is kept as it is.
  const Config white = Config::fromJson(Json::parse(R"({"themeProps": {"primaryColor": 4294967295}})"));
  // 4294967295 is 2^32 - 1, or 0xFFFFFFFF, one below the first value rejected above. It needs all
  // 32 bits, so reading it as a signed 32-bit number would lose it.
  EXPECT_EQ(startContainer(white)->read(genColorSchemeProvider(Brightness::dark)).seed, 0xFFFFFFFFu);
}

TEST(ColorSchemeCell, OnlyTheSeedAndTheVariantRecomputeIt) {
  auto c = startContainer();
  // Each brightness is a separate member of the family with a count of its own.
  Told dark(*c, genColorSchemeProvider(Brightness::dark));
  Told light(*c, genColorSchemeProvider(Brightness::light));
  // The theme mode is set to dark, yet neither scheme depends on it: the brightness comes from the
  // family's argument.
  c->notifier(themeSettingProvider)->update([](ThemeProps t) {
    t.themeMode = ThemeMode::dark;
    t.pureBlack = true;
    return t;
  });
  c->read(genColorSchemeProvider(Brightness::dark));
  EXPECT_EQ(dark.n, 0);
  c->notifier(themeSettingProvider)->update([](ThemeProps t) {
    t.schemeVariant = SchemeVariant::monochrome;
    return t;
  });
  EXPECT_EQ(c->read(genColorSchemeProvider(Brightness::dark)).variant, SchemeVariant::monochrome);
  c->read(genColorSchemeProvider(Brightness::light));
  EXPECT_EQ(dark.n, 1);
  EXPECT_EQ(light.n, 1);
}

}  // namespace
}  // namespace kalvento::state::layout_test
