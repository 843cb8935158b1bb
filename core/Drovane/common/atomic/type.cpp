/*
 * Gives the Bool and Int64 cells their text, JSON and YAML forms. Encoding loads the cell once and
 * formats that snapshot; decoding parses into a separate value first and calls Store after
 * success, so a refused input never touches the cell. The YAML converters at the end forward to
 * the member forms and reduce their Status to a bool.
 */
#include "common/atomic/type.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/atomic/codec.h"

namespace drovane::atomic {

std::string Bool::String() const { return Load() ? "true" : "false"; }

std::string Bool::MarshalJSON() const { return Load() ? "true" : "false"; }

Status Bool::UnmarshalJSON(std::string_view data) {
  auto v = detail::DecodeJSON<bool>(data);
  if (!v) return Fail(v.error());
  Store(*v);
  return {};
}

YAML::Node Bool::MarshalYAML() const { return YAML::Node(Load()); }

Status Bool::UnmarshalYAML(const YAML::Node& node) {
  auto v = detail::DecodeYAML<bool>(node, "bool");
  if (!v) return Fail(v.error());
  Store(*v);
  return {};
}

std::string Int64::String() const { return fmt::format("{}", Load()); }

std::string Int64::MarshalJSON() const { return fmt::format("{}", Load()); }

Status Int64::UnmarshalJSON(std::string_view data) {
  // Decode through the cell's own hook so that the integer checks apply.
  Int64 fresh;
  if (auto st = detail::DecodeJSONInto(data, fresh); !st) return st;
  // The decode worked on a local cell, so concurrent readers of this one see either the old number
  // or the complete new one.
  Store(fresh.Load());
  return {};
}

YAML::Node Int64::MarshalYAML() const { return YAML::Node(Load()); }

Status Int64::UnmarshalYAML(const YAML::Node& node) {
  auto v = detail::DecodeYAML<int64_t>(node, "int64");
  if (!v) return Fail(v.error());
  Store(*v);
  return {};
}

}  // namespace drovane::atomic

namespace YAML {

Node convert<drovane::atomic::Bool>::encode(const drovane::atomic::Bool& v) { return v.MarshalYAML(); }
// yaml-cpp expects a bool here, so the error text is dropped; call UnmarshalYAML directly when the
// reason matters.
bool convert<drovane::atomic::Bool>::decode(const Node& node, drovane::atomic::Bool& v) {
  return v.UnmarshalYAML(node).has_value();
}

Node convert<drovane::atomic::Int64>::encode(const drovane::atomic::Int64& v) { return v.MarshalYAML(); }
bool convert<drovane::atomic::Int64>::decode(const Node& node, drovane::atomic::Int64& v) {
  return v.UnmarshalYAML(node).has_value();
}

}  // namespace YAML
