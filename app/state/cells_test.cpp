/*
 * Tests the reactive cells that a Container holds, and the Ring list used for bounded histories.
 * The cells at namespace scope are constant descriptions, while their values live in the container
 * each cell test makes, so a write in one test does not show in another. The run counters are
 * plain globals that do carry over, so a test zeroes them or compares with an earlier reading.
 * Usually a listener mounts a cell, a write through the notifier reaches the cells derived from
 * it, and the test checks what the listeners recorded. Subscriptions are held in locals, and many
 * checks depend on where those locals go out of scope.
 */
#include "state/cells.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/timing.h"
#include "database/daos.h"
#include "database/stored_forms.h"
#include "state/collections.h"
#include "state/query_cells.h"
#include "testing/app_test_util.h"

namespace kalvento::cells {
namespace {

using kalvento::testing::Await;
using kalvento::testing::Eventually;

// Notifier with a fixed starting value. The value is kept in a member and returned by copy, so a
// second build gives the same start again, whatever was written in between.
template <class T>
class Plain : public Notifier<T> {
 public:
  explicit Plain(T start = T{}) : start_(std::move(start)) {}
  T build(Ref&) override {
    ++builds;
    return start_;
  }
  // Public so that a test holding the notifier can tell whether the build step ran at all, as the
  // seeding test does.
  int builds = 0;

