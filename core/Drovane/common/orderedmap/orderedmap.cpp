/*
 * Holds the non-template helpers of the ordered map: one rewrites finished JSON text, the other
 * numbers YAML node kinds for an error message.
 */
#include "common/orderedmap/orderedmap.h"

namespace drovane::orderedmap::detail {

// These characters occur in valid JSON only inside strings, so replacing them bytewise keeps the
// decoded value.
std::string escape_html(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int yaml_kind(const YAML::Node& node) {
  if (!node.IsDefined()) return 0;
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return 2;
    case YAML::NodeType::Map:
      return 4;
    case YAML::NodeType::Scalar:
    case YAML::NodeType::Null:
      return 8;
    default:
      return 0;
  }
}

}  // namespace drovane::orderedmap::detail
