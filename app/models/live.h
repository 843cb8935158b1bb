#pragma once

// What the core reports while it runs, in the forms the screens show:
// traffic, connections, logs, groups, delays; and the small common records.

#include <QDateTime>
#include <QHash>
#include <QMap>

#include "models/enums.h"
#include "models/models.h"
#include "models/record.h"

namespace kalvento {

// A formatted amount: "1.5" and "KB".
struct TrafficShow {
  QString value;
  QString unit;
  KALVENTO_RECORD(TrafficShow)
  QString show() const { return value + unit; }
};

// Bytes up and down: a rate per second or a total. Whole bytes: the core
// counts in bytes, and a fraction read is truncated.
struct Traffic {
  qint64 up = 0;
  qint64 down = 0;
  KALVENTO_RECORD(Traffic)
  KALVENTO_JSON(Traffic)
  qint64 speed() const { return up + down; }
  // "↑ 1.5KB/s   ↓ 0B/s".
  QString speedText() const;
  // "2 KB/s\n512 B/s".
  QString trayTitle() const;
  // "1.5KB ↑ 0B ↓".
  QString desc() const;
};

struct Metadata {
  qint64 uid = 0;
  QString network;
  QString sourceIP;
  QString sourcePort;
  QString destinationIP;
  QString destinationPort;
  QString host;
  std::optional<DnsMode> dnsMode;
  QString process;
  QString processPath;
  QString remoteDestination;
  QStringList sourceGeoIP;
  QStringList destinationGeoIP;
  QString destinationIPASN;
  QString sourceIPASN;
  QString specialRules;
  QString specialProxy;
  KALVENTO_RECORD(Metadata)
  KALVENTO_JSON(Metadata)
};

// One connection, or one request of a request event. The rates
// downloadSpeed and uploadSpeed ride along (none until someone measures them).
struct TrackerInfo {
  QString id;
  qint64 upload = 0;
  qint64 download = 0;
  QDateTime start;
  Metadata metadata;
  QStringList chains;
  QString rule;
  QString rulePayload;
  std::optional<qint64> downloadSpeed;
  std::optional<qint64> uploadSpeed;
  KALVENTO_RECORD(TrackerInfo)
  KALVENTO_JSON(TrackerInfo)
  // The process name, with "(uid)" when the uid is not 0.
  QString progressText() const;
  // "tcp://host/1.2.3.4:443".
  QString desc() const;
};

// The getConnections reply's "connections".
QList<TrackerInfo> trackerInfosFromConnections(const Json& reply);

struct TrackerInfosState {
  QList<TrackerInfo> trackerInfos;
  QStringList keywords;
  QString query;
  bool autoScrollToEnd = true;
  KALVENTO_RECORD(TrackerInfosState)
  // Keywords must each be a chain or the process; the query matches network,
  // host, process or the chains (trimmed) and the destination IP (untrimmed).
  QList<TrackerInfo> list() const;
};

// The local time as "yyyy-MM-dd HH:mm:ss".
QString logDateTime();

struct Log {
  LogLevel logLevel = LogLevel::info;
  QString payload;
  QString dateTime;
  KALVENTO_RECORD(Log)
  // "dateTime" is never read: a line carries its time of arrival.
  KALVENTO_JSON(Log)
  // An info line stamped now.
  static Log app(const QString& payload);
};

struct LogsState {
  QList<Log> logs;
  QStringList keywords;
  QString query;
  bool autoScrollToEnd = true;
  KALVENTO_RECORD(LogsState)
  QList<Log> list() const;
};

// A proxy group as the core reports it, members resolved.
struct Group {
  GroupType type = GroupType::Selector;
  QList<Proxy> all;
  std::optional<QString> now;
  std::optional<bool> hidden;
  std::optional<QString> testUrl;
  QString icon;
  QString name;
  KALVENTO_RECORD(Group)
  // "type" in any of the kernel's spellings; written as "select", "url-test", ...
  KALVENTO_JSON(Group)

  // The member the group uses: URLTest and Fallback pick their own `now`
  // first, every other kind the user's candidate first.
  QString getCurrentSelectedName(const QString& candidate) const;
};

std::optional<Group> getGroup(const QList<Group>& groups, const QString& name);

struct ProxiesData;
// The group of that name in a getProxies reply, its "all" names replaced by
// the members' own objects (names missing from the reply dropped); none when
// the reply has no such entry. A malformed entry throws like Group::fromJson.
std::optional<Group> groupFromProxies(const ProxiesData& data, const QString& name);
// The reply's entries by name (the first of a repeated name, as its find),
// so that groups of tens of thousands of members are looked up in linear
// time; the index points into data.
using ProxiesIndex = QHash<QString, const JsonValue*>;
ProxiesIndex indexProxies(const ProxiesData& data);
std::optional<Group> groupFromProxies(const ProxiesData& data, const QString& name, const ProxiesIndex& index);

// The proxy's sort key: delay 0 not tested, negative failed.
struct DelayState {
  int delay = 0;
  bool group = false;
  KALVENTO_RECORD(DelayState)
  // Positive before 0 before negative, then ascending, then group first.
  int compareTo(const DelayState& other) const;
};

struct SelectedProxyState {
  QString proxyName;
  bool group = false;
  std::optional<QString> testUrl;
  KALVENTO_RECORD(SelectedProxyState)
};

// The public address and its country as an IP-information service reports them.
struct IpInfo {
  QString ip;
  QString countryCode;
  KALVENTO_RECORD(IpInfo)
  // One reader per reply shape; a missing, null or non-text key throws
  // AppError "FORMAT_ERROR" with "invalid json".
  static IpInfo fromIpCountryJson(const Json& j);
  static IpInfo fromIpCountryCodeJson(const Json& j);
  static IpInfo fromQueryCountryCodeJson(const Json& j);
  static IpInfo fromIpCcJson(const Json& j);
};

struct FileInfo {
  qint64 size = 0;
  QDateTime lastModified;
  KALVENTO_RECORD(FileInfo)
  // "1.5MB  ·  3 days ago" (English until the app has its catalogue).
  QString getDesc(const QDateTime& now = QDateTime::currentDateTime()) const;
};

using DelayMap = QMap<QString, QMap<QString, std::optional<int>>>;  // test URL -> proxy -> delay
using SelectedMap = QMap<QString, QString>;                          // group -> selected member

struct UpdatingMessage {
  QString label;
  QString message;
  KALVENTO_RECORD(UpdatingMessage)
};

}  // namespace kalvento
