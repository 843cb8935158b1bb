#pragma once

#include <QString>
#include <optional>

namespace kalvento {

enum class LogLevel { debug, info, warning, error, silent };

// The level's word: debug, info, warning, error, silent.
QString name(LogLevel level);
std::optional<LogLevel> logLevelFromName(const QString& word);

// One entry of the in-app log list, or a core event handed to the logger.
struct Log {
  LogLevel logLevel = LogLevel::info;
  QString payload;
  QString dateTime;  // local "yyyy-MM-dd HH:mm:ss"

  // An info entry stamped with the current local time.
  static Log app(const QString& payload);
  bool operator==(const Log&) const = default;
};

}  // namespace kalvento
