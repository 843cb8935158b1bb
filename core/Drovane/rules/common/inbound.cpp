/*
 * Splits a payload at "/" and trims each item, rejecting the whole list at the first blank one.
 */
#include "rules/common/inbound.h"

namespace drovane::rules::common {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view TrimSpace(std::string_view s) {
  const auto b = s.find_first_not_of(kWhiteSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWhiteSpace) - b + 1);
}

}  // namespace

std::vector<std::string> trimArr(std::string_view payload) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const auto slash = payload.find('/', pos);
    const auto item = TrimSpace(payload.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
    // Also catches a trailing slash: for "a/" pos equals the size, where substr is still valid and
    // gives an empty item.
    if (item.empty()) return {};
    out.emplace_back(item);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

}  // namespace drovane::rules::common
