#pragma once

// Every enumeration of the app, in declaration order (the order some code
// relies on), with its JSON text where it differs from the value's name.
// name(), jsonText(), toString() and the readers come from record.h.

#include <string_view>

#include "models/record.h"

namespace kalvento {

#define KALVENTO_ENUM_INFO(E, ...)                                              \
  template <>                                                                   \
  struct EnumInfo<E> {                                                          \
    static constexpr std::string_view kName = #E;                               \
    static constexpr std::array kNames = {__VA_ARGS__};                         \
  };
#define KALVENTO_ENUM_TEXTS(E, NAMES, ...)                                      \
  template <>                                                                   \
  struct EnumInfo<E> {                                                          \
    static constexpr std::string_view kName = #E;                               \
    static constexpr std::array kNames = NAMES;                                 \
    static constexpr std::array kTexts = {__VA_ARGS__};                         \
  };
#define KALVENTO_LIST(...) \
  { __VA_ARGS__ }

using SV = std::string_view;

// ---- kernel settings ---------------------------------------------------------
enum class Mode { rule, global, direct };
KALVENTO_ENUM_INFO(Mode, SV("rule"), SV("global"), SV("direct"))
enum class LogLevel { debug, info, warning, error, silent };
KALVENTO_ENUM_INFO(LogLevel, SV("debug"), SV("info"), SV("warning"), SV("error"), SV("silent"))
enum class TunStack { gvisor, system, mixed };
KALVENTO_ENUM_INFO(TunStack, SV("gvisor"), SV("system"), SV("mixed"))
// Any unknown text reads as always (the field's reader sees to it).
enum class FindProcessMode { always, off };
KALVENTO_ENUM_INFO(FindProcessMode, SV("always"), SV("off"))
enum class DnsMode { normal, fakeIp, redirHost, hosts };
KALVENTO_ENUM_TEXTS(DnsMode, KALVENTO_LIST(SV("normal"), SV("fakeIp"), SV("redirHost"), SV("hosts")), SV("normal"),
                    SV("fake-ip"), SV("redir-host"), SV("hosts"))
enum class ExternalControllerStatus { close, open };
KALVENTO_ENUM_TEXTS(ExternalControllerStatus, KALVENTO_LIST(SV("close"), SV("open")), SV(""), SV("127.0.0.1:9090"))
enum class GeodataLoader { standard, memconservative };
KALVENTO_ENUM_INFO(GeodataLoader, SV("standard"), SV("memconservative"))
// JSON texts: the keys the core reads under "geox-url"; geoResourceFromText
// also takes the hyphenated spellings older documents hold.
enum class GeoResource { MMDB, ASN, GEOIP, GEOSITE };
KALVENTO_ENUM_TEXTS(GeoResource, KALVENTO_LIST(SV("MMDB"), SV("ASN"), SV("GEOIP"), SV("GEOSITE")), SV("mmdb"),
                    SV("asn"), SV("geoip"), SV("geosite"))
enum class GroupType { Selector, URLTest, Fallback, LoadBalance, Relay };
KALVENTO_ENUM_TEXTS(GroupType, KALVENTO_LIST(SV("Selector"), SV("URLTest"), SV("Fallback"), SV("LoadBalance"), SV("Relay")),
                    SV("select"), SV("url-test"), SV("fallback"), SV("load-balance"), SV("relay"))
enum class OverwriteType { standard, script, custom };
KALVENTO_ENUM_INFO(OverwriteType, SV("standard"), SV("script"), SV("custom"))
enum class RouteMode { bypassPrivate, config };
KALVENTO_ENUM_INFO(RouteMode, SV("bypassPrivate"), SV("config"))
enum class AccessControlMode { acceptSelected, rejectSelected };
KALVENTO_ENUM_INFO(AccessControlMode, SV("acceptSelected"), SV("rejectSelected"))
enum class AccessSortType { none, name, time };
KALVENTO_ENUM_INFO(AccessSortType, SV("none"), SV("name"), SV("time"))
enum class ProxiesType { tab, list };
KALVENTO_ENUM_INFO(ProxiesType, SV("tab"), SV("list"))
enum class ProxiesSortType { none, delay, name };
KALVENTO_ENUM_INFO(ProxiesSortType, SV("none"), SV("delay"), SV("name"))
enum class ProxiesLayout { loose, standard, tight };
KALVENTO_ENUM_INFO(ProxiesLayout, SV("loose"), SV("standard"), SV("tight"))
// none first: the order the rest of the app branches on.
enum class ProxiesIconStyle { none, standard, icon };
KALVENTO_ENUM_INFO(ProxiesIconStyle, SV("none"), SV("standard"), SV("icon"))
enum class ProxyCardType { expand, shrink, min };
KALVENTO_ENUM_INFO(ProxyCardType, SV("expand"), SV("shrink"), SV("min"))
enum class RestoreStrategy { compatible, override };
KALVENTO_ENUM_INFO(RestoreStrategy, SV("compatible"), SV("override"))
enum class DashboardWidget {
  networkSpeed, outboundModeV2, outboundMode, trafficUsage, networkDetection, tunButton, vpnButton,
  systemProxyButton, intranetIp, memoryInfo,
};
KALVENTO_ENUM_INFO(DashboardWidget, SV("networkSpeed"), SV("outboundModeV2"), SV("outboundMode"), SV("trafficUsage"),
                   SV("networkDetection"), SV("tunButton"), SV("vpnButton"), SV("systemProxyButton"),
                   SV("intranetIp"), SV("memoryInfo"))
enum class HotAction { start, view, mode, proxy, tun };
KALVENTO_ENUM_INFO(HotAction, SV("start"), SV("view"), SV("mode"), SV("proxy"), SV("tun"))
enum class KeyboardModifier { alt, capsLock, control, fn, meta, shift };
KALVENTO_ENUM_INFO(KeyboardModifier, SV("alt"), SV("capsLock"), SV("control"), SV("fn"), SV("meta"), SV("shift"))
// The toolkit's theme mode and colour-scheme variant, as the settings store them.
enum class ThemeMode { system, light, dark };
KALVENTO_ENUM_INFO(ThemeMode, SV("system"), SV("light"), SV("dark"))
enum class SchemeVariant { tonalSpot, fidelity, monochrome, neutral, vibrant, expressive, content, rainbow, fruitSalad };
KALVENTO_ENUM_INFO(SchemeVariant, SV("tonalSpot"), SV("fidelity"), SV("monochrome"), SV("neutral"), SV("vibrant"),
                   SV("expressive"), SV("content"), SV("rainbow"), SV("fruitSalad"))
enum class Brightness { light, dark };
KALVENTO_ENUM_INFO(Brightness, SV("light"), SV("dark"))

// ---- core protocol -----------------------------------------------------------
enum class ActionMethod {
  getTunStatus, message, initVantor, getIsInit, forceGc, shutdown, validateConfig, updateConfig, getConfig,
  getProxies, changeProxy, getTraffic, getTotalTraffic, resetTraffic, asyncTestDelay, getConnections,
  closeConnections, resetConnections, closeConnection, getExternalProviders, getExternalProvider, updateGeoData,
  updateExternalProvider, sideLoadExternalProvider, startLog, stopLog, startListener, stopListener,
  getCountryCode, getMemory, crash, setupConfig, deleteFile, setState, startTun, stopTun, getRunTime, updateDns,
  getAndroidVpnOptions, getCurrentProfileName,
};
KALVENTO_ENUM_INFO(ActionMethod, SV("getTunStatus"), SV("message"), SV("initVantor"), SV("getIsInit"), SV("forceGc"),
                   SV("shutdown"), SV("validateConfig"), SV("updateConfig"), SV("getConfig"), SV("getProxies"),
                   SV("changeProxy"), SV("getTraffic"), SV("getTotalTraffic"), SV("resetTraffic"),
                   SV("asyncTestDelay"), SV("getConnections"), SV("closeConnections"), SV("resetConnections"),
                   SV("closeConnection"), SV("getExternalProviders"), SV("getExternalProvider"), SV("updateGeoData"),
                   SV("updateExternalProvider"), SV("sideLoadExternalProvider"), SV("startLog"), SV("stopLog"),
                   SV("startListener"), SV("stopListener"), SV("getCountryCode"), SV("getMemory"), SV("crash"),
                   SV("setupConfig"), SV("deleteFile"), SV("setState"), SV("startTun"), SV("stopTun"),
                   SV("getRunTime"), SV("updateDns"), SV("getAndroidVpnOptions"), SV("getCurrentProfileName"))
enum class CoreEventType { log, delay, request, loaded, crash, geoUpdate };
KALVENTO_ENUM_INFO(CoreEventType, SV("log"), SV("delay"), SV("request"), SV("loaded"), SV("crash"), SV("geoUpdate"))
// On the wire as the numbers 0 and -1 (the reply's reader sees to it).
enum class ResultType { success, error };
KALVENTO_ENUM_INFO(ResultType, SV("success"), SV("error"))
enum class CoreStatus { connecting, connected, disconnected };
KALVENTO_ENUM_INFO(CoreStatus, SV("connecting"), SV("connected"), SV("disconnected"))

// ---- rules -------------------------------------------------------------------
// The rule kinds; the kernel keyword is the name with hyphens for underscores.
enum class RuleAction {
  DOMAIN, DOMAIN_SUFFIX, DOMAIN_KEYWORD, DOMAIN_REGEX, GEOSITE, IP_CIDR, IP_CIDR6, IP_SUFFIX, IP_ASN, GEOIP,
  SRC_GEOIP, SRC_IP_ASN, SRC_IP_CIDR, SRC_IP_SUFFIX, DST_PORT, SRC_PORT, IN_PORT, IN_TYPE, IN_USER, IN_NAME,
  PROCESS_PATH, PROCESS_PATH_REGEX, PROCESS_NAME, PROCESS_NAME_REGEX, UID, NETWORK, DSCP, RULE_SET, AND, OR, NOT,
  SUB_RULE, MATCH,
};
KALVENTO_ENUM_INFO(RuleAction, SV("DOMAIN"), SV("DOMAIN_SUFFIX"), SV("DOMAIN_KEYWORD"), SV("DOMAIN_REGEX"),
                   SV("GEOSITE"), SV("IP_CIDR"), SV("IP_CIDR6"), SV("IP_SUFFIX"), SV("IP_ASN"), SV("GEOIP"),
                   SV("SRC_GEOIP"), SV("SRC_IP_ASN"), SV("SRC_IP_CIDR"), SV("SRC_IP_SUFFIX"), SV("DST_PORT"),
                   SV("SRC_PORT"), SV("IN_PORT"), SV("IN_TYPE"), SV("IN_USER"), SV("IN_NAME"), SV("PROCESS_PATH"),
                   SV("PROCESS_PATH_REGEX"), SV("PROCESS_NAME"), SV("PROCESS_NAME_REGEX"), SV("UID"), SV("NETWORK"),
                   SV("DSCP"), SV("RULE_SET"), SV("AND"), SV("OR"), SV("NOT"), SV("SUB_RULE"), SV("MATCH"))
enum class RuleTarget { DIRECT, REJECT };
KALVENTO_ENUM_INFO(RuleTarget, SV("DIRECT"), SV("REJECT"))
enum class RuleScene { added, disabled, custom };
KALVENTO_ENUM_INFO(RuleScene, SV("added"), SV("disabled"), SV("custom"))

// ---- interface (never stored) ------------------------------------------------
enum class PageLabel { dashboard, proxies, profiles, store, account, settings, requests, connections, resources, logs };
KALVENTO_ENUM_INFO(PageLabel, SV("dashboard"), SV("proxies"), SV("profiles"), SV("store"), SV("account"),
                   SV("settings"), SV("requests"), SV("connections"), SV("resources"), SV("logs"))
enum class NavigationItemMode { mobile, desktop, more };
KALVENTO_ENUM_INFO(NavigationItemMode, SV("mobile"), SV("desktop"), SV("more"))
enum class ViewMode { mobile, laptop, desktop };
KALVENTO_ENUM_INFO(ViewMode, SV("mobile"), SV("laptop"), SV("desktop"))
enum class LoadingTag { profiles, proxies, batteryOptimization };
KALVENTO_ENUM_INFO(LoadingTag, SV("profiles"), SV("proxies"), SV("batteryOptimization"))
enum class FunctionTag {
  applyProfile, autoLaunch, changeProxy, checkIp, loadedProvider, logs, renderPause, requests,
  savePreferences, updateConfig, updateDelay, updateGroups,
};
KALVENTO_ENUM_INFO(FunctionTag, SV("applyProfile"), SV("autoLaunch"), SV("changeProxy"), SV("checkIp"),
                   SV("loadedProvider"), SV("logs"), SV("renderPause"), SV("requests"), SV("savePreferences"),
                   SV("updateConfig"), SV("updateDelay"), SV("updateGroups"))
enum class ItemPosition { start, middle, end, startAndEnd };
KALVENTO_ENUM_INFO(ItemPosition, SV("start"), SV("middle"), SV("end"), SV("startAndEnd"))
enum class ChipType { action, delete_ };
KALVENTO_ENUM_INFO(ChipType, SV("action"), SV("delete"))
enum class CommonCardType { plain, filled };
KALVENTO_ENUM_INFO(CommonCardType, SV("plain"), SV("filled"))
// JSON texts: the names the code editor's highlighting takes.
enum class Language { javaScript, json, yaml };
KALVENTO_ENUM_TEXTS(Language, KALVENTO_LIST(SV("javaScript"), SV("json"), SV("yaml")), SV("javascript"), SV("json"),
                    SV("yaml"))
enum class TrafficUnit { B, KB, MB, GB, TB };
KALVENTO_ENUM_INFO(TrafficUnit, SV("B"), SV("KB"), SV("MB"), SV("GB"), SV("TB"))

#undef KALVENTO_ENUM_INFO
#undef KALVENTO_ENUM_TEXTS
#undef KALVENTO_LIST

// ---- operations --------------------------------------------------------------
// "DOMAIN-SUFFIX" for DOMAIN_SUFFIX.
QString keyword(RuleAction v);
// GEOIP, IP_ASN, SRC_IP_ASN, IP_CIDR, IP_CIDR6, IP_SUFFIX, RULE_SET: the kinds
// that take "src" and "no-resolve".
bool hasParams(RuleAction v);
// Every kind but MATCH, RULE_SET and SUB_RULE: what a profile's added rule may be.
QList<RuleAction> addedRuleActions();
// The description of a rule kind in the current locale; MATCH's for any other value.
QString getDesc(RuleAction v);
// {"DIRECT", "REJECT"}.
QStringList baseTargets();

// Any letter case of the kernel keywords and kind names ("Selector",
// "url-test", "loadbalance"); anything else throws AppError "NOT_IMPLEMENTED".
GroupType parseGroupType(const QString& text);
// "Selector", "URLTest", "Fallback", "LoadBalance", "Relay".
QStringList groupTypeValueList();
// URLTest and Fallback: the core picks their member.
bool isComputedSelected(GroupType v);

// "mmdb", "asn", "geo-ip" or "geoip", "geo-site" or "geosite", exactly;
// anything else throws ArgumentError "Invalid geo resource".
GeoResource geoResourceFromText(const QString& value);
// "geo_resource_GEOIP": the key of the resource's updating flag.
QString updatingKey(GeoResource v);

// The level's display colour role: debug onSurfaceVariant, info none,
// warning tertiary, error error, silent outline.
QString colorRole(LogLevel level);

}  // namespace kalvento
