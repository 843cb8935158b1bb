#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/error/error.h"

namespace drovane::orderedmap {

// Key types that write and read themselves as text.
template <typename K>
concept TextMarshaler = requires(const K& k) {
  { k.MarshalText() } -> std::convertible_to<Result<std::string>>;
};
template <typename K>
concept TextUnmarshaler = requires(K& k, std::string_view text) {
  { k.UnmarshalText(text) } -> std::convertible_to<Error>;
};

namespace detail {
// Escapes <, > and & as \u003c, \u003e and \u0026 in JSON text.
std::string escape_html(std::string_view json);
// The node kind's number: sequence 2, mapping 4, scalar (also null) 8; 0 for no node.
int yaml_kind(const YAML::Node& node);
template <typename>
inline constexpr bool kUnsupportedKey = false;
}  // namespace detail

template <typename K, typename V, typename Hash, typename KeyEqual>
class OrderedMap;

// One key and its value. A pair handed out by a map is the stored record
// itself: it stays valid after leaving the map and shows later changes of
// its value while it is there.
template <typename K, typename V>
class Pair : public std::enable_shared_from_this<Pair<K, V>> {
 public:
  K Key{};
  V Value{};

  Pair() = default;
  Pair(K key, V value) : Key(std::move(key)), Value(std::move(value)) {}
  // A copy takes the key and value, never the place in a map.
  Pair(const Pair& other) : std::enable_shared_from_this<Pair>(), Key(other.Key), Value(other.Value) {}
  Pair& operator=(const Pair& other) {
    Key = other.Key;
    Value = other.Value;
    return *this;
  }

  // The next newer pair; none at the back and for a pair in no map.
  std::shared_ptr<Pair> Next() const { return next_ ? next_->shared_from_this() : nullptr; }
  // The next older pair; none at the front and for a pair in no map.
  std::shared_ptr<Pair> Prev() const { return prev_ ? prev_->shared_from_this() : nullptr; }

