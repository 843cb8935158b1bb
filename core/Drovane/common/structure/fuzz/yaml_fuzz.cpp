// libFuzzer entry for the YAML reader: any bytes give a value or an error,
// a value stays within the reader's bounds when walked and written, the
// layout reader agrees with the full reader on what it takes, and reading
// lists in pieces reads what one reading does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "common/structure/value.h"
#include "common/structure/yaml_pieces.h"

namespace {

using drovane::structure::Value;

// Nesting depth and number of values, aliases expanded.
void Measure(const Value& v, std::size_t depth, std::size_t& values, std::size_t& deepest) {
  ++values;
  if (depth > deepest) deepest = depth;
  if (v.IsList())
    for (const auto& e : v.AsList()) Measure(e, depth + 1, values, deepest);
  if (v.IsMap())
    for (const auto& e : v.AsMap().entries) {
      Measure(e.key, depth + 1, values, deepest);
      Measure(e.value, depth + 1, values, deepest);
    }
}

std::string Dump(const Value& v) {
  return drovane::structure::ToJSON(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // What the layout reader takes, the full reader reads the same.
  if (auto fast = drovane::structure::detail::ReadBlockLayout(text)) {
    auto full = drovane::structure::detail::ParseFullYAML(text);
    if (!full || Dump(*fast) != Dump(*full)) std::abort();
  }
  // Every list tried in pieces of a few bytes, taken from the last to the
  // first: the same value, or none from either.
  {
    const drovane::structure::PieceRunner reversed = [](std::size_t n, const std::function<void(std::size_t)>& fn) {
      for (std::size_t k = n; k-- > 0;) fn(k);
    };
    const auto one = drovane::structure::detail::ReadBlockLayout(text);
    const auto cut = drovane::structure::detail::ReadBlockLayout(text, reversed, {.from = 0, .piece = 16});
    if (one.has_value() != cut.has_value()) std::abort();
    if (one && Dump(*one) != Dump(*cut)) std::abort();
  }
  auto v = drovane::structure::ParseYAML(text);
  if (!v) return 0;
  std::size_t values = 0, deepest = 0;
  Measure(*v, 0, values, deepest);
  // Map keys count one level more than the reader's nesting.
  if (deepest > drovane::structure::kMaxDepth + 1) std::abort();
  // Without aliases every value takes some bytes of its own.
  if (values > 4 * size + 16 + drovane::structure::kMaxAliasCost) std::abort();
  (void)drovane::structure::ToJSON(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  YAML::Emitter out;
  out << drovane::structure::ToYAML(*v);
  return 0;
}
