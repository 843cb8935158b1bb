/*
 * Checks the race's timing, cool-downs and cancellation to the millisecond on a manual clock. Each
 * root is given a Behaviour, which probe() acts out while noting launches and cancellations;
 * race() runs one select and steps the clock until it ends. Clock and selector last for a whole
 * test, so a second race sees what the first one remembered, and its times still count from the
 * start of the fixture.
 */
#include "service/login_endpoints.h"

#include <gtest/gtest.h>

#include "service/api_client.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using namespace std::chrono_literals;

// The one failure fatal() accepts; the runtime_error of an unreachable root just cools that root
// down.
class RejectedProbe : public std::runtime_error {
 public:
  RejectedProbe() : std::runtime_error("rejected") {}
};

// Probes on a manual clock: each root hangs until cancelled, answers after a
// delay, fails after a delay, or is refused.
class RaceTest : public ::testing::Test {
 protected:
  struct Behaviour {
    enum Kind { hang, ok, fail, reject } kind = hang;
    milliseconds after{0};
  };

  LoginEndpointSelector::Probe probe() {
    return [this](QString root, CancelHandle token) -> QCoro::Task<void> {
      launched_.append({root, elapsed()});
      // A root without an entry gets the default Behaviour and hangs, so tests list just the roots
      // that do something else.
      const Behaviour b = behaviour_.value(root);
      if (b.kind == Behaviour::hang) {
        OneShot<bool> stop;
        // Cancelling the token is the sole way out of a hang, whether it comes from settle or from
        // the probe's own limit.
        token.onCancel([stop]() mutable { stop.fill(true); });
        co_await stop;
        cancelled_.append(root);
        throw std::runtime_error("cancelled");
      }
      SleepFor wait(clock_, b.after);
      co_await wait;
      if (b.kind == Behaviour::fail) throw std::runtime_error("unreachable");
      if (b.kind == Behaviour::reject) throw RejectedProbe();
    };
  }
  static bool fatal(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const RejectedProbe&) {
      return true;
    } catch (...) {
    }
    return false;
  }

  // Runs a race to its end on the manual clock: the winner, or the failure's
  // kind, and when it ended.
  struct End {
    QString outcome;
    // Stays -1 until the race has ended, which is what the stepping loop in race() tests.
    qint64 at = -1;
  };
  End race(QStringList roots, std::optional<CancelHandle> caller = std::nullopt, milliseconds budget = 20s) {
    // Shared with the coroutine, which may still be suspended when the budget runs out and race()
    // returns.
    auto end = std::make_shared<End>();
    auto run = [](RaceTest* self, QStringList roots, std::optional<CancelHandle> caller,
                  std::shared_ptr<End> end) -> QCoro::Task<void> {
      try {
        QCoro::Task<QString> t = self->selector_.select(roots, self->probe(), caller, &RaceTest::fatal);
        end->outcome = co_await std::move(t);
      } catch (const LoginEndpointsUnavailable&) {
        end->outcome = "unavailable";
      } catch (const RejectedProbe&) {
        end->outcome = "rejected";
      }
      end->at = self->elapsed();
    };
    QCoro::Task<void> task = run(this, roots, caller, end);
    // Steps of 1 ms keep the recorded times exact. The default budget of 20 s lies well beyond the
    // race's own 8 s limit, and a race that ends at once takes no step.
    for (milliseconds step = 0ms; end->at < 0 && step < budget; step += 1ms) clock_.advance(1ms);
    return *end;
  }
  qint64 elapsed() const { return std::chrono::duration_cast<milliseconds>(clock_.now() - start_).count(); }

  ManualScheduler clock_;
  std::chrono::steady_clock::time_point start_ = clock_.now();
  LoginEndpointSelector selector_{clock_};
  QHash<QString, Behaviour> behaviour_;
  QList<std::pair<QString, qint64>> launched_;
  QStringList cancelled_;
};

