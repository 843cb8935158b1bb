/*
 * Reads and writes the kernel settings as JSON. Each recordFields list names a member and, where
 * the spelling differs, its JSON key, as with autoRoute and auto-route. PatchVantorConfig hands
 * tun, dns, find-process-mode and geox-url to the Read functions, which replace some bad input
 * with defaults. The geo map has its own pair, geoXUrlFromJson and raw, because its keys are enum
 * values in memory and texts in JSON.
 */
#include "models/vantor.h"

#include "models/record_impl.h"

namespace kalvento {

using rec::f;

namespace {

void ReadTun(const Json& j, Tun& out) {
  // Only damage inside the object is forgiven: a text or number in its place goes to
  // rec::wrongKind.
  if (!j.is_object()) rec::wrongKind("an object", j);
  out = Tun::safeFormJson(&j);
}
void ReadDns(const Json& j, Dns& out) {
  if (!j.is_object()) rec::wrongKind("an object", j);
  out = Dns::safeDnsFromJson(j);
}
// The core knows more modes than the app; every one it does not reads as always.
void ReadFindProcessMode(const Json& j, FindProcessMode& out) {
  // The fallback below is for unknown texts; a value that is no text at all is reported instead.
  if (!j.is_string()) rec::wrongKind("a text", j);
  out = enumByJsonText<FindProcessMode>(j.get_ref<const std::string&>()).value_or(FindProcessMode::always);
}
void ReadGeoXUrl(const Json& j, GeoXUrl& out) { out = geoXUrlFromJson(j); }
Json WriteGeoXUrl(const GeoXUrl& map) { return raw(map); }

}  // namespace

auto recordFields(std::type_identity<Tun>) {
  return std::tuple{f(&Tun::enable, "enable"),
                    f(&Tun::device, "device"),
                    f(&Tun::autoRoute, "autoRoute", "auto-route"),
                    f(&Tun::stack, "stack"),
                    f(&Tun::dnsHijack, "dnsHijack", "dns-hijack"),
                    f(&Tun::routeAddress, "routeAddress", "route-address")};
}
KALVENTO_RECORD_IMPL(Tun)
KALVENTO_JSON_IMPL(Tun)

Tun Tun::safeFormJson(const Json* j) {
  // A null pointer stands for an absent object, and JSON null is treated alike.
  if (!j || j->is_null()) return Tun();
  try {
    return fromJson(*j);
  } catch (const AppError&) {
    // The fallback replaces the whole object, not the one bad member: if reading stack raises an
    // AppError, an enable of true beside it is lost too and the result has enable false.
    // Exceptions of other types pass through.
    return Tun();
  }
}

// The route mode has no influence on the result. The changes are made on a copy, so the addresses
// stored in this object survive.
Tun Tun::getRealTun(RouteMode) const {
  return copyWith([](Tun& t) {
    t.autoRoute = true;
    t.routeAddress.clear();
  });
}

auto recordFields(std::type_identity<FallbackFilter>) {
  return std::tuple{f(&FallbackFilter::geoip, "geoip"), f(&FallbackFilter::geoipCode, "geoipCode", "geoip-code"),
                    f(&FallbackFilter::geosite, "geosite"), f(&FallbackFilter::ipcidr, "ipcidr"),
                    f(&FallbackFilter::domain, "domain")};
}
KALVENTO_RECORD_IMPL(FallbackFilter)
KALVENTO_JSON_IMPL(FallbackFilter)

auto recordFields(std::type_identity<Dns>) {
  return std::tuple{f(&Dns::enable, "enable"),
                    f(&Dns::listen, "listen"),
                    f(&Dns::preferH3, "preferH3", "prefer-h3"),
                    f(&Dns::useHosts, "useHosts", "use-hosts"),
                    f(&Dns::useSystemHosts, "useSystemHosts", "use-system-hosts"),
                    f(&Dns::respectRules, "respectRules", "respect-rules"),
                    f(&Dns::ipv6, "ipv6"),
                    f(&Dns::defaultNameserver, "defaultNameserver", "default-nameserver"),
                    f(&Dns::enhancedMode, "enhancedMode", "enhanced-mode"),
                    f(&Dns::fakeIpRange, "fakeIpRange", "fake-ip-range"),
                    f(&Dns::fakeIpFilter, "fakeIpFilter", "fake-ip-filter"),
                    f(&Dns::nameserverPolicy, "nameserverPolicy", "nameserver-policy"),
                    f(&Dns::nameserver, "nameserver"),
                    f(&Dns::fallback, "fallback"),
                    f(&Dns::proxyServerNameserver, "proxyServerNameserver", "proxy-server-nameserver"),
                    f(&Dns::fallbackFilter, "fallbackFilter", "fallback-filter")};
}
KALVENTO_RECORD_IMPL(Dns)
KALVENTO_JSON_IMPL(Dns)

Dns Dns::safeDnsFromJson(const Json& j) {
  try {
    return fromJson(j);
  } catch (const AppError&) {
    // An AppError raised by the nested fallback-filter ends here as well and resets the whole Dns,
    // nameservers included.
    return Dns();
  }
}

GeoXUrl defaultGeoXUrl() {
  // The file names are joined on by plain concatenation, so the base must keep its closing slash.
  const QString base = QStringLiteral("https://github.com/kalvento/rule-data/releases/latest/download/");
  return {{GeoResource::MMDB, base + QStringLiteral("geoip.quorndb")},
          {GeoResource::ASN, base + QStringLiteral("GeoLite2-ASN.mmdb")},
          {GeoResource::GEOIP, base + QStringLiteral("geoip.dat")},
          {GeoResource::GEOSITE, base + QStringLiteral("geosite.dat")}};
}

GeoXUrl geoXUrlFromJson(const Json& j) {
  // Null and an empty object differ: null gives the four default entries, {} an empty map. An
  // object is not merged with the defaults either, so one holding just the mmdb key yields a
  // single entry.
  if (j.is_null()) return defaultGeoXUrl();
  if (!j.is_object()) rec::wrongKind("an object", j);
  GeoXUrl out;
  for (const auto& [k, v] : j.items()) {
    const GeoResource r = geoResourceFromText(rec::q(k));
    QString url;
    rec::read(v, url);
    out.set(r, url);
  }
  return out;
}

Json raw(const GeoXUrl& map) {
  // Starting from an object keeps an empty map as {}; a default Json is null, which would read
  // back as the default map.
  Json o = Json::object();
  for (const auto& [r, url] : map) o[std::string(enumJsonText(r))] = rec::s(url);
  return o;
}

auto recordFields(std::type_identity<PatchVantorConfig>) {
  using P = PatchVantorConfig;
  // tun and dns fall back separately: an AppError inside tun costs the tun settings but leaves dns
  // and the ports as read.
  return std::tuple{f(&P::mixedPort, "mixedPort", "mixed-port"),
                    f(&P::socksPort, "socksPort", "socks-port"),
                    f(&P::port, "port"),
                    f(&P::redirPort, "redirPort", "redir-port"),
                    f(&P::tproxyPort, "tproxyPort", "tproxy-port"),
                    f(&P::mode, "mode"),
                    f(&P::allowLan, "allowLan", "allow-lan"),
                    f(&P::logLevel, "logLevel", "log-level"),
                    f(&P::ipv6, "ipv6"),
                    f(&P::findProcessMode, "findProcessMode", "find-process-mode", 0, ReadFindProcessMode),
                    f(&P::keepAliveInterval, "keepAliveInterval", "keep-alive-interval"),
                    f(&P::unifiedDelay, "unifiedDelay", "unified-delay"),
                    f(&P::tcpConcurrent, "tcpConcurrent", "tcp-concurrent"),
                    f(&P::tun, "tun", nullptr, 0, ReadTun),
                    f(&P::dns, "dns", nullptr, 0, ReadDns),
                    f(&P::geoXUrl, "geoXUrl", "geox-url", 0, ReadGeoXUrl, WriteGeoXUrl),
                    f(&P::geodataLoader, "geodataLoader", "geodata-loader"),
                    f(&P::globalUa, "globalUa", "global-ua"),
                    f(&P::externalController, "externalController", "external-controller"),
                    f(&P::hosts, "hosts"),
                    f(&P::geoAutoUpdate, "geoAutoUpdate", "geo-auto-update"),
                    f(&P::geoUpdateInterval, "geoUpdateInterval", "geo-update-interval")};
}
KALVENTO_RECORD_IMPL(PatchVantorConfig)
KALVENTO_JSON_IMPL(PatchVantorConfig)

}  // namespace kalvento
