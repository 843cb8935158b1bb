#pragma once

// The kernel's log lines as a test sees them.

#include <optional>
#include <string>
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

 private:
  drovane::log::Subscription sub_;
  std::vector<drovane::log::Event> events_;
};

}  // namespace kalvento::testing
