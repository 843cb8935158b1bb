#pragma once

// The arithmetic of the components, kept out of QML so that it is tested on
// its own: the tab bar's layout and spring, popup placement, the charts'
// paths and arcs, section positions, the recoloured drawings and the icon
// sources.

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>

namespace kalvento::widgets {

// ---- segmented tab bar ------------------------------------------------------------

inline constexpr double kTabBarMinHeight = 28;
inline constexpr double kTabBarLabelPadding = 20;
inline constexpr double kTabBarSeparator = 1;

// Equal segments, left to right, 1-pixel gaps between them.
struct TabBarLayout {
  double segmentWidth = 0;
  double height = 0;
  QSizeF size;
  QList<QRectF> segments;
};

// labelWidths: each label's width in the bold style; the width constraints
// come from the parent (maxWidth may be infinite).
TabBarLayout layoutTabBar(const QList<double>& labelWidths, double labelHeight, double minWidth, double maxWidth);
// The visual index under x: the first segment whose right edge is at or
// beyond x (a gap belongs to the next segment), capped at the last.
int segmentIndexForX(const TabBarLayout& layout, double x);
// The thumb's rectangle over a segment: 1 pixel wider on each side.
QRectF thumbTarget(const TabBarLayout& layout, int index);
// A thumb rectangle kept inside the row (between the outer segments' edges
// plus the overhang, at the segments' height).
QRectF moveThumbRectInBound(const TabBarLayout& layout, const QRectF& rect);
// The thumb scaled about its anchor: the left edge on the first segment, the
// right edge on the last, the centre otherwise.
QRectF scaleThumb(const QRectF& rect, double scale, int index, int count);
QRectF lerpRect(const QRectF& a, const QRectF& b, double t);

// A damped spring from 0 to 1 starting at rest (the physics of a mass on a
// spring, as the toolkits' spring simulations solve it).
class Spring {
 public:
  Spring(double mass, double stiffness, double damping);
  double x(double seconds) const;
  double dx(double seconds) const;
  bool isDone(double seconds) const;  // within 1e-3 of 1 and nearly at rest

 private:
  enum class Kind { critical, over, under } kind_;
  double r1_ = 0, r2_ = 0, c1_ = 0, c2_ = 0, w_ = 0;
};
// The thumb's spring: mass 1, stiffness 503.551, damping 44.8799.
const Spring& thumbSpring();

// ---- popups -----------------------------------------------------------------------

inline constexpr double kPopupMargin = 16;
// Where a popup of `popup` size goes in an overlay of `area` size, its right
// edge at target.x and its top at target.y, 16 pixels from the right and
// bottom edges, never across the left or top. A popup too large for an axis
// sits at 0 on it.
QPointF placePopup(const QSizeF& area, const QSizeF& popup, const QPointF& target);

// ---- charts -----------------------------------------------------------------------

// Points scaled to 0..1 on each axis; an axis without spread gives 0.
QList<QPointF> normalizePoints(const QList<QPointF>& points);
// previous[i] towards current[i] by t; current points past the previous end as they are.
QList<QPointF> interpolatePoints(const QList<QPointF>& previous, const QList<QPointF>& current, double t);
// The smoothed line over normalised points in a frame W wide and 0.7 H high.
QPainterPath linePath(const QList<QPointF>& points, const QSizeF& size);
// The line closed along H + 4 below the canvas, for the gradient fill.
QPainterPath lineFillPath(const QList<QPointF>& points, const QSizeF& size);

// A donut item as stored: value + 1.
struct DonutItem {
  double value = 1;  // stored, already + 1
  QColor color;
  static DonutItem of(double rawValue, QColor color) { return {rawValue + 1, color}; }
  bool operator==(const DonutItem&) const = default;
};
struct DonutArc {
  int index = 0;
  double start = 0;  // radians, 0 pointing right, clockwise
  double sweep = 0;
};
struct DonutGeometry {
  double strokeWidth = 0;
  double diameter = 0;
  double gap = 0;
  QList<DonutArc> arcs;
};
// The logarithmic morph from old to new items (the new list as it is when the
// lengths differ or it is empty).
QList<DonutItem> donutInterpolate(const QList<DonutItem>& old, const QList<DonutItem>& now, double t);
DonutGeometry donutArcs(const QList<DonutItem>& items, const QSizeF& size, double strokeWidth);

// ---- lists ------------------------------------------------------------------------

enum class ItemPosition { start, middle, end, startAndEnd };
ItemPosition sectionPosition(int index, int count);
// Width of the action row's gaps: 4 between actions, 8 at the end.
QList<double> actionGaps(int count);
// The entries of a section of `count` rows: a header first when titled and
// not empty, then the rows (by index) with a divider between neighbours.
struct SectionEntry {
  enum Kind { header, row, divider } kind = row;
  int index = -1;  // the row's, for rows
  bool operator==(const SectionEntry&) const = default;
};
QList<SectionEntry> generateSection(int count, bool titled);

// ---- drawings and icons -----------------------------------------------------------

// The empty-state drawing with its four placeholder colours replaced by the theme's.
QString themeSvg(QString svg, QColor secondaryContainer, QColor primary, QColor surface, QColor outlineVariant);

inline constexpr qint64 kMaxIconBytes = 2 * 1024 * 1024;
// What a target icon's source asks for: nothing (the default glyph), inline
// bytes, or a download. Only http and https are downloaded; anything else
// falls back to the default glyph.
struct IconSource {
  enum Kind { none, inlineData, download } kind = none;
  QByteArray data;
  QString url;
};
IconSource classifyIconSource(const QString& source);
// Decodes icon bytes at most `side` pixels square, within the reader's
// allocation limit; a null image on any failure.
class QImage decodeIcon(const QByteArray& bytes, int side);

}  // namespace kalvento::widgets