 private:
  T start_;
};

using Flag = Plain<bool>;
using Number = Plain<int>;
using Names = Plain<Shared<QStringList>>;

// No lifetime is given here. The tests rely on that meaning keep-alive: the number cell, declared
// the same way, is still there after its last watcher has gone.
const NotifierCell<Flag> flagCell("flagProvider");
const NotifierCell<Flag> autoFlagCell("autoFlagProvider", Lifetime::autoDispose);
const NotifierCell<Number> numberCell("numberProvider");
const NotifierCell<Names> namesCell("namesProvider");

// Counts how often each derived function ran.
int doubled_runs = 0;
// Never zeroed by the derived cell itself. Mounting already adds a run, so a test has to take a
// reading after mounting and compare with that.
int parity_runs = 0;
const DerivedCell<int> doubledCell("doubledProvider", Lifetime::autoDispose, [](Ref& ref) {
  ++doubled_runs;
  return ref.watch(numberCell) * 2;
});
// Watches a projection of the number, not the number. Going from 12 to 14 leaves the projection
// true and this function does not run; going to 15 turns it false and it does.
const DerivedCell<bool> parityCell("parityProvider", Lifetime::autoDispose, [](Ref& ref) {
  ++parity_runs;
  return ref.watch(select(numberCell, [](int n) { return n % 2 == 0; }));
});
const DerivedCell<QString> parityTextCell("parityTextProvider", Lifetime::autoDispose, [](Ref& ref) {
  return ref.watch(parityCell) ? QStringLiteral("even") : QStringLiteral("odd");
});

// A cell whose first dependency, freshened, tells a listener that reads the
// cell itself: the cell is recomputed inside its own freshening.
const NotifierCell<Number> reentryBaseCell("reentryBaseProvider");
const NotifierCell<Number> reentryOtherCell("reentryOtherProvider");
// Stands between the base and the top cell, so a write to the base reaches the top cell only by
// way of this one.
const DerivedCell<int> reentryMidCell("reentryMidProvider", Lifetime::autoDispose,
                                      [](Ref& ref) { return ref.watch(reentryBaseCell) + 1; });
const DerivedCell<int> reentryTopCell("reentryTopProvider", Lifetime::autoDispose, [](Ref& ref) {
  // The factor 100 keeps the two inputs readable in one result: with the middle cell at 31 and the
  // other at 3 the sum is 3103. The eight selections in the loop are multiplied by 0, so they add
  // dependencies without changing the value.
  int sum = ref.watch(reentryMidCell) * 100 + ref.watch(reentryOtherCell);
  // Several dependencies: the rebuilt list lands in fresh storage.
  for (int i = 0; i < 8; ++i) sum += ref.watch(select(reentryOtherCell, [i](int n) { return n + i; })) * 0;
  return sum;
});

// Starts false for every key, so a member that reads true has been written to and has not been
// rebuilt since.
class Keyed : public Notifier<bool> {
 public:
  explicit Keyed(QString key) : key_(std::move(key)) {}
  bool build(Ref&) override { return false; }
  QString key_;
};
// Differs from the family below in lifetime and name alone, which lets one test write to both and
// put any difference in survival down to the lifetime.
const NotifierFamily<QString, Keyed> keptFamily("keptProvider", Lifetime::keepAlive,
                                                [](const QString& k) { return std::make_shared<Keyed>(k); });
const NotifierFamily<QString, Keyed> flagFamily("isUpdatingProvider", Lifetime::autoDispose,
                                                [](const QString& k) { return std::make_shared<Keyed>(k); });
int use_runs = 0;
// The argument pairs a number with a shared list. The list counts by identity, so two equal lists
// held in separate objects give two members, each with its own run.
const DerivedFamily<std::pair<qint64, Shared<QStringList>>, bool> useFamily(
    "customOverwriteUseIsValidProvider", Lifetime::autoDispose, [](Ref&, const auto& arg) {
      ++use_runs;
      return arg.second->isEmpty();
    });
const DerivedFamily<qint64, qint64> countFamily("customRulesCountProvider", Lifetime::autoDispose,
                                                [](Ref&, qint64 id) { return id; });

struct Seen {
  std::vector<std::pair<std::optional<int>, int>> calls;
  // The callback captures this, so the Seen object has to outlive the subscription. Declare it
  // before the subscription, as locals are destroyed in reverse order.
  auto cb() {
    return [this](const std::optional<int>& prev, int next) { calls.emplace_back(prev, next); };
  }
};

// The flag compares by value and the shared list by identity, so the same kind of write is judged
// differently. For the list the count goes 1, 1, 2 over three writes: first list, same object,
// equal but new object. The update calls compare contents instead.
TEST(Cells, NotificationFollowsEachValuesEquality) {
  Container c;
  int flag_told = 0, names_told = 0;
  auto f = c.listen(flagCell, [&](const auto&, bool) { ++flag_told; });
  auto n = c.listen(namesCell, [&](const auto&, const auto&) { ++names_told; });

  c.notifier(flagCell)->setState(false);  // false over false
  EXPECT_EQ(flag_told, 0);
  c.notifier(flagCell)->setState(true);
  EXPECT_EQ(flag_told, 1);

  const Shared<QStringList> list(QStringList{"a", "b"});
  c.notifier(namesCell)->setState(list);
  EXPECT_EQ(names_told, 1);
  c.notifier(namesCell)->setState(list);  // the same object again
  EXPECT_EQ(names_told, 1);
  c.notifier(namesCell)->setState(Shared<QStringList>(QStringList{"a", "b"}));  // new, equal
  EXPECT_EQ(names_told, 2);
  // update stores only a result that differs by value
  c.notifier(namesCell)->update([](const Shared<QStringList>& l) { return Shared<QStringList>(*l); });
  EXPECT_EQ(names_told, 2);
  // The contents now differ, [a, b] against [a, b, c], so this result is stored and told, taking
  // the count from 2 to 3.
  c.notifier(namesCell)->update([](const Shared<QStringList>& l) { return Shared<QStringList>(*l + QStringList{"c"}); });
  EXPECT_EQ(names_told, 3);
}

TEST(Cells, AFailingListenerDoesNotStopTheOthers) {
  Container c;
  int told = 0;
  // Registered ahead of the counting listener, so an exception that ended the round of calls would
  // be caught out by a low count. The write must not pass the exception on either, or the test
  // would fail at setState.
  auto bad = c.listen(numberCell, [](const auto&, int) { throw AppError(QStringLiteral("X"), QStringLiteral("boom")); });
  auto good = c.listen(numberCell, [&](const auto&, int) { ++told; });
  c.notifier(numberCell)->setState(9);
  c.notifier(numberCell)->setState(10);
  EXPECT_EQ(told, 2);
  EXPECT_EQ(c.read(numberCell), 10);
}

TEST(Cells, ListenCanFireOnceAtOnceWithoutPrevious) {
  Container c;
  c.notifier(numberCell)->setState(4);
  Seen seen;
  // The last argument asks for a call during listen itself. That call carries no previous value
  // even though the cell went from 0 to 4 earlier, because this listener has not been told
  // anything before.
  auto s = c.listen(numberCell, seen.cb(), true);
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0].first, std::nullopt);
  EXPECT_EQ(seen.calls[0].second, 4);
  c.notifier(numberCell)->setState(5);
  ASSERT_EQ(seen.calls.size(), 2u);
  EXPECT_EQ(seen.calls[1].first, 4);
  EXPECT_EQ(seen.calls[1].second, 5);
  Seen quiet;
  auto q = c.listen(numberCell, quiet.cb());
  EXPECT_TRUE(quiet.calls.empty());
}

