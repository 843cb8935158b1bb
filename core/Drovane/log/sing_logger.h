#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "log/log.h"

// Loggers handed to the embedded protocol libraries, which log lists of values
// rather than formats.
namespace drovane::log {

namespace detail {

template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// Joins values as a default print of several values does: each in its default
// form, with a blank between two neighbours when neither is a text.
template <typename... Args>
std::string Sprint(const Args&... args) {
  fmt::memory_buffer out;
  bool first = true;
  bool prev_text = false;
  [[maybe_unused]] auto one = [&]<typename T>(const T& v) {
    constexpr bool text = kIsText<T>;
    if (!first && !text && !prev_text) out.push_back(' ');
    if constexpr (text && std::is_pointer_v<T>) {
      if (v != nullptr) out.append(std::string_view(v));  // a null text prints as nothing
    } else if constexpr (text) {
      out.append(std::string_view(v));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", v);
    }
    first = false;
    prev_text = text;
  };
  (one(args), ...);
  return fmt::to_string(out);
}

// The joined text is the message itself, never a format.
template <typename... Args>
void LogValues(LogLevel level, const Args&... args) {
  if (unsigned a = Admit(level)) {
    const std::string text = Sprint(args...);
    Write(a, level, "{}", fmt::make_format_args(text));
  }
}

}  // namespace detail

class singLogger {
 public:
  template <typename... Args>
  void Trace(const Args&... args) const { detail::LogValues(LogLevel::Debug, args...); }
  template <typename... Args>
  void Debug(const Args&... args) const { detail::LogValues(LogLevel::Debug, args...); }
  template <typename... Args>
  void Info(const Args&... args) const { detail::LogValues(LogLevel::Info, args...); }
  template <typename... Args>
  void Warn(const Args&... args) const { detail::LogValues(LogLevel::Warning, args...); }
  template <typename... Args>
  void Error(const Args&... args) const { detail::LogValues(LogLevel::Error, args...); }
  template <typename... Args>
  [[noreturn]] void Fatal(const Args&... args) const { detail::Fatal(detail::Sprint(args...)); }
  template <typename... Args>
  [[noreturn]] void Panic(const Args&... args) const { detail::Fatal(detail::Sprint(args...)); }

  // The context is ignored.
  template <typename Ctx, typename... Args>
  void TraceContext(const Ctx&, const Args&... args) const { Trace(args...); }
  template <typename Ctx, typename... Args>
  void DebugContext(const Ctx&, const Args&... args) const { Debug(args...); }
  template <typename Ctx, typename... Args>
  void InfoContext(const Ctx&, const Args&... args) const { Info(args...); }
  template <typename Ctx, typename... Args>
  void WarnContext(const Ctx&, const Args&... args) const { Warn(args...); }
  template <typename Ctx, typename... Args>
  void ErrorContext(const Ctx&, const Args&... args) const { Error(args...); }
  template <typename Ctx, typename... Args>
  [[noreturn]] void FatalContext(const Ctx&, const Args&... args) const { Fatal(args...); }
  template <typename Ctx, typename... Args>
  [[noreturn]] void PanicContext(const Ctx&, const Args&... args) const { Panic(args...); }
};

// For the inbound stream-multiplexing service, whose info messages are chatter.
class singInfoToDebugLogger : public singLogger {
 public:
  template <typename... Args>
  void Info(const Args&... args) const { Debug(args...); }
  template <typename Ctx, typename... Args>
  void InfoContext(const Ctx&, const Args&... args) const { Debug(args...); }
};

inline constexpr singLogger SingLogger{};
inline constexpr singInfoToDebugLogger SingInfoToDebugLogger{};

}  // namespace drovane::log
