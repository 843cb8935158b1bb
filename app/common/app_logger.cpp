/*
 * Turns app and core texts into log lines. process() redacts and cuts a text and passes it through
 * LogRepeatSuppressor; what comes out goes through emitLine() to the console, to the rotating file
 * or the early buffer, and to the attached sink. File work runs as jobs on one pool thread, which
 * share the writer's State. CommonPrint has no lock and makes its timers as its own children, so
 * its calls belong on the thread it lives in.
 */
#include "common/app_logger.h"

#include <QDateTime>
#include <QDir>
#include <QPromise>
#include <QThreadPool>
#include <QCoroFuture>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/app_error.h"
#include "common/file_ext.h"
#include "common/redaction.h"

namespace kalvento {

namespace {

// One thread for every writer: lines of one writer reach its file in order,
// and no append overlaps a rotation.
QThreadPool& LogWritingPool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(1);
    // The thread never expires and the pool is never deleted, so no static destructor takes it
    // away from a late line.
    p->setExpiryTimeout(-1);
    return p;
  }();
  return *pool;
}

bool FileExists(const QByteArray& path) {
  struct stat st;
  return ::stat(path.constData(), &st) == 0;
}

}  // namespace

// ---- timestamps ----

QString logTimestamp(std::chrono::system_clock::time_point at) {
  // Formatted by hand: every line carries one, and a formatting call cost
  // about as much as the rest of writing the line.
  using namespace std::chrono;
  // floor, unlike a cast, rounds towards the past: -1 microsecond falls on 1969-12-31 with
  // 23:59:59.999999 left over, so the time of day is never negative.
  const auto us = floor<microseconds>(at);
  const auto day = floor<days>(us);
  const year_month_day date(day);
  const hh_mm_ss<microseconds> time(us - day);
  const int year = static_cast<int>(date.year());
  const int micro = static_cast<int>(time.subseconds().count());
  char text[40];
  int n = 0;
  // Fills from the last digit back, pads with zeros and moves n on: 7 at width 2 gives 07. The
  // value must not be negative.
  const auto digits = [&](long long value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) text[n + i] = static_cast<char>('0' + value % 10);
    n += width;
  };
  if (year < 0 || year > 9999) {
    n = std::snprintf(text, sizeof text, "%04d", year);
  } else {
    digits(year, 4);
  }
  text[n++] = '-';
  digits(static_cast<unsigned>(date.month()), 2);
  text[n++] = '-';
  digits(static_cast<unsigned>(date.day()), 2);
  text[n++] = 'T';
  digits(time.hours().count(), 2);
  text[n++] = ':';
  digits(time.minutes().count(), 2);
  text[n++] = ':';
  digits(time.seconds().count(), 2);
  text[n++] = '.';
  digits(micro / 1000, 3);
  // 123456 gives 123 and then 456; 123000 stops after 123.
  if (micro % 1000 != 0) digits(micro % 1000, 3);
  text[n++] = 'Z';
  return QString::fromLatin1(text, n);
}

// ---- repeat folding ----

QList<SafeLogEmission> LogRepeatSuppressor::add(const QString& text, LogLevel level,
                                                std::chrono::system_clock::time_point at) {
  // A time before the last one, as after a clock set back, is no repeat. Equal texts at 0, 4 and 9
  // seconds fold, since each gap is at most five.
  if (last_text_ && *last_text_ == text && last_level_ == level && last_time_ && at >= *last_time_ &&
      at - *last_time_ <= kWindow) {
    last_time_ = at;  // the window runs from the latest repeat
    ++count_;
    return {};
  }
  // Must run before the fields are set, since flush() clears them; it also puts the old count, at
  // its old level, ahead of the new text.
  QList<SafeLogEmission> out = flush();
  last_text_ = text;
  last_level_ = level;
  last_time_ = at;
  out.append({text, level});
  return out;
}

// Forgets the text even when nothing was folded, so the next add() emits it again. The count
// leaves out the first, emitted text: three equal texts give count=2.
QList<SafeLogEmission> LogRepeatSuppressor::flush() {
  const std::optional<LogLevel> level = last_level_;
  const int count = count_;
  last_text_.reset();
  last_level_.reset();
  last_time_.reset();
  count_ = 0;
  if (count == 0 || !level) return {};
  return {{QStringLiteral("[APP] previous_log_repeated count=%1").arg(count), *level}};
}