TEST(Cells, DerivedCellsRecomputeLazilyAndTellOnlyChanges) {
  Container c;
  doubled_runs = 0;
  parity_runs = 0;
  // Keeps the text, parity and number chain mounted for the whole test, so a later rise in
  // parity_runs means a recomputation and not a new instance.
  auto keep = c.listen(parityTextCell, [](const auto&, const auto&) {});
  // A kept derived cell without a listener is computed when read, not per write.
  const DerivedCell<int> lazy("lazyProvider", Lifetime::keepAlive, [](Ref& ref) {
    // Borrows the counter of doubledCell. That works because nothing in this test reads
    // doubledCell, so each count here belongs to the lazy cell.
    ++doubled_runs;
    return ref.watch(numberCell) + 1;
  });
  EXPECT_EQ(c.read(lazy), 1);
  EXPECT_EQ(doubled_runs, 1);
  for (int i = 1; i <= 5; ++i) c.notifier(numberCell)->setState(i * 2);  // all even
  EXPECT_EQ(doubled_runs, 1);                                            // nobody read it
  // The five writes were 2, 4, 6, 8 and 10. The single read computes from the last one, 10 + 1,
  // and costs one run instead of five.
  EXPECT_EQ(c.read(lazy), 11);
  EXPECT_EQ(doubled_runs, 2);

  // The selection keeps parity's dependants quiet while the parity holds.
  int text_told = 0;
  auto t = c.listen(parityTextCell, [&](const auto&, const QString&) { ++text_told; });
  // Taken after mounting, since the first computation has already been counted.
  const int parity_before = parity_runs;
  c.notifier(numberCell)->setState(12);
  c.notifier(numberCell)->setState(14);
  EXPECT_EQ(parity_runs, parity_before);
  EXPECT_EQ(text_told, 0);
  c.notifier(numberCell)->setState(15);
  EXPECT_EQ(text_told, 1);
  EXPECT_EQ(c.read(parityTextCell), "odd");

  // Listening to a selection: told only when the projection changes.
  std::vector<bool> parities;
  // The number is 15 when listening starts, so the projection starts false. 16 keeps it false, 160
  // turns it true and 170 keeps it true, which leaves one call.
  auto p = c.listen(select(numberCell, [](int n) { return n > 100; }),
                    [&](const std::optional<bool>&, bool next) { parities.push_back(next); });
  c.notifier(numberCell)->setState(16);
  c.notifier(numberCell)->setState(160);
  c.notifier(numberCell)->setState(170);
  EXPECT_EQ(parities, std::vector<bool>{true});
}

TEST(Cells, DerivedListenersAreToldOnceTheWriteIsDone) {
  Container c;
  std::vector<int> seen;
  // Listening computes the cell at once, 0 * 2, so even the first notification has a previous
  // value to pass.
  auto s = c.listen(doubledCell, [&](const std::optional<int>& prev, int next) {
    EXPECT_TRUE(prev.has_value());
    seen.push_back(next);
  });
  c.notifier(numberCell)->setState(3);
  c.notifier(numberCell)->setState(3);
  c.notifier(numberCell)->setState(4);
  // Compared with no event loop turn in between, so the listener must have run by the time
  // setState returned. The repeated 3 adds nothing: 3 gives 6, 4 gives 8.
  EXPECT_EQ(seen, (std::vector<int>{6, 8}));
}

