/*
 * Builds a record's hash, text form, JSON reader and JSON writer from its field table at compile
 * time. Each walker gets the table by calling recordFields, found through the namespace of T,
 * unpacks it with std::apply and visits the fields in table order. A field's member type then
 * picks the overload of read, write, text or hashOf, and nested records, lists, maps and optionals
 * recurse through the same overloads. A failed read leaves as an AppError that passes through the
 * catch in readField, where the key is handed on. The two macros at the end tie the walkers to a
 * class.
 */
#pragma once

// The walkers behind record.h: included by the models' .cpp files only. A
// record's .cpp declares its field table,
//
//   auto recordFields(std::type_identity<Tun>) {
//     return std::tuple{rec::f(&Tun::enable, "enable"), rec::f(&Tun::autoRoute, "autoRoute", "auto-route"), ...};
//   }
//   KALVENTO_RECORD_IMPL(Tun)
//   KALVENTO_JSON_IMPL(Tun)
//
// and gets hash, text form and the strict JSON reader and writer: keys in
// table order, null for absent, a missing or null key leaving the field's
// default, a wrong JSON kind or unknown enumeration text failing the read,
// numbers truncated into integers and 64-bit integers kept exact.

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <tuple>
#include <type_traits>

#include "common/app_error.h"
#include "models/record.h"

