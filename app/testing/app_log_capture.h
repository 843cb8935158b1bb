#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "common/app_logger.h"
#include "models/live.h"

namespace kalvento::testing {

// The log lines of the process logger while it lives.
struct LogCapture {
  QList<Log> lines;
  LogCapture() {
    commonPrint().attach([this](const Log& l) { lines.append(l); });
  }
  ~LogCapture() { commonPrint().attach({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Lines starting with start, of the level or of any.
  int count(std::optional<LogLevel> level, const QString& start) const {
    int n = 0;
    for (const Log& l : lines) n += (!level || l.logLevel == *level) && l.payload.startsWith(start);
    return n;
  }
  int count(const QString& start) const { return count(std::nullopt, start); }
  bool any(const QString& part) const {
    for (const Log& l : lines) {
      if (l.payload.contains(part)) return true;
    }
    return false;
  }
};

}  // namespace kalvento::testing
