/*
 * Writes lists, sets, maps and subscription figures as JSON text for the database and reads them
 * back strictly. Reading goes through Decode, and for lists and sets through Texts as well, so
 * wrong JSON or a wrong element fails with the stored text in the message. ordered_json keeps
 * object keys in the order they were added, which is what lets a map come back in its own order.
 */
#include "database/converters.h"

#include <nlohmann/json.hpp>

#include "database/database.h"

namespace kalvento {

namespace {

using nlohmann::ordered_json;

std::string Utf8(const QString& s) { return s.toStdString(); }
QString FromUtf8(const std::string& s) { return QString::fromStdString(s); }

ordered_json Decode(const QString& text, const char* what) {
  // With exceptions turned off, the parser returns a discarded value for bad text, which becomes a
  // DatabaseError on the next line.
  ordered_json j = ordered_json::parse(Utf8(text), nullptr, false);
  if (j.is_discarded()) throw DatabaseError(QStringLiteral("stored %1 is not JSON: ").arg(what) + text);
  return j;
}

QStringList Texts(const QString& text, const char* what) {
  const ordered_json j = Decode(text, what);
  if (!j.is_array()) throw DatabaseError(QStringLiteral("stored %1 is not a JSON array: ").arg(what) + text);
  QStringList out;
  out.reserve(static_cast<qsizetype>(j.size()));
  for (const auto& e : j) {
    if (!e.is_string()) throw DatabaseError(QStringLiteral("stored %1 holds a non-text element: ").arg(what) + text);
    out.append(FromUtf8(e.get<std::string>()));
  }
  return out;
}

std::string Dump(const ordered_json& j) { return j.dump(); }

}  // namespace

QString StringListConverter::toSql(const QStringList& list) {
  ordered_json j = ordered_json::array();
  for (const QString& s : list) j.push_back(Utf8(s));
  return FromUtf8(Dump(j));
}

QStringList StringListConverter::fromSql(const QString& text) { return Texts(text, "list"); }

QString StringSetConverter::toSql(const StringSet& set) { return StringListConverter::toSql(set); }

StringSet StringSetConverter::fromSql(const QString& text) {
  StringSet out;
  for (const QString& s : Texts(text, "set")) {
    // Keeps the first of equal entries: ["G","H","G"] reads as G, H.
    if (!out.contains(s)) out.append(s);
  }
  return out;
}

QString StringMapConverter::toSql(const StringMap& map) {
  ordered_json j = ordered_json::object();
  // A key that occurs twice keeps its first place and takes the last value: a=1, b=2, a=3 is
  // stored as {"a":"3","b":"2"}.
  for (const auto& [k, v] : map) j[Utf8(k)] = Utf8(v);
  return FromUtf8(Dump(j));
}

StringMap StringMapConverter::fromSql(const QString& text) {
  const ordered_json j = Decode(text, "map");
  if (!j.is_object()) throw DatabaseError(QStringLiteral("stored map is not a JSON object: ") + text);
  StringMap out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) throw DatabaseError(QStringLiteral("stored map holds a non-text value: ") + text);
    out.emplace_back(FromUtf8(k), FromUtf8(v.get<std::string>()));
  }
  return out;
}

QVariant SubscriptionInfoConverter::toSql(const std::optional<SubscriptionInfo>& info) {
  // The null variant keeps "no subscription" apart from one whose figures are all 0; fromSql turns
  // it back into nullopt.
  if (!info) return QVariant();
  ordered_json j = ordered_json::object();
  j["upload"] = info->upload;
  j["download"] = info->download;
  j["total"] = info->total;
  j["expire"] = info->expire;
  return FromUtf8(Dump(j));
}

std::optional<SubscriptionInfo> SubscriptionInfoConverter::fromSql(const QVariant& stored) {
  if (stored.isNull()) return std::nullopt;
  const QString text = stored.toString();
  const ordered_json j = Decode(text, "subscription");
  if (!j.is_object()) throw DatabaseError(QStringLiteral("stored subscription is not a JSON object: ") + text);
  // An absent or null figure reads as 0 and a fraction is cut, so 1.9 gives 1. Any other type,
  // such as the text "1", throws.
  const auto field = [&](const char* key) -> qint64 {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<qint64>();
    if (it->is_number_float()) return static_cast<qint64>(it->get<double>());
    throw DatabaseError(QStringLiteral("stored subscription holds a non-number %1: ").arg(key) + text);
  };
  return SubscriptionInfo{field("upload"), field("download"), field("total"), field("expire")};
}

}  // namespace kalvento
