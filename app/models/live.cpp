/*
 * Turns what the core reports into typed records and into the texts and filtered lists built from
 * them. Each recordFields overload pairs members with their JSON keys, and the
 * KALVENTO_RECORD_IMPL and KALVENTO_JSON_IMPL lines after it build on that list. Groups take the
 * longest path: indexProxies maps names to entries of a getProxies reply, and groupFromProxies
 * follows a group's member names through that index, spreading large groups over several threads.
 * The index holds pointers into the reply, so the reply must stay alive and unchanged while the
 * index is in use.
 */
#include "models/live.h"

#include <QtConcurrent/QtConcurrentMap>
#include <atomic>
#include <numeric>
#include <vector>

#include "common/formatting.h"
#include "models/core.h"
#include "models/record_impl.h"

namespace kalvento {

using rec::f;
using rec::kNoRead;
using rec::kRequired;

auto recordFields(std::type_identity<TrafficShow>) {
  // Only the record macro follows, not the JSON one as for Traffic: this type has no fromJson or
  // toJson here, and the keys merely name its fields.
  return std::tuple{f(&TrafficShow::value, "value"), f(&TrafficShow::unit, "unit")};
}
KALVENTO_RECORD_IMPL(TrafficShow)

auto recordFields(std::type_identity<Traffic>) {
  return std::tuple{f(&Traffic::up, "up"), f(&Traffic::down, "down")};
}
KALVENTO_RECORD_IMPL(Traffic)
KALVENTO_JSON_IMPL(Traffic)

QString Traffic::speedText() const {
  // The cast rounds nothing below 2^53 bytes, the range in which a double holds whole numbers
  // exactly.
  return QStringLiteral("↑ ") + NumExt::traffic(static_cast<double>(up)).show() + QStringLiteral("/s   ↓ ") +
         NumExt::traffic(static_cast<double>(down)).show() + QStringLiteral("/s");
}

QString Traffic::trayTitle() const {
  return NumExt::shortTraffic(static_cast<double>(up)).show() + QStringLiteral("/s\n") +
         NumExt::shortTraffic(static_cast<double>(down)).show() + QStringLiteral("/s");
}

QString Traffic::desc() const {
  return NumExt::traffic(static_cast<double>(up)).show() + QStringLiteral(" ↑ ") +
         NumExt::traffic(static_cast<double>(down)).show() + QStringLiteral(" ↓");
}

auto recordFields(std::type_identity<Metadata>) {
  using M = Metadata;
  return std::tuple{f(&M::uid, "uid"),
                    f(&M::network, "network"),
                    f(&M::sourceIP, "sourceIP"),
                    f(&M::sourcePort, "sourcePort"),
                    f(&M::destinationIP, "destinationIP"),
                    f(&M::destinationPort, "destinationPort"),
                    f(&M::host, "host"),
                    f(&M::dnsMode, "dnsMode"),
                    f(&M::process, "process"),
                    f(&M::processPath, "processPath"),
                    f(&M::remoteDestination, "remoteDestination"),
                    f(&M::sourceGeoIP, "sourceGeoIP"),
                    f(&M::destinationGeoIP, "destinationGeoIP"),
                    f(&M::destinationIPASN, "destinationIPASN"),
                    f(&M::sourceIPASN, "sourceIPASN"),
                    f(&M::specialRules, "specialRules"),
                    f(&M::specialProxy, "specialProxy")};
}
KALVENTO_RECORD_IMPL(Metadata)
KALVENTO_JSON_IMPL(Metadata)

auto recordFields(std::type_identity<TrackerInfo>) {
  using T = TrackerInfo;
  return std::tuple{f(&T::id, "id", nullptr, kRequired),
                    f(&T::upload, "upload"),
                    f(&T::download, "download"),
                    f(&T::start, "start", nullptr, kRequired),
                    f(&T::metadata, "metadata", nullptr, kRequired),
                    f(&T::chains, "chains", nullptr, kRequired),
                    f(&T::rule, "rule", nullptr, kRequired),
                    f(&T::rulePayload, "rulePayload", nullptr, kRequired),
                    f(&T::downloadSpeed, "downloadSpeed"),
                    f(&T::uploadSpeed, "uploadSpeed")};
}
KALVENTO_RECORD_IMPL(TrackerInfo)
KALVENTO_JSON_IMPL(TrackerInfo)

QString TrackerInfo::progressText() const {
  // Process "curl" with uid 1000 gives "curl(1000)"; an empty process with the same uid gives
  // "(1000)", and with uid 0 the empty text.
  QString out = metadata.process;
  if (metadata.uid != 0) out += QStringLiteral("(%1)").arg(metadata.uid);
  return out.trimmed();
}

QString TrackerInfo::desc() const {
  QStringList where;
  if (!metadata.host.isEmpty()) where.append(metadata.host);
  if (!metadata.destinationIP.isEmpty()) where.append(metadata.destinationIP);
  return metadata.network + QStringLiteral("://") + where.join(QLatin1Char('/')) + QLatin1Char(':') +
         metadata.destinationPort;
}

QList<TrackerInfo> trackerInfosFromConnections(const Json& reply) {
  QList<TrackerInfo> out;
  if (!reply.is_object()) rec::wrongKind("an object", reply);
  const auto it = reply.find("connections");
  // An absent or null list means no connections, not an error; a reply that is no object has
  // already been turned down above.
  if (it == reply.end() || it->is_null()) return out;
  rec::read(*it, out);
  return out;
}

QList<TrackerInfo> TrackerInfosState::list() const {
  const QString loose = query.toLower();
  // An empty q is contained in every text, so a blank query lets through each entry that passes
  // the keywords.
  const QString q = loose.trimmed();
  QList<TrackerInfo> out;
  for (const TrackerInfo& t : trackerInfos) {
    // Keywords compare exactly, letter case included, unlike the query. With no keywords all_of
    // holds, so nothing is filtered out here.
    const bool keywordsHold = std::all_of(keywords.begin(), keywords.end(), [&](const QString& k) {
      return t.chains.contains(k) || t.metadata.process == k;
    });
    if (!keywordsHold) continue;
    if (t.metadata.network.toLower().contains(q) || t.metadata.host.toLower().contains(q) ||
        t.metadata.destinationIP.toLower().contains(loose) || t.metadata.process.toLower().contains(q) ||
        t.chains.join(QString()).toLower().contains(q)) {
      out.append(t);
    }
  }
  return out;
}

auto recordFields(std::type_identity<TrackerInfosState>) {
  using S = TrackerInfosState;
  return std::tuple{f(&S::trackerInfos, "trackerInfos"), f(&S::keywords, "keywords"), f(&S::query, "query"),
                    f(&S::autoScrollToEnd, "autoScrollToEnd")};
}
KALVENTO_RECORD_IMPL(TrackerInfosState)

QString logDateTime() { return DateTimeExtension::showFull(QDateTime::currentDateTime()); }

auto recordFields(std::type_identity<Log>) {
  // The first two keys are capitalised on the wire, hence the explicit second names. kNoRead keeps
  // a "dateTime" in the input from reaching the field, which fromJson fills itself.
  return std::tuple{f(&Log::logLevel, "logLevel", "LogLevel"), f(&Log::payload, "payload", "Payload"),
                    f(&Log::dateTime, "dateTime", nullptr, kNoRead)};
}
KALVENTO_RECORD_IMPL(Log)
Log Log::fromJson(const Json& j) {
  Log l = rec::readRecord<Log>(j);
  l.dateTime = logDateTime();
  return l;
}
Json Log::toJson() const { return rec::writeRecord(*this); }

Log Log::app(const QString& payload) { return {LogLevel::info, payload, logDateTime()}; }

QList<Log> LogsState::list() const {
  // The query is lowered but not trimmed, so spaces in it count. The level names are lower-case
  // already and need no conversion before the comparison.
  const QString q = query.toLower();
  QList<Log> out;
  for (const Log& l : logs) {
    const QString level = name(l.logLevel);
    if (!std::all_of(keywords.begin(), keywords.end(), [&](const QString& k) { return k == level; })) continue;
    if (l.payload.toLower().contains(q) || level.contains(q)) out.append(l);
  }
  return out;
}

auto recordFields(std::type_identity<LogsState>) {
  return std::tuple{f(&LogsState::logs, "logs"), f(&LogsState::keywords, "keywords"), f(&LogsState::query, "query"),
                    f(&LogsState::autoScrollToEnd, "autoScrollToEnd")};
}
KALVENTO_RECORD_IMPL(LogsState)

namespace {
// Runs parseGroupType on the field's text and rethrows its AppError as a format error with the
// same message, so an unknown type fails as malformed input does.
void ReadGroupType(const Json& j, GroupType& out) {
  QString t;
  rec::read(j, t);
  try {
    out = parseGroupType(t);
  } catch (const AppError& e) {
    throwFormatError(e.message());
  }
}
}  // namespace

auto recordFields(std::type_identity<Group>) {
  using G = Group;
  return std::tuple{f(&G::type, "type", nullptr, kRequired, ReadGroupType),
                    f(&G::all, "all"),
                    f(&G::now, "now"),
                    f(&G::hidden, "hidden"),
                    f(&G::testUrl, "testUrl"),
                    f(&G::icon, "icon"),
                    f(&G::name, "name", nullptr, kRequired)};
}
KALVENTO_RECORD_IMPL(Group)
KALVENTO_JSON_IMPL(Group)

QString Group::getCurrentSelectedName(const QString& candidate) const {
  // With now "A" and candidate "B", a URLTest or Fallback group gives "A" and a Selector "B". Each
  // side falls back to the other when its first choice is empty; with both empty the result is the
  // empty text.
  if (isComputedSelected(type)) return now && !now->isEmpty() ? *now : candidate;
  if (!candidate.isEmpty()) return candidate;
  return now.value_or(QString());
}

std::optional<Group> getGroup(const QList<Group>& groups, const QString& name) {
  for (const Group& g : groups) {
    if (g.name == name) return g;
  }
  return std::nullopt;
}

ProxiesIndex indexProxies(const ProxiesData& data) {
  ProxiesIndex index;
  index.reserve(qsizetype(data.proxies.size()));
  for (const auto& [name, entry] : data.proxies) {
    // QHash::insert replaces the value of an existing key, so without this check the last of a
    // repeated name would win instead of the first. The loop binds by reference because &entry
    // must point into data, not at a copy.
    if (!index.contains(name)) index.insert(name, &entry);
  }
  return index;
}

std::optional<Group> groupFromProxies(const ProxiesData& data, const QString& name) {
  // Builds a whole index for a single lookup; for several groups of one reply, build it once and
  // call the overload that takes it.
  return groupFromProxies(data, name, indexProxies(data));
}

namespace {

// The group's entry with each member's entry in place of its name, read
// as one record.
Group groupWithEntries(const Json& entry, const ProxiesIndex& index) {
  // Works on a copy, since "all" is overwritten below and the reply, which the index points into,
  // must not change.
  Json group = entry;
  if (const auto all = group.find("all"); all != group.end() && all->is_array()) {
    Json members = Json::array();
    members.get_ref<Json::array_t&>().reserve(all->size());
    for (const Json& m : *all) {
      if (!m.is_string()) continue;
      if (const JsonValue* member = index.value(rec::q(m.get_ref<const std::string&>()))) {
        members.push_back(member->get());
      }
    }
    *all = std::move(members);
  }
  return Group::fromJson(group);
}

}  // namespace

// The index must come from indexProxies on the same reply; the lookups go through it alone, which
// is why the data parameter has no name.
std::optional<Group> groupFromProxies(const ProxiesData&, const QString& name, const ProxiesIndex& index) {
  const JsonValue* entry = index.value(name);
  if (!entry || !entry->get().is_object()) return std::nullopt;
  const Json& source = entry->get();
  const auto all = source.find("all");
  if (all == source.end() || !all->is_array()) return groupWithEntries(source, index);
  // The group read without its members, then each member from its own
  // entry: GLOBAL holds every proxy of a line, and a copy of every entry
  // made the list's record only to read three keys of each. A group that
  // does not read leaves the failure to the whole reading, which reports
  // the same one.
  Json bare = Json::object();
  // Every key is copied except "all", which becomes an empty array, so the names are neither
  // copied nor read as proxies.
  for (auto it = source.begin(); it != source.end(); ++it) bare[it.key()] = it.key() == "all" ? Json::array() : *it;
  std::optional<Group> group;
  try {
    group = Group::fromJson(bare);
  } catch (const std::exception&) {
    return groupWithEntries(source, index);
  }
  std::vector<const Json*> members;
  members.reserve(all->size());
  for (const Json& m : *all) {
    if (!m.is_string()) continue;
    if (const JsonValue* member = index.value(rec::q(m.get_ref<const std::string&>()))) members.push_back(&member->get());
  }
  // A line's GLOBAL reads tens of thousands of members: in pieces on
  // several threads (this one among them), each into its own place.
  group->all.resize(qsizetype(members.size()));
  Proxy* const out = group->all.data();
  constexpr std::size_t kPiece = 4096;
  // Division rounded up: 10000 members give (10000 + 4095) / 4096 = 3 pieces, covering 0 to 4095,
  // 4096 to 8191 and 8192 to 9999. No members give no pieces, and the group keeps its empty list.
  std::vector<std::size_t> pieces((members.size() + kPiece - 1) / kPiece);
  std::iota(pieces.begin(), pieces.end(), std::size_t{0});
  std::atomic<bool> failed{false};
  const auto read = [&](std::size_t k) {
    try {
      // The upper bound cuts the last piece short, and testing the flag at each step lets the
      // other pieces stop soon after one fails.
      for (std::size_t i = k * kPiece; i < std::min(members.size(), (k + 1) * kPiece) && !failed; ++i)
        out[i] = Proxy::fromJson(*members[i]);
    } catch (const std::exception&) {
      // Only the fact of a failure leaves the worker; the error itself comes from reading the
      // group again as a whole below.
      failed = true;
    }
  };
  if (pieces.size() > 1) {
    // Blocks until every piece is done, so the locals that read captures by reference outlive the
    // workers and the flag is final when tested. A single piece is read on this thread without the
    // pool.
    QtConcurrent::blockingMap(pieces, read);
  } else {
    for (std::size_t k : pieces) read(k);
  }
  if (failed) return groupWithEntries(source, index);
  return group;
}

auto recordFields(std::type_identity<DelayState>) {
  return std::tuple{f(&DelayState::delay, "delay"), f(&DelayState::group, "group")};
}
KALVENTO_RECORD_IMPL(DelayState)

int DelayState::compareTo(const DelayState& other) const {
  // The rank comes first because plain ascending order would put negative delays at the front.
  // Delays 120, -1, 0 and 80 sort as 80, 120, 0, -1.
  const auto rank = [](int d) { return d > 0 ? 0 : d == 0 ? 1 : 2; };
  if (rank(delay) != rank(other.delay)) return rank(delay) < rank(other.delay) ? -1 : 1;
  if (delay != other.delay) return delay < other.delay ? -1 : 1;
  // Reached only with equal delays, where the flags differ, so a true flag here means the other is
  // false and this one goes first.
  if (group != other.group) return group ? -1 : 1;
  return 0;
}

auto recordFields(std::type_identity<SelectedProxyState>) {
  using S = SelectedProxyState;
  return std::tuple{f(&S::proxyName, "proxyName"), f(&S::group, "group"), f(&S::testUrl, "testUrl")};
}
KALVENTO_RECORD_IMPL(SelectedProxyState)

auto recordFields(std::type_identity<IpInfo>) {
  return std::tuple{f(&IpInfo::ip, "ip"), f(&IpInfo::countryCode, "countryCode")};
}
KALVENTO_RECORD_IMPL(IpInfo)

namespace {
// The reply shapes differ only in their two key names. A reply that is no object takes the end()
// branch, so it fails with the same error as a missing or non-text key.
IpInfo ReadIpInfo(const Json& j, const char* ipKey, const char* countryKey) {
  const auto text = [&](const char* key) {
    const auto it = j.is_object() ? j.find(key) : j.end();
    if (it == j.end() || !it->is_string()) throwFormatError(QStringLiteral("invalid json"));
    return rec::q(it->get_ref<const std::string&>());
  };
  return {text(ipKey), text(countryKey)};
}
}  // namespace

IpInfo IpInfo::fromIpCountryJson(const Json& j) { return ReadIpInfo(j, "ip", "country"); }
IpInfo IpInfo::fromIpCountryCodeJson(const Json& j) { return ReadIpInfo(j, "ip", "country_code"); }
IpInfo IpInfo::fromQueryCountryCodeJson(const Json& j) { return ReadIpInfo(j, "query", "countryCode"); }
IpInfo IpInfo::fromIpCcJson(const Json& j) { return ReadIpInfo(j, "ip", "cc"); }

auto recordFields(std::type_identity<FileInfo>) {
  return std::tuple{f(&FileInfo::size, "size"), f(&FileInfo::lastModified, "lastModified")};
}
KALVENTO_RECORD_IMPL(FileInfo)

QString FileInfo::getDesc(const QDateTime& now) const {
  // The age is measured against the now passed in, so a caller can describe several files against
  // one moment.
  return NumExt::traffic(static_cast<double>(size)).show() + QStringLiteral("  ·  ") +
         DateTimeExtension::getLastUpdateTimeDesc(lastModified, now).text();
}

auto recordFields(std::type_identity<UpdatingMessage>) {
  return std::tuple{f(&UpdatingMessage::label, "label"), f(&UpdatingMessage::message, "message")};
}
KALVENTO_RECORD_IMPL(UpdatingMessage)

}  // namespace kalvento
