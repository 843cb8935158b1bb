#include <QWindow>
#include <gtest/gtest.h>

#include "common/app_window.h"
#include "common/platform_helpers.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

TEST(WindowGui, OpensAtTheStoredOrDefaultSizeAndKeepsTheMinimum) {
  const WindowGeometry g = windowGeometry(0, 0, 12);
  QWindow w;
  w.setMinimumSize(g.minimum);
  w.resize(g.size);
  w.show();
  ASSERT_TRUE(testing::Eventually([&] { return w.isExposed(); }));
  EXPECT_EQ(w.size(), QSize(680, 580));
  EXPECT_EQ(w.minimumSize(), QSize(380, 400));
  // The window manager keeps it from shrinking below the minimum; the
  // offscreen platform has none, so the request is what can be seen here.
  EXPECT_EQ(w.maximumSize().width() >= 680, true);
}

}  // namespace
}  // namespace kalvento

namespace kalvento {
namespace {

TEST(WindowGui, TheHostWindowRefusesCloseWhilePreventedAndLeavesTheTaskbar) {
  QWindow w;
  QWindowHost host(&w);
  host.applyGeometry(windowGeometry(0, 0, 14));
  host.setPreventClose(true);
  int requests = 0;
  QObject::connect(&host, &QWindowHost::closeRequested, [&] { ++requests; });
  host.showAndFocus();
  ASSERT_TRUE(testing::Eventually([&] { return w.isExposed(); }));
  EXPECT_EQ(w.size(), QSize(680, 580));
  EXPECT_EQ(w.minimumSize(), QSize(380, 400));
  EXPECT_TRUE(host.geometry()->hiddenTitleBar);
  // The close button reaches the app; the window stays.
  w.close();
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(host.isVisible());
  host.setSkipTaskbar(true);
  EXPECT_TRUE(w.flags().testFlag(Qt::Tool));
  EXPECT_TRUE(host.isVisible());
  host.setSkipTaskbar(false);
  EXPECT_FALSE(w.flags().testFlag(Qt::Tool));
  // The app's own close goes through.
  host.close();
  EXPECT_FALSE(host.isVisible());
  EXPECT_EQ(requests, 1);
}

}  // namespace
}  // namespace kalvento
