/*
 * Tests of selection resolution, sorting and JSON decoding on small hand-made groups. Resolution
 * is checked through nested, missing and circular selections, and sorting through its three modes,
 * on the caller's thread and on a worker. The JSON test builds texts just below and exactly at the
 * threshold, then occupies the worker pool to see which of them needs a worker.
 */
#include "common/compute.h"

#include <gtest/gtest.h>

#include "common/app_error.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;

Group G(const QString& name, GroupType type, QStringList members, std::optional<QString> now = std::nullopt,
        std::optional<QString> testUrl = std::nullopt) {
  Group g;
  g.name = name;
  g.type = type;
  // Members get a fixed type, as only their names matter to these tests.
  for (const QString& m : members) g.all.append({m, "ss", std::nullopt});
  g.now = now;
  g.testUrl = testUrl;
  return g;
}

QStringList Names(const QList<Proxy>& proxies) {
  QStringList out;
  for (const Proxy& p : proxies) out.append(p.name);
  return out;
}

TEST(SelectionResolution, FollowsNestedGroups) {
  const QList<Group> groups = {G("Auto", GroupType::URLTest, {"HK-1", "JP-2"}, QString("HK-1"), QString("http://auto")),
                               G("Main", GroupType::Selector, {"Auto", "JP-2"}, QString("JP-2"), QString("http://main"))};
  const SelectedMap selected = {{"Main", "Auto"}};
  EXPECT_EQ(computeRealSelectedProxyState("Auto", groups, selected), (SelectedProxyState{"HK-1", true, "http://auto"}));
  // The map sends Main to Auto although Main's own current member is JP-2: the map wins. Auto has
  // no entry and falls back to HK-1, and the URL comes from Auto, the last group passed.
  EXPECT_EQ(computeRealSelectedProxyState("Main", groups, selected), (SelectedProxyState{"HK-1", true, "http://auto"}));
  // JP-2 is no group, so it resolves to itself, without a test URL.
  EXPECT_EQ(computeRealSelectedProxyState("JP-2", groups, selected), (SelectedProxyState{"JP-2", true, std::nullopt}));
  EXPECT_EQ(computeRealSelectedProxyState("", groups, selected), (SelectedProxyState{"", false, std::nullopt}));
  // Without a selection a selector falls back to its own current member.
  EXPECT_EQ(computeRealSelectedProxyState("Main", groups, {}).proxyName, "JP-2");
}

TEST(SelectionResolution, StopsOnARepeatedName) {
  // A stale selection map can point groups at each other.
  const QList<Group> groups = {G("A", GroupType::Selector, {"B"}), G("B", GroupType::Selector, {"A"}),
                               G("Self", GroupType::Selector, {"Self"})};
  const SelectedProxyState s = computeRealSelectedProxyState("A", groups, {{"A", "B"}, {"B", "A"}});
  // A leads to B and B back to A; the second visit to A ends the walk there.
  EXPECT_EQ(s.proxyName, "A");
  EXPECT_TRUE(s.group);
  EXPECT_EQ(computeRealSelectedProxyState("Self", groups, {{"Self", "Self"}}).proxyName, "Self");
}

TEST(ComputeSort, ByDelayNameAndNone) {
  Group g = G("G", GroupType::Selector, {"a", "b", "c", "d", "e"});
  const DelayMap delays = {{"http://test", {{"a", 120}, {"b", 0}, {"c", -1}, {"d", 35}, {"e", std::nullopt}}}};
  const auto byDelay = computeSort({g}, ProxiesSortType::delay, delays, {}, " http://test ");
  // Measured delays come first, the smallest ahead: 35, then 120.
  EXPECT_EQ(Names(byDelay[0].all).mid(0, 2), (QStringList{"d", "a"}));
  // b with 0 and e without a value both count as unmeasured; the check accepts them in either
  // order.
  EXPECT_EQ(QSet<QString>(byDelay[0].all[2].name == "b" ? QSet<QString>{"b", "e"} : QSet<QString>{"e", "b"}),
            (QSet<QString>{Names(byDelay[0].all)[2], Names(byDelay[0].all)[3]}));
  // The negative delay of c sorts behind even the unmeasured ones.
  EXPECT_EQ(byDelay[0].all[4].name, "c");
  // A delay measured only under the default URL does not count for a group with its own.
  Group own = g;
  own.testUrl = "http://own";
  EXPECT_EQ(computeSort({own}, ProxiesSortType::delay, delays, {}, "http://test")[0].all, own.all);
  const auto byName = computeSort({G("N", GroupType::Selector, {"alpha", "Zeta", "beta"})}, ProxiesSortType::name, {},
                                  {}, "");
  EXPECT_EQ(Names(byName[0].all), (QStringList{"Zeta", "alpha", "beta"}));
  const QList<Group> none = computeSort({g}, ProxiesSortType::none, delays, {}, "http://test");
  EXPECT_EQ(none, QList<Group>{g});
  // The same on a background worker.
  EXPECT_EQ(Await(computeSortInBackground({g}, ProxiesSortType::delay, delays, {}, "http://test")), byDelay);
}

TEST(CommonToJson, LargeTextsOffTheEventLoop) {
  QString text = QStringLiteral("{\"b\":1,\"a\":\"");
  const QString tail = QStringLiteral("\"}");
  // The opening has 12 characters and the tail 2, so 51185 fillers give 51199 in all, one below
  // the threshold; the large text takes 51186.
  const QString small = text + QString(kBackgroundJsonThreshold - 1 - text.size() - tail.size(), 'x') + tail;
  const QString large = text + QString(kBackgroundJsonThreshold - text.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(small.size(), kBackgroundJsonThreshold - 1);
  EXPECT_FALSE(decodesInBackground(small));
  EXPECT_TRUE(decodesInBackground(large));
  // Sorted keys would put "a" first.
  EXPECT_EQ(Await(commonToJSON(small)).begin().key(), "b");  // keys keep their order
  // The 14 characters taken off are the opening and the tail, which leaves the fillers.
  EXPECT_EQ(Await(commonToJSON(large))["a"].get<std::string>().size(), large.size() - 14u);
  {
    // With every worker held: a small text is decoded at once, on the event
    // loop; a large one has to wait for a worker.
    testing::PoolBlock block;
    QCoro::Task<nlohmann::ordered_json> onLoop = commonToJSON(small);
    // Ready without any event being processed, so no worker was involved.
    EXPECT_TRUE(onLoop.isReady());
    QCoro::Task<nlohmann::ordered_json> offLoop = commonToJSON(large);
    testing::Settle();
    // Still waiting after the event loop has settled, as no worker is free until the release
    // below.
    EXPECT_FALSE(offLoop.isReady());
    block.release();
    EXPECT_EQ(Await(std::move(offLoop))["a"].get<std::string>().size(), large.size() - 14u);
  }
  // Long enough for a worker: the failure comes back as an empty result and is thrown on this
  // side. The short text below takes the direct path to the same error.
  EXPECT_THROW(Await(commonToJSON(QString(kBackgroundJsonThreshold, '{'))), AppError);
  EXPECT_THROW(Await(commonToJSON("nope")), AppError);
}

}  // namespace
}  // namespace kalvento
