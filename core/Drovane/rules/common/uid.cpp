/*
 * Refuses any UID line with one fixed error, reading neither argument.
 */
#include "rules/common/uid.h"

namespace drovane::rules::common {

Result<constant::RulePtr> NewUid(std::string_view, std::string_view) {
  return Fail(Error::New("uid rule not support this platform"));
}

}  // namespace drovane::rules::common