namespace kalvento::rec {

// The values are bits to be combined with |. kRequired has no effect beside kNoRead, because
// readField returns on kNoRead before it looks for the key.
enum FieldFlag : unsigned {
  kRequired = 1,  // a missing or null key fails the read
  kNoRead = 2,    // the reader leaves the default
  kNoWrite = 4,   // the writer leaves the key out
};

// OwnRead and OwnWrite are part of the type so that readField and writeField can choose with if
// constexpr. A member whose type has no fitting read or write overload still compiles when the
// field brings its own function.
template <class T, class M, bool OwnRead = false, bool OwnWrite = false>
struct Field {
  M T::*ptr;
  const char* name;
  const char* key;
  unsigned flags;
  // Null when the field was built without a reader; OwnRead is false then, so readField does not
  // call it.
  void (*read)(const Json&, M&);
  Json (*write)(const M&);
};

// A field: its member, its name in the text form, its JSON key (the name when
// none), flags and, where the rule differs, its own reader and writer.
template <class T, class M>
constexpr Field<T, M> f(M T::*ptr, const char* name, const char* key = nullptr, unsigned flags = 0) {
  return {ptr, name, key ? key : name, flags, nullptr, nullptr};
}
// The key has no default here, so pass nullptr to use the name as the key, and pass 0 when no
// flags are wanted.
template <class T, class M>
constexpr Field<T, M, true> f(M T::*ptr, const char* name, const char* key, unsigned flags,
                              void (*read)(const Json&, M&)) {
  return {ptr, name, key ? key : name, flags, read, nullptr};
}
// No overload takes a writer alone: a field with its own writer has to name its reader too.
template <class T, class M>
constexpr Field<T, M, true, true> f(M T::*ptr, const char* name, const char* key, unsigned flags,
                                    void (*read)(const Json&, M&), Json (*write)(const M&)) {
  return {ptr, name, key ? key : name, flags, read, write};
}

// The return types must match exactly. A class whose toJson returns something merely convertible
// to Json does not count as a record, and the record overloads of read and write do not apply to
// it.
template <class T>
concept JsonRecord = requires(const Json& j, const T& t) {
  { T::fromJson(j) } -> std::same_as<T>;
  { t.toJson() } -> std::same_as<Json>;
};
template <class T>
concept TextRecord = requires(const T& t) {
  { t.toString() } -> std::same_as<QString>;
};

inline QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
// The byte array is held in a local because constData points into it; the explicit size keeps
// embedded zero bytes.
inline std::string s(const QString& t) {
  const QByteArray b = t.toUtf8();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

// Being noreturn, it lets the readers below go on as if j had the checked kind, with no else
// branch.
[[noreturn]] void wrongKind(const char* expected, const Json& j);
[[noreturn]] void unknownText(std::string_view enumeration, const Json& j, const QStringList& accepted);

// ---- reading -----------------------------------------------------------------
void read(const Json& j, bool& out);
void read(const Json& j, qint64& out);
void read(const Json& j, int& out);
void read(const Json& j, quint32& out);
void read(const Json& j, double& out);
void read(const Json& j, QString& out);
void read(const Json& j, JsonValue& out);
void read(const Json& j, QDateTime& out);
void read(const Json& j, std::chrono::microseconds& out);
// The templates are declared ahead of the bodies because a call such as read(j, v) inside a body
// sees only what is declared above it, plus the namespaces of its argument types, and
// kalvento::rec is not one of those. Without this an optional of a list would not find the list
// reader.
template <Enumeration E>
void read(const Json& j, E& out);
template <JsonRecord R>
void read(const Json& j, R& out);
template <class T>
void read(const Json& j, std::optional<T>& out);
template <class T>
void read(const Json& j, QList<T>& out);
template <class T>
void read(const Json& j, OrderedSet<T>& out);
template <class V>
void read(const Json& j, OrderedMap<QString, V>& out);

qint64 integer(const Json& j);

template <Enumeration E>
void read(const Json& j, E& out) {
  if (!j.is_string()) wrongKind("a text", j);
  const auto v = enumByJsonText<E>(j.get_ref<const std::string&>());
  // The accepted texts are collected only on failure, for the message. out is assigned after the
  // match, so a refused text leaves it as it was.
  if (!v) {
    QStringList accepted;
    for (E e : enumValues<E>()) accepted.append(jsonText(e));
    unknownText(EnumInfo<E>::kName, j, accepted);
  }
  out = *v;
}
template <JsonRecord R>
void read(const Json& j, R& out) {
  out = R::fromJson(j);
}
template <class T>
void read(const Json& j, std::optional<T>& out) {
  // readField does not pass null down, so this branch serves optionals nested in lists and maps.
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  read(j, v);
  out = std::move(v);
}
template <class T>
void read(const Json& j, QList<T>& out) {
  if (!j.is_array()) wrongKind("a list", j);
  // Emptied first so that the document's list replaces the default instead of extending it. A bad
  // element throws with out partly filled; readRecord drops the record being built in that case.
  out.clear();
  out.reserve(static_cast<qsizetype>(j.size()));
  for (const Json& e : j) {
    T v{};
    read(e, v);
    out.append(std::move(v));
  }
}
template <class T>
void read(const Json& j, OrderedSet<T>& out) {
  // Repeats collapse in the OrderedSet: ["a","b","a"] ends as a and b.
  QList<T> list;
  read(j, list);
  out = OrderedSet<T>(list);
}
template <class V>
void read(const Json& j, OrderedMap<QString, V>& out) {
  if (!j.is_object()) wrongKind("an object", j);
  out.clear();
  out.reserve(j.size());
  // A JSON object's keys are distinct already.
  for (const auto& [k, e] : j.items()) {
    V v{};
    read(e, v);
    out.emplace_back(q(k), std::move(v));
  }
}

// ---- writing -----------------------------------------------------------------
inline Json write(bool v) { return v; }
inline Json write(qint64 v) { return static_cast<std::int64_t>(v); }
inline Json write(int v) { return v; }
inline Json write(quint32 v) { return static_cast<std::uint64_t>(v); }
inline Json write(double v) { return v; }
inline Json write(const QString& v) { return s(v); }
Json write(const JsonValue& v);
Json write(const QDateTime& v);
inline Json write(std::chrono::microseconds v) { return static_cast<std::int64_t>(v.count()); }
template <Enumeration E>
Json write(E v) {
  return std::string(enumJsonText(v));
}
template <JsonRecord R>
Json write(const R& v) {
  return v.toJson();
}
// Declared ahead of the bodies for the same reason as the readers: an optional of a list must find
// the list writer.
template <class T>
Json write(const std::optional<T>& v);
template <class T>
Json write(const QList<T>& v);
template <class V>
Json write(const OrderedMap<QString, V>& v);

template <class T>
Json write(const std::optional<T>& v) {
  return v ? write(*v) : Json(nullptr);
}
template <class T>
Json write(const QList<T>& v) {
  Json a = Json::array();
  for (const T& e : v) a.push_back(write(e));
  return a;
}
template <class V>
Json write(const OrderedMap<QString, V>& v) {
  Json o = Json::object();
  // The index operator looks the key up before adding it, so equal keys would end as one entry
  // holding the last value.
  for (const auto& [k, e] : v) o[s(k)] = write(e);
  return o;
}

// ---- text form ---------------------------------------------------------------
inline QString text(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
inline QString text(qint64 v) { return QString::number(v); }
inline QString text(int v) { return QString::number(v); }
inline QString text(quint32 v) { return QString::number(v); }
// Qt's default is six significant digits: 1234567.0 becomes 1.23457e+06, so the text form cannot
// be read back exactly.
inline QString text(double v) { return QString::number(v); }
inline QString text(const QString& v) { return v; }
QString text(const JsonValue& v);
QString text(const QDateTime& v);
inline QString text(std::chrono::microseconds v) { return QString::number(v.count()) + QStringLiteral("us"); }
template <Enumeration E>
QString text(E v) {
  return toString(v);
}
template <TextRecord R>
QString text(const R& v) {
  return v.toString();
}
template <class T>
QString text(const std::optional<T>& v);
template <class T>
QString text(const QList<T>& v);
template <class K, class V>
QString text(const OrderedMap<K, V>& v);

template <class K, class V>
QString text(const QMap<K, V>& v);
template <class F>
QString text(const std::shared_ptr<const F>& fn) {
  return fn ? QStringLiteral("Closure") : QStringLiteral("null");
}

template <class T>
QString text(const std::optional<T>& v) {
  return v ? text(*v) : QStringLiteral("null");
}
template <class T>
QString text(const QList<T>& v) {
  QStringList parts;
  for (const T& e : v) parts.append(text(e));
  return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}
template <class K, class V>
QString text(const QMap<K, V>& v) {
  QStringList parts;
  for (auto it = v.begin(); it != v.end(); ++it) parts.append(text(it.key()) + QStringLiteral(": ") + text(it.value()));
  return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}
template <class K, class V>
QString text(const OrderedMap<K, V>& v) {
  QStringList parts;
  for (const auto& [k, e] : v) parts.append(text(k) + QStringLiteral(": ") + text(e));
  return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// ---- hash --------------------------------------------------------------------
inline std::size_t mix(std::size_t seed, std::size_t h) {
  // Depends on the order of its calls, which is what lists and field tables want; the set and
  // OrderedMap hashes below add instead.
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
template <class T>
std::size_t hashOf(const T& v);
template <class T>
std::size_t hashOf(const std::optional<T>& v);
template <class T>
std::size_t hashOf(const QList<T>& v);
template <class T>
std::size_t hashOf(const OrderedSet<T>& v);
template <class K, class V>
std::size_t hashOf(const OrderedMap<K, V>& v);
template <class K, class V>
std::size_t hashOf(const QMap<K, V>& v);
// A callback is equal only to itself.
template <class F>
std::size_t hashOf(const std::shared_ptr<const F>& fn) {
  return std::hash<const void*>()(fn.get());
}

template <class T>
std::size_t hashOf(const T& v) {
  if constexpr (std::is_enum_v<T>) {
    return qHash(static_cast<int>(v), 0);
  } else if constexpr (std::is_same_v<T, std::chrono::microseconds>) {
    return qHash(static_cast<qint64>(v.count()), 0);
  } else {
    // qHash gets seed 0 throughout; a caller's own seed enters once, through mix in hashRecord.
    return qHash(v, 0);
  }
}
template <class T>
std::size_t hashOf(const std::optional<T>& v) {
  // Mixing with 1 keeps a present value that hashes to 0 apart from an absent one, which is 0
  // itself.
  return v ? mix(1, hashOf(*v)) : 0;
}
template <class T>
std::size_t hashOf(const QList<T>& v) {
  std::size_t h = 0;
  for (const T& e : v) h = mix(h, hashOf(e));
  return h;
}
// Sets and maps by content: a sum does not see the order.
template <class T>
std::size_t hashOf(const OrderedSet<T>& v) {
  std::size_t h = 0;
  for (const T& e : v) h += hashOf(e);
  return h;
}
template <class K, class V>
std::size_t hashOf(const OrderedMap<K, V>& v) {
  std::size_t h = 0;
  // Key and value are mixed before the sum, so that {a:1, b:2} and {a:2, b:1} do not add up from
  // the same four parts. The sum may wrap, which is defined for an unsigned type.
  for (const auto& [k, e] : v) h += mix(hashOf(k), hashOf(e));
  return h;
}

template <class K, class V>
std::size_t hashOf(const QMap<K, V>& v) {
  std::size_t h = 0;
  // A QMap iterates in key order, so equal maps give the same sequence and an order-dependent mix
  // is fine here.
  for (auto it = v.begin(); it != v.end(); ++it) h = mix(mix(h, hashOf(it.key())), hashOf(it.value()));
  return h;
}

// ---- the walkers -------------------------------------------------------------
[[noreturn]] void rethrowAt(const char* key, const AppError& e);

template <class T, class M, bool R, bool W>
void readField(const Json& j, T& r, const Field<T, M, R, W>& field) {
  // Tested before the lookup, so a kNoRead key may hold a value of the wrong kind without failing
  // the read.
  if (field.flags & kNoRead) return;
  const auto it = j.find(field.key);
  if (it == j.end() || it->is_null()) {
    if (field.flags & kRequired) throwFormatError(QStringLiteral("missing key \"%1\"").arg(QLatin1String(field.key)));
    return;
  }
  // rethrowAt does not return, so one bad field ends the whole read. Exceptions other than
  // AppError pass by without the key.
  try {
    if constexpr (R) {
      field.read(*it, r.*field.ptr);
    } else {
      read(*it, r.*field.ptr);
    }
  } catch (const AppError& e) {
    rethrowAt(field.key, e);
  }
}

template <class T>
T readRecord(const Json& j) {
  if (!j.is_object()) wrongKind("an object", j);
  // Starts from the member defaults, which is what a missing or null key leaves in place. The
  // comma fold runs left to right, so of two bad fields the one earlier in the table is reported,
  // whatever the document's order.
  T r{};
  std::apply([&](const auto&... field) { (readField(j, r, field), ...); }, recordFields(std::type_identity<T>{}));
  return r;
}

template <class T, class M, bool R, bool W>
Json writeField(const T& r, const Field<T, M, R, W>& field) {
  if constexpr (W) {
    return field.write(r.*field.ptr);
  } else {
    return write(r.*field.ptr);
  }
}

template <class T>
Json writeRecord(const T& r) {
  Json j = Json::object();
  // Entries are appended straight to the ordered object's storage, without a lookup. The keys of
  // one table must therefore differ, or both entries would be written.
  auto& object = j.get_ref<Json::object_t&>();
  std::apply(
      [&](const auto&... field) {
        ((field.flags & kNoWrite ? void() : void(object.emplace_back(field.key, writeField(r, field)))), ...);
      },
      recordFields(std::type_identity<T>{}));
  return j;
}

template <class T>
std::size_t hashRecord(const T& r, std::size_t seed, std::string_view name) {
  // The class name goes in first, so two record types with equal field values hash apart. The
  // flags are not consulted: a field that is not read or written still counts.
  std::size_t h = mix(seed, qHash(QByteArrayView(name.data(), static_cast<qsizetype>(name.size())), 0));
  std::apply([&](const auto&... field) { ((h = mix(h, hashOf(r.*field.ptr))), ...); },
             recordFields(std::type_identity<T>{}));
  return h;
}

template <class T>
QString textRecord(const T& r, std::string_view name) {
  QStringList parts;
  // Uses the field's name, not its JSON key, as in Tun(enable: false, device: Pellora, autoRoute:
  // false, ...).
  std::apply([&](const auto&... field) { (parts.append(QLatin1String(field.name) + QStringLiteral(": ") + text(r.*field.ptr)), ...); },
             recordFields(std::type_identity<T>{}));
  return QLatin1String(name.data(), static_cast<qsizetype>(name.size())) + QLatin1Char('(') +
         parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

}  // namespace kalvento::rec

// Use it inside the class's namespace with the plain class name, since #T becomes the name in the
// text and the hash. recordFields has a deduced return type, so its body belongs above this line.
#define KALVENTO_RECORD_IMPL(T)                                                                 \
  std::size_t T::hash(std::size_t seed) const { return ::kalvento::rec::hashRecord(*this, seed, #T); } \
  QString T::toString() const { return ::kalvento::rec::textRecord(*this, #T); }

// Separate from the macro above, so a record can have hash and text without this JSON pair.
#define KALVENTO_JSON_IMPL(T)                                                  \
  T T::fromJson(const Json& j) { return ::kalvento::rec::readRecord<T>(j); } \
  Json T::toJson() const { return ::kalvento::rec::writeRecord(*this); }
