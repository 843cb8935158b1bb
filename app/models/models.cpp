/*
 * Reads, builds and writes back the records that make up a profile and its rules. A recordFields
 * overload pairs a record's members with names, and the rec templates work from these tables. A
 * rule line goes through SplitRuleLine and Rule::parse into a Rule, and Rule::rawValue makes a
 * line of it again; reading a VantorConfig sends its rule lines down the same path. Functions that
 * change a record return a changed copy, so the caller has to keep the result. Script texts are
 * not part of their record: they live in files found through the script's id.
 */
#include "models/models.h"

#include <QFile>
#include <charconv>

#include "common/app_error.h"
#include "common/file_ext.h"
#include "common/indexing.h"
#include "common/snowflake.h"
#include "common/utils.h"
#include "models/record_impl.h"

namespace kalvento {

using rec::f;
using rec::kRequired;

auto recordFields(std::type_identity<SubscriptionInfo>) {
  using S = SubscriptionInfo;
  return std::tuple{f(&S::upload, "upload"), f(&S::download, "download"), f(&S::total, "total"),
                    f(&S::expire, "expire")};
}
KALVENTO_RECORD_IMPL(SubscriptionInfo)
KALVENTO_JSON_IMPL(SubscriptionInfo)

SubscriptionInfo SubscriptionInfo::formHString(const std::optional<QString>& header) {
  SubscriptionInfo info;
  // No header gives the same result as an empty one: all four numbers are 0.
  if (!header) return info;
  OrderedMap<QString, std::optional<qint64>> values;
  for (const QString& raw : header->split(QLatin1Char(';'))) {
    const QString piece = raw.trimmed();
    const qsizetype eq = piece.indexOf(QLatin1Char('='));
    // A piece without an equals sign is passed over, such as the empty one after a closing
    // semicolon.
    if (eq < 0) continue;
    const QString key = piece.left(eq);
    // The value ends at a second equals sign: in "total=5=6" eq is 5 and next is 7, so mid(6, 1)
    // gives "5". Without a second one the length -1 takes the rest of the piece.
    const qsizetype next = piece.indexOf(QLatin1Char('='), eq + 1);
    const QString value = piece.mid(eq + 1, next < 0 ? -1 : next - eq - 1);
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    // Text that is no whole 64-bit number is stored as nullopt and becomes 0 below, so one bad
    // number does not cost the others.
    values.set(key, ok ? std::optional<qint64>(n) : std::nullopt);
  }
  info.upload = values.value(QStringLiteral("upload")).value_or(0);
  info.download = values.value(QStringLiteral("download")).value_or(0);
  info.total = values.value(QStringLiteral("total")).value_or(0);
  info.expire = values.value(QStringLiteral("expire")).value_or(0);
  return info;
}

auto recordFields(std::type_identity<Profile>) {
  using P = Profile;
  return std::tuple{f(&P::id, "id", nullptr, kRequired),
                    f(&P::label, "label"),
                    f(&P::currentGroupName, "currentGroupName"),
                    f(&P::url, "url"),
                    f(&P::lastUpdateDate, "lastUpdateDate"),
                    f(&P::autoUpdateDuration, "autoUpdateDuration", nullptr, kRequired),
                    f(&P::subscriptionInfo, "subscriptionInfo"),
                    f(&P::autoUpdate, "autoUpdate"),
                    f(&P::selectedMap, "selectedMap"),
                    f(&P::unfoldSet, "unfoldSet"),
                    f(&P::overwriteType, "overwriteType"),
                    f(&P::scriptId, "scriptId"),
                    f(&P::order, "order")};
}
KALVENTO_RECORD_IMPL(Profile)
KALVENTO_JSON_IMPL(Profile)

Profile Profile::normal(const std::optional<QString>& label, const std::optional<QString>& url) {
  Profile p;
  p.id = snowflake().id();
  p.label = label.value_or(QString());
  p.url = url.value_or(QString());
  // Stored in microseconds, so a day is 86,400,000,000. lastUpdateDate stays unset, as nothing has
  // been fetched yet.
  p.autoUpdateDuration = std::chrono::hours(24);
  return p;
}

QString Profile::realLabel() const {
  const QString t = label.trimmed();
  return t.isEmpty() ? QString::number(id) : t;
}

QString Profile::updatingKey() const { return QStringLiteral("profile_") + QString::number(id); }

std::optional<Profile> getProfile(const QList<Profile>& profiles, std::optional<qint64> id) {
  if (!id) return std::nullopt;
  for (const Profile& p : profiles) {
    if (p.id == *id) return p;
  }
  return std::nullopt;
}

// Tries labels until no other profile has one. With "Home" and "Home(1)" taken, "Home" becomes
// "Home(1)", is found taken again, and ends as "Home(2)".
Profile optimizeLabel(const QList<Profile>& profiles, const Profile& profile) {
  QString label = profile.label;
  for (;;) {
    // A blank label is tested as the profile's id, the text realLabel() shows for it, so what the
    // user sees is what has to be unique.
    const QString t = label.trimmed().isEmpty() ? QString::number(profile.id) : label.trimmed();
    // The profile's own entry is left out by id; otherwise saving it again under its present label
    // would rename it.
    const bool taken = std::any_of(profiles.begin(), profiles.end(),
                                   [&](const Profile& p) { return p.id != profile.id && p.label == t; });
    if (!taken) break;
    label = Utils::getOverwriteLabel(t);
  }
  // A label that was free at once is kept as given, so a blank one stays blank and goes on showing
  // the id.
  return profile.copyWith([&](Profile& p) { p.label = label; });
}

auto recordFields(std::type_identity<Script>) {
  return std::tuple{f(&Script::id, "id"), f(&Script::label, "label"),
                    f(&Script::lastUpdateTime, "lastUpdateTime")};
}
KALVENTO_RECORD_IMPL(Script)
Json Script::toJson() const { return rec::writeRecord(*this); }

Script Script::create(const QString& label) { return {snowflake().id(), label, QDateTime::currentDateTime()}; }

QString Script::path(const AppPath& paths) const { return paths.getScriptPath(id); }

std::optional<QString> Script::content(const AppPath& paths) const {
  QFile file(path(paths));
  // Checked before opening, so that a script never saved gives nullopt while a file that exists
  // but cannot be opened throws.
  if (!file.exists()) return std::nullopt;
  if (!file.open(QIODevice::ReadOnly)) {
    throw FileError(QStringLiteral("FILE_ERROR"), QStringLiteral("%1: %2").arg(file.fileName(), file.errorString()));
  }
  return QString::fromUtf8(file.readAll());
}

Script Script::save(const QString& text, const AppPath& paths) const {
  // The text is written before the copy is stamped: if the write throws, the caller gets no record
  // with a new time for a text that was not stored.
  FileExt::safeWriteAsString(path(paths), text);
  return copyWith([](Script& s) { s.lastUpdateTime = QDateTime::currentDateTime(); });
}

std::optional<Script> getScript(const QList<Script>& scripts, std::optional<qint64> id) {
  if (!id) return std::nullopt;
  for (const Script& s : scripts) {
    if (s.id == *id) return s;
  }
  return std::nullopt;
}

auto recordFields(std::type_identity<Rule>) {
  return std::tuple{f(&Rule::id, "id"),
                    f(&Rule::ruleAction, "ruleAction"),
                    f(&Rule::content, "content"),
                    f(&Rule::ruleTarget, "ruleTarget"),
                    f(&Rule::ruleProvider, "ruleProvider"),
                    f(&Rule::subRule, "subRule"),
                    f(&Rule::noResolve, "noResolve"),
                    f(&Rule::src, "src"),
                    f(&Rule::order, "order")};
}
KALVENTO_RECORD_IMPL(Rule)
Json Rule::toJson() const { return rec::writeRecord(*this); }

namespace {

// Split at the commas outside parentheses, so that the payload of AND, OR,
// NOT and SUB-RULE ("((DOMAIN,a),(NETWORK,udp))") stays one part. A line
// whose parentheses do not balance (a regular expression) splits at every comma.
QStringList SplitRuleLine(const QString& line) {
  QStringList parts;
  // Only a comma at depth 0 ends a part. "AND,((DOMAIN,a),(NETWORK,udp)),X" has two of those,
  // after AND and before X, which gives three parts; the commas inside are met at depth 1 or 2.
  int depth = 0;
  qsizetype start = 0;
  for (qsizetype i = 0; i < line.size(); ++i) {
    const QChar c = line[i];
    if (c == u'(') {
      ++depth;
    } else if (c == u')') {
      // A closing parenthesis with no opening one drops the parts gathered so far and splits the
      // whole line anew.
      if (--depth < 0) return line.split(QLatin1Char(','));
    } else if (c == u',' && depth == 0) {
      parts.append(line.mid(start, i - start));
      start = i + 1;
    }
  }
  // "DOMAIN-REGEX,^a(b,DIRECT" ends at depth 1, with its second comma taken as payload; the plain
  // split brings DIRECT back as a part of its own.
  if (depth != 0) return line.split(QLatin1Char(','));
  parts.append(line.mid(start));
  return parts;
}

}  // namespace

Rule Rule::parse(const QString& line, std::optional<qint64> id) {
  Rule rule;
  rule.id = Snowflake::buildId(id);
  // An empty line is no error: it gives a DOMAIN rule to DIRECT without content, for which
  // rawValue() returns none. A line of blanks only does throw, since no part is left of it.
  if (line.isEmpty()) {
    rule.ruleTarget = QStringLiteral("DIRECT");
    return rule;
  }
  QStringList parts;
  for (const QString& raw : SplitRuleLine(line)) {
    if (raw == u"src") rule.src = true;
    if (raw == u"no-resolve") rule.noResolve = true;
    const QString p = raw.trimmed();
    if (!p.isEmpty() && p != u"src" && p != u"no-resolve") parts.append(p);
  }
  // The second part becomes the payload and the last one the target, so two must exist. With
  // exactly two they are the same part: "MATCH,DIRECT" sets both content and ruleTarget to DIRECT.
  if (parts.size() < 2) {
    throw AppError(QStringLiteral("INVALID_RULE"), QStringLiteral("a rule line needs a kind and a target: ") + line);
  }
  // Keywords are compared exactly, and a kind that matches none keeps the default DOMAIN. The kind
  // must be settled before the two assignments below, because RULE-SET keeps its payload in
  // ruleProvider and SUB-RULE its target in subRule.
  for (RuleAction a : enumValues<RuleAction>()) {
    if (keyword(a) == parts.first()) {
      rule.ruleAction = a;
      break;
    }
  }
  (rule.ruleAction == RuleAction::RULE_SET ? rule.ruleProvider : rule.content) = parts[1];
  (rule.ruleAction == RuleAction::SUB_RULE ? rule.subRule : rule.ruleTarget) = parts.last();
  return rule;
}

std::optional<QString> Rule::rawValue() const {
  // The same choice of fields as in parse(). A change to one must be made in the other, or a
  // parsed RULE-SET or SUB-RULE would find its field empty here and give no line.
  const std::optional<QString>& payload = ruleAction == RuleAction::RULE_SET ? ruleProvider : content;
  const std::optional<QString>& target = ruleAction == RuleAction::SUB_RULE ? subRule : ruleTarget;
  if (!target) return std::nullopt;
  QStringList parts{keyword(ruleAction)};
  if (payload) {
    parts.append(*payload);
  } else if (ruleAction != RuleAction::MATCH) {
    return std::nullopt;
  }
  parts.append(*target);
  // Flags set on a kind without parameters stay in the record but not in the line. When both are
  // written, src comes first, whatever their order in the parsed line.
  if (hasParams(ruleAction)) {
    if (src) parts.append(QStringLiteral("src"));
    if (noResolve) parts.append(QStringLiteral("no-resolve"));
  }
  return parts.join(QLatin1Char(','));
}

Rule Rule::autoOrder(const std::optional<QString>& firstOrder) const {
  // An existing key is kept, so calling this again on the result changes nothing. An empty key
  // counts as missing.
  if (order && !order->isEmpty()) return *this;
  // In an empty list there is no key to go before, so the first rule starts at "a0".
  const QString key = firstOrder ? Indexing().generateKeyBetween(std::nullopt, firstOrder) : QStringLiteral("a0");
  return copyWith([&](Rule& r) { r.order = key; });
}

auto recordFields(std::type_identity<ProfileRuleLink>) {
  using L = ProfileRuleLink;
  return std::tuple{f(&L::profileId, "profileId"), f(&L::ruleId, "ruleId"), f(&L::scene, "scene"),
                    f(&L::order, "order")};
}
KALVENTO_RECORD_IMPL(ProfileRuleLink)

QString ProfileRuleLink::key() const {
  // Made for every link a restore writes: the numbers go in as one text.
  char digits[48];
  std::ptrdiff_t n = 0;
  if (profileId) {
    // A signed 64-bit number takes at most 20 characters, so two of them and the underscore need
    // 41 of the 48. std::to_chars writes no closing zero, which is why n carries the length.
    n = std::to_chars(digits, digits + 24, *profileId).ptr - digits;
    digits[n++] = '_';
  }
  n = std::to_chars(digits + n, digits + sizeof digits, ruleId).ptr - digits;
  QString out = QString::fromLatin1(digits, n);
  // Profile 5, rule 12 and scene custom give "5_12_custom"; without profile and scene the key is
  // just "12".
  if (scene) {
    out += QLatin1Char('_');
    out += name(*scene);
  }
  return out;
}

namespace {
// Goes through rec::integer, so 12.7 is cut to 12 and a text throws FORMAT_ERROR.
void ReadNewId(const Json& j, qint64& out) { out = rec::integer(j); }
}  // namespace

auto recordFields(std::type_identity<ProxyGroup>) {
  using G = ProxyGroup;
  return std::tuple{f(&G::profileId, "profileId"),
                    f(&G::id, "id", nullptr, 0, ReadNewId),
                    f(&G::name, "name", nullptr, kRequired),
                    f(&G::type, "type", nullptr, kRequired),
                    f(&G::proxies, "proxies"),
                    f(&G::use, "use"),
                    f(&G::interval, "interval"),
                    f(&G::lazy, "lazy"),
                    f(&G::disableUDP, "disableUDP", "disable-udp"),
                    f(&G::url, "url"),
                    f(&G::timeout, "timeout"),
                    f(&G::maxFailedTimes, "maxFailedTimes", "max-failed-times"),
                    f(&G::filter, "filter"),
                    f(&G::excludeFilter, "excludeFilter", "exclude-filter"),
                    f(&G::excludeType, "excludeType", "exclude-type"),
                    f(&G::expectedStatus, "expectedStatus", "expected-status"),
                    f(&G::includeAll, "includeAll", "include-all"),
                    f(&G::includeAllProxies, "includeAllProxies", "include-all-proxies"),
                    f(&G::includeAllProviders, "includeAllProviders", "include-all-providers"),
                    f(&G::hidden, "hidden"),
                    f(&G::icon, "icon"),
                    f(&G::order, "order")};
}
KALVENTO_RECORD_IMPL(ProxyGroup)
ProxyGroup ProxyGroup::fromJson(const Json& j) {
  ProxyGroup g = rec::readRecord<ProxyGroup>(j);
  const auto id = j.find("id");
  // The JSON is asked, not g.id: 0 is also the member's default, so the number alone could not
  // tell a missing id from a given 0.
  if (id == j.end() || id->is_null()) g.id = snowflake().id();
  return g;
}
Json ProxyGroup::toJson() const { return rec::writeRecord(*this); }

auto recordFields(std::type_identity<Proxy>) {
  return std::tuple{f(&Proxy::name, "name", nullptr, kRequired), f(&Proxy::type, "type", nullptr, kRequired),
                    f(&Proxy::now, "now")};
}
KALVENTO_RECORD_IMPL(Proxy)
KALVENTO_JSON_IMPL(Proxy)

namespace {
void ReadRuleLines(const Json& j, QList<Rule>& out) {
  QStringList lines;
  rec::read(j, lines);
  out.clear();
  // A line that parse() refuses throws its AppError out of the loop instead of being skipped.
  for (const QString& line : lines) out.append(Rule::parse(line));
}
Json WriteRules(const QList<Rule>& rules) {
  Json a = Json::array();
  // Each rule is written as an object with its id and order, while ReadRuleLines takes only texts;
  // this is why the two do not form a round trip.
  for (const Rule& r : rules) a.push_back(r.toJson());
  return a;
}
void ReadNames(const Json& j, QStringList& out) {
  // A list is refused here, since its items() would give index numbers as names.
  if (!j.is_object()) rec::wrongKind("an object", j);
  out.clear();
  // Only the keys are kept, in the document's order; the values are not looked at.
  for (const auto& [k, v] : j.items()) out.append(rec::q(k));
}
}  // namespace

auto recordFields(std::type_identity<VantorConfig>) {
  using V = VantorConfig;
  return std::tuple{f(&V::proxyGroups, "proxyGroups", "proxy-groups"),
                    f(&V::rules, "rules", nullptr, 0, ReadRuleLines, WriteRules),
                    f(&V::proxies, "proxies"),
                    f(&V::proxyProviders, "proxyProviders", "proxy-providers", 0, ReadNames),
                    f(&V::ruleProviders, "ruleProviders", "rule-providers", 0, ReadNames),
                    f(&V::subRules, "subRules", "sub-rules", 0, ReadNames),
                    f(&V::proxyTypeMap, "proxyTypeMap")};
}
KALVENTO_RECORD_IMPL(VantorConfig)
KALVENTO_JSON_IMPL(VantorConfig)

auto recordFields(std::type_identity<CustomOverwriteDate>) {
  using C = CustomOverwriteDate;
  return std::tuple{f(&C::proxies, "proxies"), f(&C::proxyGroups, "proxyGroups"),
                    f(&C::proxyProviders, "proxyProviders"), f(&C::ruleTargets, "ruleTargets"),
                    f(&C::subRules, "subRules")};
}
KALVENTO_RECORD_IMPL(CustomOverwriteDate)

auto recordFields(std::type_identity<IconRecord>) {
  return std::tuple{f(&IconRecord::url, "url"), f(&IconRecord::lastAccessed, "lastAccessed")};
}
KALVENTO_RECORD_IMPL(IconRecord)

}  // namespace kalvento
