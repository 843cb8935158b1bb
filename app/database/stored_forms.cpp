/*
 * Translates between the model objects and database rows, in both directions. The toCompanion
 * overloads turn a model into column and value pairs for a write, while the readers build a model
 * from consecutive columns of the query's current row. Reading goes by position, so a column list,
 * the matching reader's offsets and the SELECT that joins them must change together. Both
 * directions lean on the small Stored helpers, which map empty optionals to NULL and back and
 * throw DatabaseError for a value that cannot be read. Nothing here keeps state between calls.
 */
#include "database/stored_forms.h"

#include "database/converters.h"

namespace kalvento {

namespace Stored {

QVariant text(const std::optional<QString>& v) { return v ? QVariant(*v) : QVariant(); }
// A string built from the Latin-1 literal is empty but not null, whereas passing v on unchanged
// would keep it null.
QVariant present(const QString& v) { return v.isNull() ? QVariant(QString(QLatin1String(""))) : QVariant(v); }
QVariant integer(const std::optional<qint64>& v) { return v ? QVariant(*v) : QVariant(); }
QVariant boolean(const std::optional<bool>& v) { return v ? QVariant(qint64(*v ? 1 : 0)) : QVariant(); }
QVariant dateTime(const std::optional<QDateTime>& v) {
  // The integer division drops the milliseconds: 1999 ms is stored as 1 and reads back as 1000 ms,
  // so a date-time may differ slightly after a round trip.
  return v ? QVariant(qint64(v->toMSecsSinceEpoch() / 1000)) : QVariant();
}

namespace {
// Being noreturn matters to the callers: they dereference the optional or convert the value right
// after the check.
[[noreturn]] void Missing(const char* column) {
  throw DatabaseError(QStringLiteral("NULL in the NOT NULL column ") + QLatin1String(column));
}
}  // namespace

// Only NULL gives an empty result. A value that is present but not a number throws even though the
// column is optional; column serves just to name the culprit in the message.
std::optional<qint64> optionalInt(const QVariant& v, const char* column) {
  if (v.isNull()) return std::nullopt;
  switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::ULongLong:
    case QMetaType::UInt:
      return v.toLongLong();
    case QMetaType::Double:
      // The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
      return static_cast<qint64>(v.toDouble());
    default: {
      bool ok = false;
      // Surrounding blanks are accepted, so " 42 " reads as 42, but "4.2" and an empty text fail
      // the conversion and throw.
      const qint64 n = v.toString().trimmed().toLongLong(&ok);
      if (!ok) throw DatabaseError(QStringLiteral("not an integer in ") + QLatin1String(column) + ": " + v.toString());
      return n;
    }
  }
}

qint64 requiredInt(const QVariant& v, const char* column) {
  const auto n = optionalInt(v, column);
  if (!n) Missing(column);
  return *n;
}

QString requiredText(const QVariant& v, const char* column) {
  if (v.isNull()) Missing(column);
  return v.toString();
}

// An empty text stays a present value; only NULL becomes nullopt.
std::optional<QString> optionalText(const QVariant& v) {
  if (v.isNull()) return std::nullopt;
  return v.toString();
}

// Goes through the integer reading first, so 2 and -1 are true, while 0.5 is cut to 0 and gives
// false.
bool requiredBool(const QVariant& v, const char* column) { return requiredInt(v, column) != 0; }

std::optional<bool> optionalBool(const QVariant& v, const char* column) {
  const auto n = optionalInt(v, column);
  if (!n) return std::nullopt;
  return *n != 0;
}

// Multiplies the stored seconds back to milliseconds; the result is expressed in local time, the
// default of fromMSecsSinceEpoch.
QDateTime requiredDateTime(const QVariant& v, const char* column) {
  return QDateTime::fromMSecsSinceEpoch(requiredInt(v, column) * 1000);
}

std::optional<QDateTime> optionalDateTime(const QVariant& v, const char* column) {
  const auto n = optionalInt(v, column);
  if (!n) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(*n * 1000);
}

}  // namespace Stored

// Thirteen columns, matching offsets 0 to 12 in toProfile. A column inserted in the middle shifts
// every later offset there. The names are quoted because "order" is an SQL keyword.
const char* const kProfileColumns =
    R"("id", "label", "current_group_name", "url", "last_update_date", "overwrite_type", "script_id", )"
    R"("auto_update_duration_millis", "subscription_info", "auto_update", "selected_map", "unfold_set", "order")";
const char* const kScriptColumns = R"("id", "label", "last_update_time")";
// Eight columns, so whatever a joined query selects after them starts at offset 8. The order is
// not among them; toRule takes it as an argument.
const char* const kRuleColumns =
    R"(r."id", r."rule_action", r."content", r."rule_target", r."rule_provider", r."sub_rule", r."no_resolve", r."src")";
