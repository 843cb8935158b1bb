#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "rules/common/base.h"
#include "rules/common/regex.h"

namespace drovane::rules::common {

// The six process kinds. Each asks the engine to look the owning process up
// (FindProcess) and then tests Process (name kinds) or ProcessPath (path
// kinds): equal ignoring case, the case-insensitive expression found
// anywhere, or the glob on both texts lower-cased.
class Process final : public Base {
 public:
  Process(std::string pattern, std::string adapter, constant::RuleType ruleType, RegexPtr regexp);

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  std::string pattern_;
  std::string adapter_;
  constant::RuleType ruleType_;
  RegexPtr regexp_;        // regex kinds only
  std::string lowerGlob_;  // wildcard kinds only
};

// ruleType is one of ProcessName, ProcessPath, ProcessNameRegex,
// ProcessPathRegex, ProcessNameWildcard, ProcessPathWildcard. The regex
// kinds fail with the engine's error when the expression does not compile.
Result<std::shared_ptr<Process>> NewProcess(std::string_view process, std::string_view adapter,
                                            constant::RuleType ruleType);

}  // namespace drovane::rules::common
