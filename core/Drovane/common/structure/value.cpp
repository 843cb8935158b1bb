#include "common/structure/value.h"
#include "common/structure/value_json.h"
#include "common/structure/yaml_pieces.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include "common/utils/json_string.h"
#include "common/utils/strings.h"

namespace drovane::structure {

namespace {

const List kEmptyList;
const Map kEmptyMap;

std::string_view int_name(int bits, bool sign) {
  switch (bits) {
    case 8: return sign ? "int8" : "uint8";
    case 16: return sign ? "int16" : "uint16";
    case 32: return sign ? "int32" : "uint32";
    case 64: return sign ? "int64" : "uint64";
    default: return sign ? "int" : "uint";
  }
}

bool is_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
  }
  return true;
}

// A plain scalar by the YAML 1.2 core schema.
Value typed_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return {};
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  std::string_view v = s;
  bool neg = false;
  std::string_view body = v;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  std::string_view digits = body;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {  // unsigned forms only
    base = v[1] == 'x' ? 16 : 8;
    digits = v.substr(2);
    neg = false;
  }
  if (is_digits(digits, base)) {
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      if (!neg && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value::Int(static_cast<std::int64_t>(u));
      if (neg && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return Value::Int(static_cast<std::int64_t>(0 - u));
      if (!neg) return Value::Uint(u);
    }
    // Too large for any integer: a real, as the schema's float form allows.
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return Value::Float(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return Value::Float(std::numeric_limits<double>::quiet_NaN());
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  {
    std::size_t i = 0;
    const std::string_view b = body;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i, ++int_digits;
    if (i < b.size() && b[i] == '.') {
      ++i;
      while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i, ++frac_digits;
    }
    bool ok = int_digits > 0 || frac_digits > 0;
    if (ok && i < b.size() && (b[i] == 'e' || b[i] == 'E')) {
      ++i;
      if (i < b.size() && (b[i] == '+' || b[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i, ++exp_digits;
      ok = exp_digits > 0;
    }
    if (ok && i == b.size()) {
      std::string t(b);
      if (!t.empty() && t[0] == '.') t.insert(t.begin(), '0');
      if (!t.empty() && t.back() == '.') t.push_back('0');
      double d = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (ec == std::errc() || ec == std::errc::result_out_of_range) return Value::Float(neg ? -d : d);
    }
  }
  return Value::String(s);
}

template <typename J>
Value from_json(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return {};
    case nlohmann::json::value_t::boolean: return Value::Bool(j.template get<bool>());
    case nlohmann::json::value_t::number_integer: return Value::Int(j.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value::Int(static_cast<std::int64_t>(u));
      return Value::Uint(u);
    }
    case nlohmann::json::value_t::number_float: return Value::Float(j.template get<double>());
    case nlohmann::json::value_t::string: return Value::String(j.template get<std::string>());
    case nlohmann::json::value_t::array: {
      List list;
      list.reserve(j.size());
      for (const auto& e : j) list.push_back(from_json(e));
      return Value::FromList(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      Map m;
      m.keys = KeyKind::Dynamic;
      m.entries.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) m.entries.push_back({Value::String(it.key()), from_json(it.value())});
      return Value::FromMap(std::move(m));
    }
    default: return {};
  }
}

std::string float_text(double f) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, ec == std::errc() ? p : buf);
}

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.v_ = b;
  return v;
}
Value Value::Int(std::int64_t i, int bits) {
  Value v;
  v.v_ = i;
  v.bits_ = bits;
  return v;
}
Value Value::Uint(std::uint64_t u, int bits) {
  Value v;
  v.v_ = u;
  v.bits_ = bits;
  return v;
}
Value Value::Float(double f, int bits) {
  Value v;
  v.v_ = f;
  v.bits_ = bits == 32 ? 32 : 64;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}
Value Value::FromList(List list) {
  Value v;
  v.v_ = std::make_shared<const List>(std::move(list));
  return v;
}
Value Value::FromMap(Map map) {
  Value v;
  v.v_ = std::make_shared<const Map>(std::move(map));
  return v;
}
Value Value::TextMap(std::vector<std::pair<std::string, Value>> entries) {
  Map m;
  m.keys = KeyKind::Text;
  m.entries.reserve(entries.size());
  for (auto& [k, val] : entries) m.entries.push_back({Value::String(std::move(k)), std::move(val)});
  return FromMap(std::move(m));
}

const List& Value::AsList() const {
  if (auto p = std::get_if<6>(&v_)) return **p;
  return kEmptyList;
}
const Map& Value::AsMap() const {
  if (auto p = std::get_if<7>(&v_)) return **p;
  return kEmptyMap;
}

const Value* Value::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  for (const auto& e : AsMap().entries)
    if (e.key.IsString() && e.key.AsString() == key) return &e.value;
  return nullptr;
}

