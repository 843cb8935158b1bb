/*
 * Builds AND, OR, NOT and SUB-RULE rules from parenthesised payloads and evaluates them.
 * parsePayload cuts the text into top-level groups and hands each to the caller's parse function,
 * which may come back here for a nested logic rule; a per-thread counter bounds that recursion.
 * Matching walks the parsed children and stops as soon as the result is settled. A SUB-RULE refers
 * to its table weakly, so something else must keep the table alive for it to match.
 */
#include "rules/logic/logic.h"

namespace drovane::rules::logic {

namespace {

// The top-level groups of a payload, in order, without the one that spans
// the whole payload (then its direct children are the top level). One scan:
// groups at the same depth never overlap, so they close in the order they
// open.
Result<std::vector<Range>> findSubRuleRange(std::string_view payload) {
  // A stack of positions, so a ")" pairs with the latest "(". For "((A),(B))" inner receives {1,3}
  // and {5,7}, then outer receives {0,8}.
  std::vector<int> open;
  std::vector<Range> outer;  // closed with nothing open around them
  std::vector<Range> inner;  // closed inside exactly one open group
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(static_cast<int>(i));
    } else if (payload[i] == ')') {
      if (open.empty()) return Fail(Error::New("missing '('"));
      const Range r{open.back(), static_cast<int>(i)};
      open.pop_back();
      if (open.empty()) outer.push_back(r);
      else if (open.size() == 1) inner.push_back(r);
    }
  }
  if (!open.empty()) return Fail(Error::New("format error is missing )"));
  const int last = static_cast<int>(payload.size()) - 1;
  // Only a single group reaching from the first to the last byte is a wrapper: "((A),(B))" gives
  // its two children, "(A),(B)" gives both outer groups, and "(A)" gives an empty list.
  if (outer.size() == 1 && outer.front().start == 0 && outer.front().end == last) return inner;
  return outer;
}

// Logic rules parse their sub-rules through the function handed to them,
// which carries no depth; the count of logic payloads being parsed on this
// thread stands in for it, so a deep line fails before it can exhaust the
// stack (the parse, matching and destruction of rules all recurse per level).
thread_local int t_depth = 0;

// Holds one level for as long as it lives, so early error returns give the level back too. A copy
// would decrement without having incremented, hence no copying.
class DepthGuard {
 public:
  DepthGuard() { ++t_depth; }
  ~DepthGuard() { --t_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  // The guard's own level is already counted, so level 32 passes and level 33 fails.
  bool too_deep() const { return t_depth > kMaxLogicDepth; }
};

// Parses the text between one group's parentheses. The target is passed empty because Match
// answers with the enclosing rule's adapter_, not with a child's target.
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
  // Emptiness is tested first because front() and back() need at least one byte. Balance in
  // between is left to findSubRuleRange.
  if (str.empty() || str.front() != '(' || str.back() != ')') return Fail(Error::New("payload format error"));
  // Lives until the return, so the level stays counted while parse recurses. Siblings are parsed
  // one after another and do not add up.
  const DepthGuard depth;
  if (depth.too_deep()) return Fail(Errorf("logic rules nested deeper than {} levels", kMaxLogicDepth));
  auto ranges = findSubRuleRange(str);
  if (!ranges) return Fail(ranges.error());
  std::vector<constant::RulePtr> rules;
  for (const auto& r : *ranges) {
    const auto inner = str.substr(static_cast<std::size_t>(r.start) + 1, static_cast<std::size_t>(r.end - r.start - 1));
    auto rule = payloadToRule(inner, parse);
    if (!rule) return Fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// An empty child list is accepted here, as "(DOMAIN,a)" produces one. AND then matches everything
// and OR nothing; NewNOT does its own count.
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
  // The added pair becomes the wrapper, so "(NETWORK,tcp)" turns into "((NETWORK,tcp))" and yields
  // one rule.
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
      // The lock keeps the table alive during the walk; if its owner is gone the pointer is null
      // and the walk reports no match.
      const auto table = subRules_.lock();
      return matchSubRules(metadata, adapter_, table.get(), helper);
    }
    default:
      return {false, ""};
  }
}

constant::RuleMatch matchSubRules(constant::Metadata& metadata, const std::string& name, const SubRules* subRules,
                                  const constant::RuleMatchHelper& helper, int depth) {
  // The first list runs at depth 0, so depth 64 is still walked and depth 65 ends without a match.
  if (subRules == nullptr || depth > kMaxSubRuleDepth) return {false, ""};
  const auto it = subRules->find(name);
  if (it == subRules->end()) return {false, ""};
  for (const auto& rule : it->second) {
    constant::RuleMatch result;
    // A nested SUB-RULE is unpacked here because going through its Match would restart depth at 0
    // and leave a circular table unbounded.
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
  // Threads that ask first at the same time wait for one rewrite and then read the finished
  // string. Until then payload_ holds the text as written, which SUB-RULE keeps.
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

// Nested logic rules answer through the same call, so names come depth-first and repeated ones are
// kept.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> names;
  for (const auto& rule : rules_) {
    auto sub = rule->ProviderNames();
    names.insert(names.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
  }
  return names;
}

}  // namespace drovane::rules::logic
