/*
 * Derives what the app asks about the connection from the state and settings cells. The cells
 * build on one another: suspendProvider feeds isStartProvider, and both feed proxyStateProvider,
 * so a change of network can pass down the chain. All are autoDispose, which loses nothing,
 * because their values can be worked out again from the cells they read.
 */
#pragma once

// What the actions, managers and screens ask about the running connection,
// derived from the app-state and setting cells.

#include "models/core.h"
#include "models/state.h"
#include "state/app_state.h"
#include "state/cells.h"
#include "state/settings_cells.h"

namespace kalvento::state {

using IpCheckTrigger = VM3<bool, int, bool>;
using GroupsTrigger = VM3<bool, int, ProxiesSortType>;
using SystemDnsState = VM2<bool, bool>;

bool isStart(Ref& ref);
bool suspended(Ref& ref);
// Differs from proxyStateOf in isStart alone: this one needs a run time and no suspension, while
// proxyStateOf goes through isStartProvider and so also waits for the proxy, tun and core
// conditions.
ProxyState proxyRequest(Ref& ref);
ProxyState proxyStateOf(Ref& ref);
bool tunObservation(Ref& ref);
UpdateParams updateParamsOf(Ref& ref);

inline const cells::DerivedCell<bool> suspendProvider("suspendProvider", Lifetime::autoDispose, suspended);
inline const cells::DerivedCell<bool> isStartProvider("isStartProvider", Lifetime::autoDispose, isStart);
inline const cells::DerivedCell<ProxyState> macosProxyRequestProvider("macosProxyRequestProvider",
                                                                      Lifetime::autoDispose, proxyRequest);
inline const cells::DerivedCell<ProxyState> proxyStateProvider("proxyStateProvider", Lifetime::autoDispose,
                                                               proxyStateOf);
inline const cells::DerivedCell<bool> macosTunObservationProvider("macosTunObservationProvider",
                                                                  Lifetime::autoDispose, tunObservation);
// While this is true isStart is false, because tun is enabled but not verified.
inline const cells::DerivedCell<bool> connectionNeedsAttentionProvider(
    "connectionNeedsAttentionProvider", Lifetime::autoDispose,
    [](Ref& ref) { return ref.watch(macosTunObservationProvider) && !ref.watch(macosTunVerifiedProvider); });
// The first value is tun in use during a run, the second the user's setting: running without tun
// and with the setting on gives {false, true}. Suspension plays no part here.
inline const cells::DerivedCell<SystemDnsState> autoSetSystemDnsStateProvider(
    "autoSetSystemDnsStateProvider", Lifetime::autoDispose, [](Ref& ref) {
      const bool running = ref.watch(cells::select(runTimeProvider, [](const auto& t) { return t.has_value(); }));
      const bool tun = running && ref.watch(realTunEnableProvider);
      return SystemDnsState{tun, ref.watch(cells::select(networkSettingProvider,
                                                           [](const NetworkProps& n) { return n.autoSetSystemDns; }))};
    });
inline const cells::DerivedCell<UpdateParams> updateParamsProvider("updateParamsProvider", Lifetime::autoDispose,
                                                                   updateParamsOf);
// The number makes a repeated request visible: going from 3 to 4 changes the value even when both
// flags stay the same.
inline const cells::DerivedCell<IpCheckTrigger> checkIpProvider(
    "checkIpProvider", Lifetime::autoDispose, [](Ref& ref) {
      return IpCheckTrigger{ref.watch(initProvider), ref.watch(checkIpNumProvider),
                            ref.watch(cells::select(appSettingProvider, [](const AppSettingProps& a) {
                              return a.dashboardWidgets.contains(DashboardWidget::networkDetection);
                            }))};
    });
// Holds whether the proxies page is shown, not which page is, so moving between two other pages
// leaves the value as it was.
inline const cells::DerivedCell<GroupsTrigger> needUpdateGroupsProvider(
    "needUpdateGroupsProvider", Lifetime::autoDispose, [](Ref& ref) {
      return GroupsTrigger{
          ref.watch(cells::select(currentPageLabelProvider, [](PageLabel p) { return p == PageLabel::proxies; })),
          ref.watch(sortNumProvider),
          ref.watch(cells::select(proxiesStyleSettingProvider, [](const ProxiesStyleProps& p) { return p.sortType; }))};
    });

}  // namespace kalvento::state
