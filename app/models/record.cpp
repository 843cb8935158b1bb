#include "models/record.h"

#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "models/record_impl.h"

namespace kalvento {

namespace {

// Builds the document as nlohmann's own DOM parser does, but finds a key of
// a large object through a hash of the keys so far.
class OrderedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit OrderedBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Open& o = open_.back();
    Json::object_t::Container& members = o.value->get_ref<Json::object_t&>();
    const std::size_t h = std::hash<std::string>{}(k);
    if (o.index) {
      const auto [b, e] = o.index->equal_range(h);
      for (auto it = b; it != e; ++it) {
        if (members[it->second].first == k) return slot(members[it->second].second);
      }
      o.index->emplace(h, members.size());
    } else {
      // The hashes of the keys so far, compared before any text.
      std::vector<std::size_t>& hashes = hashes_[open_.size() - 1];
      for (std::size_t i = 0; i < hashes.size(); ++i) {
        if (hashes[i] == h && members[i].first == k) return slot(members[i].second);
      }
      hashes.push_back(h);
      if (hashes.size() > kIndexFrom) {
        o.index = std::make_unique<std::unordered_multimap<std::size_t, std::size_t>>();
        for (std::size_t i = 0; i < hashes.size(); ++i) o.index->emplace(hashes[i], i);
      }
    }
    members.emplace_back(std::move(k), nullptr);
    return slot(members.back().second);
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (const auto* p = dynamic_cast<const Json::parse_error*>(&ex)) throw *p;
    if (const auto* o = dynamic_cast<const Json::out_of_range*>(&ex)) throw *o;
    throw Json::other_error::create(500, ex.what(), static_cast<const Json*>(nullptr));
  }

 private:
  // Up to this many keys a scan of their hashes beats a table of them.
  static constexpr std::size_t kIndexFrom = 128;
  struct Open {
    Json* value;
    std::unique_ptr<std::unordered_multimap<std::size_t, std::size_t>> index;
  };

  bool slot(Json& value) {
    next_ = &value;
    return true;
  }
  // Where the next value goes: the root, the slot of the last key, or the end
  // of the open list. Members stay where they are while they are open: only
  // the innermost open value grows.
  Json& place() {
    if (open_.empty()) return root_;
    Json* top = open_.back().value;
    if (top->is_array()) {
      auto& items = top->get_ref<Json::array_t&>();
      items.emplace_back();
      return items.back();
    }
    return *next_;
  }
  template <class V>
  bool put(V&& v) {
    place() = Json(std::forward<V>(v));
    return true;
  }
  bool open(Json::value_t kind) {
    Json& v = place();
    v = Json(kind);
    open_.push_back(Open{&v, nullptr});
    // One list of key hashes per depth, kept for the next object there.
    if (hashes_.size() < open_.size()) hashes_.emplace_back();
    hashes_[open_.size() - 1].clear();
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  Json* next_ = nullptr;
  std::vector<Open> open_;
  std::vector<std::vector<std::size_t>> hashes_;
};

}  // namespace

Json parseJson(const char* first, const char* last) {
  Json root;
  OrderedBuilder builder(root);
  Json::sax_parse(first, last, &builder);
  return root;
}

Json parseJson(std::string_view text) { return parseJson(text.data(), text.data() + text.size()); }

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
    : value_(value.is_null() ? nullptr : std::make_shared<Json>(value)) {}
JsonValue::JsonValue(Json&& value)
    : value_(value.is_null() ? nullptr : std::make_shared<Json>(std::move(value))) {}
const Json& JsonValue::get() const { return value_ ? *value_ : NullJson(); }
bool JsonValue::isNull() const { return !value_; }
Json JsonValue::take() && {
  std::shared_ptr<Json> mine = std::move(value_);
  if (!mine) return Json();
  if (mine.use_count() == 1) return std::move(*mine);
  return *mine;
}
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
