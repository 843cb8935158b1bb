/*
 * Builds the options a cache constructor applies to its Settings: each is a closure that
 * overwrites one field, so the last option for a field wins.
 */
#include "common/lru/lru.h"

namespace drovane::lru {

Option WithAge(std::int64_t seconds) {
  return [seconds](Settings& s) { s.maxAge = seconds; };
}

Option WithSize(std::int64_t size) {
  return [size](Settings& s) { s.maxSize = size; };
}

Option WithUpdateAgeOnGet() {
  return [](Settings& s) { s.updateAgeOnGet = true; };
}

Option WithStale(bool stale) {
  return [stale](Settings& s) { s.staleReturn = stale; };
}

// The closure copies its clock out rather than moving it, so one option can set up several caches.
Option WithClock(Clock clock) {
  return [clock = std::move(clock)](Settings& s) { s.clock = clock; };
}

namespace detail {
TimePoint wall_now() { return std::chrono::system_clock::now(); }
}  // namespace detail

}  // namespace drovane::lru
