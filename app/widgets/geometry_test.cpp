/*
 * Checks the widgets' arithmetic against worked numbers: tab bar layout, spring motion, popup
 * placement, chart paths, section rows, SVG recolouring, renderer detection and icon handling. The
 * tests build their input in place and share no changing state, so they can run in any order.
 * Several feed one function's result into the next, as a caller would: a layout goes on to the hit
 * test and the thumb functions, and normalised points go on to the path builders.
 */
#include "widgets/geometry.h"
#include "widgets/theme_singleton.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kalvento::widgets {
namespace {

// Stands for an unlimited maximum width, so that the label and the minimum alone decide the size.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TabBarLayoutTest, ThreeShortLabelsShareThreeHundredPixels) {
  // With minimum and maximum both 300, the two 1 pixel gaps leave 298 for three equal segments of
  // about 99.33. The labels are shorter than that and have no effect.
  const TabBarLayout l = layoutTabBar({20, 30, 25}, 16, 300, 300);
  EXPECT_DOUBLE_EQ(l.segmentWidth, 298.0 / 3);
  ASSERT_EQ(l.segments.size(), 3);
  EXPECT_DOUBLE_EQ(l.segments[1].left() - l.segments[0].right(), 1);
  EXPECT_DOUBLE_EQ(l.segments[2].right(), 300);
  EXPECT_DOUBLE_EQ(l.size.width(), 300);
  EXPECT_DOUBLE_EQ(l.height, kTabBarMinHeight);
}

TEST(TabBarLayoutTest, OneSegmentTakesItsLabelWithinTheConstraints) {
  struct Case { double label, min, max, want; };
  // A label gets 20 pixels of padding, so 40 becomes 60. The minimum of 100 raises that, and the
  // maximum of 50 cuts it below the padded width.
  for (const Case c : {Case{40, 0, kInf, 60}, Case{40, 100, kInf, 100}, Case{40, 0, 50, 50}}) {
    const TabBarLayout l = layoutTabBar({c.label}, 10, c.min, c.max);
    EXPECT_DOUBLE_EQ(l.segmentWidth, c.want) << c.label << " " << c.min << " " << c.max;
    EXPECT_DOUBLE_EQ(l.size.width(), c.want);
  }
}

// The label height is taken as it is, without padding, once it exceeds the minimum height.
TEST(TabBarLayoutTest, TallLabelsRaiseTheHeight) { EXPECT_DOUBLE_EQ(layoutTabBar({10, 10}, 40, 0, kInf).height, 40); }

TEST(TabBarLayoutTest, AGapBelongsToTheNextSegment) {
  const TabBarLayout l = layoutTabBar({80, 80, 80}, 16, 0, kInf);  // 100 wide each, gaps at 100..101, 201..202
  struct Case { double x; int want; };
  // An x of exactly 100 is still in segment 0, while 100.5 lies in the gap and counts for segment
  // 1. Positions beyond either end go to the nearest segment, so a drag outside the bar keeps a
  // valid index.
  for (const Case c : {Case{0, 0}, Case{100, 0}, Case{100.5, 1}, Case{201.5, 2}, Case{1000, 2}, Case{-5, 0}})
    EXPECT_EQ(segmentIndexForX(l, c.x), c.want) << c.x;
}

