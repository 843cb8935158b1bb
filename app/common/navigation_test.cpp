/*
 * Pins the page table, route durations, scroll settling and scrollbar rules to literal values. The
 * page lists are compared in order, so moving an offered page fails here just as dropping one
 * does. Nothing is shared between the tests, as the functions under test depend on their arguments
 * alone.
 */
#include "common/navigation.h"

#include <gtest/gtest.h>

namespace kalvento {
namespace {

using L = PageLabel;
using M = NavigationItemMode;

TEST(Navigation, PagesOfferedPerViewMode) {
  EXPECT_EQ(Navigation::offered(false, M::mobile), (QList<L>{L::dashboard, L::proxies, L::store, L::account, L::settings}));
  EXPECT_EQ(Navigation::offered(true, M::mobile), Navigation::offered(false, M::mobile));  // logs never in the bar
  EXPECT_EQ(Navigation::offered(false, M::desktop), (QList<L>{L::dashboard, L::proxies, L::profiles, L::store, L::account,
                                                              L::settings, L::requests, L::connections}));
  EXPECT_EQ(Navigation::offered(true, M::desktop), (QList<L>{L::dashboard, L::proxies, L::profiles, L::store, L::account,
                                                             L::settings, L::requests, L::connections, L::logs}));
  const auto items = Navigation::getItems(false);
  // An ASSERT, since the lines below index up to 9 and must not run on a shorter list.
  ASSERT_EQ(items.size(), 10);
  // The logs row keeps its place with no modes, which is why the size is 10 even with logs closed.
  EXPECT_TRUE(items[9].modes.isEmpty());
  EXPECT_EQ(items[8].modes, QList<M>{M::more});
  EXPECT_FALSE(items[0].keep);  // the dashboard is rebuilt when shown again
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(items[i].keep) << i;
  EXPECT_EQ(items[6].description, QString("requestsDesc"));
  EXPECT_EQ(name(items[7].label), "connections");
}

TEST(Navigation, RoutesFollowTheViewWidth) {
  EXPECT_EQ(transitionDuration(routeFor(true)), std::chrono::milliseconds(300));
  EXPECT_EQ(transitionDuration(routeFor(false)), std::chrono::milliseconds(200));
  EXPECT_EQ(transitionDuration(RouteKind::popup), std::chrono::milliseconds(250));
}

TEST(Navigation, BallisticSettling) {
  using K = ScrollSettle::Kind;
  // Moving outward past the end: min(0, 300) drops the speed to 0, whereas the -40 in the next
  // case is kept.
  const ScrollSettle past = createBallisticSimulation(1200, 0, 1000, 300, 1);
  EXPECT_EQ(past.kind, K::jumpTo);
  EXPECT_EQ(past.target, 1000);
  EXPECT_EQ(past.velocity, 0);
  const ScrollSettle before = createBallisticSimulation(-5, 0, 1000, -40, 1);
  EXPECT_EQ(before.kind, K::jumpTo);
  EXPECT_EQ(before.target, 0);
  EXPECT_EQ(before.velocity, -40);
  // In mid-range, 0.5 is under the tolerance of 1, so the list stays put.
  EXPECT_EQ(createBallisticSimulation(500, 0, 1000, 0.5, 1).kind, K::none);
  EXPECT_EQ(createBallisticSimulation(1000, 0, 1000, 50, 1).kind, K::none);
  EXPECT_EQ(createBallisticSimulation(0, 0, 1000, -50, 1).kind, K::none);
  // The same -50 that stops at the lower edge flings from 500, so position decides here, not
  // speed.
  EXPECT_EQ(createBallisticSimulation(500, 0, 1000, -50, 1).kind, K::fling);
}

TEST(Navigation, ScrollBehaviour) {
  EXPECT_EQ(dragDevices().size(), 6);
  EXPECT_TRUE(dragDevices().contains(PointerKind::mouse));
  EXPECT_TRUE(dragDevices().contains(PointerKind::unknown));
  for (PlatformKind p : {PlatformKind::linuxOs, PlatformKind::macos, PlatformKind::windows}) {
    EXPECT_TRUE(buildsScrollbar(p, true));
    EXPECT_FALSE(buildsScrollbar(p, false));
  }
  // Vertical lists get no bar here, so the platform test matters as well as the axis.
  for (PlatformKind p : {PlatformKind::android, PlatformKind::fuchsia, PlatformKind::ios}) {
    EXPECT_FALSE(buildsScrollbar(p, true));
  }
}

}  // namespace
}  // namespace kalvento
