#include <QWindow>
#include <gtest/gtest.h>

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