TEST(TabBarLayoutTest, ThumbOverhangsAndStaysInTheRow) {
  const TabBarLayout l = layoutTabBar({80, 80, 80}, 16, 0, kInf);
  // Segment 0 spans 0 to 100 and the thumb reaches one pixel past both sides, hence -1 and a width
  // of 102.
  EXPECT_EQ(thumbTarget(l, 0), QRectF(-1, 0, 102, 28));
  // The row is 302 wide, so with the overhang the thumb may span -1 to 303. The left edge -50 and
  // the right edge 350 are pulled in to those limits, and y and height are replaced by the bar's
  // own.
  EXPECT_EQ(moveThumbRectInBound(l, QRectF(-50, 3, 400, 5)), QRectF(-1, 0, 304, 28));
  // An index past the last segment gives a null rectangle instead of reading outside the list.
  EXPECT_TRUE(thumbTarget(l, 3).isNull());
  // Anchors: the first keeps its left edge, the last its right, others the centre.
  const QRectF r(10, 0, 100, 20);
  EXPECT_DOUBLE_EQ(scaleThumb(r, 0.95, 0, 3).left(), 10);
  // The width shrinks from 100 to 95, so holding the right edge at 110 moves the left edge from 10
  // to 15.
  EXPECT_DOUBLE_EQ(scaleThumb(r, 0.95, 2, 3).right(), 110);
  EXPECT_DOUBLE_EQ(scaleThumb(r, 0.95, 1, 3).center().x(), 60);
  EXPECT_DOUBLE_EQ(scaleThumb(r, 0.95, 1, 3).width(), 95);
}

TEST(SpringTest, ThumbSpringRisesWithoutOvershootAndSettles) {
  const Spring& s = thumbSpring();
  // The motion starts from 0 with no speed, so the thumb does not jump on the first frame.
  EXPECT_NEAR(s.x(0), 0, 1e-9);
  EXPECT_NEAR(s.dx(0), 0, 1e-9);
  double last = 0;
  for (double t = 0.01; t < 0.6; t += 0.01) {
    const double x = s.x(t);
    // The small tolerance allows for rounding where neighbouring samples are almost equal near the
    // end.
    EXPECT_GE(x, last - 1e-12) << t;  // damped at (nearly) the critical ratio
    EXPECT_LE(x, 1 + 1e-9) << t;
    last = x;
  }
  // Settling is a question of time here: the spring is still moving at 0.1 seconds and at rest by
  // 0.6, the end of the sampled range.
  EXPECT_FALSE(s.isDone(0.1));
  EXPECT_TRUE(s.isDone(0.6));
  // The derivative agrees with the position.
  EXPECT_NEAR(s.dx(0.05), (s.x(0.0501) - s.x(0.0499)) / 0.0002, 1e-3);
}

TEST(SpringTest, UnderdampedSpringOvershoots) {
  const Spring s(1, 500, 5);
  double peak = 0;
  // Samples every 5 ms for one second, fine enough to catch the first swing beyond the resting
  // value 1.
  for (double t = 0; t < 1; t += 0.005) peak = std::max(peak, s.x(t));
  EXPECT_GT(peak, 1.2);
  // A central difference over 0.1 ms on both sides checks the velocity formula. The tolerance is
  // ten times wider than for the thumb spring.
  EXPECT_NEAR(s.dx(0.1), (s.x(0.1001) - s.x(0.0999)) / 0.0002, 1e-2);
}

TEST(PlacePopupTest, KeepsSixteenPixelsAndFollowsTheTarget) {
  const QSizeF area(800, 600), popup(200, 100);
  struct Case { QPointF target, want; };
  for (const Case c : {Case{{500, 50}, {300, 50}},     // right edge at target x, top at target y
                       Case{{790, 50}, {584, 50}},     // right: 800 - 16 - 200
                       Case{{500, 590}, {300, 484}},   // bottom: 600 - 16 - 100
                       Case{{100, -20}, {0, 0}}}) {    // never across left or top
    EXPECT_EQ(placePopup(area, popup, c.target), c.want) << c.target.x() << "," << c.target.y();
  }
}

TEST(PlacePopupTest, APopupLargerThanTheOverlaySitsAtZero) {
  // The right limit is 300 - 16 - 290 = -6, so the lower limit 0 must win over the margin. In the
  // next case the same happens vertically with 200 - 16 - 190.
  EXPECT_EQ(placePopup(QSizeF(300, 200), QSizeF(290, 50), QPointF(500, 30)), QPointF(0, 30));
  EXPECT_EQ(placePopup(QSizeF(300, 200), QSizeF(50, 190), QPointF(200, 30)), QPointF(150, 0));
  // An overlay without a size, as before its first layout, still gives a usable position.
  EXPECT_EQ(placePopup(QSizeF(0, 0), QSizeF(50, 50), QPointF(10, 10)), QPointF(0, 0));
}

