#pragma once

// The option decoder: fills an option record from a map of dynamic values,
// guided by the field tags of one tag name, with optional weak typing. It is
// the one road from a document's option maps (proxies, groups, providers,
// listeners) to option records, so every reader accepts the same spellings
// and reports the same texts.
//
// A record describes its fields once, in a table written next to its code
// (see fields.h):
//
//   struct BasicOption { std::string Interface; };
//   struct ShadowSocksOption { BasicOption Basic; std::string Name; int Port = 0; };
//   STRUCTURE_DECLARE(ShadowSocksOption);            // in the header
//   STRUCTURE_FIELDS(ShadowSocksOption,              // in the .cpp
//     STRUCTURE_EMBED(Basic),
//     STRUCTURE_FIELD(Name, R"(proxy:"name")"),
//     STRUCTURE_FIELD(Port, R"(proxy:"port")"));
//
//   structure::Decoder d({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = structure::DashKeyRewriter()});
//   ShadowSocksOption opt;
//   if (Error err = d.Decode(mapping, &opt)) ...

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error/error.h"
#include "common/netip/netip.h"
#include "common/structure/value.h"

namespace drovane::structure {

// Rewrites a key before the case-insensitive match (applied to both sides).
using KeyReplacer = std::function<std::string(std::string_view)>;
// Replaces every "_" by "-"; made once, shared read-only.
const KeyReplacer& DashKeyRewriter();

struct DecoderSettings {
  std::string TagKey{};
  bool WeakTyping = false;
  KeyReplacer KeyRewriter{};  // empty: no rewriting
  // Reading a whole document rather than an option map: keys match only
  // exactly, no field is required, and a type that reads itself from text
  // fails with its own message.
  bool ExactKeys = false;
};

// A map kept in source order, for the sections whose order matters.
template <typename V>
struct Ordered {
  using key_type = std::string;
  using mapped_type = V;
  std::vector<std::pair<std::string, V>> items;

  void insert_or_assign(std::string key, V value) {
    for (auto& [k, v] : items)
      if (k == key) {
        v = std::move(value);
        return;
      }
    items.emplace_back(std::move(key), std::move(value));
  }
  bool empty() const noexcept { return items.empty(); }
  std::size_t size() const noexcept { return items.size(); }
  friend bool operator==(const Ordered&, const Ordered&) = default;
};

// Types that read themselves from text: an ADL UnmarshalText(T&, text)
// returning an Error, or a specialisation of this trait.
template <typename T>
struct TextReader {};

template <>
struct TextReader<netip::Prefix> {
  static Error Read(netip::Prefix& p, std::string_view text);
};
template <>
struct TextReader<netip::Addr> {
  static Error Read(netip::Addr& a, std::string_view text);
};

template <typename T>
concept HasTextReaderTrait = requires(T& t, std::string_view s) {
  { TextReader<T>::Read(t, s) } -> std::convertible_to<Error>;
};
template <typename T>
concept HasAdlUnmarshalText = requires(T& t, std::string_view s) {
  { UnmarshalText(t, s) } -> std::convertible_to<Error>;
};
template <typename T>
concept ReadsText = HasTextReaderTrait<T> || HasAdlUnmarshalText<T>;

template <typename T>
Error ReadText(T& dst, std::string_view text) {
  if constexpr (HasTextReaderTrait<T>) return TextReader<T>::Read(dst, text);
  else return UnmarshalText(dst, text);
}

namespace detail {

struct Ctx {
  const DecoderSettings& s;
};

struct RecordInfo;

// One field of a record description.
struct FieldInfo {
  std::string name;
  // Tag texts by tag name, as written.
  std::vector<std::pair<std::string, std::string>> tags;
  bool embedded = false;
  bool settable = true;
  void* (*get)(void* record) = nullptr;
  Error (*decode)(const Ctx&, const std::string& path, const Value& src, void* field) = nullptr;
  // The record the field holds (a set reference counts), for squashing.
  const RecordInfo* (*record)(void* field, void** out) = nullptr;
  std::string (*kind_name)() = nullptr;
  // JSON encoding (fields.h).
  void (*encode)(const void* field, nlohmann::ordered_json& out, std::string_view tag) = nullptr;
  bool (*is_zero)(const void* field) = nullptr;

