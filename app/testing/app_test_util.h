#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QThreadPool>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoroTask>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "database/database.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace kalvento::testing {

// The ids of records, in order.
template <class T>
QList<qint64> Ids(const QList<T>& items) {
  QList<qint64> out;
  out.reserve(items.size());
  for (const auto& i : items) out.append(i.id);
  return out;
}

// Changes one bit in the middle of a file (a tampered executable); false
// when it cannot be opened.
inline bool FlipMiddleBit(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadWrite)) return false;
  const qint64 at = f.size() / 2;
  char c = 0;
  f.seek(at);
  f.getChar(&c);
  f.seek(at);
  return f.putChar(static_cast<char>(c ^ 0x01));
}

// Runs the event loop until the deadline passes or, when given, done holds;
// true when done held. It sleeps until an event comes between checks (a
// bounded processEvents returns at once when none is queued, and the loop
// kept a core busy); a tick wakes it for conditions that no event of this
// process announces, such as a file another process writes.
inline bool RunEventsUntil(const QDeadlineTimer& deadline, const std::function<bool()>& done = {}) {
  QTimer tick;
  tick.start(5);
  for (;;) {
    if (done && done()) return true;
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}

// Runs the event loop until the predicate holds or the bound passes; false
// when it never held.
inline bool Eventually(const std::function<bool()>& pred, int ms = 5000) {
  return RunEventsUntil(QDeadlineTimer(ms), pred);
}

namespace detail {
template <class T>
struct AwaitState {
  QEventLoop loop;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr failure;
};

template <class T>
QCoro::Task<void> Drive(QCoro::Task<T> task, std::shared_ptr<AwaitState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value = true;
    } else {
      state->value = co_await std::move(task);
    }
  } catch (...) {
    state->failure = std::current_exception();
  }
  state->done = true;
  state->loop.quit();
}
}  // namespace detail

// Runs the event loop until the task completes and gives its result, or
// rethrows what it threw. A task still running after the bound stops the
// test program: its frame may still point at the caller's locals.
template <class T>
T Await(QCoro::Task<T> task, int ms = 20000) {
  auto state = std::make_shared<detail::AwaitState<T>>();
  QCoro::Task<void> driver = detail::Drive<T>(std::move(task), state);
  if (!state->done) {
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &state->loop, &QEventLoop::quit);
    bound.start(ms);
    state->loop.exec();
    if (!state->done) {
      std::fprintf(stderr, "Await: the task did not complete within %d ms\n", ms);
      std::abort();
    }
  }
  if (state->failure) std::rethrow_exception(state->failure);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

// Runs fn with the engine on the database's worker and waits for it: fn may
// capture the test's locals by reference, as they outlive the wait.
template <class F>
auto OnWorker(Database& db, F fn) {
  return Await(db.run(std::move(fn)));
}

// Holds every thread of the global pool while it lives: work handed to the
// pool waits, work done on the event loop does not.
class PoolBlock {
 public:
  PoolBlock() : state_(std::make_shared<State>()) {
    QThreadPool* pool = QThreadPool::globalInstance();
    count_ = pool->maxThreadCount();
    for (int i = 0; i < count_; ++i) {
      pool->start([state = state_] {
        state->started.release();
        state->gate.acquire();
      });
    }
    state_->started.acquire(count_);
  }
  ~PoolBlock() { release(); }
  void release() {
    if (count_ > 0) state_->gate.release(std::exchange(count_, 0));
  }
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;

 private:
  struct State {
    QSemaphore started;
    QSemaphore gate;
  };
  std::shared_ptr<State> state_;
  int count_ = 0;
};

// Lets queued deliveries run for a short while (to see that nothing arrives).
inline void Settle(int ms = 50) { RunEventsUntil(QDeadlineTimer(ms)); }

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