TEST(Cells, FamilyMembersByArgumentListsByIdentity) {
  Container c;
  use_runs = 0;
  // Two empty lists that are equal in content but are separate objects, which is the difference
  // the member count below turns on.
  const Shared<QStringList> a(QStringList{}), b(QStringList{});
  auto s1 = c.listen(useFamily({7, a}), [](const auto&, bool) {});
  auto s2 = c.listen(useFamily({7, b}), [](const auto&, bool) {});
  auto s3 = c.listen(useFamily({7, a}), [](const auto&, bool) {});
  EXPECT_EQ(use_runs, 2);  // two list objects, two members; the same one again shares
  EXPECT_EQ(c.instances(), 2);

  auto w1 = c.listen(flagFamily(QStringLiteral("profile_3")), [](const auto&, bool) {});
  auto w2 = c.listen(flagFamily(QStringLiteral("profile_3")), [](const auto&, bool) {});
  EXPECT_EQ(c.instances(), 3);
  int other_told = 0;
  // Listens to the neighbouring key to show that a write to one member neither changes nor
  // notifies another.
  auto w3 = c.listen(flagFamily(QStringLiteral("profile_4")), [&](const auto&, bool) { ++other_told; });
  c.notifier(flagFamily(QStringLiteral("profile_3")))->setState(true);
  EXPECT_TRUE(c.read(flagFamily(QStringLiteral("profile_3"))));
  EXPECT_FALSE(c.read(flagFamily(QStringLiteral("profile_4"))));
  EXPECT_EQ(other_told, 0);

  // Text, equality and hash are asked of the reference itself, with no container involved. The
  // hash check goes with the equality check because equal references must hash alike to find the
  // same member.
  EXPECT_EQ(countFamily(3).text(), "customRulesCountProvider(3)");
  EXPECT_EQ(flagFamily(QStringLiteral("geo_resource_GeoIp")).text(), "isUpdatingProvider(geo_resource_GeoIp)");
  EXPECT_EQ(useFamily({7, Shared<QStringList>(QStringList{"x", "y"})}).text(),
            "customOverwriteUseIsValidProvider(7, [x, y])");
  EXPECT_EQ(flagCell.text(), "flagProvider");
  EXPECT_EQ(useFamily.text(), "customOverwriteUseIsValidProvider");
  EXPECT_TRUE(countFamily(3) == countFamily(3));
  EXPECT_EQ(countFamily(3).hash(), countFamily(3).hash());
}

TEST(Cells, LifetimesKeepAliveSurvivesAutoDisposeForgets) {
  Container c;
  c.notifier(keptFamily(QStringLiteral("profiles")))->setState(true);
  // Asking for the notifier mounts the member without watching it. It therefore takes the write
  // and stays until the collection below.
  c.notifier(flagFamily(QStringLiteral("profile_1")))->setState(true);
  c.collect();  // the end of the turn, now
  EXPECT_TRUE(c.exists(keptFamily(QStringLiteral("profiles"))));
  EXPECT_TRUE(c.read(keptFamily(QStringLiteral("profiles"))));
  // Ask exists before read. Reading mounts a missing member, so in the other order exists would
  // find the new one. The read that follows gives false because it comes from a fresh build.
  EXPECT_FALSE(c.exists(flagFamily(QStringLiteral("profile_1"))));
  EXPECT_FALSE(c.read(flagFamily(QStringLiteral("profile_1"))));

  // A seeded auto-dispose cell starts again from its seed once unwatched.
  Container seeded({autoFlagCell.overrideWithValue(false)});
  {
    auto w = seeded.listen(autoFlagCell, [](const auto&, bool) {});
    seeded.notifier(autoFlagCell)->setState(true);
    EXPECT_TRUE(seeded.read(autoFlagCell));
  }
  EXPECT_FALSE(seeded.exists(autoFlagCell));  // at once when its last watcher goes
  EXPECT_FALSE(seeded.read(autoFlagCell));
}