// Twenty-two columns, matching offsets 0 to 21 in toProxyGroup.
const char* const kProxyGroupColumns =
    R"("id", "profile_id", "name", "type", "proxies", "use", "url", "interval", "timeout", "max_failed_times", )"
    R"("lazy", "disable_u_d_p", "filter", "exclude_filter", "exclude_type", "expected_status", "include_all", )"
    R"("include_all_proxies", "include_all_providers", "hidden", "icon", "order")";

using namespace Stored;

// An order passed in wins over the profile's own; if both are empty the column becomes NULL.
Values toCompanion(const Profile& p, std::optional<qint64> order) {
  return {
      {"id", p.id},
      {"label", present(p.label)},
      {"current_group_name", text(p.currentGroupName)},
      {"url", present(p.url)},
      {"last_update_date", dateTime(p.lastUpdateDate)},
      {"overwrite_type", name(p.overwriteType)},
      {"script_id", integer(p.scriptId)},
      {"auto_update_duration_millis", qint64(p.autoUpdateDuration.count() / 1000)},
      {"subscription_info", SubscriptionInfoConverter::toSql(p.subscriptionInfo)},
      {"auto_update", qint64(p.autoUpdate ? 1 : 0)},
      {"selected_map", StringMapConverter::toSql(p.selectedMap)},
      {"unfold_set", StringSetConverter::toSql(p.unfoldSet)},
      {"order", integer(order ? order : p.order)},
  };
}

Values toCompanion(const Script& s) {
  return {{"id", s.id}, {"label", present(s.label)}, {"last_update_time", dateTime(s.lastUpdateTime)}};
}

Values toCompanion(const Rule& r) {
  return {
      {"id", r.id},
      {"rule_action", name(r.ruleAction)},
      {"content", text(r.content)},
      {"rule_target", text(r.ruleTarget)},
      {"rule_provider", text(r.ruleProvider)},
      {"sub_rule", text(r.subRule)},
      {"no_resolve", qint64(r.noResolve ? 1 : 0)},
      {"src", qint64(r.src ? 1 : 0)},
  };
}

// The id comes from l.key(), so an upsert of a link with the same key rewrites the existing row.
// toLink does not read this column back. As with profiles, the order argument wins over the link's
// own.
Values toCompanion(const ProfileRuleLink& l, const std::optional<QString>& order) {
  return {
      {"id", l.key()},
      {"profile_id", integer(l.profileId)},
      {"rule_id", l.ruleId},
      {"scene", l.scene ? QVariant(name(*l.scene)) : QVariant()},
      {"order", text(order ? order : l.order)},
  };
}

// The two fallbacks run in opposite directions: the group's own profileId wins over the argument,
// but the order argument wins over the group's own. With g.profileId 3 and profileId 7, the row
// gets 3; with g.order "a" and order "b", it gets "b".
Values toCompanion(const ProxyGroup& g, std::optional<qint64> profileId, const std::optional<QString>& order) {
  // An absent list becomes NULL, while an empty one still goes through the converter as a value.
  const auto list = [](const std::optional<QStringList>& l) {
    return l ? QVariant(StringListConverter::toSql(*l)) : QVariant();
  };
  return {
      {"id", g.id},
      {"profile_id", integer(g.profileId ? g.profileId : profileId)},
      {"name", present(g.name)},
      {"type", jsonText(g.type)},
      {"proxies", list(g.proxies)},
      {"use", list(g.use)},
      {"url", Stored::text(g.url)},
      {"interval", integer(g.interval)},
      {"timeout", integer(g.timeout)},
      {"max_failed_times", integer(g.maxFailedTimes)},
      {"lazy", boolean(g.lazy)},
      {"disable_u_d_p", boolean(g.disableUDP)},
      {"filter", Stored::text(g.filter)},
      {"exclude_filter", Stored::text(g.excludeFilter)},
      {"exclude_type", Stored::text(g.excludeType)},
      {"expected_status", Stored::text(g.expectedStatus)},
      {"include_all", boolean(g.includeAll)},
      {"include_all_proxies", boolean(g.includeAllProxies)},
      {"include_all_providers", boolean(g.includeAllProviders)},
      {"hidden", boolean(g.hidden)},
      {"icon", Stored::text(g.icon)},
      {"order", Stored::text(order ? order : g.order)},
  };
}

Values toCompanion(const IconRecord& i) { return {{"url", i.url}, {"last_accessed", i.lastAccessed}}; }

