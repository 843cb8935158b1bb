#pragma once

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QCoroTask>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "models/live.h"

namespace kalvento {

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// One text ready to be emitted: redacted and cut already.
struct SafeLogEmission {
  QString text;
  LogLevel level = LogLevel::info;
  bool operator==(const SafeLogEmission&) const = default;
};

// Folds a text repeated at one level within the window of its last repeat
// into one count line.
class LogRepeatSuppressor {
 public:
  static constexpr std::chrono::microseconds kWindow{5'000'000};

  QList<SafeLogEmission> add(const QString& text, LogLevel level, std::chrono::system_clock::time_point at);
  // The pending count line, if any, and a fresh start.
  QList<SafeLogEmission> flush();
  int repeatCount() const { return count_; }

 private:
  std::optional<QString> last_text_;
  std::optional<LogLevel> last_level_;
  std::optional<std::chrono::system_clock::time_point> last_time_;
  int count_ = 0;
};

// Appends lines to <directory>/app.log off the event loop, one at a time in
// the order queued, rotating through app.log.1 .. app.log.4 so that no file
// passes the size limit. Files are made with mode 0600: they hold node names
// and domains. Failures lose one line and are counted, never reported.
class RotatingLogWriter {
 public:
  static constexpr qint64 kSizeLimit = 2'097'152;
  static constexpr int kFiles = 5;
  static constexpr int kMaxPending = 500;

  explicit RotatingLogWriter(QString directory, QString fileName = QStringLiteral("app.log"),
                             qint64 sizeLimit = kSizeLimit, int files = kFiles);

  const QString& directory() const;
  QString filePath() const;
  // Queues the line and returns at once; dropped (and counted) while 500
  // writes are pending.
  void write(const QString& line);
  // Completes once every line queued before the call is in the file.
  QFuture<void> drained() const;

  int failedWrites() const;
  int truncatedLines() const;
  int droppedLines() const;
  int pending() const;

  // Test seam: runs on the writing thread before each append.
  void setBeforeAppend(std::function<void()> hook);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The app's one logger: redacts, cuts, folds repeats, prints to the console,
// writes the rotating file (lines wait in a 100-line buffer until the
// directory is known) and, once the app has started, feeds the in-app list.
class CommonPrint : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxTextLength = 16384;
  static constexpr int kEarlyBufferLines = 100;

  struct Options {
    LogClock clock;                                    // default: the system clock
    std::chrono::milliseconds repeatFlushDelay{5000};  // when the count line follows the last repeat
    std::function<void(const QString&)> console;       // default: standard error
  };

  CommonPrint();
  explicit CommonPrint(Options options);
  ~CommonPrint() override;

  // An app text: "[APP] " + text.
  void log(const QString& text, LogLevel logLevel = LogLevel::info);
  // A core event: its payload at its level, no prefix; gives the processed text.
  QString logEntry(const Log& entry);
  // Emits a pending count line; completes when every queued line is in the file.
  QCoro::Task<void> flush();
  void configurePersistentDirectory(const QString& directory);
  // The in-app list, from the moment the app has finished starting.
  void attach(std::function<void(const Log&)> sink);

  RotatingLogWriter* writer() const { return writer_.get(); }
  int bufferedLines() const { return static_cast<int>(early_.size()); }

 private:
  QString process(const QString& text, LogLevel level);
  void emitLine(const SafeLogEmission& e);
  void flushRepeatedLogs();
  std::chrono::system_clock::time_point now() const;

  Options options_;
  LogRepeatSuppressor suppressor_;
  QTimer* flush_timer_ = nullptr;
  std::unique_ptr<RotatingLogWriter> writer_;
  QStringList early_;
  std::function<void(const Log&)> sink_;
};

// The process's logger.
CommonPrint& commonPrint();

// "2026-12-15T19:03:55.123Z", or with microseconds "…55.123456Z" when they are not zero.
QString logTimestamp(std::chrono::system_clock::time_point at);

}  // namespace kalvento
