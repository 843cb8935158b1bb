/*
 * Checks the timers and what is built on them: throttling, debouncing, retries, time limits,
 * one-time result slots and the bounded list. Most timed cases pass a ManualScheduler and step it
 * to just before a deadline and then onto it, which pins the exact millisecond without waiting.
 * The last cases use the real scheduler, whose callbacks need a running event loop, and there the
 * checks wait for an outcome instead of stepping a clock.
 */
#include "common/timing.h"

#include <gtest/gtest.h>

#include <QThread>
#include <atomic>

#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;

TEST(Throttler, EndOfWindowRunsWithTheOpeningCallsArguments) {
  ManualScheduler clock;
  Throttler t(clock);
  QList<int> runs;
  QList<bool> throttled;
  // Calls come at 0, 100, 200, 300 and 400 ms and the clock ends at 500, still inside the window
  // that the first call opened.
  for (int i = 0; i < 5; ++i) {
    throttled.append(t.call(FunctionTag::updateDelay, [&runs, i] { runs.append(i); }));
    clock.advance(milliseconds(100));
  }
  EXPECT_EQ(throttled, (QList<bool>{false, true, true, true, true}));
  EXPECT_TRUE(runs.isEmpty());
  clock.advance(milliseconds(100));  // 600 ms after the first call
  EXPECT_EQ(runs, QList<int>{0});
  EXPECT_FALSE(t.call(FunctionTag::updateDelay, [&runs] { runs.append(9); }));  // a new window
  // Cancelling removes the key as well as its timer, so the 9 is not run by the long advance that
  // follows.
  t.cancel(FunctionTag::updateDelay);  // drops the pending run
  clock.advance(milliseconds(1000));
  EXPECT_EQ(runs, QList<int>{0});
}

TEST(Throttler, FireRunsAtTheStartOfEachWindow) {
  ManualScheduler clock;
  Throttler t(clock);
  int runs = 0;
  // With fire set, the function runs inside the call itself, and the timer started afterwards only
  // frees the key.
  EXPECT_FALSE(t.call("k", [&] { ++runs; }, milliseconds(600), true));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(t.call("k", [&] { ++runs; }, milliseconds(600), true));
  EXPECT_FALSE(t.call("other", [&] { ++runs; }, milliseconds(600), true));  // keys are apart
  // A timer due exactly at the new time is run, so after 600 ms the key is free again.
  clock.advance(milliseconds(600));
  EXPECT_FALSE(t.call("k", [&] { ++runs; }, milliseconds(600), true));
  EXPECT_EQ(runs, 3);
}

TEST(Debouncer, OnlyTheLastCallOfAQuietPeriodRuns) {
  ManualScheduler clock;
  Debouncer d(clock);
  QList<int> runs;
  // Each call cancels the one before and starts a fresh 600 ms. The last comes at 400 ms, so the
  // run is due at 1000; the clock stands at 500 after the loop and at 999 after the next step.
  for (int i = 0; i < 5; ++i) {
    d.call(FunctionTag::savePreferences, [&runs, i] { runs.append(i); });
    clock.advance(milliseconds(100));
  }
  clock.advance(milliseconds(499));
  EXPECT_TRUE(runs.isEmpty());
  clock.advance(milliseconds(1));  // 600 ms after the last call
  EXPECT_EQ(runs, QList<int>{4});
}

// Gives the number of the run as its result, so a test can tell from the value which attempt was
// returned.
QCoro::Task<int> Counted(int* calls) {
  ++*calls;
  co_return *calls;
}

// The co_return after the throw is what makes this a coroutine, so the error is kept in the task
// and thrown when it is awaited rather than at the call.
QCoro::Task<int> Failing() {
  throw AppError("E", "task failed");
  co_return 0;
}

// Finishes only when the gate is filled. The gate is taken by value, but copies of a OneShot share
// one state, so the caller's own copy still controls it.
QCoro::Task<int> Never(OneShot<int> gate) { co_return co_await gate; }

