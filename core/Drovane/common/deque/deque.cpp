/*
 * Ends the process on a misuse of the deque, printing exactly message.size() bytes since a
 * string_view need not be null-terminated.
 */
#include "common/deque/deque.h"

#include <cstdio>
#include <cstdlib>

namespace drovane::deque::detail {

void fault(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace drovane::deque::detail