TEST(LineChartTest, NormalisesEachAxisAndTreatsNoSpreadAsZero) {
  // All x are 5, so dividing by the spread would divide by zero; they become 0. On y the range is
  // 1 to 3, which puts 2 at 0.5.
  const auto n = normalizePoints({{5, 1}, {5, 3}, {5, 2}});
  EXPECT_EQ(n, (QList<QPointF>{{0, 0}, {0, 1}, {0, 0.5}}));
  EXPECT_TRUE(normalizePoints({}).isEmpty());
}

TEST(LineChartTest, LineFrameIsSeventyPercentOfTheHeight) {
  const QSizeF size(100, 50);
  // All equal: the line at the bottom of the frame, 0.7 x 50.
  const QPainterPath flat = linePath(normalizePoints({{0, 3}, {1, 3}, {2, 3}}), size);
  // The loop includes the curve's control points, so no part of the line can bow away from 35.
  for (int i = 0; i < flat.elementCount(); ++i) EXPECT_DOUBLE_EQ(flat.elementAt(i).y, 35);
  // The largest value touches the top.
  const QPainterPath two = linePath(normalizePoints({{0, 0}, {1, 10}}), size);
  ASSERT_EQ(two.elementCount(), 2);
  // The y axis points down: the normalised value 0 lies at 0.7 x 50 = 35 and the value 1 at 0.
  EXPECT_EQ(QPointF(two.elementAt(0)), QPointF(0, 35));
  EXPECT_EQ(QPointF(two.elementAt(1)), QPointF(100, 0));
  // One point: a degenerate line, and a fill to H + 4.
  const QPainterPath one = linePath({{0, 0}}, size);
  EXPECT_EQ(one.boundingRect(), QRectF(0, 35, 0, 0));
  EXPECT_DOUBLE_EQ(lineFillPath({{0, 0}}, size).boundingRect().bottom(), 54);
}

TEST(LineChartTest, MiddlePointsAreQuadraticControlsEndingAtMidpoints) {
  // In pixels the points are (0, 70), (50, 0) and (100, 70). The middle one only pulls the curve
  // towards itself and is not touched by it.
  const QPainterPath p = linePath({{0, 0}, {0.5, 1}, {1, 0}}, QSizeF(100, 100));
  // move, the quadratic as a cubic (two controls and its end), line.
  ASSERT_EQ(p.elementCount(), 5);
  // A quadratic from (0, 70) with control (50, 0): first cubic control 2/3 of the way.
  EXPECT_NEAR(p.elementAt(1).x, 100.0 / 3, 1e-9);
  EXPECT_NEAR(p.elementAt(1).y, 70 - 140.0 / 3, 1e-9);
  // The curve ends halfway between its control (50, 0) and the last point (100, 70), and a
  // straight line covers the rest.
  EXPECT_EQ(QPointF(p.elementAt(3)), QPointF(75, 35));
  EXPECT_EQ(QPointF(p.elementAt(4)), QPointF(100, 70));
  // The first point moves halfway from (0, 0) to (1, 1). The second has no old partner and appears
  // at its new place at once.
  const auto mid = interpolatePoints({{0, 0}}, {{1, 1}, {0.5, 0.5}}, 0.5);
  EXPECT_EQ(mid, (QList<QPointF>{{0.5, 0.5}, {0.5, 0.5}}));
}