std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return std::string(int_name(bits_, true));
    case Kind::Uint: return std::string(int_name(bits_, false));
    case Kind::Float: return bits_ == 32 ? "float32" : "float64";
    case Kind::String: return "string";
    case Kind::List: return "[]interface {}";
    case Kind::Map:
      switch (AsMap().keys) {
        case KeyKind::Text: return "map[string]interface {}";
        case KeyKind::Int: return "map[int]interface {}";
        default: return "map[interface {}]interface {}";
      }
  }
  return "invalid";
}

std::string Value::KindName() const {
  switch (kind()) {
    case Kind::Null: return "invalid";
    case Kind::List: return "slice";
    case Kind::Map: return "map";
    default: return TypeName();
  }
}

std::string Value::Text() const {
  switch (kind()) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return AsBool() ? "true" : "false";
    case Kind::Int: return std::to_string(AsInt());
    case Kind::Uint: return std::to_string(AsUint());
    case Kind::Float: return float_text(AsFloat());
    case Kind::String: return AsString();
    // Texts of a document need not be UTF-8: their bytes are replaced
    // rather than refused.
    default: return ToJSON(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.AsBool() == b.AsBool();
    case Value::Kind::Int: return a.AsInt() == b.AsInt();
    case Value::Kind::Uint: return a.AsUint() == b.AsUint();
    case Value::Kind::Float: return a.AsFloat() == b.AsFloat();
    case Value::Kind::String: return a.AsString() == b.AsString();
    case Value::Kind::List: return a.AsList() == b.AsList();
    case Value::Kind::Map: {
      const auto& x = a.AsMap().entries;
      const auto& y = b.AsMap().entries;
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i].key == y[i].key) || !(x[i].value == y[i].value)) return false;
      return true;
    }
  }
  return false;
}

namespace {

// Builds values from the parser's events, so that the reader itself bounds
// what a document may ask for: nesting, aliases to a node that contains
// them (a cycle) and aliases that multiply the document's content.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(std::size_t input_size)
      : alias_budget_(std::clamp<std::uint64_t>(std::uint64_t{kAliasCostPerByte} * input_size, kMinAliasCost,
                                                kMaxAliasCost)) {}

