// The status queue on a clock the test moves.

#include "manager/status_manager.h"

#include <gtest/gtest.h>

#include "testing/app_test_util.h"

namespace kalvento {
namespace status_manager_test {

using std::chrono::milliseconds;

// What the overlay shows at each moment, "" for nothing.
struct Screen {
  // Declared before the manager, which keeps a reference to it and cancels timers on it when
  // destroyed.
  ManualScheduler clock;
  StatusManager status{clock};
  QString shown() const { return status.text(); }
};

// Checks both sides of the switch: at 2999 ms the first message still shows, one millisecond later
// the second does. A later message gets its timer only when it appears, so the times add up.
TEST(StatusManager, ThreeMessagesShowAtZeroThreeAndSixSeconds) {
  Screen s;
  int changes = 0;
  QObject::connect(&s.status, &StatusManager::messagesChanged, [&] { ++changes; });
  s.status.message("one");
  s.status.message("two");
  s.status.message("three");
  EXPECT_EQ(s.shown(), "one");
  EXPECT_EQ(s.status.waiting(), 2);
  EXPECT_EQ(s.status.messages().size(), 1);
  s.clock.advance(milliseconds(2999));
  EXPECT_EQ(s.shown(), "one");
  s.clock.advance(milliseconds(1));
  EXPECT_EQ(s.shown(), "two");
  s.clock.advance(milliseconds(3000));
  EXPECT_EQ(s.shown(), "three");
  s.clock.advance(milliseconds(3000));
  EXPECT_EQ(s.shown(), "");
  EXPECT_TRUE(s.status.messages().isEmpty());
  EXPECT_EQ(s.clock.pending(), 0);
  // Between two messages the list is published empty, so a change of message counts twice: 3 shown
  // + 3 removed = 6.
  EXPECT_EQ(changes, 6);  // each shown and each removed
}

TEST(StatusManager, ADismissalBringsTheNextAtOnceAndItsTimerNeverFires) {
  Screen s;
  s.status.message("one");
  s.clock.advance(milliseconds(1000));
  s.status.message("two");
  EXPECT_EQ(s.shown(), "one");  // only queued: the shown one keeps its time
  s.status.dismiss(s.status.messageId());
  EXPECT_EQ(s.shown(), "two");
  // The dismissed message's timer was cancelled, leaving just the one started for "two". Left
  // alone, the old timer would have fired 2000 ms from here.
  EXPECT_EQ(s.clock.pending(), 1);
  // "two" has its full three seconds from now, and one's old timer is gone.
  s.clock.advance(milliseconds(2999));
  EXPECT_EQ(s.shown(), "two");
  s.clock.advance(milliseconds(1));
  EXPECT_EQ(s.shown(), "");
  // A stale id changes nothing.
  s.status.dismiss("00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(s.shown(), "");
}

TEST(StatusManager, EmptyRepeatedAndOverflowingTextsQueueNothing) {
  Screen s;
  s.status.message("");
  EXPECT_EQ(s.shown(), "");
  EXPECT_EQ(s.clock.pending(), 0);
  s.status.message("shown");
  s.status.message("shown");  // the shown one is not waiting: it queues again
  s.status.message("waiting");
  s.status.message("waiting");
  // The second "shown" and the first "waiting"; the second "waiting" matched a queued text and was
  // dropped.
  EXPECT_EQ(s.status.waiting(), 2);
  // Two texts already wait, so 14 of these fit under the limit of 16, "0" to "13", and the other
  // 26 are dropped.
  for (int i = 0; i < 40; ++i) s.status.message(QString::number(i));
  EXPECT_EQ(s.status.waiting(), StatusManager::kMaxWaiting);
  QStringList seen;
  for (int i = 0; i < 20; ++i) {
    seen << s.shown();
    s.clock.advance(milliseconds(3000));
  }
  EXPECT_EQ(seen.mid(0, 4), (QStringList{"shown", "shown", "waiting", "0"}));
  // The numbers start at index 3, so "13" is at 3 + 13 = 16, and the screen is empty from 17 on.
  EXPECT_EQ(seen[16], "13");
  EXPECT_EQ(seen[17], "");
}

TEST(StatusManager, AWithdrawnTextGoesShownOrWaitingAndTheNextComesAtOnce) {
  Screen s;
  s.status.message("stale");
  s.status.message("other");
  s.status.message("later");
  // A withdrawn waiting message has no timer and leaves the shown one untouched.
  s.status.withdraw("later");  // waiting
  EXPECT_EQ(s.status.waiting(), 1);
  s.status.withdraw("stale");  // on screen
  EXPECT_EQ(s.shown(), "other");
  // The timer of "stale" is gone and the one for "other" has started.
  EXPECT_EQ(s.clock.pending(), 1);
  s.status.withdraw("absent");
  EXPECT_EQ(s.shown(), "other");
  s.clock.advance(milliseconds(3000));
  EXPECT_EQ(s.shown(), "");
  EXPECT_EQ(s.clock.pending(), 0);
}

TEST(StatusManager, TheActionDismissesFirstThenRuns) {
  Screen s;
  QString seenWhileRunning;
  int runs = 0;
  // The action notes what is on screen while it runs. It sees "next", which proves that its own
  // message had already gone and the queue had moved on.
  s.status.message("failed", MessageAction{"Retry", [&] {
                                              ++runs;
                                              seenWhileRunning = s.shown();
                                            }});
  s.status.message("next");
  EXPECT_EQ(s.status.actionLabel(), "Retry");
  s.status.pressAction(s.status.messageId());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seenWhileRunning, "next");
  // "next" came without an action, so the label of the previous message must not linger.
  EXPECT_EQ(s.status.actionLabel(), "");
}

TEST(StatusManager, GoingAwayWhileShowingCancelsEveryTimer) {
  ManualScheduler clock;
  {
    StatusManager status(clock);
    status.message("one");
    status.message("two");
    // Waiting messages have no timer, so two messages account for one.
    EXPECT_EQ(clock.pending(), 1);
  }
  // The inner scope destroys the manager before the clock, and its destructor must have taken the
  // timer back.
  EXPECT_EQ(clock.pending(), 0);
  clock.advance(milliseconds(10'000));  // nothing runs on a freed manager
}

}  // namespace status_manager_test
}  // namespace kalvento
