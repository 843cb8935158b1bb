/*
 * Checks the two free functions behind the navigation rail: which items it takes, in what order,
 * and which one is highlighted. No model or container is needed.
 */
#include "views/kalvento/home_model.h"

#include <gtest/gtest.h>

#include "common/navigation.h"

namespace kalvento {
namespace {

NavigationItem item(PageLabel l) {
  NavigationItem i;
  i.label = l;
  return i;
}

QList<PageLabel> labels(const QList<NavigationItem>& items) {
  QList<PageLabel> out;
  for (const auto& i : items) out.append(i.label);
  return out;
}

TEST(PrimaryNavigation, RailTakesThePrimaryPagesInTheirOrder) {
  const QList<NavigationItem> given{item(PageLabel::settings), item(PageLabel::dashboard), item(PageLabel::profiles)};
  // Settings comes first in the input but last in the result, and profiles is dropped because it
  // is not a primary page.
  EXPECT_EQ(labels(kalventoPrimaryNavigationItems(given)), QList<PageLabel>({PageLabel::dashboard, PageLabel::settings}));
  const auto rail = kalventoPrimaryNavigationItems(Navigation::getItems(true));
  EXPECT_EQ(labels(rail), QList<PageLabel>({PageLabel::dashboard, PageLabel::proxies, PageLabel::store,
                                            PageLabel::account, PageLabel::settings}));
  // A secondary page highlights settings; a page without an entry, the first.
  EXPECT_EQ(kalventoPrimaryNavigationIndex(PageLabel::logs, rail), 4);
  EXPECT_EQ(kalventoPrimaryNavigationIndex(PageLabel::requests, rail), 4);
  EXPECT_EQ(kalventoPrimaryNavigationIndex(PageLabel::account, rail), 3);
  // Proxies is a primary page, so it is not replaced by settings; with no item of its own, the
  // index falls back to 0.
  EXPECT_EQ(kalventoPrimaryNavigationIndex(PageLabel::proxies, {item(PageLabel::dashboard)}), 0);
}

}  // namespace
}  // namespace kalvento