TEST(Retry, RunsAtMostMaxAttemptsWithPausesAndGivesTheLastResult) {
  ManualScheduler clock;
  int calls = 0;
  // The task starts running at the call, up to its first pause, so one run is counted before the
  // clock has moved.
  auto task = retry<int>([](const int&) { return true; }, [&] { return Counted(&calls); }, 3, milliseconds(200), &clock);
  EXPECT_EQ(calls, 1);
  clock.advance(milliseconds(199));
  EXPECT_EQ(calls, 1);
  clock.advance(milliseconds(1));
  EXPECT_EQ(calls, 2);
  clock.advance(milliseconds(200));
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(task.isReady());
  EXPECT_EQ(Await(std::move(task)), 3);
  // No pause follows the last attempt, so three runs take two pauses, 400 ms in all, and leave no
  // timer behind.
  EXPECT_EQ(clock.pending(), 0);
  // A satisfied predicate stops at once; a failing task passes its error on.
  calls = 0;
  // A delay of 0 skips the suspension altogether, so nothing has to advance the clock. The first
  // run gives 1 and asks for another; the second gives 2 and ends it, well below the limit of 5.
  EXPECT_EQ(Await(retry<int>([](const int& n) { return n < 2; }, [&] { return Counted(&calls); }, 5,
                             milliseconds(0), &clock)),
            2);
  EXPECT_THROW(Await(retry<int>([](const int&) { return true; }, [] { return Failing(); }, 3, milliseconds(0), &clock)),
               AppError);
  // A limit of 0 is refused before the task is run even once.
  EXPECT_THROW(Await(retry<int>([](const int&) { return true; }, [&] { return Counted(&calls); }, 0,
                                milliseconds(0), &clock)),
               AppError);
}

TEST(WithTimeout, FallbackAfterTheLimitAndTheWatchdogAlways) {
  ManualScheduler clock;
  int lastChance = 0;
  OneShot<int> gate;
  // Two timers start here: the limit at 1000 ms and the watchdog at 1300.
  auto limited = withTimeout<int>(Never(gate), milliseconds(1000), [] { return -1; }, [&] { ++lastChance; }, &clock);
  clock.advance(milliseconds(999));
  EXPECT_FALSE(limited.isReady());
  clock.advance(milliseconds(1));
  ASSERT_TRUE(limited.isReady());
  EXPECT_EQ(Await(std::move(limited)), -1);
  gate.fill(5);  // too late: nobody hears it
  clock.advance(milliseconds(300));
  EXPECT_EQ(lastChance, 1);
  // An early result still leaves the watchdog to run, at 180.3 s by default.
  OneShot<int> quick;
  // No limit given means 180 000 ms. The clock stands at 1300, so this watchdog is due at 181 600.
  auto early = withTimeout<int>(Never(quick), std::nullopt, [] { return -1; }, [&] { ++lastChance; }, &clock);
  clock.advance(milliseconds(1000));
  // The fill resumes the waiting coroutine at once, and it cancels the limit timer but not the
  // watchdog.
  quick.fill(7);
  EXPECT_EQ(Await(std::move(early)), 7);
  // With the 1000 ms above this makes 180 299 since the start, one short of the watchdog.
  clock.advance(milliseconds(179'299));
  EXPECT_EQ(lastChance, 1);
  clock.advance(milliseconds(1));
  EXPECT_EQ(lastChance, 2);
}

TEST(OneShot, SafeCompleterFillsOnlyAnEmptySlot) {
  OneShot<std::optional<int>> slot;
  safeCompleter(slot);
  // A slot filled with none counts as filled, so the later value is turned away.
  EXPECT_FALSE(slot.fill(3));
  OneShot<std::optional<int>> filled;
  filled.fill(3);
  safeCompleter(filled);
  // The slot is a by-value parameter and nothing is captured, so the coroutine holds all it needs
  // after the lambda's call returns.
  auto read = [](OneShot<std::optional<int>> s) -> QCoro::Task<std::optional<int>> { co_return co_await s; };
  EXPECT_EQ(Await(read(slot)), std::nullopt);
  EXPECT_EQ(Await(read(filled)), 3);
}

TEST(FixedList, KeepsTheNewest) {
  FixedList<int> three(3);
  for (int i = 1; i <= 4; ++i) three.add(i);
  EXPECT_EQ(three.list(), (QList<int>{2, 3, 4}));
  EXPECT_EQ(three[0], 2);
  // A capacity of 0 turns trimming off, so the fifth item joins the four.
  FixedList<int> all(0, {1, 2, 3, 4});
  all.add(5);
  EXPECT_EQ(all.size(), 5);
  EXPECT_EQ(FixedList<int>(2, {1, 2, 3}).list(), (QList<int>{2, 3}));
  FixedList<int> copy = three.copyWith();
  copy.add(9);
  EXPECT_EQ(three.list(), (QList<int>{2, 3, 4}));
  EXPECT_EQ(copy.list(), (QList<int>{3, 4, 9}));
}

TEST(RealScheduler, TimersFireOnTheEventLoopAndCancel) {
  int fired = 0;
  realScheduler().start(milliseconds(1), [&] { ++fired; });
  // Adding 100 instead of 1 makes a cancelled timer that still ran stand out in the total.
  const auto cancelled = realScheduler().start(milliseconds(1), [&] { fired += 100; });
  realScheduler().cancel(cancelled);
  ASSERT_TRUE(testing::Eventually([&] { return fired == 1; }));
  testing::Settle();
  EXPECT_EQ(fired, 1);
}

// Callbacks that start and cancel timers while their own timer's event runs.
TEST(RealScheduler, ACallbackStartsAndCancelsOthers) {
  QStringList fired;
  Scheduler& s = realScheduler();
  const auto doomed = s.start(milliseconds(30), [&] { fired << "doomed"; });
  s.start(milliseconds(1), [&] {
    fired << "first";
    s.cancel(doomed);
    // Starting a timer inside a callback is allowed because the running timer's entry has already
    // left the host's table.
    s.start(milliseconds(0), [&] { fired << "started inside"; });
  });
  ASSERT_TRUE(testing::Eventually([&] { return fired.size() == 2; }));
  testing::Settle();
  EXPECT_EQ(fired, (QStringList{"first", "started inside"}));
}

// A Qt message handler is a plain function and cannot capture, so the texts are collected in a
// global.
QStringList qtWarnings;
void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type != QtDebugMsg && type != QtInfoMsg) qtWarnings << text;
}

