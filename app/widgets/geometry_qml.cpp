/*
 * Gives QML access to the geometry functions: each method converts its arguments, calls the free
 * function or the shared thumb spring, and converts the result back. A tab bar layout travels as a
 * map that QML hands back to the later calls, so layoutTabBar() and fromMap() must use the same
 * keys. Positions and entry kinds are passed as words, which QML code compares against, so
 * renaming one changes the interface.
 */
#include "widgets/geometry_qml.h"

#include <limits>

#include "widgets/geometry.h"

namespace kalvento::widgets {

namespace {

// Missing keys read as 0 or an empty list, so an empty map becomes a layout without segments: the
// index is then 0 and the thumb's target a null rectangle.
TabBarLayout fromMap(const QVariantMap& m) {
  TabBarLayout l;
  l.segmentWidth = m.value(QStringLiteral("segmentWidth")).toDouble();
  l.height = m.value(QStringLiteral("height")).toDouble();
  l.size = QSizeF(m.value(QStringLiteral("width")).toDouble(), l.height);
  for (const QVariant& r : m.value(QStringLiteral("segments")).toList()) l.segments.append(r.toRectF());
  return l;
}

}  // namespace

QVariantMap Geometry::layoutTabBar(const QVariantList& labelWidths, double labelHeight, double minWidth,
                                   double maxWidth) const {
  QList<double> widths;
  // An entry that is not a number becomes 0 and still takes a segment.
  for (const QVariant& w : labelWidths) widths.append(w.toDouble());
  // QML hands an unbounded width as a negative number or infinity.
  if (maxWidth < 0) maxWidth = std::numeric_limits<double>::infinity();
  // The full qualification is needed here and below: inside the class the plain name finds the
  // member, which hides the free function.
  const TabBarLayout l = kalvento::widgets::layoutTabBar(widths, labelHeight, minWidth, maxWidth);
  QVariantList segments;
  for (const QRectF& r : l.segments) segments.append(r);
  return {{QStringLiteral("segmentWidth"), l.segmentWidth},
          {QStringLiteral("width"), l.size.width()},
          {QStringLiteral("height"), l.height},
          {QStringLiteral("segments"), segments}};
}

int Geometry::segmentIndexForX(const QVariantMap& layout, double x) const {
  return kalvento::widgets::segmentIndexForX(fromMap(layout), x);
}

QRectF Geometry::thumbTarget(const QVariantMap& layout, int index) const {
  return kalvento::widgets::thumbTarget(fromMap(layout), index);
}

QRectF Geometry::moveThumbRectInBound(const QVariantMap& layout, const QRectF& rect) const {
  return kalvento::widgets::moveThumbRectInBound(fromMap(layout), rect);
}

QRectF Geometry::scaleThumb(const QRectF& rect, double scale, int index, int count) const {
  return kalvento::widgets::scaleThumb(rect, scale, index, count);
}

QRectF Geometry::lerpRect(const QRectF& a, const QRectF& b, double t) const { return kalvento::widgets::lerpRect(a, b, t); }

double Geometry::spring(double seconds) const { return thumbSpring().x(seconds); }
bool Geometry::springDone(double seconds) const { return thumbSpring().isDone(seconds); }

QPointF Geometry::placePopup(const QSizeF& area, const QSizeF& popup, const QPointF& target) const {
  return kalvento::widgets::placePopup(area, popup, target);
}

QString Geometry::sectionPosition(int index, int count) const {
  switch (kalvento::widgets::sectionPosition(index, count)) {
    case ItemPosition::start: return QStringLiteral("start");
    case ItemPosition::middle: return QStringLiteral("middle");
    case ItemPosition::end: return QStringLiteral("end");
    case ItemPosition::startAndEnd: return QStringLiteral("startAndEnd");
  }
  // Reached only by a value outside the enum; without a default case the compiler can warn when a
  // position is added but not handled above.
  return {};
}

QVariantList Geometry::actionGaps(int count) const {
  QVariantList out;
  for (double g : kalvento::widgets::actionGaps(count)) out.append(g);
  return out;
}

QVariantList Geometry::generateSection(int count, bool titled) const {
  QVariantList out;
  for (const SectionEntry& e : kalvento::widgets::generateSection(count, titled)) {
    const QString kind = e.kind == SectionEntry::header ? QStringLiteral("header")
                         : e.kind == SectionEntry::row  ? QStringLiteral("row")
                                                        : QStringLiteral("divider");
    // Only rows carry a usable index; headers and dividers pass on their -1.
    out.append(QVariantMap{{QStringLiteral("kind"), kind}, {QStringLiteral("index"), e.index}});
  }
  return out;
}

}  // namespace kalvento::widgets
