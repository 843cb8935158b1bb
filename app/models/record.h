#pragma once

// The value records of the app share their mechanics, built once here:
//
// - Equality is the defaulted operator== of each record. Collections compare
//   the way the records need: QList element by element, OrderedMap and
//   OrderedSet by content whatever their order, JsonValue deeply.
// - qHash, the text form ("Tun(enable: false, device: Pellora, ...)") and the
//   JSON reading and writing walk a field table that each record's .cpp file
//   declares (recordFields, see record_impl.h); KALVENTO_RECORD_IMPL and
//   KALVENTO_JSON_IMPL instantiate them there. Only the .cpp files see
//   nlohmann's full header; this one needs its forward declarations only.
// - copyWith copies and applies a change: r.copyWith([](auto& c) { c.port = 1; }),
//   and the nested copy r.copyWith(&PatchVantorConfig::tun, [](Tun& t) { ... }).
//
// Templates over a field table rather than generated sources: one header to
// read, nothing to regenerate, and every instantiation sits in a models .cpp.

#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvento {

using Json = nlohmann::ordered_json;

// Any JSON value, shared and never changed; null when empty. Equal by
// content, objects whatever their key order.
class JsonValue {
 public:
  JsonValue() = default;
  JsonValue(const Json& value);  // NOLINT: a record field takes JSON as it is
  JsonValue(Json&& value);       // NOLINT
  const Json& get() const;
  bool isNull() const;
  // The value, moved out when this is its last holder (a large reply is
  // not copied once more), copied otherwise. Empties this one.
  Json take() &&;
  friend bool operator==(const JsonValue& a, const JsonValue& b);
  friend std::size_t qHash(const JsonValue& v, std::size_t seed);

 private:
  // Never changed while shared; only take() of the last holder moves it.
  std::shared_ptr<Json> value_;
};

// Json::parse, in linear time: nlohmann's ordered objects look every key up
// in a list while parsing, so an object of n keys (a getProxies reply holds
// one entry per proxy) costs n squared over two comparisons. Same result,
// same parse_error on malformed text; a repeated key keeps its first place
// and takes the last value, as there.
Json parseJson(const char* first, const char* last);
Json parseJson(std::string_view text);

// The length of the well-formed UTF-8 sequence at p (its lead byte 0x80 or
// above) before end, 0 for anything else (overlong, surrogate, past U+10FFFF).
std::size_t utf8SequenceLength(const char* p, const char* end);

// Reads a JSON text's content from p, just past its opening quote, through
// its closing quote, appending it to out; p ends past that quote. False for
// anything nlohmann's parser refuses in a text (a control character,
// malformed UTF-8, a lone surrogate escape, a bad escape, no closing quote).
bool readJsonTextBody(const char*& p, const char* end, std::string& out);

// A map that keeps the order its entries came in (JSON objects are written in
// it) and compares by content.
template <class K, class V>
class OrderedMap : public std::vector<std::pair<K, V>> {
 public:
  using Base = std::vector<std::pair<K, V>>;
  using Base::Base;

  const V* find(const K& key) const {
    for (const auto& [k, v] : *this) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }
  V value(const K& key, V fallback = V()) const {
    const V* v = find(key);
    return v ? *v : fallback;
  }
  // A later entry for a key replaces the earlier one in its place.
  void set(K key, V value) {
    for (auto& [k, v] : *this) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    this->emplace_back(std::move(key), std::move(value));
  }
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      const V* other = b.find(k);
      if (!other || !(*other == v)) return false;
    }
    return true;
  }
  // A sum does not see the order.
  friend std::size_t qHash(const OrderedMap& m, std::size_t seed) {
    std::size_t h = 0;
    for (const auto& [k, v] : m) h += qHash(k, 0) * 31 + qHash(v, 0);
    return h ^ seed;
  }
};

// Distinct values in the order they were added, compared by membership.
template <class T>
class OrderedSet : public QList<T> {
 public:
  using QList<T>::QList;
  OrderedSet() = default;
  OrderedSet(const QList<T>& values) {  // NOLINT: duplicates drop out
    for (const T& v : values) insert(v);
  }
  bool insert(const T& value) {
    if (this->contains(value)) return false;
    this->append(value);
    return true;
  }
  friend bool operator==(const OrderedSet& a, const OrderedSet& b) {
    if (a.size() != b.size()) return false;
    for (const T& v : a) {
      if (!b.contains(v)) return false;
    }
    return true;
  }
  friend std::size_t qHash(const OrderedSet& s, std::size_t seed) {
    std::size_t h = 0;
    for (const T& v : s) h += qHash(v, 0);
    return h ^ seed;
  }
};

