#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error/error.h"

namespace YAML {
class Node;
}

namespace drovane::utils {

// The texts of a configuration value that may be one text or a list: a text
// gives itself, a sequence gives each element's text in order. Numbers,
// booleans, maps and absent or null values fail.
Result<std::vector<std::string>> ToStringSlice(const YAML::Node& value);

// The elements for which keep is true, in order.
template <typename T, typename Keep>
std::vector<T> Filter(const std::vector<T>& list, Keep&& keep) {
  std::vector<T> out;
  for (const auto& v : list)
    if (keep(v)) out.push_back(v);
  return out;
}

// The converted elements, in order.
template <typename T, typename Convert>
auto Map(const std::vector<T>& list, Convert&& convert) {
  using U = std::decay_t<std::invoke_result_t<Convert&, const T&>>;
  std::vector<U> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(convert(v));
  return out;
}

}  // namespace drovane::utils
