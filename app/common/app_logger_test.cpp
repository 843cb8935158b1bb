/*
 * Checks the logger in three layers: LogRepeatSuppressor and logTimestamp() with made-up times,
 * CommonPrint through LoggerTest, and RotatingLogWriter through WriterTest on real files in a
 * temporary directory. Files are written on the pool's thread, so a test awaits flush() or
 * Drained() before it reads one. LoggerTest replaces the clock, the console and the flush delay,
 * which makes stamps exact and repeats quick to check.
 */
#include "common/app_logger.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QCoroFuture>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using namespace std::chrono;
using testing::Await;
using testing::Eventually;
using testing::ReadAll;

// Wraps the future in a task, the form flush() also gives to Await.
QCoro::Task<void> Drained(const RotatingLogWriter& w) {
  QFuture<void> done = w.drained();
  co_await done;
}

system_clock::time_point At(qint64 us) { return system_clock::time_point(microseconds(us)); }

TEST(LogRepeatSuppressor, FoldsRepeatsWithinTheWindowOfTheLastOne) {
  LogRepeatSuppressor s;
  const auto t0 = At(1'000'000'000'000);
  EXPECT_EQ(s.add("a", LogLevel::info, t0), (QList<SafeLogEmission>{{"a", LogLevel::info}}));
  EXPECT_TRUE(s.add("a", LogLevel::info, t0 + seconds(4)).isEmpty());
  // Inclusive at exactly five seconds after the latest repeat, not the first.
  EXPECT_TRUE(s.add("a", LogLevel::info, t0 + seconds(9)).isEmpty());
  // Another level: the count line first, then the text.
  EXPECT_EQ(s.add("a", LogLevel::error, t0 + seconds(10)),
            (QList<SafeLogEmission>{{"[APP] previous_log_repeated count=2", LogLevel::info}, {"a", LogLevel::error}}));
  // Six seconds later the same text is written again, nothing was folded.
  EXPECT_EQ(s.add("a", LogLevel::error, t0 + seconds(16)), (QList<SafeLogEmission>{{"a", LogLevel::error}}));
  // Another text at the same instant; nothing was folded, so no count line precedes it.
  EXPECT_EQ(s.add("b", LogLevel::error, t0 + seconds(16)), (QList<SafeLogEmission>{{"b", LogLevel::error}}));
  // One microsecond past the window, so the text is written again.
  EXPECT_TRUE(s.add("b", LogLevel::error, t0 + seconds(16) + microseconds(5'000'001)).size() == 1);
  EXPECT_TRUE(s.flush().isEmpty());
  // The same instant counts as a repeat, and the count line keeps the warning level.
  s.add("c", LogLevel::warning, t0);
  s.add("c", LogLevel::warning, t0);
  EXPECT_EQ(s.flush(), (QList<SafeLogEmission>{{"[APP] previous_log_repeated count=1", LogLevel::warning}}));
  EXPECT_EQ(s.add("c", LogLevel::warning, t0).size(), 1);  // after flush it is written again
}