// The last listener of an auto-dispose cell letting go while it is told:
// the instance ends inside its own change, which touches it no more.
TEST(Cells, ALastListenerLettingGoWhileToldEndsTheInstance) {
  Container c;
  // Declared before the listen call so that the callback can capture it by reference and reset the
  // very subscription it is being called through.
  Subscription w;
  int told = 0;
  w = c.listen(autoFlagCell, [&](const auto&, bool) {
    ++told;
    w.reset();
  });
  c.notifier(autoFlagCell)->setState(true);
  EXPECT_EQ(told, 1);
  // No collect call comes first: losing the last listener is enough to end the instance, even in
  // the middle of a notification.
  EXPECT_FALSE(c.exists(autoFlagCell));
  EXPECT_EQ(c.liveSubscriptions(), 0);
}

TEST(Cells, OnDisposeHooksRunAndTheCounterReturnsToZero) {
  Container c;
  int disposed = 0;
  const DerivedCell<int> hooked("hookedProvider", Lifetime::autoDispose, [&](Ref& ref) {
    // Registered anew on each run of the function. The cell runs once in this test, so one hook is
    // pending and the count ends at 1.
    ref.onDispose([&] { ++disposed; });
    return ref.watch(doubledCell) + ref.watch(parityCell);
  });
  {
    auto s = c.listen(hooked, [](const auto&, int) {});
    // The edges are hooked to doubled, hooked to parity, doubled to number and parity to number.
    // The number cell is one instance with two edges leading to it.
    EXPECT_EQ(c.liveSubscriptions(), 5);  // the listener and four edges
    EXPECT_EQ(c.instances(), 4);          // hooked, doubled, parity, number
  }
  EXPECT_EQ(disposed, 1);
  EXPECT_EQ(c.liveSubscriptions(), 0);
  EXPECT_EQ(c.instances(), 1);  // the keep-alive number cell stays
}

TEST(Cells, SeedsReplaceBuildStepsAndScopesShareTheRest) {
  auto plain = std::make_shared<Flag>();
  // The factory hands out a notifier the test also holds, so its builds count can be read
  // afterwards and must still be 0 when a seed took the place of the build step.
  const NotifierCell<Flag> seededCell("seededProvider", Lifetime::keepAlive, [plain] { return plain; });
  Container root({numberCell.overrideWithValue(41), seededCell.overrideWith([] { return true; })});
  EXPECT_EQ(root.read(numberCell), 41);
  EXPECT_TRUE(root.read(seededCell));
  EXPECT_EQ(plain->builds, 0);

  const NotifierCell<Plain<QString>> draftCell("proxyGroupProvider", Lifetime::autoDispose);
  // The override applies to this scope alone. Both containers use the same cell description, yet
  // each holds its own value for it.
  Container scope(root, {draftCell.overrideWithValue(QStringLiteral("draft"))});
  EXPECT_EQ(scope.read(draftCell), "draft");
  // Everything else is the parent's: a write through the scope is seen there.
  scope.notifier(numberCell)->setState(42);
  // The cell was seeded with 41 in the root, and the scope did not override it, so both containers
  // reach the same instance.
  EXPECT_EQ(root.read(numberCell), 42);
  EXPECT_EQ(root.read(draftCell), "");  // the parent has its own, from the build step
}

TEST(Cells, AnEndingScopeLetsGoOfWhatItWatched) {
  const NotifierCell<Plain<int>> draftCell("ruleProvider", Lifetime::autoDispose);
  Container root;
  {
    Container scope(root, {draftCell.overrideWithValue(7)});
    // Both subscriptions are declared after the scope, so they are released before it ends.
    auto d = scope.listen(draftCell, [](const auto&, int) {});
    auto w = scope.listen(doubledCell, [](const auto&, int) {});  // not overridden: the parent's
    EXPECT_EQ(scope.read(draftCell), 7);
    // Lookup goes from the scope up to its parent and not down, so the scope's own draft is not
    // visible from the root.
    EXPECT_FALSE(root.exists(draftCell));
    EXPECT_TRUE(root.exists(doubledCell));
    EXPECT_TRUE(scope.exists(doubledCell));  // found through the parent
    scope.notifier(draftCell)->setState(8);
    EXPECT_EQ(scope.read(draftCell), 8);
  }
  // The instance lived in the root but was watched only through the scope. If an edge had been
  // left behind, the cell would still exist here and the count below would not be 0.
  EXPECT_FALSE(root.exists(doubledCell));
  EXPECT_EQ(root.liveSubscriptions(), 0);
}

