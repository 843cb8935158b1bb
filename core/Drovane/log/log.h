#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error/error.h"
#include "common/observable/observable.h"

namespace drovane::log {

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

// "debug", "info", "warning", "error", "silent"; "unknown" for other numbers.
std::string_view String(LogLevel level) noexcept;
// Text encoding for configuration documents: the name text.
inline std::string_view MarshalText(LogLevel level) noexcept { return String(level); }
// Case-insensitive; on failure (kInvalidLogLevel) the level keeps its value.
[[nodiscard]] Error UnmarshalText(LogLevel& level, std::string_view text);
extern const Error kInvalidLogLevel;  // "invalid log-level"

// JSON: the level's text.
template <typename BasicJsonType>
void to_json(BasicJsonType& j, const LogLevel& level) {
  j = std::string(String(level));
}
template <typename BasicJsonType>
void from_json(const BasicJsonType& j, LogLevel& level) {
  const auto& text = j.template get_ref<const typename BasicJsonType::string_t&>();
  if (Error err = UnmarshalText(level, text)) throw BasicJsonType::other_error::create(501, err.text(), &j);
}

// One published message.
struct Event {
  log::LogLevel LogLevel = log::LogLevel::Info;
  std::string Payload;

  std::string_view Type() const noexcept { return String(LogLevel); }
};

// JSON: {"LogLevel": level text, "Payload": message}.
template <typename BasicJsonType>
void to_json(BasicJsonType& j, const Event& event) {
  j = BasicJsonType::object();
  j["LogLevel"] = std::string(event.Type());
  j["Payload"] = event.Payload;
}

using Subscription = observable::Subscription<Event>;

namespace detail {
// Bits 0-7: the kernel's level; bits 8 and up: the number of subscribers.
// One word, so a call that nobody wants costs one load.
extern std::atomic<std::uint32_t> g_state;
inline constexpr std::uint32_t kLevelMask = 0xff;
inline constexpr int kSubscriberShift = 8;
inline constexpr unsigned kPrint = 1;
inline constexpr unsigned kPublish = 2;

// What a call at this level must do: kPrint, kPublish, both or neither.
inline unsigned Admit(LogLevel level) noexcept {
  const std::uint32_t s = g_state.load(std::memory_order_relaxed);
  return (static_cast<std::uint32_t>(level) >= (s & kLevelMask) ? kPrint : 0u) |
         ((s >> kSubscriberShift) != 0 ? kPublish : 0u);
}

// Formats and queues one message for the log thread; never blocks or throws.
void Write(unsigned admit, LogLevel level, fmt::string_view format, fmt::format_args args) noexcept;
// Prints at the fatal level and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message) noexcept;
}  // namespace detail

// The kernel's level (initially info): a message is printed when its level is
// at least this one; silent prints nothing. Events are published whatever the level.
inline LogLevel Level() noexcept {
  return static_cast<LogLevel>(detail::g_state.load(std::memory_order_relaxed) & detail::kLevelMask);
}
// Levels outside debug..silent are clamped to the nearest one.
void SetLevel(LogLevel level) noexcept;

// A log call never blocks: it queues the event for the log thread, which
// prints it and hands it to every subscriber. Events of one thread keep that
// thread's order. When the queue is full the event is dropped and counted,
// and the count is reported in a later line.
template <typename... Args>
void Debugln(fmt::format_string<Args...> format, Args&&... args) {
  if (unsigned a = detail::Admit(LogLevel::Debug)) detail::Write(a, LogLevel::Debug, format, fmt::make_format_args(args...));
}
template <typename... Args>
void Infoln(fmt::format_string<Args...> format, Args&&... args) {
  if (unsigned a = detail::Admit(LogLevel::Info)) detail::Write(a, LogLevel::Info, format, fmt::make_format_args(args...));
}
template <typename... Args>
void Warnln(fmt::format_string<Args...> format, Args&&... args) {
  if (unsigned a = detail::Admit(LogLevel::Warning))
    detail::Write(a, LogLevel::Warning, format, fmt::make_format_args(args...));
}
template <typename... Args>
void Errorln(fmt::format_string<Args...> format, Args&&... args) {
  if (unsigned a = detail::Admit(LogLevel::Error)) detail::Write(a, LogLevel::Error, format, fmt::make_format_args(args...));
}
// Prints whatever the level (nothing is published) and ends the process with
// status 1 without clean-up. Lines queued before it are printed first.
template <typename... Args>
[[noreturn]] void Fatalln(fmt::format_string<Args...> format, Args&&... args) {
  detail::Fatal(fmt::vformat(format, fmt::make_format_args(args...)));
}

// A new subscriber of the kernel's log: it receives every event logged after
// Subscribe returns, in order, as long as it keeps draining (see
// observable::kMaxPending); one that falls further behind is dropped and its
// stream ends.
Subscription Subscribe();
void UnSubscribe(const Subscription& subscription);

// Waits until every event queued before the call has been printed and handed
// to the subscribers.
void Flush();

}  // namespace drovane::log

template <>
struct fmt::formatter<drovane::log::LogLevel> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(drovane::log::LogLevel level, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(drovane::log::String(level), ctx);
  }
};
