#pragma once

// The settings document: one JSON object under the preferences key "config".

#include <functional>

#include "models/enums.h"
#include "models/models.h"
#include "models/record.h"
#include "models/vantor.h"

namespace kalvento {

// One global hot key.
struct HotKeyAction {
  HotAction action = HotAction::start;
  std::optional<qint64> key;
  OrderedSet<KeyboardModifier> modifiers;
  KALVENTO_RECORD(HotKeyAction)
  KALVENTO_JSON(HotKeyAction)
};

// The WebDAV backup target. The password is never written into the
// document: Preferences keeps it in the credential store and puts it back on
// reading. A document that still holds "password" is read with it.
struct DAVProps {
  QString uri;
  QString user;
  QString password;
  QString fileName = QStringLiteral("backup.zip");
  KALVENTO_RECORD(DAVProps)
  KALVENTO_JSON(DAVProps)
};

QList<DashboardWidget> defaultDashboardWidgets();
// None gives the default cards; one entry that is no card name (or no text)
// gives the default cards; an empty list stays empty.
QList<DashboardWidget> dashboardWidgetsSafeFormJson(const Json* j);

struct AppSettingProps {
  std::optional<QString> locale;
  QList<DashboardWidget> dashboardWidgets = defaultDashboardWidgets();
  bool onlyStatisticsProxy = false;
  bool autoLaunch = false;
  bool silentLaunch = false;
  bool autoRun = false;
  bool openLogs = false;
  bool closeConnections = true;
  QString testUrl = QStringLiteral("https://www.gstatic.com/generate_204");
  bool isAnimateToPage = true;
  bool autoCheckUpdate = true;
  bool showLabel = false;
  bool disclaimerAccepted = false;
  bool crashlyticsTip = false;
  bool crashlytics = false;
  bool minimizeOnExit = true;
  bool hidden = false;
  bool developerMode = false;
  RestoreStrategy restoreStrategy = RestoreStrategy::compatible;
  bool showTrayTitle = true;
  QString customUserAgent;
  KALVENTO_RECORD(AppSettingProps)
  KALVENTO_JSON(AppSettingProps)
  // The defaults for none or any failure inside the object.
  static AppSettingProps safeFromJson(const Json* j);
};

QStringList defaultBypassDomain();

struct NetworkProps {
  bool systemProxy = true;
  QStringList bypassDomain = defaultBypassDomain();
  RouteMode routeMode = RouteMode::config;
  bool autoSetSystemDns = true;
  bool appendSystemDns = false;
  KALVENTO_RECORD(NetworkProps)
  KALVENTO_JSON(NetworkProps)
};

struct AccessControlProps {
  bool enable = false;
  AccessControlMode mode = AccessControlMode::rejectSelected;
  QStringList acceptList;
  QStringList rejectList;
  AccessSortType sort = AccessSortType::none;
  bool isFilterSystemApp = true;
  bool isFilterNonInternetApp = true;
  KALVENTO_RECORD(AccessControlProps)
  KALVENTO_JSON(AccessControlProps)
};

struct VpnProps {
  bool enable = true;
  bool systemProxy = true;
  bool ipv6 = false;
  bool allowBypass = true;
  bool dnsHijacking = false;
  AccessControlProps accessControlProps;
  KALVENTO_RECORD(VpnProps)
  KALVENTO_JSON(VpnProps)
};

struct TextScale {
  bool enable = false;
  double scale = 1.0;
  KALVENTO_RECORD(TextScale)
  KALVENTO_JSON(TextScale)
};

inline constexpr quint32 kDefaultPrimaryColor = 0xFFD8C0C3u;

struct ThemeProps {
  std::optional<quint32> primaryColor;  // ARGB
  QList<quint32> primaryColors = {0xFF795548u, 0xFF03A9F4u, 0xFFFFFF00u, 0xFFBBC9CCu,
                                  0xFFABD397u, 0xFFD8C0C3u, 0xFF665390u};
  ThemeMode themeMode = ThemeMode::light;
  SchemeVariant schemeVariant = SchemeVariant::content;
  bool pureBlack = false;
  TextScale textScale;
  KALVENTO_RECORD(ThemeProps)
  KALVENTO_JSON(ThemeProps)
  // The fallback theme: these defaults with the seed colour 0xFFD8C0C3.
  static ThemeProps fallback();
  // The fallback theme for none or any failure inside the object; an object
  // without "primaryColor" keeps no seed colour.
  static ThemeProps safeFromJson(const Json* j);
};

struct ProxiesStyleProps {
  ProxiesType type = ProxiesType::tab;
  ProxiesSortType sortType = ProxiesSortType::none;
  ProxiesLayout layout = ProxiesLayout::standard;
  ProxiesIconStyle iconStyle = ProxiesIconStyle::standard;
  ProxyCardType cardType = ProxyCardType::expand;
  KALVENTO_RECORD(ProxiesStyleProps)
  KALVENTO_JSON(ProxiesStyleProps)
};

struct WindowProps {
  double width = 0;
  double height = 0;
  std::optional<double> top;
  std::optional<double> left;
  KALVENTO_RECORD(WindowProps)
  KALVENTO_JSON(WindowProps)
  // The stored size, or 680 by 580 when none is stored.
  std::pair<double, double> size() const;
};

// The app's settings.
struct Config {
  std::optional<qint64> currentProfileId;
  bool overrideDns = false;
  QList<HotKeyAction> hotKeyActions;
  AppSettingProps appSettingProps;
  std::optional<DAVProps> davProps;
  NetworkProps networkProps;
  VpnProps vpnProps;
  ThemeProps themeProps = ThemeProps::fallback();
  ProxiesStyleProps proxiesStyleProps;
  WindowProps windowProps;
  PatchVantorConfig patchVantorConfig;
  QStringList excludeSSIDs;
  KALVENTO_RECORD(Config)

  // Throws AppError "FORMAT_ERROR" when a member has the wrong shape, which
  // is how settings of the legacy layout are told apart. Only
  // appSettingProps, themeProps, the dashboard list and the kernel settings'
  // "tun" and "dns" fall back to their defaults.
  static Config fromJson(const Json& map);
  // All defaults for an absent map, else fromJson.
  static Config realFromJson(const std::optional<Json>& map);
  static Config realFromJson(const std::optional<JsonValue>& map);
  // Every key; "davProps" without its password.
  Json toJson() const;
};

// What a data conversion hands to the restore step. Equality leaves out
// proxyGroups, which no conversion fills, and record.
struct MigrationData {
  std::optional<JsonValue> configMap;
  QList<Rule> rules;
  QList<Script> scripts;
  QList<Profile> profiles;
  QList<ProfileRuleLink> links;
  QList<ProxyGroup> proxyGroups;
  // Written with the rows, when set.
  std::optional<ConversionRecord> record;
  KALVENTO_RECORD_NO_EQUALITY(MigrationData)
  bool operator==(const MigrationData& o) const {
    return configMap == o.configMap && rules == o.rules && scripts == o.scripts && profiles == o.profiles &&
           links == o.links;
  }
};

}  // namespace kalvento
