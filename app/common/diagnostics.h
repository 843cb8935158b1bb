#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QCoroTask>
#include <nlohmann/json.hpp>
#include <optional>

#include "models/live.h"

namespace kalvento {

// The state snapshot of a bundle's runtime record.
struct DiagnosticContext {
  QString osVersion;
  QString architecture;
  QString coreStatus;
  QString proxyMode;
  bool systemProxyEnabled = false;
  bool tunRequested = false;
  bool tunActive = false;
  bool connectionStarted = false;
  int failedLogWrites = 0;
  int droppedLogLines = 0;
  int truncatedLogLines = 0;
  std::optional<bool> previousUncleanExit;
  bool sessionStorageFailed = false;

  nlohmann::ordered_json toJson() const;
};

// "logs/session.log": "<date-time> <level> <payload>" lines, redacted for the bundle.
QString _encodeSessionLogs(const QList<Log>& entries);

// The ZIP archive a user saves and sends to support by hand: manifest,
// notes, the in-app entries and the rotated log files, all redacted. Log
// files over 2 MiB or unreadable are named as skipped instead.
QCoro::Task<QByteArray> buildDiagnosticBundle(QString appVersion, QString buildNumber,
                                              std::optional<QString> logsDirectory, QList<Log> entries,
                                              std::optional<DiagnosticContext> context = std::nullopt);

// A marker in the logs directory while the app runs: left behind by a run
// that did not end with the orderly exit.
class DiagnosticSession {
 public:
  void start(const QString& logsDirectory);
  void close();
  std::optional<bool> previousUncleanExit() const { return previous_unclean_exit_; }
  bool storageFailed() const { return storage_failed_; }

 private:
  std::optional<QString> marker_;
  std::optional<bool> previous_unclean_exit_;
  bool storage_failed_ = false;
};

DiagnosticSession& diagnosticSession();

enum class DiagnosticLogSource { all, api, subscription, app, core };
DiagnosticLogSource diagnosticSource(const Log& entry);

struct DiagnosticLogFilter {
  DiagnosticLogSource source = DiagnosticLogSource::all;
  QSet<LogLevel> levels;  // empty: every level

  bool matches(const Log& entry) const;
  DiagnosticLogFilter copyWith(std::optional<QSet<LogLevel>> newLevels,
                               std::optional<DiagnosticLogSource> newSource = std::nullopt) const;
};
QList<Log> filteredBy(const QList<Log>& entries, const DiagnosticLogFilter& filter);

inline size_t qHash(LogLevel l, size_t seed = 0) { return ::qHash(static_cast<int>(l), seed); }

}  // namespace kalvento
