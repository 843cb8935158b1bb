/*
 * Tests the delay tester against a fake core whose answers are held back until a test releases
 * them. That makes the order of answers a choice: late, reversed or failing. Tasks run up to their
 * first wait when called, so requests and "testing" marks can be checked before anything is
 * awaited. Answers must be released before Await, or the awaited task has nothing to finish it.
 */
#include "views/kalvento/delay_tests.h"

#include <gtest/gtest.h>

#include "core/completer.h"
#include "state/app_state.h"
#include "state/group_cells.h"
#include "state/profile_cells.h"
#include "state/settings_cells.h"
#include "state/collection_cells.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {
using testing::Await;

// Records each request as "name@url" and then suspends it on a completer. The pending list follows
// the order of the requests, so tests can pick an answer by index.
class Core : public KalventoDelayCore {
 public:
  QCoro::Task<Delay> getDelay(QString url, QString proxyName) override {
    asked.append(proxyName + "@" + url);
    // Thrown inside a coroutine, so the error is carried by the task and surfaces where the tester
    // awaits it, not at the call. The request is already in asked by then, but gets no pending
    // entry.
    if (proxyName == failing) throw std::runtime_error("core gone");
    Completer<int> c;
    pending.append({proxyName, c});
    const int v = co_await c;
    co_return Delay{proxyName, url, v};
  }
  void answerAll(int value) {
    // The list is moved out first because completing an entry resumes the tester, which could
    // append new requests during the loop.
    auto all = std::move(pending);
    pending.clear();
    for (auto& [name, c] : all) c.complete(value);
  }
  QStringList asked;
  QString failing;
  QList<QPair<QString, Completer<int>>> pending;
};

// The container is declared before the tester, which keeps a reference to it and must therefore be
// destroyed first. The profile cells are overridden with no profiles and no current one.
struct DelayFixture : ::testing::Test {
  cells::Container c{{state::profilesProvider.overrideWithValue({}),
                      state::currentProfileIdProvider.overrideWithValue(std::nullopt)}};
  std::shared_ptr<Core> core = std::make_shared<Core>();
  KalventoDelayTester tester{c, core};

  QList<Proxy> nodes(int n) {
    QList<Proxy> out;
    for (int i = 0; i < n; ++i) out.append(Proxy{QStringLiteral("n%1").arg(i), "ss", std::nullopt});
    return out;
  }
  // The delay map is keyed by URL first and by proxy name second.
  std::optional<int> delay(const QString& name, const QString& url) {
    return c.read(state::delayDataSourceProvider)->value(url).value(name);
  }
  int sortNum() { return c.read(state::sortNumProvider); }
};

TEST_F(DelayFixture, AllRequestsLeaveBeforeTheFirstAnswerAndTheCounterMovesOnce) {
  QCoro::Task<void> run = tester.delayTest(nodes(250), QStringLiteral("http://t.test/204"));
  // All 250 requests are out although the batch size is 100: batching limits the waiting, not the
  // sending.
  EXPECT_EQ(core->asked.size(), 250);
  EXPECT_EQ(delay("n249", "http://t.test/204"), 0);
  // Answers of the last batch first: the wait goes on batch by batch.
  for (qsizetype i = core->pending.size() - 1; i >= 200; --i) core->pending[i].second.complete(70);
  // Node 230 is stored while the run still waits for node 0, since each test writes its own
  // result; the sort counter stays at 0 until the run ends.
  EXPECT_EQ(delay("n230", "http://t.test/204"), 70);
  EXPECT_EQ(sortNum(), 0);
  // This also completes the 50 already answered requests a second time; node 249 must keep its 70
  // below.
  core->answerAll(-1);
  Await(std::move(run));
  EXPECT_EQ(sortNum(), 1);
  EXPECT_EQ(delay("n0", "http://t.test/204"), -1);
  EXPECT_EQ(delay("n249", "http://t.test/204"), 70);
}

TEST_F(DelayFixture, EmptyListStillBumpsAndAFailureDoesNot) {
  Await(tester.delayTest({}, std::nullopt));
  EXPECT_EQ(core->asked.size(), 0);
  EXPECT_EQ(sortNum(), 1);
  core->failing = "n1";
  QCoro::Task<void> run = tester.delayTest(nodes(3), QStringLiteral("http://t.test/204"));
  // Nodes 0 and 2 are waiting here; node 1 has already failed.
  core->answerAll(10);
  EXPECT_THROW(Await(std::move(run)), std::runtime_error);
  EXPECT_EQ(sortNum(), 1);
  // The failed node shows a failure, not a test running.
  EXPECT_EQ(delay("n1", "http://t.test/204"), -1);
}

TEST_F(DelayFixture, BlankUrlTakesTheSettingAndANestedGroupItsSelection) {
  AppSettingProps s = c.read(state::appSettingProvider);
  // The spaces check that the setting is trimmed: the request below goes out without them.
  s.testUrl = QStringLiteral("  http://setting.test/204 ");
  c.notifier(state::appSettingProvider)->setState(s);
  Group inner;
  inner.name = "inner";
  inner.type = GroupType::Selector;
  inner.now = QStringLiteral("leaf");
  inner.testUrl = QStringLiteral("http://inner.test/204");
  inner.all = {Proxy{"leaf", "ss", std::nullopt}};
  c.notifier(state::groupsProvider)->setState(cells::Shared<QList<Group>>(QList<Group>{inner}));
  QCoro::Task<void> a = tester.proxyDelayTest(Proxy{"plain", "ss", std::nullopt}, QStringLiteral("  "));
  // "inner" is a group whose selection is "leaf", so the request names the leaf and uses the
  // group's own URL instead of the setting.
  QCoro::Task<void> b = tester.proxyDelayTest(Proxy{"inner", "Selector", std::nullopt}, std::nullopt);
  EXPECT_EQ(core->asked, QStringList({"plain@http://setting.test/204", "leaf@http://inner.test/204"}));
  core->answerAll(33);
  Await(std::move(a));
  Await(std::move(b));
  EXPECT_EQ(delay("leaf", "http://inner.test/204"), 33);
}

TEST_F(DelayFixture, OnlyTheNewestTestOfANodeAndUrlIsStored) {
  const QString url = QStringLiteral("http://t.test/204");
  QCoro::Task<void> older = tester.proxyDelayTest(Proxy{"n", "ss", std::nullopt}, url);
  QCoro::Task<void> newer = tester.proxyDelayTest(Proxy{"n", "ss", std::nullopt}, url);
  QCoro::Task<void> elsewhere = tester.proxyDelayTest(Proxy{"n", "ss", std::nullopt}, QStringLiteral("http://o.test/"));
  ASSERT_EQ(core->pending.size(), 3);
  // These copies share their state with the completers being awaited, so completing a copy resumes
  // the matching request.
  auto first = core->pending[0].second, second = core->pending[1].second, third = core->pending[2].second;
  second.complete(25);
  EXPECT_EQ(delay("n", url), 25);
  // The newer test has already stored 25 and removed its entry, so this -1 finds no number of its
  // own and is dropped.
  first.complete(-1);  // the older answer arrives last
  Await(std::move(older));
  Await(std::move(newer));
  EXPECT_EQ(delay("n", url), 25);
  // Another URL is another series.
  third.complete(90);
  Await(std::move(elsewhere));
  EXPECT_EQ(delay("n", "http://o.test/"), 90);
}

}  // namespace
}  // namespace kalvento
