#include "common/utils/slice.h"

#include <regex>

#include <yaml-cpp/yaml.h>

namespace drovane::utils {

namespace {

const Error kValueFormat = Error::New("value format error, must be string or array");

// A plain (unquoted, untagged) scalar that the YAML 1.2 core schema reads as
// a boolean, an integer or a floating-point number is not a text.
bool plain_is_non_text(const std::string& s) {
  static const std::regex kBool("true|True|TRUE|false|False|FALSE");
  static const std::regex kInt("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
  static const std::regex kFloat(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.nan|\\.NaN|\\.NAN");
  return std::regex_match(s, kBool) || std::regex_match(s, kInt) || std::regex_match(s, kFloat);
}

bool is_text(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;  // quoted or tagged as text
  if (tag == "?") return !plain_is_non_text(n.Scalar());
  return false;
}

// An element in its printed form: a scalar as written, anything else in
// YAML flow style.
std::string printed(const YAML::Node& n) {
  if (n.IsScalar()) return n.Scalar();
  YAML::Emitter out;
  out << YAML::Flow << n;
  return out.c_str();
}

}  // namespace

Result<std::vector<std::string>> ToStringSlice(const YAML::Node& value) {
  if (value.IsSequence()) {
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(printed(element));
    return out;
  }
  if (is_text(value)) return std::vector<std::string>{value.Scalar()};
  return Fail(kValueFormat);
}

}  // namespace drovane::utils
