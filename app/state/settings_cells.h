#pragma once

// Every part of the settings in a cell of its own, the Config assembled from
// them, and the save 600 ms after the last change.

#include <QList>
#include <QCoroTask>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/timing.h"
#include "models/config.h"
#include "state/cells.h"

namespace kalvento {

namespace state {

// A list setting is held as a Shared list, so a new list always counts as a
// change; every other part is held as it is.
template <class T>
struct SettingValue {
  using type = T;
  static type wrap(T v) { return v; }
  static const T& unwrap(const type& v) { return v; }
};
template <class T>
struct SettingValue<QList<T>> {
  using type = cells::Shared<QList<T>>;
  static type wrap(QList<T> v) { return type(std::move(v)); }
  static const QList<T>& unwrap(const type& v) { return *v; }
};

template <class P>
struct MemberType;
template <class C, class T>
struct MemberType<T C::*> {
  using type = T;
};
template <auto Member>
using ConfigField = typename MemberType<decltype(Member)>::type;

// The cell of one Config field; its own default is that of Config, used only
// when no seed is installed.
template <auto Member>
class SettingNotifier : public cells::Notifier<typename SettingValue<ConfigField<Member>>::type> {
 public:
  using Held = SettingValue<ConfigField<Member>>;
  typename Held::type build(cells::Ref&) override {
    const Config defaults;
    return Held::wrap(defaults.*Member);
  }
  static cells::Override seed(const cells::NotifierCell<SettingNotifier>& cell, const Config& config) {
    return cell.overrideWithValue(Held::wrap(config.*Member));
  }
};

using CurrentProfileId = SettingNotifier<&Config::currentProfileId>;
using OverrideDns = SettingNotifier<&Config::overrideDns>;
using HotKeyActions = SettingNotifier<&Config::hotKeyActions>;
using AppSetting = SettingNotifier<&Config::appSettingProps>;
using DavSetting = SettingNotifier<&Config::davProps>;
using NetworkSetting = SettingNotifier<&Config::networkProps>;
using VpnSetting = SettingNotifier<&Config::vpnProps>;
using ThemeSetting = SettingNotifier<&Config::themeProps>;
using ProxiesStyleSetting = SettingNotifier<&Config::proxiesStyleProps>;
using WindowSetting = SettingNotifier<&Config::windowProps>;
using PatchVantorConfigSetting = SettingNotifier<&Config::patchVantorConfig>;
using ExcludeSSIDs = SettingNotifier<&Config::excludeSSIDs>;

// Keep-alive, every one: were a setting cell dropped and built again it
// would start from its seed, the settings as they were at start.
inline const cells::NotifierCell<CurrentProfileId> currentProfileIdProvider("currentProfileIdProvider");
inline const cells::NotifierCell<OverrideDns> overrideDnsProvider("overrideDnsProvider");
inline const cells::NotifierCell<HotKeyActions> hotKeyActionsProvider("hotKeyActionsProvider");
inline const cells::NotifierCell<AppSetting> appSettingProvider("appSettingProvider");
inline const cells::NotifierCell<DavSetting> davSettingProvider("davSettingProvider");
inline const cells::NotifierCell<NetworkSetting> networkSettingProvider("networkSettingProvider");
inline const cells::NotifierCell<VpnSetting> vpnSettingProvider("vpnSettingProvider");
inline const cells::NotifierCell<ThemeSetting> themeSettingProvider("themeSettingProvider");
inline const cells::NotifierCell<ProxiesStyleSetting> proxiesStyleSettingProvider("proxiesStyleSettingProvider");
inline const cells::NotifierCell<WindowSetting> windowSettingProvider("windowSettingProvider");
inline const cells::NotifierCell<PatchVantorConfigSetting> patchVantorConfigProvider("patchVantorConfigProvider");
inline const cells::NotifierCell<ExcludeSSIDs> excludeSSIDsProvider("excludeSSIDsProvider");

// The Config of the twelve cells; nothing of its own.
Config assembleConfig(cells::Ref& ref);
inline const cells::DerivedCell<Config> configProvider("configProvider", cells::Lifetime::autoDispose, assembleConfig);

}  // namespace state

// The twelve seeds, in the order appSetting, windowSetting, vpnSetting,
// networkSetting, themeSetting, currentProfileId, davSetting, overrideDns,
// hotKeyActions, proxiesStyleSetting, patchVantorConfig, excludeSSIDs.
std::vector<cells::Override> buildConfigOverrides(const Config& config);

// Writes the settings document 600 ms after the last change of the Config
// (under "savePreferences" of the debouncer), with the Config current when
// the timer fires. Watches from its making until its end.
class SettingsPersistence {
 public:
  using Save = std::function<QCoro::Task<bool>(Config)>;
  SettingsPersistence(cells::Container& container, Debouncer& debouncer, Save save);
  ~SettingsPersistence();
  // At once, without the wait (window closed, line profile switched).
  QCoro::Task<bool> saveNow();

 private:
  cells::Container& container_;
  Debouncer& debouncer_;
  Save save_;
  cells::Subscription sub_;
};

}  // namespace kalvento