  Value Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf({}, 1, anchor); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || !anchors_[anchor].done)
      throw YAML::ParserException(mark, "alias refers to a node that contains it");
    const Anchored& a = anchors_[anchor];
    alias_cost_ += a.cost;
    if (alias_cost_ > alias_budget_)
      throw YAML::ParserException(mark, fmt::format("aliases expand the document beyond {} values", alias_budget_));
    Add(a.value, a.cost);
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    // Quoted scalars come tagged "!", plain ones "?".
    Value v = tag == "!" || tag == "tag:yaml.org,2002:str" ? Value::String(value) : typed_plain(value);
    Leaf(std::move(v), 1 + value.size(), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, false, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, true, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Anchored {
    Value value;
    std::uint64_t cost = 0;
    bool done = false;  // false while the node is still open: on the current path
  };
  struct Frame {
    bool map = false;
    YAML::anchor_t anchor = 0;
    std::uint64_t cost = 1;  // the node itself and everything in it, aliases expanded
    List list;
    Map entries;
    std::optional<Value> key;
  };

  void Register(YAML::anchor_t anchor) {
    if (anchor == YAML::NullAnchor) return;
    if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
    anchors_[anchor] = Anchored{};
  }
  void Finish(YAML::anchor_t anchor, const Value& v, std::uint64_t cost) {
    if (anchor == YAML::NullAnchor) return;
    anchors_[anchor] = Anchored{v, cost, true};
  }

  void Leaf(Value v, std::uint64_t cost, YAML::anchor_t anchor) {
    Register(anchor);
    Finish(anchor, v, cost);
    Add(std::move(v), cost);
  }

  void Open(const YAML::Mark& mark, bool map, YAML::anchor_t anchor) {
    if (stack_.size() >= kMaxDepth)
      throw YAML::ParserException(mark, fmt::format("document nested deeper than {} levels", kMaxDepth));
    Register(anchor);
    Frame f;
    f.map = map;
    f.anchor = anchor;
    f.entries.keys = KeyKind::Dynamic;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v = f.map ? Value::FromMap(std::move(f.entries)) : Value::FromList(std::move(f.list));
    Finish(f.anchor, v, f.cost);
    Add(std::move(v), f.cost);
  }

  void Add(Value v, std::uint64_t cost) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    top.cost += cost;
    if (!top.map) {
      top.list.push_back(std::move(v));
    } else if (!top.key) {
      top.key = std::move(v);
    } else {
      top.entries.entries.push_back({std::move(*top.key), std::move(v)});
      top.key.reset();
    }
  }

  std::vector<Frame> stack_;
  std::vector<Anchored> anchors_;
  Value root_;
  std::uint64_t alias_cost_ = 0;
  const std::uint64_t alias_budget_;
};

}  // namespace

namespace {

// The block layout of ReadBlockLayout. Every method returns false for a
// text outside it; the caller then gives the text to the full reader.
class LayoutReader {
 public:
  // With run, a large list's entries are read in pieces by it.
  explicit LayoutReader(std::string_view text, const PieceRunner* run = nullptr, detail::PieceSizes sizes = {})
      : s_(text), run_(run), sizes_(sizes) {}

  std::optional<Value> Document() {
    Value v;
    if (!Comments() || !Node(0, v) || failed_ || pos_ != s_.size() || !(v.IsMap() || v.IsList())) return std::nullopt;
    return v;
  }

 private:
  // YAML's printable set less the line breaks and the byte-order mark (the
  // writer escapes the rest).
  static bool Printable(char32_t c) {
    if (c >= 0x20 && c <= 0x7E) return true;
    if (c >= 0xA0 && c <= 0xD7FF) return c != 0x2028 && c != 0x2029;
    if (c >= 0xE000 && c <= 0xFFFD) return c != 0xFEFF;
    return c >= 0x10000 && c <= 0x10FFFF;
  }
  static bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
  static bool KeyStart(char c) { return Alnum(c) || c == '_' || c == '.' || c == '/' || c == '+' || c == '$' || c == '('; }
  static bool KeyChar(char c) {
    return KeyStart(c) || c == '-' || c == ':' || c == '=' || c == ')' || c == '^' || c == ';' || c == '~';
  }
  static bool PlainChar(char c) { return Alnum(c) || c == '.' || c == '+' || c == '-'; }
  static constexpr std::size_t kMaxKey = 1024;