// ---- the rotating file ----

struct RotatingLogWriter::State {
  QString directory;
  QString file_name;
  qint64 size_limit;
  int files;
  std::atomic<int> failed{0};
  std::atomic<int> truncated{0};
  std::atomic<int> dropped{0};
  std::atomic<int> pending{0};
  std::function<void()> before_append;  // set before the first write

  QByteArray path() const { return QFile::encodeName(directory + QLatin1Char('/') + file_name); }

  // Shifts from the highest number down so that no rename overwrites a file still to be moved:
  // with five files .4 is deleted, .3 becomes .4, and so on until the live file becomes .1. Gaps
  // are skipped; a failure stops midway and keeps the moves already made.
  bool rotate() {
    const QByteArray p = path();
    const auto numbered = [&](int n) { return p + '.' + QByteArray::number(n); };
    const QByteArray oldest = numbered(files - 1);
    if (FileExists(oldest) && ::unlink(oldest.constData()) != 0) return false;
    for (int n = files - 2; n >= 1; --n) {
      if (FileExists(numbered(n)) && ::rename(numbered(n).constData(), numbered(n + 1).constData()) != 0) return false;
    }
    if (FileExists(p) && ::rename(p.constData(), numbered(1).constData()) != 0) return false;
    return true;
  }

  bool append(QString line) {
    try {
      FileExt::makePrivateDirectories(directory);
    } catch (const AppError&) {
      return false;
    }
    if (!line.endsWith(QLatin1Char('\n'))) line += QLatin1Char('\n');
    QByteArray bytes = line.toUtf8();
    if (bytes.size() > size_limit) {
      truncated.fetch_add(1);
      bytes.truncate(size_limit);
    }
    const QByteArray p = path();
    struct stat st;
    qint64 size = 0;
    if (::stat(p.constData(), &st) == 0) {
      size = st.st_size;
    } else if (errno != ENOENT) {
      return false;
    }
    // An empty file is not rotated. 2,000,000 bytes plus a line of 100,000 pass 2,097,152 and
    // rotate; a sum equal to the limit does not.
    if (size > 0 && size + bytes.size() > size_limit && !rotate()) return false;
    const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);  // a file left by an older start may be open to others
    const char* data = bytes.constData();
    qint64 left = bytes.size();
    bool ok = true;
    // write() may take only part of the data, so the loop goes on from where it stopped. An error
    // midway leaves the start of the line in the file and still counts as a failure.
    while (left > 0) {
      const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      data += n;
      left -= n;
    }
    ::close(fd);
    return ok;
  }
};

RotatingLogWriter::RotatingLogWriter(QString directory, QString fileName, qint64 sizeLimit, int files)
    : state_(std::make_shared<State>()) {
  state_->directory = std::move(directory);
  state_->file_name = std::move(fileName);
  state_->size_limit = sizeLimit;
  state_->files = files;
}

const QString& RotatingLogWriter::directory() const { return state_->directory; }
QString RotatingLogWriter::filePath() const { return state_->directory + QLatin1Char('/') + state_->file_name; }
int RotatingLogWriter::failedWrites() const { return state_->failed.load(); }
int RotatingLogWriter::truncatedLines() const { return state_->truncated.load(); }
int RotatingLogWriter::droppedLines() const { return state_->dropped.load(); }
int RotatingLogWriter::pending() const { return state_->pending.load(); }
void RotatingLogWriter::setBeforeAppend(std::function<void()> hook) { state_->before_append = std::move(hook); }

void RotatingLogWriter::write(const QString& line) {
  if (state_->pending.load() >= kMaxPending) {
    state_->dropped.fetch_add(1);
    return;
  }
  state_->pending.fetch_add(1);
  // The job keeps the state: a writer replaced meanwhile still finishes its lines.
  LogWritingPool().start([state = state_, line] {
    if (state->before_append) state->before_append();
    bool ok = false;
    // An exception must not leave the job, or pending would stay raised and use up a place in the
    // queue.
    try {
      ok = state->append(line);
    } catch (...) {
      ok = false;
    }
    if (!ok) state->failed.fetch_add(1);
    state->pending.fetch_sub(1);
  });
}

