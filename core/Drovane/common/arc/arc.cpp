/*
 * Wraps a capacity in a callable that ARC's constructor runs.
 */
#include "common/arc/arc.h"

namespace drovane::arc {

// The last one applied wins: 1 then 3 leaves 3.
Option WithSize(std::int64_t size) {
  return [size](Settings& s) { s.c = size; };
}

}  // namespace drovane::arc