  // The length of the well-formed UTF-8 sequence of a printable character
  // at i (its lead byte at least 0x80); 0 for anything else.
  std::size_t Utf8Printable(std::size_t i) const {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i + k]); };
    const unsigned char lead = b(0);
    std::size_t n;
    char32_t c;
    if (lead >= 0xC2 && lead <= 0xDF) n = 2, c = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3, c = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4, c = lead & 0x07;
    else return 0;
    if (i + n > s_.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
      if ((b(k) & 0xC0) != 0x80) return 0;
      c = (c << 6) | (b(k) & 0x3F);
    }
    // Overlong forms and surrogates are not characters.
    if ((n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return Printable(c) ? n : 0;
  }

  // The length of the printable character at i (a byte below 0x80 or a
  // well-formed UTF-8 sequence); 0 for a control byte or anything else.
  std::size_t CharAt(std::size_t i) const {
    const unsigned char c = static_cast<unsigned char>(s_[i]);
    if (c >= 0x80) return Utf8Printable(i);
    return c >= 0x20 && c != 0x7F ? 1 : 0;
  }

  bool At(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool SeqMark() const { return pos_ + 1 < s_.size() && s_[pos_] == '-' && s_[pos_ + 1] == ' '; }
  // A colon that ends a key: a blank or the line's end after it.
  bool KeyColon(std::size_t i) const {
    return i < s_.size() && s_[i] == ':' && (i + 1 == s_.size() || s_[i + 1] == ' ' || s_[i + 1] == '\n');
  }
  bool EndLine() {
    if (pos_ == s_.size()) return true;
    if (s_[pos_] != '\n') return false;
    ++pos_;
    return true;
  }
  std::size_t Indent() const {
    std::size_t i = pos_;
    while (i < s_.size() && s_[i] == ' ') ++i;
    return i - pos_;
  }

  // At a line's start: whether the next line holds the next entry of the
  // collection at column col (then pos_ is at that entry). A shallower
  // line ends the collection; a deeper, blank or space-only one leaves
  // the layout.
  bool Next(std::size_t col) {
    if (!Comments()) {
      failed_ = true;
      return false;
    }
    if (pos_ == s_.size()) return false;
    const std::size_t n = Indent();
    if (pos_ + n == s_.size() || s_[pos_ + n] == '\n' || n > col) {
      failed_ = true;
      return false;
    }
    if (n < col) return false;
    pos_ += n;
    return true;
  }

  // At a line's start: past the lines that hold a comment alone, at any
  // indentation (blanks, then "#"), of printable text. False for one with
  // anything else in it.
  bool Comments() {
    for (;;) {
      std::size_t i = pos_;
      while (i < s_.size() && s_[i] == ' ') ++i;
      if (i == s_.size() || s_[i] != '#') return true;
      while (i < s_.size() && s_[i] != '\n') {
        const std::size_t n = CharAt(i);
        if (n == 0) return false;
        i += n;
      }
      pos_ = i == s_.size() ? i : i + 1;
    }
  }

  // A bare key's end (its colon) from pos_, or npos when the line does not
  // start with one.
  std::size_t BareKeyEnd() const {
    if (pos_ >= s_.size() || !KeyStart(s_[pos_])) return std::string_view::npos;
    for (std::size_t i = pos_; i < s_.size() && i - pos_ <= kMaxKey; ++i) {
      if (KeyColon(i)) return i;
      if (!KeyChar(s_[i])) break;
    }
    return std::string_view::npos;
  }

  // A key at pos_ (bare or quoted); pos_ ends at its colon.
  bool Key(Value& key) {
    if (At('"')) {
      std::string t;
      if (!Quoted(t) || !KeyColon(pos_) || t.size() > kMaxKey) return false;
      key = Value::String(std::move(t));
      return true;
    }
    const std::size_t end = BareKeyEnd();
    if (end == std::string_view::npos) return false;
    key = typed_plain(std::string(s_.substr(pos_, end - pos_)));
    pos_ = end;
    return true;
  }

  // A node starting at pos_, at column col: a list, a map or a scalar.
  bool Node(std::size_t col, Value& out) {
    if (SeqMark()) return Seq(col, out);
    if (At('"')) {
      const std::size_t start = pos_;
      std::string t;
      if (!Quoted(t)) return false;
      if (!KeyColon(pos_)) {
        out = Value::String(std::move(t));
        return EndLine();
      }
      pos_ = start;
    } else if (BareKeyEnd() == std::string_view::npos) {
      return Scalar(col, out);
    }
    Value key;
    if (!Key(key)) return false;
    return Map(col, std::move(key), out);
  }

  bool Open() {
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    return true;
  }

  // A map at column col whose first key is read (pos_ at its colon).
  bool Map(std::size_t col, Value key, Value& out) {
    if (!Open()) return false;
    // The entries gather in this depth's list and go into the map in one
    // allocation of their number: a line is tens of thousands of small
    // maps, each grown from one entry by doubling otherwise.
    if (scratch_.size() < depth_) scratch_.resize(depth_);
    std::vector<MapEntry>& entries = scratch_[depth_ - 1];
    entries.clear();
    for (;;) {
      ++pos_;  // the colon
      Value v;
      if (At(' ')) {
        ++pos_;
        if (!Scalar(col + 2, v)) return false;
      } else {
        // A nested node on the next line, two deeper.
        if (!At('\n')) return false;
        ++pos_;
        if (!Comments() || Indent() != col + 2) return false;
        pos_ += col + 2;
        if (!Node(col + 2, v)) return false;
      }
      entries.push_back({std::move(key), std::move(v)});
      if (!Next(col)) break;
      if (!Key(key)) return false;
    }
    if (failed_) return false;
    --depth_;
    structure::Map m;
    m.keys = KeyKind::Dynamic;
    m.entries.reserve(entries.size());
    std::move(entries.begin(), entries.end(), std::back_inserter(m.entries));
    entries.clear();
    out = Value::FromMap(std::move(m));
    return true;
  }

  // A list at column col (pos_ at its first "- ").
  bool Seq(std::size_t col, Value& out) {
    if (!Open()) return false;
    List list;
    if (!Entries(col, list) || failed_) return false;
    --depth_;
    out = Value::FromList(std::move(list));
    return true;
  }

  // A list's entries from pos_ (at a "- ") to its end. After the first, the
  // rest of a large one may go in pieces.
  bool Entries(std::size_t col, List& list) {
    bool tried = false;
    for (;;) {
      pos_ += 2;
      Value v;
      if (!Node(col + 2, v)) return false;
      list.push_back(std::move(v));
      if (!Next(col)) return true;
      if (!SeqMark()) return false;
      if (!tried && run_ && depth_ <= kPiecesDepth && s_.size() - pos_ >= sizes_.from) {
        tried = true;
        if (RestInPieces(col, list)) return true;
      }
    }
  }

  // Lists this deep at most go in pieces: a line's proxies are at depth 2,
  // and each try scans the list once.
  static constexpr std::size_t kPiecesDepth = 4;

  // pos_ at an entry's "- " at the start of a line, col spaces in: the list's
  // rest cut before entries about every sizes_.piece bytes, each piece read by a
  // reader of its own that ends where the piece does. A line of the layout
  // holds no line feed inside a scalar, and every line of an entry (a literal
  // block's too) stands deeper than col, so the pieces' readers read what
  // this one would: each entry ends where the next line at col starts. Only
  // when every piece reads to its end are their entries taken (pos_ then at
  // the list's end); otherwise nothing changed and the list is read here.
  bool RestInPieces(std::size_t col, List& list) {
    const std::size_t first = pos_ - col;
    std::vector<std::size_t> starts{first};
    std::size_t line = first, end = s_.size(), cut = first + sizes_.piece;
    for (;;) {
      const std::size_t feed = s_.find('\n', line);
      if (feed == std::string_view::npos || feed + 1 == s_.size()) break;
      line = feed + 1;
      // An empty line is a literal block's, or the readers refuse it.
      if (s_[line] == '\n') continue;
      std::size_t n = line;
      while (n < s_.size() && s_[n] == ' ') ++n;
      // Spaces alone are outside the layout: read here, which refuses them.
      if (n == s_.size() || s_[n] == '\n') return false;
      // A comment's line: the reader of the piece it falls in passes it.
      if (n - line > col || s_[n] == '#') continue;
      if (n - line < col) {
        end = line;
        break;
      }
      if (n + 1 >= s_.size() || s_[n] != '-' || s_[n + 1] != ' ') return false;
      if (line >= cut) {
        starts.push_back(line);
        cut = line + sizes_.piece;
      }
    }
    if (starts.size() < 2) return false;
    std::vector<List> pieces(starts.size());
    std::vector<char> read(starts.size(), 0);
    (*run_)(starts.size(), [&](std::size_t k) {
      const std::size_t stop = k + 1 < starts.size() ? starts[k + 1] : end;
      LayoutReader piece(s_.substr(0, stop));
      piece.pos_ = starts[k] + col;
      piece.depth_ = depth_;
      read[k] = piece.Entries(col, pieces[k]) && !piece.failed_ && piece.pos_ == stop;
    });
    if (std::find(read.begin(), read.end(), 0) != read.end()) {
      run_ = nullptr;
      return false;
    }
    std::size_t total = list.size();
    for (const List& p : pieces) total += p.size();
    list.reserve(total);
    for (List& p : pieces) std::move(p.begin(), p.end(), std::back_inserter(list));
    pos_ = end;
    return true;
  }

  // A scalar to the end of its line (a literal block's lines at column
  // indent): a double-quoted text, a literal block, a flow collection on
  // this line, or a plain text.
  bool Scalar(std::size_t indent, Value& out) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '|': return Literal(indent, out);
      case '"':
      case '{':
      case '[': return FlowNode(out) && EndLine();
      default: return Plain(false, out) && EndLine();
    }
  }

  // A plain text from pos_, typed as the full reader types it. Only texts
  // both readers cut alike: no "#", quote or tab in it, no blank at either
  // end, nothing that starts another kind of node first; "-" and "." lead
  // numbers only. On a line of its own it ends at the line's end; inside a
  // flow collection before ",", "]", "}" or a colon with a blank after it
  // ("?", "[" and "{" in it are left to the full reader).
  bool Plain(bool flow, Value& out) {
    const std::size_t start = pos_;
    if (start >= s_.size()) return false;
    const char first = s_[start];
    if (first == '-' || first == '.') {
      while (pos_ < s_.size() && PlainChar(s_[pos_])) ++pos_;
      if (pos_ == start + 1) return false;
      out = typed_plain(std::string(s_.substr(start, pos_ - start)));
      return !out.IsString();
    }
    if (!(Alnum(first) || first == '_' || first == '/' || first == '$' || first == '(' || first == '~' ||
          first == '+' || static_cast<unsigned char>(first) >= 0x80))
      return false;
    while (pos_ < s_.size() && s_[pos_] != '\n') {
      const std::size_t n = CharAt(pos_);
      if (n != 1) {
        if (n == 0) return false;
        pos_ += n;
        continue;
      }
      const char c = s_[pos_];
      if (c == '#' || c == '"' || c == '\'' || c == '`') return false;
      if (c == ':') {
        const char next = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\n';
        if (next == ' ' && flow) break;
        if (next == ' ' || next == '\n' || (flow && (next == ',' || next == ']' || next == '}'))) return false;
      }
      if (flow) {
        if (c == ',' || c == ']' || c == '}') break;
        if (c == '?' || c == '[' || c == '{') return false;
      }
      ++pos_;
    }
    // Blanks before a flow's "," or end are not the text's.
    std::size_t end = pos_;
    if (flow) {
      while (s_[end - 1] == ' ') --end;
    } else if (s_[end - 1] == ' ') {
      return false;
    }
    out = typed_plain(std::string(s_.substr(start, end - start)));
    return true;
  }

  void Blanks() {
    while (At(' ')) ++pos_;
  }

  // A node inside a flow collection (or one that starts one): a
  // double-quoted text, a plain text or a collection, all on this line.
  bool FlowNode(Value& out) {
    if (At('"')) {
      std::string t;
      if (!Quoted(t)) return false;
      out = Value::String(std::move(t));
      return true;
    }
    if (!At('[') && !At('{')) return Plain(true, out);
    const bool map = At('{');
    const char close = map ? '}' : ']';
    if (!Open()) return false;
    ++pos_;
    Blanks();
    List list;
    structure::Map m;
    m.keys = KeyKind::Dynamic;
    if (At(close)) {
      ++pos_;
    } else {
      for (;;) {
        Value key;
        if (map) {
          if (At('[') || At('{') || !FlowNode(key)) return false;
          if (key.IsString() && key.AsString().size() > kMaxKey) return false;
          if (!At(':') || pos_ + 1 >= s_.size() || s_[pos_ + 1] != ' ') return false;
          pos_ += 2;
          Blanks();
        }
        Value v;
        if (!FlowNode(v)) return false;
        if (map) m.entries.push_back({std::move(key), std::move(v)});
        else list.push_back(std::move(v));
        Blanks();
        if (At(close)) {
          ++pos_;
          break;
        }
        if (!At(',')) return false;
        ++pos_;
        Blanks();
      }
    }
    --depth_;
    out = map ? Value::FromMap(std::move(m)) : Value::FromList(std::move(list));
    return true;
  }

  // A double-quoted text on one line, with the writer's escapes.
  bool Quoted(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!Escape(out)) return false;
      } else if (c >= 0x80) {
        const std::size_t n = Utf8Printable(pos_);
        if (n == 0) return false;
        out.append(s_.substr(pos_, n));
        pos_ += n;
      } else if (c >= 0x20 && c != 0x7F) {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= 0x20 && s_[pos_] < 0x7F && s_[pos_] != '"' && s_[pos_] != '\\') ++pos_;
        out.append(s_.substr(start, pos_ - start));
      } else {
        return false;
      }
    }
    return false;
  }

  bool Escape(std::string& out) {
    if (pos_ + 1 >= s_.size()) return false;
    const char e = s_[pos_ + 1];
    pos_ += 2;
    int digits = 0;
    switch (e) {
      case '0': out += '\0'; return true;
      case 'a': out += '\a'; return true;
      case 'b': out += '\b'; return true;
      case 't': out += '\t'; return true;
      case 'n': out += '\n'; return true;
      case 'v': out += '\v'; return true;
      case 'f': out += '\f'; return true;
      case 'r': out += '\r'; return true;
      case 'e': out += '\x1b'; return true;
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return false;
    }
    if (pos_ + digits > s_.size() || !is_digits(s_.substr(pos_, digits), 16)) return false;
    std::uint32_t c = 0;
    std::from_chars(s_.data() + pos_, s_.data() + pos_ + digits, c, 16);
    pos_ += digits;
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    utils::AppendUtf8(out, c);
    return true;
  }

  // A literal block ("|" keeps one final line feed, "|-" none) whose lines
  // stand at column indent; empty lines only between them.
  bool Literal(std::size_t indent, Value& out) {
    ++pos_;
    const bool strip = At('-');
    if (strip) ++pos_;
    if (!At('\n')) return false;
    ++pos_;
    std::string text;
    bool any = false;
    std::size_t empty = 0;
    while (pos_ < s_.size()) {
      if (s_[pos_] == '\n') {
        if (!any) return false;
        ++empty;
        ++pos_;
        continue;
      }
      const std::size_t n = Indent();
      if (n < indent) {
        if (pos_ + n == s_.size() || s_[pos_ + n] == '\n') return false;
        break;
      }
      std::size_t i = pos_ + indent;
      // Spaces alone up to the end of the text: no line the layout writes.
      if (i >= s_.size()) return false;
      // The first line sets the block's indentation: it starts at indent.
      if (!any && s_[i] == ' ') return false;
      const std::size_t start = i;
      bool blank = true;
      while (i < s_.size() && s_[i] != '\n') {
        const std::size_t k = CharAt(i);
        if (k == 0) return false;
        if (s_[i] != ' ') blank = false;
        i += k;
      }
      if (blank || i == s_.size()) return false;
      if (any) text += '\n';
      text.append(empty, '\n');
      empty = 0;
      text.append(s_.substr(start, i - start));
      any = true;
      pos_ = i + 1;
    }
    if (!any || empty > 0) return false;
    if (!strip) text += '\n';
    out = Value::String(std::move(text));
    return true;
  }

  std::string_view s_;
  const PieceRunner* run_ = nullptr;
  detail::PieceSizes sizes_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // One list of entries per depth of maps; a deque keeps the outer ones in
  // place as it grows.
  std::deque<std::vector<MapEntry>> scratch_;
  bool failed_ = false;
};

}  // namespace

