/*
 * Ties the settings structs to their JSON form and supplies their defaults. Each recordFields
 * overload pairs members with their keys, and the macros after it build the type's record and JSON
 * functions on that table. Reading starts at Config::realFromJson and goes down through the nested
 * tables; a failure travels back up as an AppError. The app settings, the theme and the dashboard
 * list have readers of their own, which check the outer kind strictly and replace a broken inside
 * with defaults. The keys are the stored format, so renaming one cuts off the values already saved
 * under it.
 */
#include "models/config.h"

#include "models/record_impl.h"

namespace kalvento {

using rec::f;
using rec::kNoRead;
using rec::kNoWrite;
using rec::kRequired;

// The type_identity argument is an empty tag that picks the overload, so no HotKeyAction has to
// exist to ask for its fields. Only the action is marked required.
auto recordFields(std::type_identity<HotKeyAction>) {
  return std::tuple{f(&HotKeyAction::action, "action", nullptr, kRequired), f(&HotKeyAction::key, "key"),
                    f(&HotKeyAction::modifiers, "modifiers")};
}
// Has to stay below the table: recordFields has a deduced return type and cannot be used before
// its body has been seen.
KALVENTO_RECORD_IMPL(HotKeyAction)
KALVENTO_JSON_IMPL(HotKeyAction)

auto recordFields(std::type_identity<DAVProps>) {
  // kNoWrite affects writing alone, so a password found in a document is still read. A value that
  // goes through toJson and back therefore loses its password unless the caller puts it in again.
  return std::tuple{f(&DAVProps::uri, "uri", nullptr, kRequired), f(&DAVProps::user, "user", nullptr, kRequired),
                    f(&DAVProps::password, "password", nullptr, kNoWrite),
                    f(&DAVProps::fileName, "fileName")};
}
KALVENTO_RECORD_IMPL(DAVProps)
KALVENTO_JSON_IMPL(DAVProps)

QList<DashboardWidget> defaultDashboardWidgets() {
  using D = DashboardWidget;
  // The order here is the order of the list. It serves both as the initial value in
  // AppSettingProps and as the fallback below.
  return {D::networkSpeed,     D::systemProxyButton, D::tunButton, D::outboundMode,
          D::networkDetection, D::trafficUsage,      D::intranetIp};
}

// A null pointer and a JSON null count alike as no list.
QList<DashboardWidget> dashboardWidgetsSafeFormJson(const Json* j) {
  if (!j || j->is_null()) return defaultDashboardWidgets();
  QList<DashboardWidget> out;
  try {
    rec::read(*j, out);
  } catch (const AppError&) {
    // The read may have filled part of out before it failed, so out is dropped: one good name
    // followed by an unknown one gives the seven default cards, not one card. Exceptions other
    // than AppError pass through.
    return defaultDashboardWidgets();
  }
  return out;
}

namespace {
void ReadWidgets(const Json& j, QList<DashboardWidget>& out) {
  // The kind is checked before the tolerant function, which would otherwise turn any wrong value
  // into the default cards. So [5] gives the default cards, while a bare 5 is an error;
  // AppSettingProps::safeFromJson catches that one and resets all app settings, not just the list.
  if (!j.is_array()) rec::wrongKind("a list", j);
  out = dashboardWidgetsSafeFormJson(&j);
}
}  // namespace

auto recordFields(std::type_identity<AppSettingProps>) {
  using A = AppSettingProps;
  // The list of cards is the one member with its own reader. The nullptr and 0 before it only fill
  // the places up to that argument.
  return std::tuple{f(&A::locale, "locale"),
                    f(&A::dashboardWidgets, "dashboardWidgets", nullptr, 0, ReadWidgets),
                    f(&A::onlyStatisticsProxy, "onlyStatisticsProxy"),
                    f(&A::autoLaunch, "autoLaunch"),
                    f(&A::silentLaunch, "silentLaunch"),
                    f(&A::autoRun, "autoRun"),
                    f(&A::openLogs, "openLogs"),
                    f(&A::closeConnections, "closeConnections"),
                    f(&A::testUrl, "testUrl"),
                    f(&A::isAnimateToPage, "isAnimateToPage"),
                    f(&A::autoCheckUpdate, "autoCheckUpdate"),
                    f(&A::showLabel, "showLabel"),
                    f(&A::disclaimerAccepted, "disclaimerAccepted"),
                    f(&A::crashlyticsTip, "crashlyticsTip"),
                    f(&A::crashlytics, "crashlytics"),
                    f(&A::minimizeOnExit, "minimizeOnExit"),
                    f(&A::hidden, "hidden"),
                    f(&A::developerMode, "developerMode"),
                    f(&A::restoreStrategy, "restoreStrategy"),
                    f(&A::showTrayTitle, "showTrayTitle"),
                    f(&A::customUserAgent, "customUserAgent")};
}
KALVENTO_RECORD_IMPL(AppSettingProps)
KALVENTO_JSON_IMPL(AppSettingProps)

AppSettingProps AppSettingProps::safeFromJson(const Json* j) {
  // The fallback is all or nothing: one member that cannot be read also resets the locale, the
  // test URL and everything else in the object.
  if (!j || j->is_null()) return AppSettingProps();
  try {
    return fromJson(*j);
  } catch (const AppError&) {
    return AppSettingProps();
  }
}

QStringList defaultBypassDomain() {
  // 172.20.* to 172.29.* spelt out: "172.2*" would also match public
  // 172.2.x.x and 172.200-255.x.x and send them around the proxy.
  return {QStringLiteral("*zhihu.com"), QStringLiteral("*zhimg.com"), QStringLiteral("*jd.com"),
          QStringLiteral("100ime-iat-api.xfyun.cn"), QStringLiteral("*360buyimg.com"), QStringLiteral("localhost"),
          QStringLiteral("*.local"), QStringLiteral("127.*"), QStringLiteral("10.*"), QStringLiteral("172.16.*"),
          QStringLiteral("172.17.*"), QStringLiteral("172.18.*"), QStringLiteral("172.19.*"),
          QStringLiteral("172.20.*"), QStringLiteral("172.21.*"), QStringLiteral("172.22.*"),
          QStringLiteral("172.23.*"), QStringLiteral("172.24.*"), QStringLiteral("172.25.*"),
          QStringLiteral("172.26.*"), QStringLiteral("172.27.*"), QStringLiteral("172.28.*"),
          QStringLiteral("172.29.*"), QStringLiteral("172.30.*"), QStringLiteral("172.31.*"),
          QStringLiteral("192.168.*")};
}

auto recordFields(std::type_identity<NetworkProps>) {
  using N = NetworkProps;
  // No tolerant reader here or at this object's place in Config: a member of the wrong shape makes
  // the whole Config fail to read.
  return std::tuple{f(&N::systemProxy, "systemProxy"), f(&N::bypassDomain, "bypassDomain"),
                    f(&N::routeMode, "routeMode"), f(&N::autoSetSystemDns, "autoSetSystemDns"),
                    f(&N::appendSystemDns, "appendSystemDns")};
}
KALVENTO_RECORD_IMPL(NetworkProps)
KALVENTO_JSON_IMPL(NetworkProps)

auto recordFields(std::type_identity<AccessControlProps>) {
  using A = AccessControlProps;
  // Both lists are stored whatever the mode is, so switching the mode does not lose the other
  // list.
  return std::tuple{f(&A::enable, "enable"),
                    f(&A::mode, "mode"),
                    f(&A::acceptList, "acceptList"),
                    f(&A::rejectList, "rejectList"),
                    f(&A::sort, "sort"),
                    f(&A::isFilterSystemApp, "isFilterSystemApp"),
                    f(&A::isFilterNonInternetApp, "isFilterNonInternetApp")};
}
KALVENTO_RECORD_IMPL(AccessControlProps)
KALVENTO_JSON_IMPL(AccessControlProps)

auto recordFields(std::type_identity<VpnProps>) {
  using V = VpnProps;
  // The access control object is read through its own table, and a failure in it fails VpnProps
  // and then Config.
  return std::tuple{f(&V::enable, "enable"),           f(&V::systemProxy, "systemProxy"),
                    f(&V::ipv6, "ipv6"),               f(&V::allowBypass, "allowBypass"),
                    f(&V::dnsHijacking, "dnsHijacking"), f(&V::accessControlProps, "accessControlProps")};
}
KALVENTO_RECORD_IMPL(VpnProps)
KALVENTO_JSON_IMPL(VpnProps)

auto recordFields(std::type_identity<TextScale>) {
  // Part of the theme, so a scale that cannot be read brings back the whole fallback theme,
  // colours included.
  return std::tuple{f(&TextScale::enable, "enable"), f(&TextScale::scale, "scale")};
}
KALVENTO_RECORD_IMPL(TextScale)
KALVENTO_JSON_IMPL(TextScale)

auto recordFields(std::type_identity<ThemeProps>) {
  using T = ThemeProps;
  return std::tuple{f(&T::primaryColor, "primaryColor"), f(&T::primaryColors, "primaryColors"),
                    f(&T::themeMode, "themeMode"),       f(&T::schemeVariant, "schemeVariant"),
                    f(&T::pureBlack, "pureBlack"),       f(&T::textScale, "textScale")};
}
KALVENTO_RECORD_IMPL(ThemeProps)
KALVENTO_JSON_IMPL(ThemeProps)

ThemeProps ThemeProps::fallback() {
  // A plain ThemeProps has no primary colour, so it is not equal to the fallback; the seed has to
  // be set on top of the member defaults.
  ThemeProps t;
  t.primaryColor = kDefaultPrimaryColor;
  return t;
}

ThemeProps ThemeProps::safeFromJson(const Json* j) {
  if (!j || j->is_null()) return fallback();
  try {
    // Starts from the plain defaults and not from fallback(): {"pureBlack": true} comes back with
    // pureBlack set and no primary colour, while a null gives the seed colour.
    return fromJson(*j);
  } catch (const AppError&) {
    return fallback();
  }
}

auto recordFields(std::type_identity<ProxiesStyleProps>) {
  using P = ProxiesStyleProps;
  return std::tuple{f(&P::type, "type"), f(&P::sortType, "sortType"), f(&P::layout, "layout"),
                    f(&P::iconStyle, "iconStyle"), f(&P::cardType, "cardType")};
}
KALVENTO_RECORD_IMPL(ProxiesStyleProps)
KALVENTO_JSON_IMPL(ProxiesStyleProps)

auto recordFields(std::type_identity<WindowProps>) {
  using W = WindowProps;
  // Top and left are optional because 0 is a real position at the screen's edge; only null means
  // that no place is stored.
  return std::tuple{f(&W::width, "width"), f(&W::height, "height"), f(&W::top, "top"), f(&W::left, "left")};
}
KALVENTO_RECORD_IMPL(WindowProps)
KALVENTO_JSON_IMPL(WindowProps)

std::pair<double, double> WindowProps::size() const {
  // The pair is replaced as a whole, so a stored 900 by 0 gives 680 by 580 and not 900 by 580.
  // Negative values count as not stored.
  if (width <= 0 || height <= 0) return {680, 580};
  return {width, height};
}

namespace {
void ReadAppSettings(const Json& j, AppSettingProps& out) {
  // Without this check safeFromJson would quietly turn a string or a list into defaults, and
  // Config::fromJson could no longer report the wrong shape. An object with a broken member still
  // gets the defaults.
  if (!j.is_object()) rec::wrongKind("an object", j);
  out = AppSettingProps::safeFromJson(&j);
}
void ReadTheme(const Json& j, ThemeProps& out) {
  // The same split for the theme: a value that is no object is an error, a broken object becomes
  // the fallback.
  if (!j.is_object()) rec::wrongKind("an object", j);
  out = ThemeProps::safeFromJson(&j);
}
}  // namespace

auto recordFields(std::type_identity<Config>) {
  using C = Config;
  // Two members name a tolerant reader. Others, such as networkProps or windowProps, pass their
  // failure on to the caller of fromJson.
  return std::tuple{f(&C::currentProfileId, "currentProfileId"),
                    f(&C::overrideDns, "overrideDns"),
                    f(&C::hotKeyActions, "hotKeyActions"),
                    f(&C::appSettingProps, "appSettingProps", nullptr, 0, ReadAppSettings),
                    f(&C::davProps, "davProps"),
                    f(&C::networkProps, "networkProps"),
                    f(&C::vpnProps, "vpnProps"),
                    f(&C::themeProps, "themeProps", nullptr, 0, ReadTheme),
                    f(&C::proxiesStyleProps, "proxiesStyleProps"),
                    f(&C::windowProps, "windowProps"),
                    f(&C::patchVantorConfig, "patchVantorConfig"),
                    f(&C::excludeSSIDs, "excludeSSIDs")};
}
KALVENTO_RECORD_IMPL(Config)
KALVENTO_JSON_IMPL(Config)

Config Config::realFromJson(const std::optional<Json>& map) { return map ? fromJson(*map) : Config(); }
// A present value that holds a JSON null counts as absent here and gives all defaults. The
// overload for Json tests only whether the optional is set and hands a null on to fromJson.
Config Config::realFromJson(const std::optional<JsonValue>& map) {
  return map && !map->isNull() ? fromJson(map->get()) : Config();
}

auto recordFields(std::type_identity<MigrationData>) {
  using M = MigrationData;
  // record is not in the table, so what is built from the table does not cover it. The type gets
  // no JSON functions either: it is handed over in memory.
  return std::tuple{f(&M::configMap, "configMap"), f(&M::rules, "rules"),         f(&M::scripts, "scripts"),
                    f(&M::profiles, "profiles"),   f(&M::links, "links"),         f(&M::proxyGroups, "proxyGroups")};
}
KALVENTO_RECORD_IMPL(MigrationData)

}  // namespace kalvento