  // The tag text for a tag name; null when the field has none.
  const std::string* Tag(std::string_view tagKey) const;
};

struct RecordInfo {
  std::string name;
  std::vector<FieldInfo> fields;
};

template <typename T>
concept Record = requires(const T* p) {
  { StructureRecord(p) } -> std::same_as<const RecordInfo&>;
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
concept MapLike = requires(T& m, typename T::key_type k, typename T::mapped_type v) {
  m.insert_or_assign(std::move(k), std::move(v));
} && !std::is_same_v<T, std::string>;

// The unqualified spelling of a C++ type (namespaces dropped).
std::string demangled(const char* mangled);

template <typename T>
std::string type_name() {
  if constexpr (is_optional<T>::value) return "*" + type_name<typename T::value_type>();
  else if constexpr (std::is_same_v<T, Value>) return "interface {}";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, unsigned>) return "uint";
  else if constexpr (std::is_integral_v<T>)
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (is_vector<T>::value) return "[]" + type_name<typename T::value_type>();
  else if constexpr (MapLike<T>)
    return "map[" + type_name<typename T::key_type>() + "]" + type_name<typename T::mapped_type>();
  else if constexpr (Record<T>) return StructureRecord(static_cast<const T*>(nullptr)).name;
  else return demangled(typeid(T).name());
}

// The kind name of a destination (for the squash message).
template <typename T>
std::string kind_name() {
  if constexpr (is_optional<T>::value) return "ptr";
  else if constexpr (std::is_same_v<T, Value>) return "interface";
  else if constexpr (is_vector<T>::value) return "slice";
  else if constexpr (MapLike<T>) return "map";
  else if constexpr (Record<T> || std::is_class_v<T>) return std::is_same_v<T, std::string> ? "string" : "struct";
  else return type_name<T>();
}

// Non-template steps (structure.cpp).
Error unconvertible(const std::string& path, const std::string& dst_type, const Value& src);
Error decode_signed(const Ctx& c, const std::string& path, const Value& src, int bits, const std::string& dst_type,
                    std::int64_t& out);
Error decode_unsigned(const Ctx& c, const std::string& path, const Value& src, int bits,
                      const std::string& dst_type, std::uint64_t& out);
Error decode_float(const Ctx& c, const std::string& path, const Value& src, int bits, const std::string& dst_type,
                   double& out);
Error decode_bool(const Ctx& c, const std::string& path, const Value& src, bool& out);
Error decode_string(const Ctx& c, const std::string& path, const Value& src, std::string& out);
// The text a type reading itself from text is offered; none when the source
// cannot be a text.
std::optional<std::string> text_for_reader(const Ctx& c, const Value& src);
Error text_reader_failed(const Ctx& c, const std::string& path, const std::string& dst_type, const Error& err);
Error decode_bytes(const std::string& path, const std::string& text, std::vector<std::uint8_t>& out);
Error expected_map(const std::string& path, const Value& src);
Error not_slice(const std::string& path);
Error null_element(const std::string& path);
Error null_entry(const std::string& path);
Error not_supported(const std::string& type);
Error join(std::vector<Error> messages);
Error decode_struct(const Ctx& c, const std::string& path, const Value& src, const RecordInfo& info, void* record);

template <typename T>
Error decode(const Ctx& c, const std::string& path, const Value& src, T& dst);

template <typename T>
Error decode_slice(const Ctx& c, const std::string& path, const Value& src, std::vector<T>& dst) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (src.IsString()) return decode_bytes(path, src.AsString(), dst);
  }
  if (!src.IsList()) return not_slice(path);
  const List& list = src.AsList();
  std::vector<T> out(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string p = path + "[" + std::to_string(i) + "]";
    if (list[i].IsNull()) {
      if (c.s.WeakTyping || MapLike<T> || is_vector<T>::value) continue;
      return null_element(p);
    }
    if (Error err = decode(c, p, list[i], out[i])) return err;
  }
  dst = std::move(out);
  return {};
}

