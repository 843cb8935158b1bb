#include "models/record.h"

#include <QStringList>
#include <QtConcurrent/QtConcurrentMap>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Four hexadecimal digits at p, passed.
bool hex4(const char*& p, const char* end, char32_t& c) {
  if (end - p < 4) return false;
  c = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = hexDigit(p[k]);
    if (d < 0) return false;
    c = (c << 4) | char32_t(d);
  }
  p += 4;
  return true;
}
// A code point below 0x110000, not a surrogate, as UTF-8.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}
}  // namespace

bool readJsonTextBody(const char*& p, const char* end, std::string& out) {
  for (;;) {
    const char* from = p;
    while (p < end) {
      const auto u = static_cast<unsigned char>(*p);
      if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
      ++p;
    }
    out.append(from, std::size_t(p - from));
    if (p == end) return false;
    const auto u = static_cast<unsigned char>(*p);
    if (u == '"') {
      ++p;
      return true;
    }
    if (u < 0x20) return false;
    if (u >= 0x80) {
      const std::size_t n = utf8SequenceLength(p, end);
      if (n == 0) return false;
      out.append(p, n);
      p += n;
      continue;
    }
    if (end - p < 2) return false;
    const char esc = p[1];
    p += 2;
    switch (esc) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t c;
        if (!hex4(p, end, c) || (c >= 0xDC00 && c <= 0xDFFF)) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
          char32_t low;
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
          p += 2;
          if (!hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, c);
        break;
      }
      default: return false;
    }
  }
}

namespace {

// Reads plain valid JSON straight into the document, with no per-character
// token buffer and no event per value: a core report of megabytes is mostly
// short texts, and nlohmann's lexer appends each of their characters alone.
// Anything it does not take (malformed text, lone surrogates, numbers out
// of range, nesting deeper than kMaxDepth) gives false, and the text goes
// to nlohmann's parser, which has the last word on it and its error.
class PlainReader {
 public:
  PlainReader(const char* first, const char* last) : p_(first), end_(last) {}