// a hangs from 0, b starts at 350 and answers 100 ms later, at 450, before c gets a turn.
TEST_F(RaceTest, TheSecondProbeStartsAfterTheStaggerAndTheWinnerCancelsTheRest) {
  behaviour_["b"] = {Behaviour::ok, 100ms};
  const End end = race({"a", "b", "c"});
  EXPECT_EQ(end.outcome, "b");
  EXPECT_EQ(end.at, 450);
  EXPECT_EQ(launched_, (QList<std::pair<QString, qint64>>{{"a", 0}, {"b", 350}}));
  EXPECT_EQ(cancelled_, QStringList({"a"}));
  EXPECT_EQ(selector_.preferredRoot(), QString("b"));

  // The preferred root goes first next time.
  launched_.clear();
  EXPECT_EQ(race({"a", "b", "c"}).outcome, "b");
  // 450 is when the first race ended; the clock is not reset between races.
  EXPECT_EQ(launched_.first(), (std::pair<QString, qint64>{"b", 450}));
}

TEST_F(RaceTest, AFailureStartsTheNextProbeAtOnceAndNeverMoreThanTwoRun) {
  behaviour_["a"] = {Behaviour::fail, 100ms};
  behaviour_["d"] = {Behaviour::ok, 50ms};
  const End end = race({"a", "b", "c", "d"});
  // a fails at 100 and b starts at once, c at the stagger; both hang, so d
  // waits for a free place: b's limit at 3100.
  EXPECT_EQ(launched_, (QList<std::pair<QString, qint64>>{{"a", 0}, {"b", 100}, {"c", 350}, {"d", 3100}}));
  EXPECT_EQ(end.outcome, "d");
  // d starts at 3100, when b has used up its 3000 ms, and needs 50 more.
  EXPECT_EQ(end.at, 3150);
  EXPECT_TRUE(selector_.coolingDown("a"));
  EXPECT_TRUE(selector_.coolingDown("b"));
  EXPECT_FALSE(selector_.coolingDown("d"));
}

// a runs from 0 to 3000 and b from 350 to 3350; c takes a's place at 3000. The cool-downs
// therefore end at 48000 for a, 48350 for b and 51000 for c.
TEST_F(RaceTest, EveryRootFailingCoolsThemDownAndTheFirstFreeIsTriedAlone) {
  const End end = race({"a", "b", "c"});
  EXPECT_EQ(end.outcome, "unavailable");
  EXPECT_EQ(end.at, 6000);  // c started at 3000, its limit 3 s later
  for (const char* r : {"a", "b", "c"}) EXPECT_TRUE(selector_.coolingDown(r)) << r;

  launched_.clear();
  behaviour_["a"] = {Behaviour::ok, 0ms};
  EXPECT_EQ(race({"c", "b", "a"}).outcome, "a");  // a's cool-down ends first
  EXPECT_EQ(launched_.size(), 1);
  // The second race ends at about 6000, so another 45 s takes the clock past b's 48350.
  clock_.advance(LoginEndpointSelector::kCooldown);
  EXPECT_FALSE(selector_.coolingDown("b"));
}

// Starts fall at 0, 350, 3000, 3350 and 6000. e could run until 9000, so the overall limit cuts it
// off at 8000.
TEST_F(RaceTest, TheRaceGivesUpAfterEightSeconds) {
  const End end = race({"a", "b", "c", "d", "e"});
  EXPECT_EQ(end.outcome, "unavailable");
  EXPECT_EQ(end.at, 8000);
  EXPECT_EQ(launched_.size(), 5);
}

TEST_F(RaceTest, ARefusalEndsTheRaceAndACancelledCallerToo) {
  behaviour_["a"] = {Behaviour::reject, 10ms};
  const End refused = race({"a", "b"});
  EXPECT_EQ(refused.outcome, "rejected");
  EXPECT_EQ(refused.at, 10);
  // The refusal at 10 comes before the stagger at 350, so b is not probed.
  EXPECT_EQ(launched_.size(), 1);
  EXPECT_FALSE(selector_.coolingDown("a"));

  CancelHandle caller;
  // Set when the clock stands at 10, hence the end at 1010.
  clock_.start(1000ms, [caller]() mutable { caller.cancel(); });
  const End cancelled = race({"b"}, caller);
  EXPECT_EQ(cancelled.outcome, "unavailable");
  EXPECT_EQ(cancelled.at, 1010);
  EXPECT_EQ(clock_.pending(), 0);  // no timer of the race is left behind
  // With no roots, select throws before it creates a race or a timer.
  EXPECT_EQ(race({}).outcome, "unavailable");
}

}  // namespace
}  // namespace kalvento
