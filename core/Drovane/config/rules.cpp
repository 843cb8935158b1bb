// Rule providers, sub-rules and the rule list of the configuration.

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "config/internal.h"
#include "rules/bundle/bundle.h"
#include "rules/provider/provider.h"
#include "rules/provider/rule_set.h"
#include "rules/rules.h"
#include "rules/wrapper/wrapper.h"

namespace drovane::config::detail {

namespace {

// Walks depth-first from one sub-rule through the rules that jump to others. The path is passed by
// value, so sibling branches do not see each other's names, and two rules leading to the same
// sub-rule are no loop. If a jumps to b and b back to a, the error shows a->b->a.
Error verifySubRuleCircularReferences(const std::string& name, const rules::common::SubRules& subRules,
                                      std::vector<std::string> path) {
  path.push_back(name);
  auto it = subRules.find(name);
  if (it == subRules.end()) return {};
  for (std::size_t i = 0; i < it->second.size(); ++i) {
    const auto& rule = it->second[i];
    if (rule->RuleType() != constant::RuleType::SubRules) continue;
    std::string target = rule->Adapter();
    // Still needed after parseRules, which skips its own existence check when the target is also a
    // proxy name.
    if (!subRules.contains(target)) return Errorf("sub-rule[{}:{}] error: [{}] not found", i, name, target);
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      std::vector<std::string> loop = path;
      loop.push_back(target);
      return Errorf("sub-rule error: circular references [{}]", fmt::join(loop, "->"));
    }
    if (Error err = verifySubRuleCircularReferences(target, subRules, path)) return err;
  }
  return {};
}

}  // namespace

// Must run before any rule list is parsed, since parseRules looks up provider names in the map
// filled here. A builder supplied in the context takes the place of the standard parser.
Error parseRuleProviders(const RawConfig& raw, const ParseContext& ctx, Building& b) {
  for (const auto& [name, mapping] : raw.RuleProvider.items) {
    Result<constant::provider::RuleProviderPtr> provider;
    if (ctx.builders.RuleProvider) {
      provider = ctx.builders.RuleProvider(name, mapping, ctx);
    } else {
      provider = rules::provider::ParseRuleProvider(name, structure::ToYAML(mapping), rules::ParseRule,
                                                    rules::bundle::MakeBundleFile, tunnel::Tunnel(), tunnel::Tunnel());
    }
    if (!provider) return provider.error();
    b.cfg.RuleProviders.emplace(name, std::move(*provider));
  }
  return {};
}

Error parseSubRules(const RawConfig& raw, Building& b) {
  auto subRules = std::make_shared<rules::common::SubRules>();
  // Every name gets an empty list first, so a rule may refer to a sub-rule that is defined further
  // down.
  for (const auto& [name, lines] : raw.SubRules.items) (*subRules)[name];
  // The rules receive this same shared map while it is still being filled; replacing it afterwards
  // would leave them holding the old one.
  b.cfg.SubRules = subRules;
  for (const auto& [name, lines] : raw.SubRules.items) {
    if (name.empty()) return Error::New("sub-rule name is empty");
    auto parsed = parseRules(lines, b, "sub-rules[" + name + "]");
    if (!parsed) return parsed.error();
    (*subRules)[name] = std::move(*parsed);
  }
  // Loops can be found only once all lists are in place, hence a separate pass.
  for (const auto& [name, lines] : raw.SubRules.items) {
    if (Error err = verifySubRuleCircularReferences(name, *subRules, {})) return err;
  }
  return {};
}

// Stops at the first bad line and names it by list and zero-based index, as in "rules[3]".
Result<std::vector<constant::RulePtr>> parseRules(const std::vector<std::string>& lines, const Building& b,
                                                  std::string_view listName) {
  std::vector<constant::RulePtr> out;
  out.reserve(lines.size());
  const bool top = listName == "rules";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto p = rules::ParseRulePayload(line, true);
    if (p.target.empty()) return Fail(Errorf("{}[{}] [{}] error: format invalid", listName, i, line));
    // Proxy names come first; only a SUB-RULE line may fall back to the sub-rule names.
    if (!b.proxyNames.contains(p.target)) {
      if (p.type != "SUB-RULE")
        return Fail(Errorf("{}[{}] [{}] error: proxy [{}] not found", listName, i, line, p.target));
      if (!b.cfg.SubRules || !b.cfg.SubRules->contains(p.target))
        return Fail(Errorf("{}[{}] [{}] error: sub-rule [{}] not found", listName, i, line, p.target));
    }
    auto rule = rules::ParseRule(p.type, p.payload, p.target, p.params, b.cfg.SubRules);
    if (!rule) return Fail(Errorf("{}[{}] [{}] error: {}", listName, i, line, rule.error().text()));
    for (const auto& provider : (*rule)->ProviderNames()) {
      if (!b.cfg.RuleProviders.contains(provider))
        return Fail(Errorf("{}[{}] [{}] error: rule set [{}] not found", listName, i, line, provider));
    }
    // Only the main list gets wrapped rules; sub-rule lists keep the bare ones.
    if (top) out.push_back(rules::wrapper::NewRuleWrapper(std::move(*rule)));
    else out.push_back(std::move(*rule));
  }
  return out;
}

}  // namespace drovane::config::detail
