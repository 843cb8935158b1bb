#pragma once

// What the home shell, the side rail, the dashboard, the profiles page, the
// tray and the theme read: derived from the window size, the settings and
// the live state, each through the parts it needs only.

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/dynamic_color.h"
#include "common/navigation.h"
#include "models/state.h"
#include "state/app_state.h"
#include "state/cells.h"
#include "state/collection_cells.h"
#include "state/group_cells.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"

namespace kalvento {

// The accent the platform gives when it has none (GNOME gives none).
inline constexpr quint32 kDefaultAccentColor = 0xFFD8C0C3u;

// The colour seeds of the platform, read once at start.
struct PlatformColors {
  std::optional<color::CorePalette> corePalette;  // none: no dynamic palette
  quint32 accentColor = kDefaultAccentColor;
  bool operator==(const PlatformColors&) const = default;
};

namespace state {

inline const NotifierCell<Plain<PlatformColors>> platformColorsProvider("platformColorsProvider");

// The seed of the scheme: the chosen primary colour, else the primary of the
// platform palette's scheme for the brightness, else the accent.
quint32 seedColor(const std::optional<quint32>& primaryColor, const PlatformColors& platform, Brightness brightness);

inline const cells::DerivedCell<double> contentWidthProvider(
    "contentWidthProvider", Lifetime::autoDispose,
    [](Ref& ref) { return ref.watch(viewWidthProvider) - ref.watch(sideWidthProvider); });

// Below the window's top: the header strip of systems from 11 on takes 28
// more in the mobile view.
inline const cells::DerivedCell<double> overlayTopOffsetProvider(
    "overlayTopOffsetProvider", Lifetime::autoDispose, [](Ref& ref) {
      const bool strip = ref.watch(cells::select(versionProvider, [](int v) { return v > 10; }));
      return 56.0 + (strip && ref.watch(isMobileViewProvider) ? 28.0 : 0.0);
    });

inline const cells::DerivedCell<NavigationItemsState> navigationItemsStateProvider(
    "navigationItemsStateProvider", Lifetime::autoDispose, [](Ref& ref) {
      const bool openLogs = ref.watch(cells::select(appSettingProvider, [](const AppSettingProps& a) { return a.openLogs; }));
      return NavigationItemsState{Navigation::getItems(openLogs)};
    });

NavigationItemsState currentNavigationItems(Ref& ref);
inline const cells::DerivedCell<NavigationItemsState> currentNavigationItemsStateProvider(
    "currentNavigationItemsStateProvider", Lifetime::autoDispose, currentNavigationItems);

NavigationState navigationState(Ref& ref);
inline const cells::DerivedCell<NavigationState> navigationStateProvider("navigationStateProvider",
                                                                         Lifetime::autoDispose, navigationState);

inline const cells::DerivedCell<DashboardState> dashboardStateProvider(
    "dashboardStateProvider", Lifetime::autoDispose, [](Ref& ref) {
      return DashboardState{
          ref.watch(cells::select(appSettingProvider, [](const AppSettingProps& a) { return a.dashboardWidgets; })),
          ref.watch(contentWidthProvider)};
    });

// Columns of 280 wide cards, at least one; only a change of the count reaches the page.
inline const cells::DerivedCell<ProfilesState> profilesStateProvider(
    "profilesStateProvider", Lifetime::autoDispose, [](Ref& ref) {
      return ProfilesState{ref.watch(profilesProvider), ref.watch(currentProfileIdProvider),
                           ref.watch(cells::select(contentWidthProvider, [](double w) {
                             return std::max<qint64>(1, static_cast<qint64>(std::floor(w / 280.0)));
                           }))};
    });

TrayState trayState(Ref& ref);
inline const cells::DerivedCell<TrayState> trayStateProvider("trayStateProvider", Lifetime::autoDispose, trayState);

inline const cells::DerivedCell<TrayTitleState> trayTitleStateProvider(
    "trayTitleStateProvider", Lifetime::autoDispose, [](Ref& ref) {
      const Ring<Traffic> traffics = ref.watch(trafficsProvider);
      return TrayTitleState{
          traffics.isEmpty() ? Traffic{} : traffics.last(),
          ref.watch(cells::select(appSettingProvider, [](const AppSettingProps& a) { return a.showTrayTitle; }))};
    });

color::Scheme colorScheme(Ref& ref, const Brightness& brightness);
inline const cells::DerivedFamily<Brightness, color::Scheme> genColorSchemeProvider("genColorSchemeProvider",
                                                                                   Lifetime::autoDispose, colorScheme);

}  // namespace state
}  // namespace kalvento