 private:
  template <typename, typename, typename, typename>
  friend class OrderedMap;
  Pair* next_ = nullptr;
  Pair* prev_ = nullptr;
};

template <typename K>
struct KeyNotFoundError {
  K MissingKey;
  std::string text() const { return fmt::format("missing key: {}", MissingKey); }
};

// A map that keeps the order in which keys were first inserted. A default
// made map is the zero record: empty, and written to JSON as null until
// something is stored or decoded into it.
template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class OrderedMap {
 public:
  using PairType = Pair<K, V>;
  using PairPtr = std::shared_ptr<PairType>;

  OrderedMap() = default;
  // An initialised, empty map with room for capacity pairs.
  static OrderedMap New(std::size_t capacity = 0) {
    OrderedMap m;
    m.initialize(capacity);
    return m;
  }

  OrderedMap(const OrderedMap& other) : initialized_(other.initialized_) {
    pairs_.reserve(other.pairs_.size());
    for (const PairType* p = other.head_; p; p = p->next_) Set(p->Key, p->Value);
  }
  OrderedMap(OrderedMap&& other) noexcept
      : pairs_(std::move(other.pairs_)),
        head_(std::exchange(other.head_, nullptr)),
        tail_(std::exchange(other.tail_, nullptr)),
        initialized_(std::exchange(other.initialized_, false)) {
    other.pairs_.clear();
  }
  OrderedMap& operator=(OrderedMap other) noexcept {
    swap(other);
    return *this;
  }
  ~OrderedMap() { clear_links(); }

  void swap(OrderedMap& other) noexcept {
    pairs_.swap(other.pairs_);
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(initialized_, other.initialized_);
  }

  // (value, present); the empty value when missing.
  std::pair<V, bool> Get(const K& key) const {
    if (auto it = pairs_.find(key); it != pairs_.end()) return {it->second->Value, true};
    return {V{}, false};
  }
  std::pair<V, bool> Load(const K& key) const { return Get(key); }
  V Value(const K& key) const { return Get(key).first; }
  PairPtr GetPair(const K& key) const {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : it->second;
  }

  // A present key keeps its place and gets the new value: (old value, true).
  // A new key goes to the back: (empty value, false).
  std::pair<V, bool> Set(const K& key, V value) {
    if (!initialized_) initialize(0);
    if (auto it = pairs_.find(key); it != pairs_.end()) {
      return {std::exchange(it->second->Value, std::move(value)), true};
    }
    auto p = std::make_shared<PairType>(key, std::move(value));
    pairs_.emplace(key, p);
    link_before(p.get(), nullptr);
    return {V{}, false};
  }
  std::pair<V, bool> Store(const K& key, V value) { return Set(key, std::move(value)); }

  // Sets each pair's key and value in the given order.
  void AddPairs(std::span<const PairType> pairs) {
    for (const auto& p : pairs) Set(p.Key, p.Value);
  }
  void AddPairs(std::initializer_list<PairType> pairs) {
    AddPairs(std::span<const PairType>(pairs.begin(), pairs.size()));
  }

  // (value, true) for a present key, which leaves the map and loses its
  // neighbours; (empty value, false) otherwise.
  std::pair<V, bool> Delete(const K& key) {
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return {V{}, false};
    PairPtr p = std::move(it->second);
    pairs_.erase(it);
    unlink(p.get());
    return {p->Value, true};
  }

  std::size_t Len() const { return pairs_.size(); }
  PairPtr Oldest() const { return head_ ? head_->shared_from_this() : nullptr; }
  PairPtr Newest() const { return tail_ ? tail_->shared_from_this() : nullptr; }

  Result<V> GetAndMoveToFront(const K& key) {
    PairType* p = find(key);
    if (!p) return Fail(not_found(key));
    if (p != head_) {
      unlink(p);
      link_before(p, head_);
    }
    return p->Value;
  }

  Result<V> GetAndMoveToBack(const K& key) {
    PairType* p = find(key);
    if (!p) return Fail(not_found(key));
    if (p != tail_) {
      unlink(p);
      link_before(p, nullptr);
    }
    return p->Value;
  }

  Error MoveToFront(const K& key) {
    auto r = GetAndMoveToFront(key);
    return r ? Error{} : r.error();
  }

  Error MoveToBack(const K& key) {
    auto r = GetAndMoveToBack(key);
    return r ? Error{} : r.error();
  }

  // Moves key's pair to stand immediately before mark's.
  Error MoveBefore(const K& key, const K& mark) {
    PairType* p = find(key);
    if (!p) return not_found(key);
    PairType* m = find(mark);
    if (!m) return not_found(mark);
    if (p == m || p->next_ == m) return {};
    unlink(p);
    link_before(p, m);
    return {};
  }

  // Moves key's pair to stand immediately after mark's.
  Error MoveAfter(const K& key, const K& mark) {
    PairType* p = find(key);
    if (!p) return not_found(key);
    PairType* m = find(mark);
    if (!m) return not_found(mark);
    if (p == m || m->next_ == p) return {};
    unlink(p);
    link_before(p, m->next_);
    return {};
  }

  // A JSON object in order, each key and value followed by a line feed; the
  // zero record is null.
  Result<std::string> MarshalJSON() const {
    if (!initialized_) return std::string("null");
    std::string out = "{";
    for (const PairType* p = head_; p; p = p->next_) {
      if (p != head_) out += ',';
      auto key = encode_json_key(p->Key);
      if (!key) return Fail(key.error());
      out += *key;
      out += ':';
      auto value = encode_json(p->Value);
      if (!value) return Fail(value.error());
      out += *value;
    }
    out += '}';
    return out;
  }

  // Merges a JSON object into the map: new keys go to the back in document
  // order, present keys keep their place.
  Error UnmarshalJSON(std::string_view data) {
    if (!initialized_) initialize(0);
    nlohmann::ordered_json doc;
    try {
      doc = nlohmann::ordered_json::parse(data);
    } catch (const nlohmann::json::exception& e) {
      return Error::New(e.what());
    }
    if (!doc.is_object()) return Error::New("expect JSON object open with '{'");
    for (auto& [text, json] : doc.items()) {
      auto key = decode_json_key(text);
      if (!key) return key.error();
      V value{};
      if (auto it = pairs_.find(*key); it != pairs_.end()) value = it->second->Value;
      try {
        if constexpr (std::is_same_v<V, nlohmann::ordered_json>) {
          value = std::move(json);
        } else {
          json.get_to(value);
        }
      } catch (const nlohmann::json::exception& e) {
        return Error::New(e.what());
      }
      Set(*key, std::move(value));
    }
    return {};
  }

  // A mapping node in order; the zero record gives an empty mapping.
  Result<YAML::Node> MarshalYAML() const {
    YAML::Node mapping(YAML::NodeType::Map);
    try {
      for (const PairType* p = head_; p; p = p->next_) {
        YAML::Node key(p->Key);
        YAML::Node value = encode_yaml(p->Value);
        mapping.force_insert(key, value);
      }
    } catch (const YAML::Exception& e) {
      return Fail(Error::New(e.what()));
    }
    return mapping;
  }

  // Merges a mapping node into the map, like UnmarshalJSON.
  Error UnmarshalYAML(const YAML::Node& node) {
    if (!node.IsDefined() || !node.IsMap()) {
      return Errorf("pipeline must contain YAML mapping, has {}", detail::yaml_kind(node));
    }
    if (!initialized_) initialize(0);
    try {
      for (auto it = node.begin(); it != node.end(); ++it) {
        K key = it->first.template as<K>();
        V value = decode_yaml(it->second);
        Set(key, std::move(value));
      }
    } catch (const YAML::Exception& e) {
      return Error::New(e.what());
    }
    return {};
  }

 private:
  void initialize(std::size_t capacity) {
    pairs_.reserve(capacity);
    initialized_ = true;
  }

  PairType* find(const K& key) const {
    auto it = pairs_.find(key);
    return it == pairs_.end() ? nullptr : it->second.get();
  }

  static Error not_found(const K& key) { return Error::New(KeyNotFoundError<K>{key}.text()); }

  // Links p in front of at; at the back when at is none.
  void link_before(PairType* p, PairType* at) {
    p->next_ = at;
    p->prev_ = at ? at->prev_ : tail_;
    if (p->prev_) {
      p->prev_->next_ = p;
    } else {
      head_ = p;
    }
    if (at) {
      at->prev_ = p;
    } else {
      tail_ = p;
    }
  }

  void unlink(PairType* p) {
    if (p->prev_) {
      p->prev_->next_ = p->next_;
    } else {
      head_ = p->next_;
    }
    if (p->next_) {
      p->next_->prev_ = p->prev_;
    } else {
      tail_ = p->prev_;
    }
    p->next_ = p->prev_ = nullptr;
  }

  // Pairs still held elsewhere must not point into a map that is gone.
  void clear_links() {
    for (PairType* p = head_; p;) {
      PairType* next = p->next_;
      p->next_ = p->prev_ = nullptr;
      p = next;
    }
    head_ = tail_ = nullptr;
  }

  template <typename T>
  static Result<std::string> encode_json(const T& value) {
    try {
      std::string text;
      if constexpr (nlohmann::detail::is_basic_json<T>::value) {
        text = value.dump(-1, ' ', false, T::error_handler_t::replace);
      } else {
        nlohmann::ordered_json json = value;
        text = json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      }
      std::string out = detail::escape_html(text);
      out += '\n';
      return out;
    } catch (const nlohmann::json::exception& e) {
      return Fail(Error::New(e.what()));
    }
  }

  static Result<std::string> encode_json_key(const K& key) {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      return encode_json(std::string_view(key));
    } else if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
      return fmt::format("\"{}\"", key);
    } else if constexpr (TextMarshaler<K>) {
      Result<std::string> text = key.MarshalText();
      if (!text) return Fail(text.error());
      return encode_json(*text);
    } else if constexpr (std::is_enum_v<K>) {
      return fmt::format("\"{}\"", static_cast<std::underlying_type_t<K>>(key));
    } else {
      static_assert(detail::kUnsupportedKey<K>, "unsupported key type");
    }
  }

  template <typename I>
  static Result<I> parse_integer(std::string_view text) {
    I n{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size()) {
      return Fail(Errorf("cannot read key {} as an integer", nlohmann::json(text).dump()));
    }
    return n;
  }

  static Result<K> decode_json_key(const std::string& text) {
    if constexpr (std::is_constructible_v<K, const std::string&> && std::is_convertible_v<const K&, std::string_view>) {
      return K(text);
    } else if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
      return parse_integer<K>(text);
    } else if constexpr (TextUnmarshaler<K>) {
      K key{};
      if (Error e = key.UnmarshalText(text)) return Fail(e);
      return key;
    } else if constexpr (std::is_enum_v<K>) {
      auto n = parse_integer<std::underlying_type_t<K>>(text);
      if (!n) return Fail(n.error());
      return static_cast<K>(*n);
    } else {
      static_assert(detail::kUnsupportedKey<K>, "unsupported key type");
    }
  }

  // Node values are cloned: yaml-cpp nodes share their storage when copied.
  static YAML::Node encode_yaml(const V& value) {
    if constexpr (std::is_same_v<V, YAML::Node>) {
      return YAML::Clone(value);
    } else {
      return YAML::Node(value);
    }
  }
  static V decode_yaml(const YAML::Node& node) {
    if constexpr (std::is_same_v<V, YAML::Node>) {
      return YAML::Clone(node);
    } else {
      return node.template as<V>();
    }
  }

  std::unordered_map<K, PairPtr, Hash, KeyEqual> pairs_;
  PairType* head_ = nullptr;  // oldest
  PairType* tail_ = nullptr;  // newest
  bool initialized_ = false;
};

}  // namespace drovane::orderedmap