std::optional<Value> detail::ReadBlockLayout(std::string_view text) { return LayoutReader(text).Document(); }

std::optional<Value> detail::ReadBlockLayout(std::string_view text, const PieceRunner& run, PieceSizes sizes) {
  return LayoutReader(text, run ? &run : nullptr, sizes).Document();
}

Result<Value> ParseYAML(std::string_view text) {
  if (auto v = detail::ReadBlockLayout(text)) return std::move(*v);
  return detail::ParseFullYAML(text);
}

Result<Value> ParseYAML(std::string_view text, const PieceRunner& run) {
  if (auto v = detail::ReadBlockLayout(text, run)) return std::move(*v);
  return detail::ParseFullYAML(text);
}

Result<Value> detail::ParseFullYAML(std::string_view text) {
  std::istringstream in{std::string(text)};
  Builder b(text.size());
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(b);  // the first document, as a plain load reads it
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(e.what()));
  }
  return b.Take();
}

Value FromJSON(const nlohmann::json& j) { return from_json(j); }
Value FromJSON(const nlohmann::ordered_json& j) { return from_json(j); }

YAML::Node ToYAML(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return YAML::Node(YAML::NodeType::Null);
    case Value::Kind::String: {
      YAML::Node n(v.AsString());
      n.SetTag("!");
      return n;
    }
    case Value::Kind::List: {
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& e : v.AsList()) n.push_back(ToYAML(e));
      return n;
    }
    case Value::Kind::Map: {
      YAML::Node n(YAML::NodeType::Map);
      for (const auto& e : v.AsMap().entries) n[ToYAML(e.key)] = ToYAML(e.value);
      return n;
    }
    default: return YAML::Node(v.Text());
  }
}

