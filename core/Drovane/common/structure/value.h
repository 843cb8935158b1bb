#pragma once

// The dynamic values option maps are made of: what the YAML and JSON readers
// produce and what the decoder reads. Immutable once built and cheap to
// copy (lists and maps are shared).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error/error.h"

namespace YAML {
class Node;
}

namespace drovane::structure {

class Value;
using List = std::vector<Value>;
struct MapEntry;
// A map keeps its entries in source order. Its key kind says what keys it
// may hold: dynamic values (YAML, JSON), only texts, or another fixed kind
// (maps built in code, such as one keyed by numbers).
enum class KeyKind : std::uint8_t { Dynamic, Text, Int };
struct Map {
  KeyKind keys = KeyKind::Dynamic;
  std::vector<MapEntry> entries;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, List, Map };

  Value() noexcept = default;  // null
  static Value Null() { return {}; }
  static Value Bool(bool b);
  // bits: 8, 16, 32 or 64; 0 is the platform's plain int (as YAML gives it).
  static Value Int(std::int64_t i, int bits = 0);
  static Value Uint(std::uint64_t u, int bits = 0);
  static Value Float(double f, int bits = 64);
  static Value String(std::string s);
  static Value FromList(List list);
  static Value FromMap(Map map);
  // A text-keyed map in the given order.
  static Value TextMap(std::vector<std::pair<std::string, Value>> entries);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool IsNull() const noexcept { return kind() == Kind::Null; }
  bool IsMap() const noexcept { return kind() == Kind::Map; }
  bool IsList() const noexcept { return kind() == Kind::List; }
  bool IsString() const noexcept { return kind() == Kind::String; }
  int bits() const noexcept { return bits_; }

  bool AsBool() const { return std::get<1>(v_); }
  std::int64_t AsInt() const { return std::get<2>(v_); }
  std::uint64_t AsUint() const { return std::get<3>(v_); }
  double AsFloat() const { return std::get<4>(v_); }
  const std::string& AsString() const { return std::get<5>(v_); }
  // Empty for a value of another kind.
  const List& AsList() const;
  const Map& AsMap() const;

  // The value under a text key of a map; null when absent or not a map.
  const Value* Find(std::string_view key) const;

  // The type name used in messages: "bool", "int", "int64", "uint8",
  // "float64", "string", "[]interface {}", "map[string]interface {}", ...
  std::string TypeName() const;
  // The kind name used in messages: "bool", "int", "uint", "float64",
  // "string", "slice", "map", "invalid" for null.
  std::string KindName() const;
  // A scalar as written (numbers in decimal, booleans as true/false); lists
  // and maps in a compact flow form. Used for map keys in paths.
  std::string Text() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>>
      v_;
  int bits_ = 0;
};

struct MapEntry {
  Value key;
  Value value;
};

// The YAML reader's bounds: nesting, and what aliases may add to a
// document (each value counts one, a scalar also its length) as a multiple
// of the document's size, within a floor and a ceiling.
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::uint64_t kAliasCostPerByte = 16;
inline constexpr std::uint64_t kMinAliasCost = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxAliasCost = std::uint64_t{64} << 20;

// Parses a YAML text (its first document); the reader's message on failure.
// Plain scalars are typed by the YAML 1.2 core schema (null, booleans,
// integers in decimal, 0x and 0o forms, reals and the infinities); quoted
// scalars and those tagged !!str are texts. A document nested deeper than
// kMaxDepth, an alias inside the node it names, or aliases adding more than
// the budget fail like any other malformed document.
// A document in the block layout the app writes its configuration in is
// read by a reader of that layout alone (the full reader takes about ten
// times longer on a line of megabytes); it yields what the full reader
// would, and any text outside the layout goes to the full reader.
Result<Value> ParseYAML(std::string_view text);

namespace detail {
// The layout: block maps and lists indented by two, a nested collection
// on the line after its key; keys bare or double-quoted; texts
// double-quoted or literal blocks; other scalars null, booleans and
// numbers; "{}" and "[]". No comments, anchors, tags, tabs, blank or
// trailing spaces. nullopt for a text outside it (or nested deeper than
// kMaxDepth, which the full reader refuses).
std::optional<Value> ReadBlockLayout(std::string_view text);
// The full reader alone.
Result<Value> ParseFullYAML(std::string_view text);
}  // namespace detail
// A JSON value: integers stay integers (signed when they fit), other
// numbers are reals.
Value FromJSON(const nlohmann::json& j);
Value FromJSON(const nlohmann::ordered_json& j);
// A YAML node of the value, texts tagged as texts so that readers typing
// plain scalars keep them texts.
YAML::Node ToYAML(const Value& v);
// The JSON form: maps as objects (keys by their text), in map order.
nlohmann::ordered_json ToJSON(const Value& v);

}  // namespace drovane::structure