// Queues an empty job behind the earlier ones, so it also waits for other writers' lines and
// completes even if some failed. The job holds the promise, as a QPromise destroyed unfinished
// cancels its future.
QFuture<void> RotatingLogWriter::drained() const {
  auto promise = std::make_shared<QPromise<void>>();
  QFuture<void> future = promise->future();
  promise->start();
  LogWritingPool().start([promise] { promise->finish(); });
  return future;
}

// ---- the logger ----

CommonPrint::CommonPrint() : CommonPrint(Options{}) {}

CommonPrint::CommonPrint(Options options) : options_(std::move(options)) {
  if (!options_.console) {
    options_.console = [](const QString& text) {
      QByteArray bytes = text.toUtf8();
      bytes += '\n';
      std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    };
  }
}

CommonPrint::~CommonPrint() = default;

std::chrono::system_clock::time_point CommonPrint::now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

void CommonPrint::log(const QString& text, LogLevel logLevel) { process(QStringLiteral("[APP] ") + text, logLevel); }

QString CommonPrint::logEntry(const Log& entry) { return process(entry.payload, entry.logLevel); }

QString CommonPrint::process(const QString& text, LogLevel level) {
  // Redacted before the cut, so that a secret lying across the limit is still seen whole. The
  // marker comes on top: at most 16384 + 12 characters.
  QString safe = redactLogText(text);
  if (safe.size() > kMaxTextLength) {
    safe.truncate(kMaxTextLength);
    safe += QStringLiteral(" <TRUNCATED>");
  }
  const QList<SafeLogEmission> out = suppressor_.add(safe, level, now());
  if (flush_timer_) {
    flush_timer_->stop();
    flush_timer_->deleteLater();
    flush_timer_ = nullptr;
  }
  // Above zero only if this text was just folded; each further repeat starts the delay anew.
  if (suppressor_.repeatCount() > 0) {
    flush_timer_ = new QTimer(this);
    flush_timer_->setSingleShot(true);
    connect(flush_timer_, &QTimer::timeout, this, &CommonPrint::flushRepeatedLogs);
    flush_timer_->start(options_.repeatFlushDelay);
  }
  for (const SafeLogEmission& e : out) emitLine(e);
  return safe;
}

void CommonPrint::flushRepeatedLogs() {
  if (flush_timer_) {
    flush_timer_->stop();
    // deleteLater, because this may be running inside the timer's own timeout signal.
    flush_timer_->deleteLater();
    flush_timer_ = nullptr;
  }
  for (const SafeLogEmission& e : suppressor_.flush()) emitLine(e);
}

void CommonPrint::emitLine(const SafeLogEmission& e) {
  options_.console(e.text);
  // Read at emission, so a count line carries the time it is written out, not that of the last
  // repeat.
  const auto at = now();
  const QString line = logTimestamp(at) + QLatin1Char(' ') + name(e.level) + QLatin1Char(' ') + e.text;
  if (!writer_) {
    if (early_.size() >= kEarlyBufferLines) early_.removeFirst();
    early_.append(line);
  } else {
    writer_->write(line);
  }
  if (sink_) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
    sink_({e.level, e.text, local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))});
  }
}

QCoro::Task<void> CommonPrint::flush() {
  flushRepeatedLogs();
  if (!writer_) co_return;
  QFuture<void> drained = writer_->drained();
  co_await drained;
}

void CommonPrint::configurePersistentDirectory(const QString& directory) {
  // Compared as absolute paths, so a trailing slash does not start a second writer on the same
  // file.
  if (writer_ && QDir(writer_->directory()).absolutePath() == QDir(directory).absolutePath()) return;
  writer_ = std::make_unique<RotatingLogWriter>(directory);
  // Early lines keep their stamps and go ahead of later ones; at most 100, they fit within the new
  // writer's 500 pending.
  for (const QString& line : early_) writer_->write(line);
  early_.clear();
}

void CommonPrint::attach(std::function<void(const Log&)> sink) { sink_ = std::move(sink); }

CommonPrint& commonPrint() {
  static CommonPrint* instance = new CommonPrint;  // lives as long as the process
  return *instance;
}

}  // namespace kalvento
