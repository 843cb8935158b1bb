/*
 * Checks the text scale limits, the colours derived from a scheme, the pure black variant, the row
 * and inset sizes, and the text style variants. The cases build their inputs on the spot and
 * compare plain values, so they need no event loop and no order among themselves. Only CommonTheme
 * carries state between calls, a cache whose use shows through its computed count.
 */
#include "common/theme.h"
#include "common/measure.h"
#include "common/formatting.h"

#include <gtest/gtest.h>

namespace kalvento {
namespace {

// Adds the red, green and blue bytes and leaves alpha out, so 0xFF8080FF gives 128 + 128 + 255 =
// 511. That is enough to tell which of two shades is darker.
int Lightness(quint32 c) { return ((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF); }

TEST(Theme, TextScaleIsClamped) {
  EXPECT_DOUBLE_EQ(textScaleFactorFor(true, 2.0, 1.0), 1.4);
  EXPECT_DOUBLE_EQ(textScaleFactorFor(true, 0.5, 1.0), 0.8);
  // With the setting off its 2.0 is ignored, and the platform's factor passes through the same
  // limits: 1.1 is kept, 3.0 is cut to 1.4.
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
  // A second request on the same theme must come from the cache, so the count below stays at 1.
  darkTheme.darken3PrimaryContainer();
  EXPECT_EQ(darkTheme.computed(), 1);
  // Without a secondary container the secondary colour is the source.
  ColorScheme plain;
  plain.secondary = 0xFF000000u;
  CommonTheme t(plain, 1.2);
  EXPECT_EQ(t.darken2SecondaryContainer(), 0xFF000000u);  // black towards black stays black
  // The theme t took its own copy of the scheme, so this change reaches only the theme built next.
  plain.dark = true;
  // Each channel goes from 0 by 20 % of 255, which is 51 or 0x33.
  EXPECT_EQ(CommonTheme(plain, 1.2).darken2SecondaryContainer(), 0xFF333333u);  // 20 % towards white
  EXPECT_DOUBLE_EQ(t.textScaleFactor(), 1.2);
}

}  // namespace
}  // namespace kalvento

namespace kalvento {
namespace {

TEST(Theme, PureBlackSurfaces) {
  ColorScheme s;
  s.surface = 0xFF202020u;
  EXPECT_EQ(ColorSchemeExtension::toPureBlack(s, false), s);
  const ColorScheme black = ColorSchemeExtension::toPureBlack(s, true);
  EXPECT_EQ(black.surface, 0xFF000000u);
  // No container: the old surface darkened, by 0.05 of lightness (0x20 -> 0x13).
  EXPECT_EQ(black.surfaceContainer, ColorExtension::darken(0xFF202020u));
  EXPECT_LT(Lightness(*black.surfaceContainer), Lightness(0xFF202020u));
  // A container that is set takes precedence over the surface as the colour to darken.
  s.surfaceContainer = 0xFF404040u;
  EXPECT_EQ(ColorSchemeExtension::toPureBlack(s, true).surfaceContainer, ColorExtension::darken(0xFF404040u));
  EXPECT_EQ(ColorSchemeExtension::toPureBlack(s, true).primary, s.primary);
}

TEST(ScreenSizes, RowsInsetsAndSheets) {
  // f = 1: 80 + 14 per row, less one gap; f = 1.4: rows grow by 1.2, gaps stay.
  EXPECT_DOUBLE_EQ(ScreenSizes::getWidgetHeight(0, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(ScreenSizes::getWidgetHeight(1, 1.0), 80.0);
  EXPECT_DOUBLE_EQ(ScreenSizes::getWidgetHeight(3, 1.0), 3 * 94.0 - 14.0);
  EXPECT_DOUBLE_EQ(ScreenSizes::getWidgetHeight(2, 1.4), 2 * (96.0 + 14.0) - 14.0);
  // A negative count gives 0, as zero rows do; the bare formula would give -94 - 14 = -108.
  EXPECT_DOUBLE_EQ(ScreenSizes::getWidgetHeight(-1, 1.0), 0.0);
  EXPECT_EQ(ScreenSizes::baseInfoEdgeInsets(0.8), (EdgeInsets{14.4, 14.4, 14.4, 14.4}));
  EXPECT_EQ(ScreenSizes::listHeaderPadding(1.4), (EdgeInsets{16, 24, 8, 8}));
  EXPECT_EQ(ScreenSizes::sheetTopPadding(ScreenSizes::SheetKind::bottomSheet), 68);
  EXPECT_EQ(ScreenSizes::sheetTopPadding(ScreenSizes::SheetKind::sideSheet), 10);
}

TEST(TextStyleExtension, Variants) {
  const TextStyle base{"Sans", 14, QFont::Normal, std::nullopt, 0xFF112233u};
  EXPECT_EQ(TextStyleExtension::adjustSize(base, -2).fontSize, 12);
  // Only the alpha byte changes: 0xCC is 204, 80 % of 255, and 0x99 below is 153, 60 %.
  EXPECT_EQ(TextStyleExtension::toLight(base).color, 0xCC112233u);
  EXPECT_EQ(TextStyleExtension::toLighter(base).color, 0x99112233u);
  TextStyle noColour = base;
  noColour.color.reset();
  // A style without a colour stays without one, as there is no alpha to lower.
  EXPECT_EQ(TextStyleExtension::toLight(noColour).color, std::nullopt);
  EXPECT_EQ(TextStyleExtension::toJetBrainsMono(base).family, "JetBrainsMono");
  EXPECT_EQ(TextStyleExtension::toSoftBold(base).weight, 500);
  EXPECT_EQ(TextStyleExtension::toBold(base).weight, 700);
  EXPECT_EQ(TextStyleExtension::toBold(base).fontSize, 14);
}

}  // namespace
}  // namespace kalvento