// The query must already stand on a row. A NULL in a required column or an unknown enumeration
// name throws, so no half-filled profile is returned.
Profile toProfile(const QSqlQuery& q, int at) {
  Profile p;
  p.id = requiredInt(q.value(at + 0), "id");
  p.label = requiredText(q.value(at + 1), "label");
  p.currentGroupName = optionalText(q.value(at + 2));
  p.url = requiredText(q.value(at + 3), "url");
  p.lastUpdateDate = optionalDateTime(q.value(at + 4), "last_update_date");
  const QString type = requiredText(q.value(at + 5), "overwrite_type");
  const auto kind = enumByName<OverwriteType>(type);
  // An unknown name fails the read rather than falling back to a default, so renaming an
  // enumerator makes rows stored under the old name unreadable.
  if (!kind) throw DatabaseError(QStringLiteral("unknown overwrite type: ") + type);
  p.overwriteType = *kind;
  p.scriptId = optionalInt(q.value(at + 6), "script_id");
  // The stored number is taken as milliseconds, and chrono converts it to the field's own unit.
  p.autoUpdateDuration = std::chrono::milliseconds(requiredInt(q.value(at + 7), "auto_update_duration_millis"));
  // The converter gets the raw variant, so a NULL reaches it; the two collections below are
  // checked for NULL before their converters run.
  p.subscriptionInfo = SubscriptionInfoConverter::fromSql(q.value(at + 8));
  p.autoUpdate = requiredBool(q.value(at + 9), "auto_update");
  p.selectedMap = StringMapConverter::fromSql(requiredText(q.value(at + 10), "selected_map"));
  p.unfoldSet = StringSetConverter::fromSql(requiredText(q.value(at + 11), "unfold_set"));
  p.order = optionalInt(q.value(at + 12), "order");
  return p;
}

// The values are listed in the order of Script's members. Unlike a profile's last_update_date, the
// time here may not be NULL.
Script toScript(const QSqlQuery& q, int at) {
  return {requiredInt(q.value(at), "id"), requiredText(q.value(at + 1), "label"),
          requiredDateTime(q.value(at + 2), "last_update_time")};
}

// Takes the order from the caller and copies it into the rule unchanged.
Rule toRule(const QSqlQuery& q, int at, const std::optional<QString>& order) {
  Rule r;
  r.id = requiredInt(q.value(at), "id");
  const QString action = requiredText(q.value(at + 1), "rule_action");
  const auto kind = enumByName<RuleAction>(action);
  if (!kind) throw DatabaseError(QStringLiteral("unknown rule action: ") + action);
  r.ruleAction = *kind;
  r.content = optionalText(q.value(at + 2));
  r.ruleTarget = optionalText(q.value(at + 3));
  r.ruleProvider = optionalText(q.value(at + 4));
  r.subRule = optionalText(q.value(at + 5));
  r.noResolve = requiredBool(q.value(at + 6), "no_resolve");
  r.src = requiredBool(q.value(at + 7), "src");
  r.order = order;
  return r;
}

ProfileRuleLink toLink(const QSqlQuery& q, int at) {
  ProfileRuleLink l;
  l.profileId = optionalInt(q.value(at), "profile_id");
  l.ruleId = requiredInt(q.value(at + 1), "rule_id");
  // A NULL scene leaves l.scene empty, while a text that names no known scene throws.
  if (const auto scene = optionalText(q.value(at + 2))) {
    const auto kind = enumByName<RuleScene>(*scene);
    if (!kind) throw DatabaseError(QStringLiteral("unknown rule scene: ") + *scene);
    l.scene = *kind;
  }
  l.order = optionalText(q.value(at + 3));
  return l;
}

ProxyGroup toProxyGroup(const QSqlQuery& q, int at) {
  // The index is relative to at: with at 2, list(4) reads column 6. NULL gives nullopt, keeping an
  // absent list apart from an empty one.
  const auto list = [&](int i) -> std::optional<QStringList> {
    const auto t = optionalText(q.value(at + i));
    if (!t) return std::nullopt;
    return StringListConverter::fromSql(*t);
  };
  ProxyGroup g;
  g.id = requiredInt(q.value(at), "id");
  g.profileId = optionalInt(q.value(at + 1), "profile_id");
  g.name = requiredText(q.value(at + 2), "name");
  // The type is written with jsonText, not name, so it needs parseGroupType here instead of
  // enumByName.
  g.type = parseGroupType(requiredText(q.value(at + 3), "type"));
  g.proxies = list(4);
  g.use = list(5);
  g.url = optionalText(q.value(at + 6));
  g.interval = optionalInt(q.value(at + 7), "interval");
  g.timeout = optionalInt(q.value(at + 8), "timeout");
  g.maxFailedTimes = optionalInt(q.value(at + 9), "max_failed_times");
  // The optional booleans keep three states: NULL stays unset and is not turned into false.
  g.lazy = optionalBool(q.value(at + 10), "lazy");
  g.disableUDP = optionalBool(q.value(at + 11), "disable_u_d_p");
  g.filter = optionalText(q.value(at + 12));
  g.excludeFilter = optionalText(q.value(at + 13));
  g.excludeType = optionalText(q.value(at + 14));
  g.expectedStatus = optionalText(q.value(at + 15));
  g.includeAll = optionalBool(q.value(at + 16), "include_all");
  g.includeAllProxies = optionalBool(q.value(at + 17), "include_all_proxies");
  g.includeAllProviders = optionalBool(q.value(at + 18), "include_all_providers");
  g.hidden = optionalBool(q.value(at + 19), "hidden");
  g.icon = optionalText(q.value(at + 20));
  g.order = optionalText(q.value(at + 21));
  return g;
}

}  // namespace kalvento
