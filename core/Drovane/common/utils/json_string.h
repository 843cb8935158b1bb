#pragma once

// A text appended as a JSON string, as a compact dump of it writes it
// (invalid UTF-8 replaced). Names and most texts need no escape: they go in
// as they are, without a JSON value made for them. Header-only: the control
// protocol's writer uses it without the libraries around it.

#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drovane::utils {

// True when s goes into JSON as it is, between quotes.
inline bool IsPlainJSONText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
}

inline void AppendJSONString(std::string& out, std::string_view s) {
  if (!IsPlainJSONText(s)) {
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

}  // namespace drovane::utils
