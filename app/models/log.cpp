/*
 * Maps log levels to words and back, and stamps the app's own entries; the way back compares
 * against name(), so both directions share one list of words.
 */
#include "models/log.h"

#include <QDateTime>

namespace kalvento {

QString name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return QStringLiteral("debug");
    case LogLevel::info: return QStringLiteral("info");
    case LogLevel::warning: return QStringLiteral("warning");
    case LogLevel::error: return QStringLiteral("error");
    case LogLevel::silent: return QStringLiteral("silent");
  }
  // Only a number cast to LogLevel that matches no enumerator gets here.
  return QStringLiteral("info");
}

std::optional<LogLevel> logLevelFromName(const QString& word) {
  for (LogLevel l : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error, LogLevel::silent}) {
    if (name(l) == word) return l;
  }
  return std::nullopt;
}

Log Log::app(const QString& payload) {
  // ISO text such as 2024-05-01T10:20:30 has 19 characters, so left(19) ends at the seconds.
  return {LogLevel::info, payload, QDateTime::currentDateTime().toString(Qt::ISODate).replace(QLatin1Char('T'), QLatin1Char(' ')).left(19)};
}

}  // namespace kalvento
