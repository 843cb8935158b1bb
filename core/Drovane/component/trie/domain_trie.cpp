/*
 * Defines the one error value that Insert returns for refused patterns.
 */
#include "component/trie/domain_trie.h"

namespace drovane::trie {

const Error kErrInvalidDomain = Error::Sentinel("invalid domain");

}  // namespace drovane::trie
