#include "common/structure/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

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

Result<Value> ParseYAML(std::string_view text) {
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