// Enumerations: each declares EnumInfo with its name, its value names in
// declaration order and, where they differ, its JSON texts (kTexts).
template <class E>
struct EnumInfo;

template <class E>
concept Enumeration = requires { EnumInfo<E>::kNames; };

template <class E>
concept HasTexts = Enumeration<E> && requires { EnumInfo<E>::kTexts; };

template <Enumeration E>
constexpr std::size_t enumCount() {
  return EnumInfo<E>::kNames.size();
}

template <Enumeration E>
constexpr std::array<E, enumCount<E>()> enumValues() {
  std::array<E, enumCount<E>()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

template <Enumeration E>
constexpr std::string_view enumName(E v) {
  return EnumInfo<E>::kNames[static_cast<std::size_t>(v)];
}

template <Enumeration E>
constexpr std::string_view enumJsonText(E v) {
  if constexpr (HasTexts<E>) {
    return EnumInfo<E>::kTexts[static_cast<std::size_t>(v)];
  } else {
    return enumName(v);
  }
}

// The value's name ("fakeIp"), its JSON text ("fake-ip"), and its text form
// for logs ("DnsMode.fakeIp").
template <Enumeration E>
QString name(E v) {
  const std::string_view n = enumName(v);
  return QString::fromLatin1(n.data(), static_cast<qsizetype>(n.size()));
}
template <Enumeration E>
QString jsonText(E v) {
  const std::string_view n = enumJsonText(v);
  return QString::fromLatin1(n.data(), static_cast<qsizetype>(n.size()));
}
template <Enumeration E>
QString toString(E v) {
  return QString::fromLatin1(EnumInfo<E>::kName.data(), static_cast<qsizetype>(EnumInfo<E>::kName.size())) +
         QLatin1Char('.') + name(v);
}

template <Enumeration E>
constexpr std::optional<E> enumByName(std::string_view text) {
  for (std::size_t i = 0; i < enumCount<E>(); ++i) {
    if (EnumInfo<E>::kNames[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}
template <Enumeration E>
constexpr std::optional<E> enumByJsonText(std::string_view text) {
  for (std::size_t i = 0; i < enumCount<E>(); ++i) {
    if (enumJsonText(static_cast<E>(i)) == text) return static_cast<E>(i);
  }
  return std::nullopt;
}
template <Enumeration E>
std::optional<E> enumByName(const QString& text) {
  const QByteArray latin = text.toLatin1();
  return enumByName<E>(std::string_view(latin.constData(), static_cast<std::size_t>(latin.size())));
}

// The failure of a strict reader: a JSON value of the wrong kind, a required
// key missing, a text no enumeration lists. Code "FORMAT_ERROR".
[[noreturn]] void throwFormatError(const QString& message);

// Declares the shared members of a record: equality, hash, text form and
// copyWith. KALVENTO_JSON adds fromJson and toJson.
#define KALVENTO_RECORD(T)                 \
  bool operator==(const T&) const = default; \
  KALVENTO_RECORD_NO_EQUALITY(T)

// For the records whose equality leaves a field out (written by hand).
#define KALVENTO_RECORD_NO_EQUALITY(T)                                      \
  friend std::size_t qHash(const T& r, std::size_t seed) { return r.hash(seed); } \
  std::size_t hash(std::size_t seed = 0) const;                             \
  QString toString() const;                                                 \
  template <class F>                                                        \
  T copyWith(F&& change) const {                                            \
    T c = *this;                                                            \
    std::forward<F>(change)(c);                                             \
    return c;                                                               \
  }                                                                         \
  template <class M, class F>                                               \
  T copyWith(M T::*part, F&& change) const {                                \
    T c = *this;                                                            \
    std::forward<F>(change)(c.*part);                                       \
    return c;                                                               \
  }

#define KALVENTO_JSON(T)            \
  static T fromJson(const Json& j); \
  Json toJson() const;

}  // namespace kalvento
