/*
 * Joins the setting cells into one Config, seeds them from a loaded one and saves the result after
 * changes. assembleConfig and buildConfigOverrides must cover the same fields: one missing from
 * the first would be saved with its default, and one missing from the second would start from it.
 */
#include "state/settings_cells.h"

namespace kalvento {

namespace state {

Config assembleConfig(cells::Ref& ref) {
  Config c;
  c.currentProfileId = ref.watch(currentProfileIdProvider);
  c.overrideDns = ref.watch(overrideDnsProvider);
  // List settings are held as Shared, so they are dereferenced here and copied into the Config.
  c.hotKeyActions = *ref.watch(hotKeyActionsProvider);
  c.appSettingProps = ref.watch(appSettingProvider);
  c.davProps = ref.watch(davSettingProvider);
  c.networkProps = ref.watch(networkSettingProvider);
  c.vpnProps = ref.watch(vpnSettingProvider);
  c.themeProps = ref.watch(themeSettingProvider);
  c.proxiesStyleProps = ref.watch(proxiesStyleSettingProvider);
  c.windowProps = ref.watch(windowSettingProvider);
  c.patchVantorConfig = ref.watch(patchVantorConfigProvider);
  c.excludeSSIDs = *ref.watch(excludeSSIDsProvider);
  return c;
}

}  // namespace state

std::vector<cells::Override> buildConfigOverrides(const Config& config) {
  using namespace state;
  return {
      AppSetting::seed(appSettingProvider, config),
      WindowSetting::seed(windowSettingProvider, config),
      VpnSetting::seed(vpnSettingProvider, config),
      NetworkSetting::seed(networkSettingProvider, config),
      ThemeSetting::seed(themeSettingProvider, config),
      CurrentProfileId::seed(currentProfileIdProvider, config),
      DavSetting::seed(davSettingProvider, config),
      OverrideDns::seed(overrideDnsProvider, config),
      HotKeyActions::seed(hotKeyActionsProvider, config),
      ProxiesStyleSetting::seed(proxiesStyleSettingProvider, config),
      PatchVantorConfigSetting::seed(patchVantorConfigProvider, config),
      ExcludeSSIDs::seed(excludeSSIDsProvider, config),
  };
}

SettingsPersistence::SettingsPersistence(cells::Container& container, Debouncer& debouncer, Save save)
    : container_(container), debouncer_(debouncer), save_(std::move(save)) {
  // configProvider tells only a Config that differs by value.
  sub_ = container_.listen(state::configProvider, [this](const auto&, const Config&) {
    // saveNow reads the Config when it runs, so a burst of changes is saved in its final state.
    debouncer_.call(FunctionTag::savePreferences, [this] { saveNow(); });
  });
}

// The pending call captures this, so it must not outlive the object. Cancelling drops that save;
// call saveNow first to keep the last change.
SettingsPersistence::~SettingsPersistence() { debouncer_.cancel(name(FunctionTag::savePreferences)); }

QCoro::Task<bool> SettingsPersistence::saveNow() { return save_(container_.read(state::configProvider)); }

}  // namespace kalvento
