#include "log/log.h"

#include <atomic>
#include <cstdio>

namespace drovane::log {

namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
}

LogLevel Level() noexcept { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }
void SetLevel(LogLevel level) noexcept { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void Emit(LogLevel level, std::string message) {
  if (level < Level() || level == LogLevel::Silent) return;
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace drovane::log