// A worker thread's timers run on it; a cancel from another thread stops a
// timer that is already due there (Qt refuses to stop a timer of another
// thread, with a warning).
TEST(RealScheduler, TimersRunOnTheirThreadAndCancelFromAnother) {
  qtWarnings.clear();
  const QtMessageHandler before = qInstallMessageHandler(keepWarnings);
  QThread worker;
  worker.start();
  QObject onWorker;
  onWorker.moveToThread(&worker);
  std::atomic<int> fired{0};
  std::atomic<bool> cancelledRan{false};
  std::atomic<QThread*> ranOn{nullptr};
  // The worker fills this list before it sets started, and the test thread reads it only after
  // seeing that flag, so the two never touch it together.
  std::vector<Scheduler::TimerId> due;
  std::atomic<bool> started{false}, cancelled{false};
  QMetaObject::invokeMethod(
      &onWorker,
      [&] {
        for (int i = 0; i < 20; ++i) due.push_back(realScheduler().start(milliseconds(0), [&] { cancelledRan = true; }));
        // This timer is not cancelled: it shows that the worker's loop went on afterwards, and on
        // which thread callbacks run.
        realScheduler().start(milliseconds(20), [&] {
          ranOn = QThread::currentThread();
          ++fired;
        });
        started = true;
        // The worker's loop waits until the cancels below have come, its
        // timers due meanwhile.
        while (!cancelled) QThread::yieldCurrentThread();
      },
      Qt::QueuedConnection);
  ASSERT_TRUE(testing::Eventually([&] { return started.load(); }));
  // Each cancel takes the id off the scheduler's list at once and queues the Qt timer's removal to
  // the worker. Should the timer event come first, it finds the id gone and skips the callback.
  for (const auto id : due) realScheduler().cancel(id);
  cancelled = true;
  ASSERT_TRUE(testing::Eventually([&] { return fired.load() == 1; }));
  // The thread must have ended before the locals that its callbacks refer to, and the QThread
  // itself, are destroyed.
  worker.quit();
  worker.wait();
  qInstallMessageHandler(before);
  EXPECT_EQ(qtWarnings, QStringList());
  EXPECT_FALSE(cancelledRan.load());
  EXPECT_EQ(ranOn.load(), &worker);
}

}  // namespace
}  // namespace kalvento
