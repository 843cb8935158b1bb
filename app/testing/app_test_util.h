#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace kalvento::testing {

// Runs the event loop until the predicate holds or the bound passes; false
// when it never held.
inline bool Eventually(const std::function<bool()>& pred, int ms = 5000) {
  QDeadlineTimer deadline(ms);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Lets queued deliveries run for a short while (to see that nothing arrives).
inline void Settle(int ms = 50) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Builds a database file with the sqlite3 command-line tool from SQL text.
inline void BuildWithSqlite3(const QString& path, const QByteArray& sql) {
  QProcess p;
  p.start(QStringLiteral("sqlite3"), {path});
  ASSERT_TRUE(p.waitForStarted(10000)) << "sqlite3 did not start";
  p.write(sql);
  p.closeWriteChannel();
  ASSERT_TRUE(p.waitForFinished(10000));
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

inline QByteArray ReadAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

}  // namespace kalvento::testing
