/*
 * Lists the cells of this layer as plain records of name, kind and lifetime. Each row goes through
 * an overloaded helper that reads the name and lifetime from the declaration, while the
 * declaration's C++ type alone picks the kind at compile time. No container is involved, so
 * building the list creates no cell instance and runs no build step. The rows are written by hand:
 * a new cell stays out of the list until a row is added.
 */
#include "state/catalogue.h"

#include "state/app_state.h"
#include "state/layout_cells.h"
#include "state/network_detection.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"

namespace kalvento::state {

namespace {
// The argument is a reference because CellBase deletes its copy constructor. For
// setupActionProvider, declared without a lifetime, the result is its name, notifier and the
// default keepAlive.
template <class N>
CatalogueEntry entry(const cells::NotifierCell<N>& c) {
  return {c.name(), CellKind::notifier, c.lifetime()};
}
// A StreamCell, a FutureCell or a family of either matches none of these overloads, so listing one
// fails to compile until it gets an overload of its own.
template <class T>
CatalogueEntry entry(const cells::DerivedCell<T>& c) {
  return {c.name(), CellKind::functional, c.lifetime()};
}
// The record describes the declaration, not its members: a family with ten live members still
// gives one row, with no argument in the name.
template <class A, class N>
CatalogueEntry entry(const cells::NotifierFamily<A, N>& c) {
  return {c.name(), CellKind::family, c.lifetime()};
}
// Derived and notifier families share one kind, so a row does not tell which of the two it came
// from.
template <class A, class T>
CatalogueEntry entry(const cells::DerivedFamily<A, T>& c) {
  return {c.name(), CellKind::family, c.lifetime()};
}
}  // namespace

// Builds a new list on every call. QList compares in order, so moving a row makes the result
// unequal to an expected list even when both hold the same cells.
QList<CatalogueEntry> catalogue() {
  return {
      entry(logsProvider),
      entry(requestsProvider),
      entry(trafficsProvider),
      entry(totalTrafficProvider),
      entry(runTimeProvider),
      entry(coreStatusProvider),
      entry(initProvider),
      entry(groupsProvider),
      entry(providersProvider),
      entry(delayDataSourceProvider),
      entry(macosProxyReadyProvider),
      entry(macosTunVerifiedProvider),
      entry(realTunEnableProvider),
      entry(currentPageLabelProvider),
      entry(currentSSIDProvider),
      entry(locationPermissionsProvider),
      entry(batteryOptimizationDisableProvider),
      entry(networkDetectionProvider),
      entry(checkIpNumProvider),
      entry(localIpProvider),
      entry(packagesProvider),
      entry(systemBrightnessProvider),
      entry(systemUiOverlayStyleStateProvider),
      entry(viewSizeProvider),
      entry(sideWidthProvider),
      entry(sortNumProvider),
      entry(backBlockProvider),
      entry(versionProvider),
      entry(viewWidthProvider),
      entry(viewModeProvider),
      entry(isMobileViewProvider),
      entry(loadingProvider),
      entry(isUpdatingProvider),
      entry(itemsProvider),
      entry(itemProvider),
      entry(appSettingProvider),
      entry(windowSettingProvider),
      entry(vpnSettingProvider),
      entry(networkSettingProvider),
      entry(themeSettingProvider),
      entry(currentProfileIdProvider),
      entry(davSettingProvider),
      entry(overrideDnsProvider),
      entry(hotKeyActionsProvider),
      entry(proxiesStyleSettingProvider),
      entry(patchVantorConfigProvider),
      entry(excludeSSIDsProvider),
      entry(configProvider),
      entry(suspendProvider),
      entry(isStartProvider),
      entry(proxyStateProvider),
      entry(macosProxyRequestProvider),
      entry(macosTunObservationProvider),
      entry(connectionNeedsAttentionProvider),
      entry(autoSetSystemDnsStateProvider),
      entry(updateParamsProvider),
      entry(needUpdateGroupsProvider),
      entry(checkIpProvider),
      entry(contentWidthProvider),
      entry(overlayTopOffsetProvider),
      entry(navigationItemsStateProvider),
      entry(currentNavigationItemsStateProvider),
      entry(navigationStateProvider),
      entry(dashboardStateProvider),
      entry(profilesStateProvider),
      entry(trayStateProvider),
      entry(trayTitleStateProvider),
      entry(genColorSchemeProvider),
      entry(setupActionProvider),
      entry(coreActionProvider),
      entry(commonActionProvider),
      entry(systemActionProvider),
      entry(proxiesActionProvider),
      entry(profilesActionProvider),
      entry(geoResourceActionProvider),
      entry(themeActionProvider),
      entry(storeActionProvider),
  };
}

}  // namespace kalvento::state
