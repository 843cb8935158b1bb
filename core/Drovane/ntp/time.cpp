#include "ntp/time.h"

#include <atomic>
#include <cstdint>

namespace drovane::ntp {

namespace {
// Read on every handshake that needs the time: one relaxed load.
std::atomic<std::int64_t> g_offset{0};
}  // namespace

void SetOffset(std::chrono::nanoseconds offset) noexcept { g_offset.store(offset.count(), std::memory_order_relaxed); }

std::chrono::nanoseconds GetOffset() noexcept {
  return std::chrono::nanoseconds(g_offset.load(std::memory_order_relaxed));
}

std::chrono::system_clock::time_point Now() noexcept {
  const auto now = std::chrono::system_clock::now();
  const auto offset = GetOffset();
  if (offset.count() == 0) return now;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
}

}  // namespace drovane::ntp
