/*
 * Cuts a rule line into type, payload, target and params, and reads the address flags out of those
 * params. ParseRulePayload splits at every comma first; for kinds whose payload has commas it then
 * joins the middle items again.
 */
#include "rules/common/base.h"

#include "rules/common/strings.h"

namespace drovane::rules::common {

const Error kErrPayload = Error::Sentinel("payloadRule error");

namespace {

// Only the space character is trimmed; text made of spaces alone becomes empty.
std::string_view TrimSpaces(std::string_view s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string Join(const std::vector<std::string>& items, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += items[i];
  }
  return out;
}

// Kinds whose payload may contain commas of its own.
bool PayloadKeepsCommas(std::string_view tp) {
  return tp == "OR" || tp == "AND" || tp == "NOT" || tp == "SUB-RULE" || tp == "DOMAIN-REGEX" ||
         tp == "PROCESS-NAME-REGEX" || tp == "PROCESS-PATH-REGEX";
}

}  // namespace

RulePayload ParseRulePayload(std::string_view ruleRaw, bool needTarget) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  for (;;) {
    const auto comma = ruleRaw.find(',', pos);
    // Even an empty line yields one item, so items[0] below exists.
    items.emplace_back(TrimSpaces(ruleRaw.substr(pos, comma == std::string_view::npos ? comma : comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }

  RulePayload out;
  out.type = ToUpper(items[0]);
  if (items.size() == 1) return out;

  if (out.type == "MATCH") {
    out.target = items[1];
    return out;
  }
  if (PayloadKeepsCommas(out.type)) {
    // "AND,((A,b),(C,d)),PROXY" gives six items; the target is item 5, and items 1 to 4 join to
    // "((A,b),(C,d))". Spaces next to those commas are already gone.
    std::size_t end = items.size();
    if (needTarget) out.target = items[--end];
    out.payload = Join(items, 1, end);
    return out;
  }

  out.payload = items[1];
  std::size_t rest = 2;
  if (needTarget && items.size() > 2) {
    out.target = items[2];
    rest = 3;
  }
  for (std::size_t i = rest; i < items.size(); ++i) out.params.push_back(std::move(items[i]));
  return out;
}

Params ParseParams(const std::vector<std::string>& params) {
  Params p;
  for (const auto& param : params) {
    if (param == "src") p.isSrc = true;
    if (param == "no-resolve") p.noResolve = true;
  }
  if (p.isSrc) p.noResolve = true;
  return p;
}

}  // namespace drovane::rules::common
