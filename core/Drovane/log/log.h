#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error/error.h"

namespace drovane::log {

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

// The kernel's level: a message is printed when its level is at least this.
LogLevel Level() noexcept;
void SetLevel(LogLevel level) noexcept;

// Hands one formatted message to the log thread; never blocks the caller.
void Emit(LogLevel level, std::string message);

template <typename... Args>
void Debugln(fmt::format_string<Args...> format, Args&&... args) {
  Emit(LogLevel::Debug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infoln(fmt::format_string<Args...> format, Args&&... args) {
  Emit(LogLevel::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnln(fmt::format_string<Args...> format, Args&&... args) {
  Emit(LogLevel::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorln(fmt::format_string<Args...> format, Args&&... args) {
  Emit(LogLevel::Error, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace drovane::log