template <typename M>
Error decode_map(const Ctx& c, const std::string& path, const Value& src, M& dst) {
  if (!src.IsMap()) return expected_map(path, src);
  std::vector<Error> messages;
  for (const auto& e : src.AsMap().entries) {
    std::string p = path + "[" + e.key.Text() + "]";
    typename M::key_type key{};
    if (Error err = decode(c, p, e.key, key)) {
      messages.push_back(err);
      continue;
    }
    if (e.value.IsNull()) {
      messages.push_back(null_entry(p));
      continue;
    }
    typename M::mapped_type value{};
    if (Error err = decode(c, p, e.value, value)) {
      messages.push_back(err);
      continue;
    }
    dst.insert_or_assign(std::move(key), std::move(value));
  }
  return join(std::move(messages));
}

template <typename T>
Error decode(const Ctx& c, const std::string& path, const Value& src, T& dst) {
  if (src.IsNull()) return {};
  if constexpr (is_optional<T>::value) {
    if (!dst) dst.emplace();
    return decode(c, path, src, *dst);
  } else {
    if constexpr (ReadsText<T>) {
      if (auto text = text_for_reader(c, src)) {
        if (Error err = ReadText(dst, *text)) return text_reader_failed(c, path, type_name<T>(), err);
        return {};
      }
    }
    if constexpr (std::is_same_v<T, Value>) {
      dst = src;
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      return decode_bool(c, path, src, dst);
    } else if constexpr (std::is_enum_v<T>) {
      using U = std::underlying_type_t<T>;
      U u = static_cast<U>(dst);
      Error err = decode(c, path, src, u);
      if (!err) dst = static_cast<T>(u);
      return err;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (Error err = decode_signed(c, path, src, sizeof(T) * 8, type_name<T>(), v)) return err;
      dst = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      std::uint64_t v = 0;
      if (Error err = decode_unsigned(c, path, src, sizeof(T) * 8, type_name<T>(), v)) return err;
      dst = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      double v = 0;
      if (Error err = decode_float(c, path, src, sizeof(T) * 8, type_name<T>(), v)) return err;
      dst = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      return decode_string(c, path, src, dst);
    } else if constexpr (is_vector<T>::value) {
      return decode_slice(c, path, src, dst);
    } else if constexpr (MapLike<T>) {
      return decode_map(c, path, src, dst);
    } else if constexpr (Record<T>) {
      return decode_struct(c, path, src, StructureRecord(static_cast<const T*>(nullptr)), &dst);
    } else if constexpr (ReadsText<T>) {
      return expected_map(path, src);  // a record without fields of its own
    } else {
      return not_supported(type_name<T>());
    }
  }
}

}  // namespace detail

class Decoder {
 public:
  explicit Decoder(DecoderSettings settings) : s_(std::move(settings)) {}

  const DecoderSettings& Settings() const noexcept { return s_; }

  // Fills *dst from src (a map). Fields whose keys are absent keep their
  // values; on failure the record may be partly filled.
  template <typename T>
  Error Decode(const Value& src, T* dst) const {
    if (dst == nullptr) return Error::New("decode must recive a ptr struct");
    detail::Ctx c{s_};
    return detail::decode(c, "", src, *dst);
  }

 private:
  DecoderSettings s_;
};

// The decoders the core makes: "proxy" and "inbound" with the dash
// rewriter, "group", "provider" and "obfs" without; all weakly typed.
Decoder NewDecoder(DecoderSettings settings);

}  // namespace drovane::structure

// In a header: declares a record's description (defined by STRUCTURE_FIELDS).
#define STRUCTURE_DECLARE(Type) const ::drovane::structure::detail::RecordInfo& StructureRecord(const Type*)
