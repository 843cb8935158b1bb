/*
 * Matches a connection by the name or path of the process that owns it. NewProcess compiles an
 * expression for the regex kinds only, and the constructor folds the pattern for the wildcard
 * kinds only. Match then picks its comparison from the prepared expression and the rule type.
 */
#include "rules/common/process.h"

#include "component/wildcard/wildcard.h"
#include "rules/common/strings.h"

namespace drovane::rules::common {

namespace {

bool IsNameKind(constant::RuleType t) {
  return t == constant::RuleType::ProcessName || t == constant::RuleType::ProcessNameRegex ||
         t == constant::RuleType::ProcessNameWildcard;
}

bool IsRegexKind(constant::RuleType t) {
  return t == constant::RuleType::ProcessNameRegex || t == constant::RuleType::ProcessPathRegex;
}

bool IsWildcardKind(constant::RuleType t) {
  return t == constant::RuleType::ProcessNameWildcard || t == constant::RuleType::ProcessPathWildcard;
}

}  // namespace

Process::Process(std::string pattern, std::string adapter, constant::RuleType ruleType, RegexPtr regexp)
    : pattern_(std::move(pattern)), adapter_(std::move(adapter)), ruleType_(ruleType), regexp_(std::move(regexp)) {
  // Reads the member, since the pattern parameter has already been moved from.
  if (IsWildcardKind(ruleType_)) lowerGlob_ = ToLower(pattern_);
}

constant::RuleMatch Process::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // Must precede the reads below, because the hook can fill in the process fields; without a hook
  // they are tested as they stand.
  if (helper.FindProcess) helper.FindProcess();
  const std::string& target = IsNameKind(ruleType_) ? metadata.Process : metadata.ProcessPath;
  bool ok = false;
  // NewProcess fails rather than build a regex kind without its expression, so null here means one
  // of the other kinds.
  if (regexp_) {
    ok = regexp_->MatchString(target);
  } else if (IsWildcardKind(ruleType_)) {
    ok = wildcard::Match(lowerGlob_, ToLower(target));
  } else {
    ok = EqualFold(target, pattern_);
  }
  return {ok, adapter_};
}

Result<std::shared_ptr<Process>> NewProcess(std::string_view process, std::string_view adapter,
                                            constant::RuleType ruleType) {
  RegexPtr regexp;
  if (IsRegexKind(ruleType)) {
    const char* what = ruleType == constant::RuleType::ProcessNameRegex ? "PROCESS-NAME-REGEX" : "PROCESS-PATH-REGEX";
    auto compiled = Regex::Compile(process, what);
    if (!compiled) return Fail(compiled.error());
    regexp = std::move(*compiled);
  }
  return std::make_shared<Process>(std::string(process), std::string(adapter), ruleType, std::move(regexp));
}

}  // namespace drovane::rules::common
