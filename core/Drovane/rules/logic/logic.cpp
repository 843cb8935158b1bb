#include "rules/logic/logic.h"

#include <algorithm>

namespace drovane::rules::logic {

namespace {

// Pairs every ")" with the latest open "(", sorted by the opening position.
Result<std::vector<Range>> format(std::string_view payload) {
  std::vector<int> stack;
  std::vector<Range> ranges;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      stack.push_back(static_cast<int>(i));
    } else if (payload[i] == ')') {
      if (stack.empty()) return Fail(Error::New("missing '('"));
      ranges.push_back({stack.back(), static_cast<int>(i)});
      stack.pop_back();
    }
  }
  if (!stack.empty()) return Fail(Error::New("format error is missing )"));
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  return ranges;
}

bool containRange(const Range& outer, const Range& inner) { return outer.start < inner.start && inner.end < outer.end; }

// The top-level groups, without the one that spans the whole payload.
std::vector<Range> findSubRuleRange(std::string_view payload, const std::vector<Range>& ranges) {
  std::vector<Range> taken;
  const int last = static_cast<int>(payload.size()) - 1;
  for (const auto& r : ranges) {
    if (r.start == 0 && r.end == last) continue;
    const bool inside = std::any_of(taken.begin(), taken.end(), [&](const Range& t) { return containRange(t, r); });
    if (!inside) taken.push_back(r);
  }
  return taken;
}

Result<constant::RulePtr> payloadToRule(std::string_view subPayload, const ParseRuleFunc& parse) {
  auto split = common::ParseRulePayload(subPayload, false);
  if (split.type.empty()) return Fail(Errorf("[{}] format is error", subPayload));
  if (split.type == "MATCH" || split.type == "SUB-RULE") {
    return Fail(Errorf("unsupported rule type [{}] on logic rule", split.type));
  }
  return parse(split.type, split.payload, "", split.params, nullptr);
}

std::string Item(const constant::Rule& rule) {
  return fmt::format("({},{})", constant::String(rule.RuleType()), rule.Payload());
}

}  // namespace

Result<std::vector<constant::RulePtr>> parsePayload(std::string_view str, const ParseRuleFunc& parse) {
  if (str.empty() || str.front() != '(' || str.back() != ')') return Fail(Error::New("payload format error"));
  auto ranges = format(str);
  if (!ranges) return Fail(ranges.error());
  std::vector<constant::RulePtr> rules;
  for (const auto& r : findSubRuleRange(str, *ranges)) {
    const auto inner = str.substr(static_cast<std::size_t>(r.start) + 1, static_cast<std::size_t>(r.end - r.start - 1));
    auto rule = payloadToRule(inner, parse);
    if (!rule) return Fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<LogicPtr> newLogic(std::string_view payload, std::string_view adapter, constant::RuleType ruleType,
                          const ParseRuleFunc& parse) {
  auto rules = parsePayload(payload, parse);
  if (!rules) return Fail(rules.error());
  auto logic = std::make_shared<Logic>(std::string(payload), std::string(adapter), ruleType);
  logic->rules_ = std::move(*rules);
  return logic;
}

Result<LogicPtr> NewAND(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
  return newLogic(payload, adapter, constant::RuleType::AND, parse);
}

Result<LogicPtr> NewOR(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
  return newLogic(payload, adapter, constant::RuleType::OR, parse);
}

Result<LogicPtr> NewNOT(std::string_view payload, std::string_view adapter, const ParseRuleFunc& parse) {
  auto logic = newLogic(payload, adapter, constant::RuleType::NOT, parse);
  if (!logic) return logic;
  if ((*logic)->Rules().size() != 1) return Fail(Error::New("not rule must contain one rule"));
  return logic;
}

Result<LogicPtr> NewSubRule(std::string_view payload, std::string_view adapter, const SubRulesPtr& subRules,
                            const ParseRuleFunc& parse) {
  auto rules = parsePayload(fmt::format("({})", payload), parse);
  if (!rules) return Fail(rules.error());
  if (rules->size() != 1) return Fail(Error::New("Sub-Rule rule must contain one rule"));
  auto logic = std::make_shared<Logic>(std::string(payload), std::string(adapter), constant::RuleType::SubRules);
  logic->rules_ = std::move(*rules);
  logic->subRules_ = subRules;
  return logic;
}

constant::RuleMatch Logic::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  switch (ruleType_) {
    case constant::RuleType::AND:
      for (const auto& rule : rules_) {
        if (!rule->Match(metadata, helper).matched) return {false, ""};
      }
      return {true, adapter_};
    case constant::RuleType::OR:
      for (const auto& rule : rules_) {
        if (rule->Match(metadata, helper).matched) return {true, adapter_};
      }
      return {false, ""};
    case constant::RuleType::NOT:
      if (!rules_.empty() && !rules_.front()->Match(metadata, helper).matched) return {true, adapter_};
      return {false, ""};
    case constant::RuleType::SubRules: {
      if (rules_.empty() || !rules_.front()->Match(metadata, helper).matched) return {false, ""};
      const auto table = subRules_.lock();
      return matchSubRules(metadata, adapter_, table.get(), helper);
    }
    default:
      return {false, ""};
  }
}

constant::RuleMatch matchSubRules(constant::Metadata& metadata, const std::string& name, const SubRules* subRules,
                                  const constant::RuleMatchHelper& helper, int depth) {
  if (subRules == nullptr || depth > kMaxSubRuleDepth) return {false, ""};
  const auto it = subRules->find(name);
  if (it == subRules->end()) return {false, ""};
  for (const auto& rule : it->second) {
    constant::RuleMatch result;
    const Logic* sub =
        rule->RuleType() == constant::RuleType::SubRules ? dynamic_cast<const Logic*>(rule.get()) : nullptr;
    if (sub != nullptr && !sub->rules_.empty()) {
      // A nested list whose condition holds decides for this one too.
      if (!sub->rules_.front()->Match(metadata, helper).matched) continue;
      result = matchSubRules(metadata, sub->adapter_, subRules, helper, depth + 1);
      if (!result.matched) return {false, ""};
    } else {
      result = rule->Match(metadata, helper);
      if (!result.matched) continue;
    }
    if (result.target == "PASS-RULE") continue;
    if (helper.CheckPassRule && helper.CheckPassRule(result.target)) continue;
    return {true, result.target};
  }
  return {false, ""};
}

std::string Logic::Payload() const {
  std::call_once(payloadOnce_, [this] {
    if (ruleType_ == constant::RuleType::SubRules) return;
    if (ruleType_ == constant::RuleType::NOT) {
      if (!rules_.empty()) payload_ = fmt::format("(!{})", Item(*rules_.front()));
      return;
    }
    const std::string_view sep = ruleType_ == constant::RuleType::AND ? " && " : " || ";
    std::string out = "(";
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (i > 0) out += sep;
      out += Item(*rules_[i]);
    }
    out += ')';
    payload_ = std::move(out);
  });
  return payload_;
}

std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> names;
  for (const auto& rule : rules_) {
    auto sub = rule->ProviderNames();
    names.insert(names.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
  }
  return names;
}

}  // namespace drovane::rules::logic