TEST(DonutChartTest, GapAndDiameterFollowTheStroke) {
  // Items store the value plus one, so a value of zero still gets a visible arc.
  const auto items = QList<DonutItem>{DonutItem::of(0, Qt::red), DonutItem::of(0, Qt::blue)};
  EXPECT_DOUBLE_EQ(items[0].value, 1);
  const DonutGeometry g = donutArcs(items, QSizeF(100, 60), 10);
  // The ring is measured along the middle of the stroke: the shorter side 60 less the stroke 10,
  // which keeps the outer edge inside the item.
  EXPECT_DOUBLE_EQ(g.diameter, 50);
  EXPECT_DOUBLE_EQ(g.gap, 2 * 1.2 * std::asin(10.0 / 50));
  ASSERT_EQ(g.arcs.size(), 2);
  EXPECT_DOUBLE_EQ(g.arcs[0].sweep, g.arcs[1].sweep);
  // Angle zero points to the right, so -M_PI / 2 is the top; the first arc begins half a gap after
  // it, which centres the closing gap there.
  EXPECT_DOUBLE_EQ(g.arcs[0].start, g.gap / 2 - M_PI / 2);
  EXPECT_NEAR(g.arcs[1].start, g.arcs[0].start + g.arcs[0].sweep + g.gap, 1e-12);
  EXPECT_TRUE(donutArcs({}, QSizeF(100, 100), 10).arcs.isEmpty());
  // A stroke as wide as the ring: no gap rather than NaN.
  EXPECT_DOUBLE_EQ(donutArcs(items, QSizeF(20, 20), 10).gap, 0);
}

TEST(DonutChartTest, MorphsOnALogScaleOnlyBetweenEqualLengths) {
  const QList<DonutItem> old{DonutItem::of(9, Qt::red)}, now{DonutItem::of(999, Qt::blue)};
  // log10(10) + 1 = 2 and log10(1000) + 1 = 4: halfway is 3, value 10^2 stored + 1.
  const auto mid = donutInterpolate(old, now, 0.5);
  ASSERT_EQ(mid.size(), 1);
  EXPECT_NEAR(mid[0].value, 101, 1e-9);
  // Colours are not blended: halfway through, the item already has the new one.
  EXPECT_EQ(mid[0].color, QColor(Qt::blue));
  const QList<DonutItem> longer{DonutItem::of(1, Qt::red), DonutItem::of(2, Qt::red)};
  // Lists of different length have no pairing between items, so the new list is returned unchanged
  // at any progress.
  EXPECT_EQ(donutInterpolate(old, longer, 0.5), longer);
  // Below 0.1 maps to 0 and comes out as the minimum stored value 1.
  EXPECT_DOUBLE_EQ(donutInterpolate({{0.05, Qt::red}}, {{0.05, Qt::red}}, 0.5)[0].value, 1);
}

TEST(SectionTest, PositionsAndActionGaps) {
  EXPECT_EQ(sectionPosition(0, 1), ItemPosition::startAndEnd);
  EXPECT_EQ(sectionPosition(0, 3), ItemPosition::start);
  EXPECT_EQ(sectionPosition(1, 3), ItemPosition::middle);
  EXPECT_EQ(sectionPosition(2, 3), ItemPosition::end);
  EXPECT_EQ(actionGaps(2), (QList<double>{4, 8}));
  // Zero actions still give one entry of 8 rather than an empty list.
  EXPECT_EQ(actionGaps(0), (QList<double>{8}));
}

TEST(SectionTest, GenerateSectionEntries) {
  using E = SectionEntry;
  EXPECT_TRUE(generateSection(0, true).isEmpty());  // no header over nothing
  // Dividers stand between rows and not after the last. Headers and dividers carry -1 because they
  // belong to no row.
  EXPECT_EQ(generateSection(3, false),
            (QList<E>{{E::row, 0}, {E::divider, -1}, {E::row, 1}, {E::divider, -1}, {E::row, 2}}));
  EXPECT_EQ(generateSection(1, true), (QList<E>{{E::header, -1}, {E::row, 0}}));
}

TEST(ThemeSvgTest, ReplacesThePlaceholdersByLowerCaseRgb) {
  // The last colour has alpha 0x80, which must be dropped: the output keeps the six-digit form
  // #102030.
  const QString out = themeSvg(QStringLiteral("<a fill=\"#E8DEF8\"/><b fill=\"#6750A4\"/><c fill=\"#FDF7FF\"/><d fill=\"#C4C7C5\"/>"),
                               QColor(0xAB, 0xCD, 0xEF), QColor(1, 2, 3), QColor(0xFF, 0xFF, 0xFF), QColor(0x10, 0x20, 0x30, 0x80));
  EXPECT_EQ(out, QStringLiteral("<a fill=\"#abcdef\"/><b fill=\"#010203\"/><c fill=\"#ffffff\"/><d fill=\"#102030\"/>"));
}

