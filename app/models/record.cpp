#include "models/record.h"

#include <QStringList>

#include "models/record_impl.h"

namespace kalvento {

namespace {
const Json& NullJson() {
  static const Json null;
  return null;
}

// Objects by content whatever their key order; arrays in order.
bool SameJson(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      const auto it = b.find(k);
      if (it == b.end() || !SameJson(v, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!SameJson(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::size_t HashJson(const Json& j) {
  if (j.is_object()) {
    std::size_t h = 0x51;
    for (const auto& [k, v] : j.items()) h += rec::mix(std::hash<std::string>()(k), HashJson(v));
    return h;
  }
  if (j.is_array()) {
    std::size_t h = 0xa7;
    for (const Json& e : j) h = rec::mix(h, HashJson(e));
    return h;
  }
  // Numbers that compare equal hash alike: 1 and 1.0.
  if (j.is_number()) return std::hash<double>()(j.get<double>());
  return std::hash<Json>()(j);
}
}  // namespace

JsonValue::JsonValue(const Json& value)
    : value_(value.is_null() ? nullptr : std::make_shared<const Json>(value)) {}
JsonValue::JsonValue(Json&& value)
    : value_(value.is_null() ? nullptr : std::make_shared<const Json>(std::move(value))) {}
const Json& JsonValue::get() const { return value_ ? *value_ : NullJson(); }
bool JsonValue::isNull() const { return !value_; }
bool operator==(const JsonValue& a, const JsonValue& b) { return a.value_ == b.value_ || SameJson(a.get(), b.get()); }
std::size_t qHash(const JsonValue& v, std::size_t seed) { return rec::mix(seed, v.isNull() ? 0 : HashJson(v.get())); }

void throwFormatError(const QString& message) { throw AppError(QStringLiteral("FORMAT_ERROR"), message); }

namespace rec {

namespace {
const char* KindName(const Json& j) { return j.type_name(); }
}  // namespace

void wrongKind(const char* expected, const Json& j) {
  throwFormatError(QStringLiteral("expected %1, got %2").arg(QLatin1String(expected), QLatin1String(KindName(j))));
}

void unknownText(std::string_view enumeration, const Json& j, const QStringList& accepted) {
  throwFormatError(QStringLiteral("%1 is no %2 (accepted: %3)")
                       .arg(q(j.dump()), QLatin1String(enumeration.data(), static_cast<qsizetype>(enumeration.size())),
                            accepted.join(QStringLiteral(", "))));
}

void rethrowAt(const char* key, const AppError& e) {
  if (e.code() != u"FORMAT_ERROR") throw e;
  throwFormatError(QLatin1String(key) + QStringLiteral(": ") + e.message());
}

qint64 integer(const Json& j) {
  if (j.is_number_unsigned()) return static_cast<qint64>(j.get<std::uint64_t>());
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) wrongKind("an integer in range", j);
    return static_cast<qint64>(std::trunc(d));
  }
  wrongKind("a number", j);
}

void read(const Json& j, bool& out) {
  if (!j.is_boolean()) wrongKind("a boolean", j);
  out = j.get<bool>();
}
void read(const Json& j, qint64& out) { out = integer(j); }
void read(const Json& j, int& out) {
  const qint64 v = integer(j);
  if (v < INT32_MIN || v > INT32_MAX) wrongKind("a 32-bit integer", j);
  out = static_cast<int>(v);
}
void read(const Json& j, quint32& out) {
  const qint64 v = integer(j);
  if (v < 0 || v > UINT32_MAX) wrongKind("an unsigned 32-bit integer", j);
  out = static_cast<quint32>(v);
}
void read(const Json& j, double& out) {
  if (!j.is_number()) wrongKind("a number", j);
  out = j.get<double>();
}
void read(const Json& j, QString& out) {
  if (!j.is_string()) wrongKind("a text", j);
  out = q(j.get_ref<const std::string&>());
}
void read(const Json& j, JsonValue& out) { out = JsonValue(j); }
void read(const Json& j, QDateTime& out) {
  if (!j.is_string()) wrongKind("a date-time text", j);
  out = QDateTime::fromString(q(j.get_ref<const std::string&>()), Qt::ISODateWithMs);
  if (!out.isValid()) throwFormatError(QStringLiteral("not an ISO 8601 date-time: ") + q(j.dump()));
}
void read(const Json& j, std::chrono::microseconds& out) { out = std::chrono::microseconds(integer(j)); }

Json write(const JsonValue& v) { return v.get(); }
Json write(const QDateTime& v) { return s(v.toString(Qt::ISODateWithMs)); }
QString text(const JsonValue& v) { return q(v.get().dump()); }
QString text(const QDateTime& v) { return v.toString(Qt::ISODateWithMs); }

}  // namespace rec
}  // namespace kalvento
