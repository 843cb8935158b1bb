#pragma once

// The kernel's log lines as a test sees them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace kalvento::testing {

// Every log event published while it lives.
class LogCapture {
 public:
  // Lines still queued from before are printed first, not captured.
  LogCapture() : sub_((drovane::log::Flush(), drovane::log::Subscribe())) {}
  ~LogCapture() { drovane::log::UnSubscribe(sub_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The payloads so far (every event queued before the call included).
  std::vector<std::string> Lines(std::optional<drovane::log::LogLevel> level = std::nullopt) {
    drovane::log::Flush();
    while (auto e = sub_.TryRead()) events_.push_back(std::move(*e));
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (!level || e.LogLevel == *level) out.push_back(e.Payload);
    return out;
  }
  // How many payloads (of the level, when given) contain the text.
  int Count(const std::string& text, std::optional<drovane::log::LogLevel> level = std::nullopt) {
    int n = 0;
    for (const auto& l : Lines(level))
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  // Waits, up to timeout, for the next payload that pred accepts, in the
  // order logged, after those that Next gave or passed over before; nullopt
  // when none came in time.
  std::optional<std::string> Next(const std::function<bool(const std::string&)>& pred,
                                  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (next_ < events_.size()) {
        const auto& payload = events_[next_++].Payload;
        if (pred(payload)) return payload;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      if (auto e = sub_.Read(std::chrono::milliseconds(100))) events_.push_back(std::move(*e));
    }
  }
  // The next payload that starts with prefix.
  std::optional<std::string> Next(std::string_view prefix) {
    return Next([prefix](const std::string& m) { return m.starts_with(prefix); });
  }

 private:
  drovane::log::Subscription sub_;
  std::vector<drovane::log::Event> events_;
  std::size_t next_ = 0;  // the first event Next has not looked at
};

}  // namespace kalvento::testing