// Encodes a red image in memory, so the icon tests have real PNG bytes without files on disk.
QByteArray Png(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer b(&bytes);
  b.open(QIODevice::WriteOnly);
  image.save(&b, "PNG");
  return bytes;
}

// GL renderers that rasterise on the CPU cannot blur within a frame.
TEST(ThemeBlurTest, SoftwareRasterizersDimAlone) {
  struct Case { const char* renderer; bool software; };
  // Matching ignores case and accepts the name anywhere in the string. LLVM by itself must not
  // match, since the radeonsi hardware driver names it too.
  for (const Case& c : {Case{"llvmpipe (LLVM 15.0.6, 256 bits)", true}, Case{"Gallium 0.4 on softpipe", true},
                        Case{"Software Rasterizer", true}, Case{"Mesa DRI SWRAST", true},
                        Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                        Case{"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)", false}, Case{"", false}}) {
    EXPECT_EQ(Theme::softwareRasterizer(QString::fromLatin1(c.renderer)), c.software) << c.renderer;
  }
}

TEST(IconSourceTest, OnlyInlineDataHttpAndHttps) {
  const QString png = QString::fromLatin1(Png(4, 4).toBase64());
  struct Case { QString source; IconSource::Kind want; };
  // Local files, other schemes and URLs without a host give none, so a source string cannot make
  // the widget read from disk.
  for (const Case& c : {Case{QString(), IconSource::none},
                        Case{QStringLiteral("data:image/png;base64,") + png, IconSource::inlineData},
                        Case{QStringLiteral("https://example.com/a.png"), IconSource::download},
                        Case{QStringLiteral("http://example.com/a.svg"), IconSource::download},
                        Case{QStringLiteral("file:///etc/passwd"), IconSource::none},
                        Case{QStringLiteral("ftp://example.com/a.png"), IconSource::none},
                        Case{QStringLiteral("/etc/hosts"), IconSource::none},
                        Case{QStringLiteral("https:///nohost.png"), IconSource::none},
                        // Not Base64 after the marker: taken as a URL.
                        Case{QStringLiteral("https://example.com/x?base64,!!!"), IconSource::download},
                        Case{QStringLiteral("data:image/png;base64,***"), IconSource::none}}) {
    EXPECT_EQ(classifyIconSource(c.source).kind, c.want) << c.source.left(60).toStdString();
  }
  // Inline data beyond 2 MiB is refused.
  const QString big = QStringLiteral("data:image/png;base64,") + QString(3 * 1024 * 1024, u'A');
  // Three MiB of Base64 text decode to 2.25 MiB, just over the limit.
  EXPECT_EQ(classifyIconSource(big).kind, IconSource::none);
}

TEST(IconSourceTest, DecodesAtIconSizeAndRefusesGarbage) {
  // The longer side is brought to 64 and the ratio is kept; the next case shows that smaller
  // images are not enlarged.
  EXPECT_EQ(decodeIcon(Png(400, 200), 64).size(), QSize(64, 32));
  EXPECT_EQ(decodeIcon(Png(16, 16), 64).size(), QSize(16, 16));
  EXPECT_TRUE(decodeIcon(QByteArray("not an image"), 64).isNull());
  EXPECT_TRUE(decodeIcon(QByteArray(), 64).isNull());
  // A header that claims a huge image is refused before any allocation.
  QByteArray huge = Png(1, 1);
  // IHDR width and height at offsets 16 and 20.
  const char dims[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  // Both numbers are big-endian 0x00010000, so the header claims 65536 by 65536 pixels, about 16
  // GiB at four bytes each.
  huge.replace(16, 8, QByteArray(dims, 8));
  EXPECT_TRUE(decodeIcon(huge, 64).isNull());
}

}  // namespace
}  // namespace kalvento::widgets