namespace {

std::string DumpJSONText(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A record's few keys are looked at in place; a large map's in a list.
constexpr std::size_t kFewKeys = 16;

// Each entry's key as text, into keys (one for each entry): a key that is
// a text is seen where it lies, others are written into owned (sized first,
// so the views hold). True when two entries have keys of one text: the tree
// keeps one member for them (the first's place, the last's value).
bool RepeatsAKey(const std::vector<MapEntry>& entries, std::vector<std::string>& owned,
                 std::span<std::string_view> keys) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Value& key = entries[i].key;
    if (key.IsString()) {
      keys[i] = key.AsString();
      continue;
    }
    if (owned.empty()) owned.reserve(entries.size());
    owned.push_back(key.Text());
    keys[i] = owned.back();
  }
  if (keys.size() <= kFewKeys) {
    for (std::size_t i = 1; i < keys.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (keys[i] == keys[j]) return true;
    return false;
  }
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

void AppendJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.AsBool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.AsInt()); return;
    case Value::Kind::Uint: out += std::to_string(v.AsUint()); return;
    // The tree's own number writer: the shortest text that reads back.
    case Value::Kind::Float: out += DumpJSONText(v.AsFloat()); return;
    case Value::Kind::String: utils::AppendJSONString(out, v.AsString()); return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      const auto& entries = v.AsMap().entries;
      // A line's proxies are tens of thousands of small maps: their keys
      // are neither copied nor listed on the heap.
      std::array<std::string_view, kFewKeys> few;
      std::vector<std::string_view> many;
      if (entries.size() > kFewKeys) many.resize(entries.size());
      const std::span<std::string_view> keys =
          entries.size() > kFewKeys ? std::span<std::string_view>(many) : std::span(few.data(), entries.size());
      std::vector<std::string> owned;
      if (RepeatsAKey(entries, owned, keys)) {
        out += DumpJSONText(ToJSON(v));
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) out += ',';
        utils::AppendJSONString(out, keys[i]);
        out += ':';
        AppendJSON(out, entries[i].value);
      }
      out += '}';
      return;
    }
  }
}

nlohmann::ordered_json ToJSON(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.AsBool();
    case Value::Kind::Int: return v.AsInt();
    case Value::Kind::Uint: return v.AsUint();
    case Value::Kind::Float: return v.AsFloat();
    case Value::Kind::String: return v.AsString();
    case Value::Kind::List: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& e : v.AsList()) out.push_back(ToJSON(e));
      return out;
    }
    case Value::Kind::Map: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& e : v.AsMap().entries) out[e.key.Text()] = ToJSON(e.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace drovane::structure