  bool document(Json& out) {
    blanks();
    if (!value(out, 0)) return false;
    blanks();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 512;
  // Up to this many keys a scan of them beats a table.
  static constexpr std::size_t kIndexFrom = 32;
  // A container with this many members read and megabytes left may be
  // read in pieces (restInPieces).
  static constexpr std::size_t kPiecesAfter = 256;
  static constexpr std::ptrdiff_t kPiecesFrom = std::ptrdiff_t{4} << 20;
  static constexpr std::ptrdiff_t kPieceBytes = std::ptrdiff_t{1} << 20;

  using Members = std::vector<std::pair<std::string, Json>>;

  void blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    if (std::size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }
  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!text(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default: return number(out);
    }
  }
  // Members gather in a list of this depth's own (keys not yet const, so
  // they move) and go into the object in one allocation at its end; a
  // repeated key keeps its first place and takes the last value.
  bool object(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    if (scratch_.size() < std::size_t(depth)) scratch_.resize(std::size_t(depth));
    Members& members = scratch_[std::size_t(depth) - 1];
    members.clear();
    blanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Json::object();
      return true;
    }
    std::string key;
    for (;;) {
      if (!memberKey(key)) return false;
      Json* slot = nullptr;
      if (members.size() < kIndexFrom) {
        for (auto& [k, v] : members) {
          if (k == key) {
            slot = &v;
            break;
          }
        }
      }
      if (!slot) {
        members.emplace_back(std::move(key), nullptr);
        slot = &members.back().second;
      }
      // The members of this depth stay put while a deeper value is read: it
      // gathers in a list of its own.
      if (!value(*slot, depth)) return false;
      blanks();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        if (members.size() != kPiecesAfter) continue;
        const std::optional<bool> rest =
            restInPieces('}', members, [depth](PlainReader& r, Members& out) { return r.memberList(out, depth); });
        if (!rest) continue;
        if (!*rest) return false;
      } else {
        if (*p_ != '}') return false;
        ++p_;
      }
      if (members.size() > kIndexFrom) mergeRepeatedKeys(members);
      out = Json::object();
      auto& into = out.get_ref<Json::object_t&>();
      into.reserve(members.size());
      for (auto& [k, v] : members) into.emplace_back(std::move(k), std::move(v));
      members.clear();
      return true;
    }
  }
  // A member's key and its colon, blanks around them.
  bool memberKey(std::string& key) {
    blanks();
    if (p_ == end_ || *p_ != '"' || !text(key)) return false;
    blanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    blanks();
    return true;
  }
  bool array(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    blanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      blanks();
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      blanks();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        if (items.size() != kPiecesAfter) continue;
        const std::optional<bool> rest = restInPieces(
            ']', items, [depth](PlainReader& r, Json::array_t& out) { return r.itemList(out, depth); });
        if (!rest) continue;
        return *rest;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  // A piece of a container's members, read to its end: what stands
  // between two of its commas at the container's level.
  bool memberList(Members& out, int depth) {
    std::string key;
    for (;;) {
      if (!memberKey(key)) return false;
      out.emplace_back(std::move(key), nullptr);
      if (!value(out.back().second, depth)) return false;
      blanks();
      if (p_ == end_) return true;
      if (*p_ != ',') return false;
      ++p_;
    }
  }
  bool itemList(Json::array_t& out, int depth) {
    for (;;) {
      blanks();
      out.emplace_back();
      if (!value(out.back(), depth)) return false;
      blanks();
      if (p_ == end_) return true;
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // The rest of a container of megabytes (a line's report or map), from
  // just after one of its commas to its close, read in pieces on several
  // threads: a scan of the structure finds the commas at the container's
  // level, each piece is read by a reader of its own into a list of its
  // own, and the lists join in order, as one reading would have made them.
  // nullopt: too little is left, or the scan finds no close (the reading
  // goes on as before and fails where it must); false: a piece does not
  // read (nor would the whole).
  template <typename Item, typename ReadPiece>
  std::optional<bool> restInPieces(char close, std::vector<Item>& into, const ReadPiece& readPiece) {
    if (inPiece_ || end_ - p_ < kPiecesFrom) return std::nullopt;
    std::vector<const char*> cuts{p_};  // each piece's start; its end is the next one's comma
    int level = 0;
    const char* q = p_;
    for (; q < end_; ++q) {
      const char c = *q;
      if (c == '"') {
        for (++q; q < end_ && *q != '"'; ++q)
          if (*q == '\\') ++q;
        if (q >= end_) return std::nullopt;
      } else if (c == '{' || c == '[') {
        ++level;
      } else if (c == '}' || c == ']') {
        if (level == 0) break;
        --level;
      } else if (c == ',' && level == 0 && q - cuts.back() >= kPieceBytes) {
        cuts.push_back(q + 1);
      }
    }
    if (q >= end_ || *q != close) return std::nullopt;
    const char* const last = q;
    std::vector<std::vector<Item>> pieces(cuts.size());
    std::vector<char> read(cuts.size(), 0);
    std::vector<std::size_t> order(cuts.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    QtConcurrent::blockingMap(order, [&](std::size_t k) {
      const char* const to = k + 1 < cuts.size() ? cuts[k + 1] - 1 : last;
      try {
        PlainReader r(cuts[k], to);
        r.inPiece_ = true;
        read[k] = readPiece(r, pieces[k]) ? 1 : 0;
      } catch (const std::exception&) {
        read[k] = 0;
      }
    });
    if (std::find(read.begin(), read.end(), 0) != read.end()) return false;
    std::size_t size = into.size();
    for (const auto& piece : pieces) size += piece.size();
    into.reserve(size);
    for (auto& piece : pieces)
      for (auto& item : piece) into.push_back(std::move(item));
    p_ = last + 1;
    return true;
  }
  bool text(std::string& out) {
    ++p_;
    out.clear();
    return readJsonTextBody(p_, end_, out);
  }
  // As nlohmann reads numbers: an integer is unsigned, or signed with a
  // minus, while it fits, and a double otherwise.
  bool number(Json& out) {
    const char* from = p_;
    const char* q = p_;
    const auto digits = [&] {
      const char* d = q;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
      return q != d;
    };
    const bool negative = q < end_ && *q == '-';
    if (negative) ++q;
    if (q == end_) return false;
    if (*q == '0') {
      ++q;
    } else if (!digits()) {
      return false;
    }
    bool real = false;
    if (q < end_ && *q == '.') {
      real = true;
      ++q;
      if (!digits()) return false;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      real = true;
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (!digits()) return false;
    }
    p_ = q;
    if (!real) {
      if (negative) {
        Json::number_integer_t v;
        const auto r = std::from_chars(from, q, v);
        if (r.ec == std::errc() && r.ptr == q) {
          out = v;
          return true;
        }
      } else {
        Json::number_unsigned_t v;
        const auto r = std::from_chars(from, q, v);
        if (r.ec == std::errc() && r.ptr == q) {
          out = v;
          return true;
        }
      }
    }
    double d;
    const auto r = std::from_chars(from, q, d);
    if (r.ec != std::errc() || r.ptr != q || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  // A large object's members are all kept as they come (the first
  // kIndexFrom were matched as they came); repeats are found here at once,
  // by sorting the keys' hashes: a table of every key of a report of tens
  // of thousands of proxies cost a node per key. A repeated key keeps its
  // first place and takes the last value.
  static void mergeRepeatedKeys(Members& members) {
    std::vector<std::pair<std::size_t, std::size_t>> order(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) order[i] = {std::hash<std::string>{}(members[i].first), i};
    std::sort(order.begin(), order.end());
    std::vector<bool> gone;
    for (std::size_t a = 0; a < order.size();) {
      std::size_t b = a + 1;
      while (b < order.size() && order[b].first == order[a].first) ++b;
      // One hash, in the order of the members: each key's first keeps the last value.
      for (std::size_t i = a; i < b; ++i) {
        const std::size_t first = order[i].second;
        if (!gone.empty() && gone[first]) continue;
        for (std::size_t j = i + 1; j < b; ++j) {
          const std::size_t later = order[j].second;
          if ((gone.empty() || !gone[later]) && members[later].first == members[first].first) {
            if (gone.empty()) gone.assign(members.size(), false);
            members[first].second = std::move(members[later].second);
            gone[later] = true;
          }
        }
      }
      a = b;
    }
    if (gone.empty()) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i)
      if (!gone[i]) {
        if (kept != i) members[kept] = std::move(members[i]);
        ++kept;
      }
    members.resize(kept);
  }

  const char* p_;
  const char* end_;
  bool inPiece_ = false;  // a piece's reader reads no pieces of its own
  // One list per depth; a deque keeps the outer ones in place as it grows.
  std::deque<Members> scratch_;
};

}  // namespace

Json parseJson(const char* first, const char* last) {
  Json root;
  if (PlainReader(first, last).document(root)) return root;
  root = Json();
  OrderedBuilder builder(root);
  Json::sax_parse(first, last, &builder);
  return root;
}

std::size_t utf8SequenceLength(const char* p, const char* end) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
  std::size_t n;
  char32_t c;
  if (b(0) >= 0xC2 && b(0) <= 0xDF) n = 2, c = b(0) & 0x1F;
  else if (b(0) >= 0xE0 && b(0) <= 0xEF) n = 3, c = b(0) & 0x0F;
  else if (b(0) >= 0xF0 && b(0) <= 0xF4) n = 4, c = b(0) & 0x07;
  else return 0;
  if (std::size_t(end - p) < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(k) & 0x3F);
  }
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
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