TEST(LogTimestamp, UtcWithMillisecondsAndMicrosecondsWhenPresent) {
  EXPECT_EQ(logTimestamp(At(1'700'000'000'123'000)), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(logTimestamp(At(1'700'000'000'123'456)), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(logTimestamp(At(1'700'000'000'000'001)), "2023-11-14T22:13:20.000001Z");
  EXPECT_EQ(logTimestamp(At(0)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(logTimestamp(At(951'868'799'999'999)), "2000-02-29T23:59:59.999999Z");
  // Rounding towards zero would put this on 1970-01-01.
  EXPECT_EQ(logTimestamp(At(-1)), "1969-12-31T23:59:59.999999Z");
}

class LoggerTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  QString logs_ = dir_.filePath("logs");
  qint64 now_us_ = 1'700'000'000'000'000;
  QStringList console_;
  // Declared last because its callbacks use now_us_ and console_. The clock stands still, so equal
  // texts in a row fall within the window.
  CommonPrint print_{{[this] { return At(now_us_); }, milliseconds(50),
                      [this](const QString& t) { console_.append(t); }}};

  QStringList FileLines(const QString& name = "app.log") {
    QStringList lines = QString::fromUtf8(ReadAll(logs_ + "/" + name)).split('\n');
    // The line feed that ends the last line leaves an empty part after the split.
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
  }
  // Drops the stamp and the level, the first two fields.
  static QString Text(const QString& line) { return line.section(' ', 2); }
};

TEST_F(LoggerTest, LinesAreStampedRedactedAndPrefixed) {
  print_.configurePersistentDirectory(logs_);
  print_.log("login password: hunter2", LogLevel::warning);
  EXPECT_EQ(print_.logEntry({LogLevel::error, "core says hi", ""}), "core says hi");
  Await(print_.flush());
  EXPECT_EQ(FileLines(), (QStringList{"2023-11-14T22:13:20.000Z warning [APP] login password=<REDACTED>",
                                      "2023-11-14T22:13:20.000Z error core says hi"}));
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(logs_ + "/app.log").constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, RepeatsFoldAndTheCountFollowsAfterTheDelay) {
  print_.configurePersistentDirectory(logs_);
  for (int i = 0; i < 3; ++i) print_.log("same");
  // The first text is printed at once; the two folded ones wait for the 50 ms timer.
  EXPECT_EQ(console_, QStringList{"[APP] same"});
  ASSERT_TRUE(Eventually([&] { return console_.size() == 2; }));
  EXPECT_EQ(console_[1], "[APP] previous_log_repeated count=2");
  print_.log("same");  // after the count line it is a new text again
  EXPECT_EQ(console_.size(), 3);
  Await(print_.flush());
  // The text, the count line and the text again; flush() had nothing folded to add.
  EXPECT_EQ(FileLines().size(), 3);
}

TEST_F(LoggerTest, LongTextsAreCut) {
  const QString text(20000, QLatin1Char('x'));
  const QString out = print_.logEntry({LogLevel::info, text, ""});
  // The marker follows the 16384 characters and is not counted in them.
  EXPECT_EQ(out, QString(16384, QLatin1Char('x')) + " <TRUNCATED>");
}

TEST_F(LoggerTest, EarlyBufferKeepsTheLatest100InOrder) {
  // One more than the buffer holds, so "early 0" is lost.
  for (int i = 0; i < 101; ++i) print_.log(QStringLiteral("early %1").arg(i));
  EXPECT_EQ(print_.bufferedLines(), 100);
  print_.configurePersistentDirectory(logs_);
  print_.log("late");
  print_.configurePersistentDirectory(logs_ + "/");  // the same directory: nothing twice
  Await(print_.flush());
  const QStringList lines = FileLines();
  ASSERT_EQ(lines.size(), 101);
  EXPECT_EQ(Text(lines[0]), "[APP] early 1");
  EXPECT_EQ(Text(lines[99]), "[APP] early 100");
  EXPECT_EQ(Text(lines[100]), "[APP] late");
  EXPECT_EQ(print_.bufferedLines(), 0);
}

TEST_F(LoggerTest, TheInAppListHearsOnlyAfterAttach) {
  QList<Log> seen;
  print_.log("before");
  print_.attach([&](const Log& l) { seen.append(l); });
  print_.log("after", LogLevel::error);
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].payload, "[APP] after");
  EXPECT_EQ(seen[0].logLevel, LogLevel::error);
  // Only the length is checked, as the text is in local time: yyyy-MM-dd HH:mm:ss has 19
  // characters.
  EXPECT_EQ(seen[0].dateTime.size(), 19);
}

TEST_F(LoggerTest, FlushWithoutWriterCompletesAtOnce) {
  // Without a writer the coroutine never suspends, so no event loop is needed.
  auto task = print_.flush();
  EXPECT_TRUE(task.isReady());
}

class WriterTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  QString path(const QString& name) { return dir_.filePath(name); }
  // Returns void because ASSERT_TRUE needs it; the file is closed when f goes out of scope.
  void Fill(const QString& name, qint64 size, char c) {
    QFile f(path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, c));
  }
};

TEST_F(WriterTest, RotatesBeforeALineThatWouldPassTheLimit) {
  // Each old file is filled with its own number, so the contents show where it moved: the 1s end
  // up in .2.
  for (int n = 1; n <= 4; ++n) Fill(QStringLiteral("app.log.%1").arg(n), 10, '0' + n);
  Fill("app.log", 2'000'000, 'L');
  RotatingLogWriter w(dir_.path());
  // 99,999 characters and a line feed make 100,000 bytes, which with the 2,000,000 already there
  // pass 2,097,152.
  w.write(QString(99'999, QLatin1Char('n')));
  Await(Drained(w));
  EXPECT_EQ(ReadAll(path("app.log")), QByteArray(99'999, 'n') + '\n');
  EXPECT_EQ(ReadAll(path("app.log.1")).size(), 2'000'000);
  EXPECT_EQ(ReadAll(path("app.log.2")), QByteArray(10, '1'));
  EXPECT_EQ(ReadAll(path("app.log.4")), QByteArray(10, '3'));  // the old .4 is gone
  EXPECT_FALSE(QFile::exists(path("app.log.5")));
  EXPECT_EQ(w.failedWrites(), 0);
}

TEST_F(WriterTest, AnOversizedLineIsCutWithoutRotation) {
  RotatingLogWriter w(dir_.path());
  w.write(QString(3 * 1024 * 1024, QLatin1Char('z')));
  Await(Drained(w));
  // 3,145,728 characters are cut to exactly the limit, and with no file there yet nothing is
  // rotated.
  EXPECT_EQ(ReadAll(path("app.log")).size(), RotatingLogWriter::kSizeLimit);
  EXPECT_FALSE(QFile::exists(path("app.log.1")));
  EXPECT_EQ(w.truncatedLines(), 1);
}

TEST_F(WriterTest, DropsLinesWhile500ArePending) {
  RotatingLogWriter w(dir_.path());
  QSemaphore gate;
  // Holds the one writing thread in its first append, so no write finishes and pending stays at
  // 500.
  w.setBeforeAppend([&] { gate.acquire(); });
  for (int i = 0; i < 500; ++i) w.write(QStringLiteral("line %1").arg(i));
  EXPECT_EQ(w.pending(), 500);
  w.write("one too many");
  EXPECT_EQ(w.droppedLines(), 1);
  // Must come before Drained(), whose job waits behind the 500 held ones.
  gate.release(500);
  Await(Drained(w));
  const QList<QByteArray> lines = ReadAll(path("app.log")).split('\n');
  ASSERT_EQ(lines.size(), 501);  // 500 lines and the empty rest after the last line feed
  EXPECT_EQ(lines[0], "line 0");
  EXPECT_EQ(lines[499], "line 499");
  EXPECT_EQ(w.pending(), 0);
}

TEST_F(WriterTest, AFailedAppendLosesOneLineAndCountsIt) {
  Fill("blocker", 1, 'x');
  RotatingLogWriter w(path("blocker"));  // a file where the directory should be
  w.write("lost");
  // The failure shows only in the counter; neither write() nor the wait throws.
  Await(Drained(w));
  EXPECT_EQ(w.failedWrites(), 1);
}

}  // namespace
}  // namespace kalvento
