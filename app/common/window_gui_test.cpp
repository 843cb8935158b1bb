#include <QTemporaryDir>
#include <QWindow>
#include <utility>
#include <gtest/gtest.h>

#include "common/app_window.h"
#include "common/platform_helpers.h"
#include "common/single_instance.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

// The window's start-up itself sizes the window: stored sizes of 0 open it
// at 680 by 580 with the 380 by 400 minimum; a stored size is used as it is.
TEST(WindowGui, OpensAtTheStoredOrDefaultSizeAndKeepsTheMinimum) {
  QTemporaryDir dir;
  for (const auto& [stored, want] : {std::pair{QSize(0, 0), QSize(680, 580)}, std::pair{QSize(900, 700), QSize(900, 700)}}) {
    QWindow w;
    QWindowHost host(&w);
    Render render({}, {});
    DiagnosticSession session;
    AppWindow window(host, render,
                     AppWindow::Steps{[] { return LockOutcome{LockOutcome::acquired, {}}; }, [](int) {}, &session,
                                      dir.filePath("logs"), QStringList{}, dir.filePath("instance.sock")});
    ASSERT_TRUE(window.init(12, stored.width(), stored.height()));
    EXPECT_FALSE(w.isVisible());  // init prepares, show shows
    window.show();
    ASSERT_TRUE(testing::Eventually([&] { return w.isExposed(); }));
    EXPECT_EQ(w.size(), want);
    EXPECT_EQ(w.minimumSize(), QSize(380, 400));
    EXPECT_TRUE(host.preventClose());
    window.hide();
    EXPECT_FALSE(w.isVisible());
  }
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
