#pragma once

// Writing record descriptions (include only where a table is defined), and
// the JSON encoding that follows the same tables: a field's key is the
// first part of its tag for the chosen tag name (its own name when it has
// none), "-" leaves it out, "omitempty" leaves out its zero value, and
// embedded records are written into their parent.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/structure/structure.h"

namespace drovane::structure {

// Types that write themselves as text for JSON: an ADL MarshalText(v)
// giving a text, or a String() member.
template <typename T>
concept WritesText = requires(const T& v) {
  { MarshalText(v) } -> std::convertible_to<std::string_view>;
} || requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// The JSON form of a described record under a tag name; "json|yaml" takes
// each field's first tag of those names.
template <typename T>
nlohmann::ordered_json Encode(const T& v, std::string_view tag);

namespace detail {

void encode_record(const RecordInfo& info, const void* record, nlohmann::ordered_json& out, std::string_view tag);
std::vector<std::pair<std::string, std::string>> parse_tags(std::string_view tags);

template <typename T>
bool is_zero(const T& v) {
  if constexpr (is_optional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, Value>) return v.IsNull();
  else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string> || is_vector<T>::value || MapLike<T>) return v.empty();
  else if constexpr (std::is_same_v<T, netip::Prefix>) return !v.IsValid();
  else if constexpr (std::is_same_v<T, netip::Addr>) return !v.IsValid();
  else return false;  // records are never empty
}

template <typename T>
nlohmann::ordered_json encode_value(const T& v, std::string_view tag) {
  if constexpr (is_optional<T>::value) {
    if (!v) return nullptr;
    return encode_value(*v, tag);
  } else if constexpr (std::is_same_v<T, Value>) {
    return ToJSON(v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (WritesText<T>) {
    if constexpr (requires { MarshalText(v); }) return std::string(MarshalText(v));
    else return v.String();
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v);
  } else if constexpr (is_vector<T>::value) {
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      return nlohmann::ordered_json::binary(v);
    } else {
      auto out = nlohmann::ordered_json::array();
      for (const auto& e : v) out.push_back(encode_value(e, tag));
      return out;
    }
  } else if constexpr (MapLike<T>) {
    auto out = nlohmann::ordered_json::object();
    if constexpr (requires { v.items; }) {
      for (const auto& [k, e] : v.items) out[k] = encode_value(e, tag);
    } else {
      for (const auto& [k, e] : v) out[fmt::format("{}", k)] = encode_value(e, tag);
    }
    return out;
  } else if constexpr (Record<T>) {
    auto out = nlohmann::ordered_json::object();
    encode_record(StructureRecord(static_cast<const T*>(nullptr)), &v, out, tag);
    return out;
  } else {
    return nullptr;  // no JSON form (the decoder refuses such fields too)
  }
}

template <auto Member>
struct member_traits;
template <typename R, typename F, F R::*M>
struct member_traits<M> {
  using record = R;
  using field = F;
};

template <auto Member>
FieldInfo make_field(std::string name, std::string_view tags, bool embedded) {
  using R = typename member_traits<Member>::record;
  using F = typename member_traits<Member>::field;
  FieldInfo f;
  f.name = std::move(name);
  f.tags = parse_tags(tags);
  f.embedded = embedded;
  f.get = [](void* r) -> void* { return &(static_cast<R*>(r)->*Member); };
  f.decode = [](const Ctx& c, const std::string& path, const Value& src, void* field) -> Error {
    return decode(c, path, src, *static_cast<F*>(field));
  };
  f.record = [](void* field, void** out) -> const RecordInfo* {
    if constexpr (Record<F>) {
      *out = field;
      return &StructureRecord(static_cast<const F*>(nullptr));
    } else if constexpr (is_optional<F>::value) {
      if constexpr (Record<typename F::value_type>) {
        auto& o = *static_cast<F*>(field);
        if (!o) return nullptr;
        *out = &*o;
        return &StructureRecord(static_cast<const typename F::value_type*>(nullptr));
      }
    }
    return nullptr;
  };
  f.kind_name = [] { return kind_name<F>(); };
  f.encode = [](const void* field, nlohmann::ordered_json& out, std::string_view tag) {
    out = encode_value(*static_cast<const F*>(field), tag);
  };
  f.is_zero = [](const void* field) { return is_zero(*static_cast<const F*>(field)); };
  return f;
}

}  // namespace detail

template <typename T>
nlohmann::ordered_json Encode(const T& v, std::string_view tag) {
  return detail::encode_value(v, tag);
}

}  // namespace drovane::structure

// In a .cpp, in the record's namespace: the record's fields in declaration
// order. Tags are written as `name:"key,option"` pairs separated by blanks.
#define STRUCTURE_FIELDS(Type, ...)                                                   \
  const ::drovane::structure::detail::RecordInfo& StructureRecord(const Type*) {      \
    using Self = Type;                                                                \
    static const ::drovane::structure::detail::RecordInfo info{#Type, {__VA_ARGS__}}; \
    return info;                                                                      \
  }
#define STRUCTURE_FIELD(member, tags) ::drovane::structure::detail::make_field<&Self::member>(#member, tags, false)
#define STRUCTURE_EMBED(member) ::drovane::structure::detail::make_field<&Self::member>(#member, "", true)