class Slow : public Notifier<int> {
 public:
  // Builds to 1 so that the late write test can tell its values apart: 1 is a fresh instance, 2
  // the last accepted write and 3 the dropped one.
  int build(Ref&) override { return 1; }
};
const NotifierCell<Slow> slowCell("slowProvider", Lifetime::autoDispose);

TEST(Cells, ALateWriteThroughAnUnmountedNotifierIsDropped) {
  Container c;
  std::shared_ptr<Slow> held;
  {
    auto s = c.listen(slowCell, [](const auto&, int) {});
    // Shared ownership keeps the notifier object alive after the block ends its instance. Code
    // holding a notifier across such a gap can ask mounted before it writes.
    held = c.notifier(slowCell);
    held->setState(2);
    EXPECT_TRUE(held->mounted());
  }
  EXPECT_FALSE(held->mounted());
  held->setState(3);            // dropped with a debug line
  EXPECT_EQ(held->state(), 2);  // its last value, not freed state
  EXPECT_EQ(c.read(slowCell), 1);  // a fresh instance
}

// A change in place: told with no previous value, and only when it changed
// something; the derived cells follow; dropped once the instance is gone.
TEST(Cells, AChangeInPlaceTellsWithoutThePreviousValue) {
  Container c;
  QList<std::optional<int>> prevs;
  QList<int> nexts;
  auto sub = c.listen(numberCell, [&](const std::optional<int>& prev, int next) {
    prevs.append(prev);
    nexts.append(next);
  });
  // Keeps the doubled cell mounted, so the read further down checks that an existing instance
  // follows the change, 4 * 2 = 8, and not that a new one computes correctly.
  auto doubled = c.listen(doubledCell, [](const auto&, const auto&) {});
  auto number = c.notifier(numberCell);
  // The callback edits the stored value directly and returns whether it changed anything. The old
  // value is overwritten in the process, which is why listeners get an empty previous value.
  number->changeInPlace([](int& n) {
    n = 4;
    return true;
  });
  number->changeInPlace([](int&) { return false; });
  EXPECT_EQ(nexts, (QList<int>{4}));
  EXPECT_EQ(prevs, (QList<std::optional<int>>{std::nullopt}));
  EXPECT_EQ(c.read(doubledCell), 8);

  std::shared_ptr<Slow> held;
  {
    auto s = c.listen(slowCell, [](const auto&, int) {});
    held = c.notifier(slowCell);
  }
  bool ran = false;
  // The assignment doubles as the return value, reporting a change. As the instance has ended, the
  // callback must not be called at all, so ran stays false and the state stays at the built 1.
  held->changeInPlace([&](int&) { return ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(held->state(), 1);
}

TEST(Cells, FailedBuildsHoldTheirError) {
  class Draft : public Notifier<int> {
   public:
    int build(Ref&) override { throw AppError(QStringLiteral("INIT"), QStringLiteral("Initialization RuleProvider error")); }
  };
  const NotifierCell<Draft> draft("ruleProvider", Lifetime::autoDispose);
  Container c;
  EXPECT_THROW(c.read(draft), AppError);
  const DerivedCell<int> failing("failingProvider", Lifetime::autoDispose, [](Ref& ref) {
    // The watch comes before the throw, so the failed run has still recorded its dependency. The
    // later write of 0 relies on that to run the function again and clear the error.
    if (ref.watch(numberCell) > 0) throw AppError(QStringLiteral("X"), QStringLiteral("positive"));
    return 0;
  });
  auto s = c.listen(failing, [](const auto&, int) {});
  EXPECT_EQ(c.read(failing), 0);
  // The write itself does not throw, though it makes the watched cell fail. The error is kept and
  // comes out at the next read.
  c.notifier(numberCell)->setState(1);
  EXPECT_THROW(c.read(failing), AppError);
  c.notifier(numberCell)->setState(0);
  EXPECT_EQ(c.read(failing), 0);
}

TEST(Cells, FutureCellsComputeOncePerInstanceAndAwait) {
  int asked = 0;
  OneShot<int> answer;
  // A coroutine lambda keeps its captures in the lambda object and not in the coroutine frame, so
  // that object must outlive a suspended run. The id is a parameter by value and is copied into
  // the frame.
  const FutureFamily<qint64, int> config("vantorConfigProvider", Lifetime::autoDispose,
                                         [&](Ref&, qint64 id) -> QCoro::Task<int> {
                                           ++asked;
                                           co_return co_await answer + static_cast<int>(id);
                                         });
  Container c;
  auto s = c.listen(config(5), [](const auto&, const auto&) {});
  EXPECT_TRUE(c.read(config(5)).isLoading());
  // Taken while the computation is still waiting, so it has to join the run already started. It
  // resolves to 10 + 5 = 15, and asked stays at 1.
  auto pending = c.await(config(5));
  answer.fill(10);
  EXPECT_EQ(Await(std::move(pending)), 15);
  EXPECT_EQ(c.read(config(5)).value, 15);
  EXPECT_EQ(asked, 1);
  s.reset();
  EXPECT_FALSE(c.exists(config(5)));
}

TEST(Cells, AFutureStartsAgainWhenWhatItWatchedChanges) {
  const NotifierCell<Plain<int>> input("futureInputProvider");
  std::vector<std::shared_ptr<OneShot<int>>> answers;
  const FutureCell<int> doubled("doubledProvider", Lifetime::autoDispose, [&](Ref& ref) -> QCoro::Task<int> {
    // Read before the first suspension, so each run keeps the input it started with: 0 for the
    // first run and 5 for the second.
    const int x = ref.watch(input);
    // Each run gets its own answer, shared with the test, so that the runs can be finished in any
    // order.
    auto answer = std::make_shared<OneShot<int>>();
    answers.push_back(answer);
    co_return co_await *answer + x;
  });
  Container c;
  std::vector<int> seen;
  auto s = c.listen(doubled, [&](const auto&, const AsyncValue<int>& v) {
    if (v.hasData()) seen.push_back(*v.value);
  });
  EXPECT_TRUE(c.read(doubled).isLoading());
  c.notifier(input)->setState(5);
  EXPECT_TRUE(c.read(doubled).isLoading());
  ASSERT_EQ(answers.size(), 2u);
  // The newer run is finished first, giving 100 + 5 = 105. The older one would give 1 + 0 = 1, and
  // if it were delivered it would replace the right value and add a second entry to seen.
  answers[1]->fill(100);
  answers[0]->fill(1);  // the run before the change delivers nothing
  EXPECT_EQ(c.read(doubled).value, 105);
  EXPECT_EQ(seen, std::vector<int>{105});
}

TEST(Cells, AFutureResolvingAfterDisposalIsDropped) {
  // Declared before the cell and the container, so it is destroyed after them. The suspended task
  // waits on it by reference.
  OneShot<int> answer;
  const FutureCell<int> late("lateProvider", Lifetime::autoDispose,
                             [&](Ref&) -> QCoro::Task<int> { co_return co_await answer; });
  Container c;
  {
    auto s = c.listen(late, [](const auto&, const auto&) {});
  }
  EXPECT_FALSE(c.exists(late));
  answer.fill(1);  // the task resumes with nowhere to put it
  EXPECT_EQ(c.instances(), 0);
}

TEST(Cells, StreamCellsFollowAWatchedQuery) {
  // Declared before the database, so the directory is removed only after the database object has
  // been destroyed.
  QTemporaryDir dir;
  Database db(dir.filePath("database.sqlite"));
  // The query function returns a single count; watchQuery turns it into a stream that asks again
  // when the data changes, which the second value below depends on.
  const StreamCell<qint64> scriptsCount("scriptsCountProvider", Lifetime::autoDispose,
                                        watchQuery<qint64>([&](Ref&) { return db.scriptsDao().count(); }));
  Container c;
  std::vector<qint64> seen;
  auto s = c.listen(scriptsCount, [&](const auto&, const AsyncValue<qint64>& v) {
    if (v.hasData()) seen.push_back(*v.value);
  });
  EXPECT_TRUE(c.read(scriptsCount).isLoading());
  // The first result arrives through the event loop, so the test waits for it. The loading state
  // has no data and is skipped by the listener.
  ASSERT_TRUE(Eventually([&] { return seen.size() == 1; }));
  EXPECT_EQ(seen[0], 0);
  Script script{1, QStringLiteral("s"), QDateTime::currentDateTimeUtc()};
  Await(db.scriptsDao().put(toCompanion(script)));
  ASSERT_TRUE(Eventually([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], 1);
  s.reset();
  EXPECT_FALSE(c.exists(scriptsCount));
  EXPECT_EQ(c.liveSubscriptions(), 0);
}

TEST(Rings, AppendsKeepTheNewestAndLeaveOlderListsAlone) {
  Ring<int> r(30);
  std::vector<Ring<int>> history;
  for (int i = 1; i <= 31; ++i) {
    // Stored before the append, so history[i] holds exactly i elements: history[10] is 1 to 10,
    // and the full ring ends as 2 to 31.
    history.push_back(r);
    r = r.append(i);
  }
  ASSERT_EQ(r.size(), 30);
  EXPECT_EQ(r[0], 2);
  EXPECT_EQ(r.last(), 31);
  EXPECT_EQ(history[10].size(), 10);
  EXPECT_EQ(history[10].last(), 10);
  // Branching from an older list copies rather than overwriting the newer one.
  Ring<int> branch = history[10].append(99);
  EXPECT_EQ(branch.size(), 11);
  EXPECT_EQ(branch.last(), 99);
  // If the branch had written into a slot shared with its newer sibling, this would be 99 and not
  // 11.
  EXPECT_EQ(history[11].last(), 11);
  EXPECT_EQ(r.last(), 31);
  // Identity: a copy is the same list, an append or a clear a new one.
  Ring<int> same = r;
  EXPECT_TRUE(same == r);
  EXPECT_FALSE(r.append(1) == r);
  EXPECT_FALSE(r.cleared() == r);
  EXPECT_EQ(r.cleared().capacity(), 30);
  EXPECT_TRUE(r.cleared().isEmpty());
  // Long runs wrap through fresh buffers and stay in order.
  Ring<int> longer(3);
  for (int i = 0; i < 1000; ++i) longer = longer.append(i);
  EXPECT_EQ(longer.list(), (QList<int>{997, 998, 999}));
  EXPECT_EQ(Ring<int>(2, {1, 2, 3}).list(), (QList<int>{2, 3}));
  // A capacity of 0 means no limit: three starting elements and one append give four, with nothing
  // dropped.
  EXPECT_EQ(Ring<int>(0, {1, 2, 3}).append(4).size(), 4);
}

TEST(Cells, ACellReadAgainWhileItsDependenciesAreFreshenedStaysSound) {
  Container c;
  std::vector<int> seen;
  // This listener records positive values and the middle cell's listener records negated ones, so
  // one vector shows which of the two saw the result.
  Subscription top = c.listen(reentryTopCell, [&](const auto&, const int& v) { seen.push_back(v); });
  // Reading the top cell from the middle one's listener recomputes it there.
  Subscription mid = c.listen(reentryMidCell, [&](const auto&, const int&) { seen.push_back(-c.read(reentryTopCell)); });
  // One write stales the top cell (through the other) before the middle one
  // (through a listener of the other that writes the base).
  Subscription other = c.listen(reentryOtherCell, [&](const auto&, const int& v) {
    c.notifier(reentryBaseCell)->setState(v * 10);
  });
  // The write stales the top cell, then the listener sets the base to 30 and the middle cell
  // becomes 31. Freshening the top cell freshens the middle one, whose listener reads the top cell
  // again before the outer pass is finished.
  c.notifier(reentryOtherCell)->setState(3);
  EXPECT_EQ(c.read(reentryTopCell), (30 + 1) * 100 + 3);
  // The top cell's listener and the middle one's read both got the final value.
  EXPECT_NE(std::find(seen.begin(), seen.end(), 3103), seen.end());
  // Only the presence of the final value is checked. The order of the calls and any values in
  // between are left open.
  EXPECT_NE(std::find(seen.begin(), seen.end(), -3103), seen.end());
}

}  // namespace
}  // namespace kalvento::cells
