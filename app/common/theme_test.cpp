#include "common/theme.h"

#include <gtest/gtest.h>

namespace kalvento {
namespace {

int Lightness(quint32 c) { return ((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF); }

TEST(Theme, TextScaleIsClamped) {
  EXPECT_DOUBLE_EQ(textScaleFactorFor(true, 2.0, 1.0), 1.4);
  EXPECT_DOUBLE_EQ(textScaleFactorFor(true, 0.5, 1.0), 0.8);
  EXPECT_DOUBLE_EQ(textScaleFactorFor(false, 2.0, 1.1), 1.1);
  EXPECT_DOUBLE_EQ(textScaleFactorFor(false, 2.0, 3.0), 1.4);
}

TEST(Theme, DerivedColoursFollowTheBrightnessAndAreCached) {
  ColorScheme light;
  light.primaryContainer = 0xFF8080FFu;
  CommonTheme lightTheme(light, 1.0);
  EXPECT_LT(Lightness(lightTheme.darken3PrimaryContainer()), Lightness(0xFF8080FFu));
  ColorScheme dark = light;
  dark.dark = true;
  CommonTheme darkTheme(dark, 1.0);
  EXPECT_GT(Lightness(darkTheme.darken3PrimaryContainer()), Lightness(0xFF8080FFu));
  darkTheme.darken3PrimaryContainer();
  EXPECT_EQ(darkTheme.computed(), 1);
  // Without a secondary container the secondary colour is the source.
  ColorScheme plain;
  plain.secondary = 0xFF000000u;
  CommonTheme t(plain, 1.2);
  EXPECT_EQ(t.darken2SecondaryContainer(), 0xFF000000u);  // black towards black stays black
  plain.dark = true;
  EXPECT_EQ(CommonTheme(plain, 1.2).darken2SecondaryContainer(), 0xFF333333u);  // 20 % towards white
  EXPECT_DOUBLE_EQ(t.textScaleFactor(), 1.2);
}

}  // namespace
}  // namespace kalvento
