#pragma once

// The app's copy of the kernel's general settings, laid over every profile
// and partly sent to a running core. The JSON keys are the kernel's own.

#include "models/enums.h"
#include "models/record.h"

namespace kalvento {

using GeoXUrl = OrderedMap<GeoResource, QString>;

struct Tun {
  bool enable = false;
  QString device = QStringLiteral("Pellora");
  bool autoRoute = false;
  TunStack stack = TunStack::mixed;
  QStringList dnsHijack = {QStringLiteral("any:53")};
  QStringList routeAddress;
  KALVENTO_RECORD(Tun)
  KALVENTO_JSON(Tun)
  // The default for an absent object or any failure inside it.
  static Tun safeFormJson(const Json* j);
  // What the core is given on this platform: routes on, no route addresses.
  Tun getRealTun(RouteMode routeMode) const;
};

struct FallbackFilter {
  bool geoip = true;
  QString geoipCode = QStringLiteral("CN");
  QStringList geosite;
  QStringList ipcidr = {QStringLiteral("240.0.0.0/4")};
  QStringList domain = {QStringLiteral("+.google.com"), QStringLiteral("+.facebook.com"),
                        QStringLiteral("+.youtube.com")};
  KALVENTO_RECORD(FallbackFilter)
  KALVENTO_JSON(FallbackFilter)
};

struct Dns {
  bool enable = true;
  // Loopback: on the LAN address it would be an open resolver even with LAN
  // access off. Stored values are read as they are.
  QString listen = QStringLiteral("127.0.0.1:1053");
  bool preferH3 = false;
  bool useHosts = true;
  bool useSystemHosts = true;
  bool respectRules = false;
  bool ipv6 = false;
  QStringList defaultNameserver = {QStringLiteral("223.5.5.5")};
  DnsMode enhancedMode = DnsMode::fakeIp;
  QString fakeIpRange = QStringLiteral("198.18.0.1/16");
  QStringList fakeIpFilter = {QStringLiteral("*.lan"), QStringLiteral("localhost.ptlogin2.qq.com")};
  OrderedMap<QString, QString> nameserverPolicy = {
      {QStringLiteral("www.baidu.com"), QStringLiteral("114.114.114.114")},
      {QStringLiteral("+.internal.crop.com"), QStringLiteral("10.0.0.1")},
      {QStringLiteral("geosite:cn"), QStringLiteral("https://doh.pub/dns-query")}};
  QStringList nameserver = {QStringLiteral("https://doh.pub/dns-query"),
                            QStringLiteral("https://dns.alidns.com/dns-query")};
  QStringList fallback = {QStringLiteral("tls://8.8.4.4"), QStringLiteral("tls://1.1.1.1")};
  QStringList proxyServerNameserver = {QStringLiteral("https://doh.pub/dns-query")};
  FallbackFilter fallbackFilter;
  KALVENTO_RECORD(Dns)
  KALVENTO_JSON(Dns)
  // The default for any failure inside the object.
  static Dns safeDnsFromJson(const Json& j);
};

GeoXUrl defaultGeoXUrl();
// The "geox-url" object: keys through geoResourceFromText, texts as values;
// null gives the default map.
GeoXUrl geoXUrlFromJson(const Json& j);
// The core's text-keyed form ("mmdb", "asn", "geoip", "geosite"), in order.
Json raw(const GeoXUrl& map);

struct PatchVantorConfig {
  qint64 mixedPort = 7890;
  qint64 socksPort = 0;
  qint64 port = 0;
  qint64 redirPort = 0;
  qint64 tproxyPort = 0;
  Mode mode = Mode::rule;
  bool allowLan = false;
  LogLevel logLevel = LogLevel::error;
  bool ipv6 = true;
  FindProcessMode findProcessMode = FindProcessMode::always;
  qint64 keepAliveInterval = 30;
  bool unifiedDelay = true;
  bool tcpConcurrent = true;
  Tun tun;
  Dns dns;
  GeoXUrl geoXUrl = defaultGeoXUrl();
  GeodataLoader geodataLoader = GeodataLoader::memconservative;
  std::optional<QString> globalUa;
  ExternalControllerStatus externalController = ExternalControllerStatus::close;
  OrderedMap<QString, QString> hosts;
  bool geoAutoUpdate = false;
  qint64 geoUpdateInterval = 24;
  KALVENTO_RECORD(PatchVantorConfig)
  KALVENTO_JSON(PatchVantorConfig)
};

}  // namespace kalvento
