#include "common/measure.h"

#include <gtest/gtest.h>

#include "common/theme.h"

namespace kalvento {
namespace {

TextElement El(const QString& text, const TextStyle& style, std::optional<int> maxLines = std::nullopt,
               Qt::LayoutDirection direction = Qt::LeftToRight) {
  return TextElement{text, style, maxLines, direction};
}

TEST(MeasureGui, LineHeightsFollowTheClampedScaleAndAreMeasuredOnce) {
  Measure m = Measure::of(TextTheme::standard(), textScaleFactorFor(false, 1.0, 1.0));
  const qreal body = m.bodyMediumHeight();
  EXPECT_NEAR(body, 20.0, 0.01);
  EXPECT_EQ(m.bodyMediumHeight(), body);
  EXPECT_EQ(m.measured(), 1);
  EXPECT_NEAR(m.bodySmallHeight(), 16.0, 0.01);
  EXPECT_NEAR(m.titleMediumHeight(), 24.0, 0.01);
  EXPECT_EQ(m.measured(), 3);
  // A setting of 2.0 measures at 1.4, one of 0.5 at 0.8; each new measure
  // measures afresh.
  Measure large = Measure::of(TextTheme::standard(), textScaleFactorFor(true, 2.0, 1.0));
  Measure small = Measure::of(TextTheme::standard(), textScaleFactorFor(true, 0.5, 1.0));
  EXPECT_NEAR(large.bodyMediumHeight(), 28.0, 0.01);
  EXPECT_NEAR(small.bodyMediumHeight(), 16.0, 0.01);
  EXPECT_EQ(large.measured(), 1);
  // A style without a line height is as tall as its font.
  TextStyle plain{QString(), 14, QFont::Normal, std::nullopt, std::nullopt};
  const qreal fontLine = m.computeTextSize(El("X", plain)).height();
  EXPECT_GT(fontLine, 10.0);
  EXPECT_LT(fontLine, 30.0);
  EXPECT_GT(large.computeTextSize(El("X", plain)).height(), fontLine);
}

TEST(MeasureGui, WidthsWrappingAndOverflow) {
  const Measure m = Measure::of(TextTheme::standard(), 1.0);
  const TextStyle style = TextTheme::standard().bodyMedium;
  const qreal word = m.computeTextSize(El("wwww", style)).width();
  ASSERT_GT(word, 0);
  const LaidOutText oneLine = m.computeText(El("wwww wwww wwww", style));
  EXPECT_EQ(oneLine.lineCount, 1);
  EXPECT_GT(oneLine.size.width(), 3 * word);
  // At a little more than one word per line it needs three lines.
  const TextElement twoLines = El("wwww wwww wwww", style, 2);
  EXPECT_TRUE(m.computeTextIsOverflow(twoLines, word * 1.5));
  const LaidOutText cut = m.computeText(twoLines, word * 1.5);
  EXPECT_TRUE(cut.didExceedMaxLines);
  EXPECT_NEAR(cut.size.height(), 40.0, 0.01);  // the two shown lines
  EXPECT_TRUE(cut.shownText.endsWith("...")) << cut.shownText.toStdString();
  EXPECT_TRUE(cut.shownText.startsWith("wwww ")) << cut.shownText.toStdString();
  // Wide enough for two lines, or unlimited: no overflow.
  EXPECT_FALSE(m.computeTextIsOverflow(El("wwww wwww", style, 2), word * 1.5));
  EXPECT_FALSE(m.computeTextIsOverflow(El("wwww wwww wwww", style), word * 1.5));
  EXPECT_EQ(m.computeText(El("wwww wwww wwww", style), word * 1.5).lineCount, 3);
  // Right-to-left text measures the same lines.
  EXPECT_EQ(m.computeText(El("wwww wwww wwww", style, std::nullopt, Qt::RightToLeft), word * 1.5).lineCount, 3);
  // A larger scale makes the same text wider.
  EXPECT_GT(Measure::of(TextTheme::standard(), 1.4).computeTextSize(El("wwww", style)).width(), word * 1.2);
}

}  // namespace
}  // namespace kalvento
