/*
 * Computes the values behind the navigation, tray and colour cells from other cells. The functions
 * that take a Ref watch their sources through it, and where only some fields matter they select
 * just those, so unrelated changes to the same settings do not count. The filtered navigation
 * items reach the navigation state through a cell of their own.
 */
#include "state/layout_cells.h"

#include "common/navigation.h"

namespace kalvento::state {

quint32 seedColor(const std::optional<quint32>& primaryColor, const PlatformColors& platform, Brightness brightness) {
  // Tests whether a colour is set, not its value, so a stored 0 still wins over the platform's
  // colours.
  if (primaryColor) return *primaryColor;
  if (platform.corePalette) return platform.corePalette->primaryFor(brightness);
  // The last resort: with no chosen colour and no palette, an accent of 0xFFD8C0C3 becomes the
  // seed as it is.
  return platform.accentColor;
}

NavigationItemsState currentNavigationItems(Ref& ref) {
  // Selects the mode rather than the width, so resizing on one side of the limit changes nothing
  // here. A width equal to the limit still counts as mobile.
  const NavigationItemMode mode = ref.watch(cells::select(viewWidthProvider, [](double w) {
    return w <= kMobileViewMaxWidth ? NavigationItemMode::mobile : NavigationItemMode::desktop;
  }));
  NavigationItemsState out;
  for (const NavigationItem& item : ref.watch(navigationItemsStateProvider).value) {
    if (item.modes.contains(mode)) out.value.append(item);
  }
  return out;
}

NavigationState navigationState(Ref& ref) {
  NavigationState s;
  s.pageLabel = ref.watch(currentPageLabelProvider);
  s.navigationItems = ref.watch(currentNavigationItemsStateProvider).value;
  s.viewMode = ref.watch(viewModeProvider);
  s.locale = ref.watch(cells::select(appSettingProvider, [](const AppSettingProps& a) { return a.locale; }));
  // Has to come after the label and items are filled in, since it looks one up in the other.
  s.currentIndex = NavigationState::indexOf(s.navigationItems, s.pageLabel);
  return s;
}

TrayState trayState(Ref& ref) {
  TrayState s;
  const auto kernel = ref.watch(cells::select(patchVantorConfigProvider, [](const PatchVantorConfig& p) {
    // Groups three fields into one watched value; a, b and c below follow the order written here.
    return VM3<Mode, qint64, bool>{p.mode, p.mixedPort, p.tun.enable};
  }));
  s.mode = kernel.a;
  s.port = kernel.b;
  s.tunEnable = kernel.c;
  const auto app = ref.watch(cells::select(appSettingProvider, [](const AppSettingProps& a) {
    return VM3<bool, std::optional<QString>, bool>{a.autoLaunch, a.locale, a.showTrayTitle};
  }));
  s.autoLaunch = app.a;
  s.locale = app.b;
  s.showTrayTitle = app.c;
  s.systemProxy = ref.watch(cells::select(networkSettingProvider, [](const NetworkProps& n) { return n.systemProxy; }));
  s.isStart = ref.watch(isStartProvider);
  s.brightness = ref.watch(systemBrightnessProvider);
  s.groups = ref.watch(currentGroupsStateProvider).value;
  s.selectedMap = ref.watch(selectedMapProvider);
  // What the host's menu adds beside them.
  s.running = ref.watch(cells::select(runTimeProvider, [](const std::optional<qint64>& t) { return t.has_value(); }));
  s.connectionNeedsAttention = ref.watch(connectionNeedsAttentionProvider);
  return s;
}

color::Scheme colorScheme(Ref& ref, const Brightness& brightness) {
  const auto theme = ref.watch(cells::select(themeSettingProvider, [](const ThemeProps& t) {
    return VM2<std::optional<quint32>, SchemeVariant>{t.primaryColor, t.schemeVariant};
  }));
  // The brightness is used twice: to pick the palette's colour for the seed and to build the
  // scheme from it.
  const quint32 seed = seedColor(theme.a, ref.watch(platformColorsProvider), brightness);
  return color::schemeFromSeed(seed, theme.b, brightness);
}

}  // namespace kalvento::state
