#pragma once

// Decode and encode helpers shared by the cells. Everything here is generic
// over the JSON and YAML types, so it compiles without their headers; the
// code that instantiates it includes <nlohmann/json.hpp> and <yaml-cpp/yaml.h>.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "common/error/error.h"

namespace YAML {
class Node;
template <typename T>
struct convert;
}  // namespace YAML

namespace drovane::atomic::detail {

// JSON text of v through the adl_serializer. Invalid UTF-8 in a text is
// replaced instead of failing the write.
template <typename J, typename V>
std::string EncodeJSON(const V& v) {
  J j = v;
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Parses data and lets out's from_json hook fill out; out is touched only by
// its hook, and callers pass a fresh value that they publish on success.
template <typename J = nlohmann::json, typename V>
Status DecodeJSONInto(std::string_view data, V& out) {
  try {
    J j = J::parse(data.begin(), data.end());
    j.get_to(out);
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  }
  return {};
}

template <typename T, typename J = nlohmann::json>
Result<T> DecodeJSON(std::string_view data) {
  T v{};
  if (auto st = DecodeJSONInto<J>(data, v); !st) return Fail(st.error());
  return v;
}

// The error for a YAML node that does not decode as the named type.
template <typename N>
Error YAMLDecodeError(const N& node, std::string_view type) {
  std::string what = "invalid node";
  int line = -1;
  try {
    line = node.Mark().line;
    if (!node.IsDefined()) {
      what = "undefined node";
    } else if (node.IsNull()) {
      what = "null";
    } else if (node.IsScalar()) {
      what = "`" + node.Scalar() + "`";
    } else if (node.IsSequence()) {
      what = "sequence";
    } else if (node.IsMap()) {
      what = "map";
    }
  } catch (const std::exception&) {
    // An invalid node (a missing key of a const map) has no kind to report.
  }
  if (line >= 0) return Errorf("yaml: line {}: cannot unmarshal {} into {}", line + 1, what, type);
  return Errorf("yaml: cannot unmarshal {} into {}", what, type);
}

// Lets the YAML converter of T fill a fresh value.
template <typename T, typename N>
Result<T> DecodeYAML(const N& node, std::string_view type) {
  T v{};
  try {
    if (YAML::convert<T>::decode(node, v)) return v;
  } catch (const std::exception&) {
    // yaml-cpp throws for invalid nodes; reported below like any mismatch.
  }
  return Fail(YAMLDecodeError(node, type));
}

template <typename T>
constexpr std::string_view TypeLabel() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return "int";
  } else if constexpr (std::is_integral_v<T>) {
    return "uint";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float";
  } else {
    return "value";
  }
}

}  // namespace drovane::atomic::detail
