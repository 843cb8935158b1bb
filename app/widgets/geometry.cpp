/*
 * Pure calculations for the components: sizes, points and strings go in, and rectangles, paths and
 * lists come out; the one shared object is the constant thumb spring. layoutTabBar() builds the
 * segments that the hit test, the thumb's target and its bounds then read. The line paths expect
 * points already scaled to 0..1, as normalizePoints() gives them. classifyIconSource() and
 * decodeIcon() both take their limit from kMaxIconBytes.
 */
#include "widgets/geometry.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <limits>

namespace kalvento::widgets {

TabBarLayout layoutTabBar(const QList<double>& labelWidths, double labelHeight, double minWidth, double maxWidth) {
  TabBarLayout out;
  const auto n = static_cast<int>(labelWidths.size());
  if (n == 0) return out;
  const double separators = kTabBarSeparator * (n - 1);
  // The minimum's share comes first, then the widest label, then the maximum's share, which wins
  // over both. Labels of 40 and 60 between 0 and 100 give -0.5, then 80, then 49.5, and the row is
  // 2 * 49.5 + 1 = 100 wide.
  double w = (minWidth - separators) / n;
  for (double label : labelWidths) w = std::max(w, label + kTabBarLabelPadding);
  if (std::isfinite(maxWidth)) w = std::min(w, (maxWidth - separators) / n);
  // A maximum narrower than the separators would otherwise give segments of negative width.
  w = std::max(w, 0.0);
  out.segmentWidth = w;
  out.height = std::max(labelHeight, kTabBarMinHeight);
  double width = n * w + separators;
  if (std::isfinite(maxWidth)) width = std::min(width, maxWidth);
  width = std::max(width, minWidth);
  out.size = QSizeF(width, out.height);
  double x = 0;
  for (int i = 0; i < n; ++i) {
    out.segments.append(QRectF(x, 0, w, out.height));
    x += w + kTabBarSeparator;
  }
  return out;
}

int segmentIndexForX(const TabBarLayout& layout, double x) {
  const auto n = static_cast<int>(layout.segments.size());
  for (int i = 0; i < n; ++i)
    if (layout.segments[i].right() >= x) return i;
  // Beyond the last edge the last segment is taken; a layout without segments gives 0.
  return std::max(0, n - 1);
}

QRectF thumbTarget(const TabBarLayout& layout, int index) {
  if (index < 0 || index >= layout.segments.size()) return {};
  return layout.segments[index].adjusted(-1, 0, 1, 0);
}

QRectF moveThumbRectInBound(const TabBarLayout& layout, const QRectF& rect) {
  // A null rectangle, such as thumbTarget() returns for a bad index, passes through and does not
  // grow into a thumb.
  if (rect.isNull() || layout.segments.isEmpty()) return rect;
  const QRectF& first = layout.segments.first();
  const QRectF& last = layout.segments.last();
  // Each edge is limited on its own, so a thumb pushed outwards narrows instead of sliding back:
  // 80..120 over a row ending at 100 becomes 80..101.
  const double left = std::max(rect.left(), first.left() - 1);
  const double right = std::min(rect.right(), last.right() + 1);
  return QRectF(QPointF(left, first.top()), QPointF(right, first.bottom()));
}

QRectF scaleThumb(const QRectF& rect, double scale, int index, int count) {
  const double w = rect.width() * scale;
  const double h = rect.height() * scale;
  const double top = rect.center().y() - h / 2;
  if (index == 0) return QRectF(rect.left(), top, w, h);
  if (index == count - 1) return QRectF(rect.right() - w, top, w, h);
  return QRectF(rect.center().x() - w / 2, top, w, h);
}

QRectF lerpRect(const QRectF& a, const QRectF& b, double t) {
  auto l = [t](double x, double y) { return x + (y - x) * t; };
  return QRectF(QPointF(l(a.left(), b.left()), l(a.top(), b.top())), QPointF(l(a.right(), b.right()), l(a.bottom(), b.bottom())));
}

// Displacement d = start - end = -1, start velocity 0.
Spring::Spring(double mass, double stiffness, double damping) {
  const double d = -1, v = 0;
  // The sign picks the form of the solution. The thumb's spring gives about 2014.2054 - 2014.2040
  // = 0.0014, just above 0, so it counts as overdamped and does not overshoot.
  const double cmk = damping * damping - 4 * mass * stiffness;
  if (cmk == 0) {
    kind_ = Kind::critical;
    r1_ = -damping / (2 * mass);
    c1_ = d;
    c2_ = v - r1_ * d;
  } else if (cmk > 0) {
    kind_ = Kind::over;
    r1_ = (-damping - std::sqrt(cmk)) / (2 * mass);
    r2_ = (-damping + std::sqrt(cmk)) / (2 * mass);
    // Solves c1 + c2 = d and r1 * c1 + r2 * c2 = v, the displacement and velocity at time 0.
    c2_ = (v - r1_ * d) / (r2_ - r1_);
    c1_ = d - c2_;
  } else {
    kind_ = Kind::under;
    w_ = std::sqrt(4 * mass * stiffness - damping * damping) / (2 * mass);
    r1_ = -damping / (2 * mass);
    c1_ = d;
    c2_ = (v - r1_ * d) / w_;
  }
}

// The terms give the displacement from the end; adding 1 turns it into a position, so x(0) is -1 +
// 1 = 0.
double Spring::x(double t) const {
  switch (kind_) {
    case Kind::critical: return (c1_ + c2_ * t) * std::exp(r1_ * t) + 1;
    case Kind::over: return c1_ * std::exp(r1_ * t) + c2_ * std::exp(r2_ * t) + 1;
    case Kind::under: return std::exp(r1_ * t) * (c1_ * std::cos(w_ * t) + c2_ * std::sin(w_ * t)) + 1;
  }
  return 1;
}

double Spring::dx(double t) const {
  switch (kind_) {
    case Kind::critical: {
      const double p = std::exp(r1_ * t);
      return r1_ * (c1_ + c2_ * t) * p + c2_ * p;
    }
    case Kind::over: return c1_ * r1_ * std::exp(r1_ * t) + c2_ * r2_ * std::exp(r2_ * t);
    case Kind::under: {
      const double p = std::exp(r1_ * t);
      const double c = std::cos(w_ * t), s = std::sin(w_ * t);
      return p * (c2_ * w_ * c - c1_ * w_ * s) + r1_ * p * (c2_ * s + c1_ * c);
    }
  }
  return 0;
}

// Both conditions are needed: an underdamped spring passes through 1 at speed, and position alone
// would stop it there.
bool Spring::isDone(double t) const { return std::abs(x(t) - 1) < 1e-3 && std::abs(dx(t)) < 1e-3; }

const Spring& thumbSpring() {
  static const Spring spring(1, 503.551, 44.8799);
  return spring;
}

QPointF placePopup(const QSizeF& area, const QSizeF& popup, const QPointF& target) {
  // std::clamp with lo > hi is undefined: an oversize popup takes the origin.
  auto axis = [](double want, double hi) { return hi < 0 ? 0.0 : std::clamp(want, 0.0, hi); };
  // In a 400 x 300 area, a 100 x 80 popup aimed at (50, 290) wants x = -50 and gets 0, and wants y
  // = 290 and gets 300 - 16 - 80 = 204.
  return QPointF(axis(target.x() - popup.width(), area.width() - kPopupMargin - popup.width()),
                 axis(target.y(), area.height() - kPopupMargin - popup.height()));
}

QList<QPointF> normalizePoints(const QList<QPointF>& points) {
  if (points.isEmpty()) return {};
  double minX = points[0].x(), maxX = minX, minY = points[0].y(), maxY = minY;
  for (const QPointF& p : points) {
    minX = std::min(minX, p.x());
    maxX = std::max(maxX, p.x());
    minY = std::min(minY, p.y());
    maxY = std::max(maxY, p.y());
  }
  auto scale = [](double v, double lo, double hi) {
    // An axis without spread, as with a single point, divides 0 by 0; the NaN is turned into 0
    // below.
    const double r = (v - lo) / (hi - lo);
    return std::isnan(r) ? 0.0 : r;
  };
  QList<QPointF> out;
  out.reserve(points.size());
  for (const QPointF& p : points) out.append(QPointF(scale(p.x(), minX, maxX), scale(p.y(), minY, maxY)));
  return out;
}

QList<QPointF> interpolatePoints(const QList<QPointF>& previous, const QList<QPointF>& current, double t) {
  QList<QPointF> out;
  out.reserve(current.size());
  // The result has the length of current: surplus previous points are dropped.
  for (qsizetype i = 0; i < current.size(); ++i) {
    if (i < previous.size())
      out.append(previous[i] + (current[i] - previous[i]) * t);
    else
      out.append(current[i]);
  }
  return out;
}

QPainterPath linePath(const QList<QPointF>& points, const QSizeF& size) {
  QPainterPath path;
  if (points.isEmpty()) return path;
  const double w = size.width(), h = size.height() * 0.7;
  // y grows downwards on the canvas, so value 1 lands at the top and 0 at 0.7 of the height.
  auto at = [&](const QPointF& p) { return QPointF(p.x() * w, (1 - p.y()) * h); };
  path.moveTo(at(points[0]));
  const auto n = points.size();
  // Inner points are control points and each curve ends halfway to the next, which keeps the joins
  // smooth; the line need not touch the inner points. Three points make one curve and a closing
  // straight piece, two make only the straight piece.
  for (qsizetype i = 1; i + 1 < n; ++i) {
    const QPointF mid((points[i].x() + points[i + 1].x()) / 2, (points[i].y() + points[i + 1].y()) / 2);
    path.quadTo(at(points[i]), at(mid));
  }
  path.lineTo(at(points[n - 1]));
  return path;
}

QPainterPath lineFillPath(const QList<QPointF>& points, const QSizeF& size) {
  QPainterPath path = linePath(points, size);
  // isEmpty() is also true of a path holding only its moveTo, as a single point can leave, so the
  // points are checked too.
  if (path.isEmpty() && points.isEmpty()) return path;
  path.lineTo(size.width(), size.height() + 4);
  path.lineTo(0, size.height() + 4);
  path.closeSubpath();
  return path;
}

QList<DonutItem> donutInterpolate(const QList<DonutItem>& old, const QList<DonutItem>& now, double t) {
  if (now.isEmpty() || now.size() != old.size()) return now;
  // Counts in decades: 0.1 gives 0, 1 gives 1 and 100 gives 3. Smaller values are held at 0, since
  // the logarithm of 0 is infinite.
  auto log = [](double v) { return v < 0.1 ? 0.0 : std::log10(v) + 1; };
  QList<DonutItem> out;
  out.reserve(now.size());
  for (qsizetype i = 0; i < now.size(); ++i) {
    const double m = log(old[i].value) + (log(now[i].value) - log(old[i].value)) * t;
    out.append(DonutItem::of(m <= 0 ? 0 : std::pow(10, m - 1), now[i].color));
  }
  return out;
}

DonutGeometry donutArcs(const QList<DonutItem>& items, const QSizeF& size, double strokeWidth) {
  DonutGeometry g;
  g.strokeWidth = strokeWidth;
  // The diameter of the stroke's centre line: in a 100 x 100 area a stroke of 10 gives (50 - 5) *
  // 2 = 90.
  g.diameter = (std::min(size.width(), size.height()) / 2 - strokeWidth / 2) * 2;
  double sum = 0;
  for (const DonutItem& i : items) sum += i.value;
  // Written as negated comparisons so that NaN also ends here, before the divisions.
  if (items.isEmpty() || !(sum > 0) || !(g.diameter > 0)) return g;
  // A stroke wider than the ring leaves no room for gaps: none are drawn.
  const double ratio = strokeWidth / g.diameter;
  // 2 * asin(ratio) is the angle whose chord is one stroke width, and 1.2 widens it by a fifth. A
  // stroke of 10 on a diameter of 90 gives about 0.267 radians.
  g.gap = ratio >= 1 ? 0 : 2 * 1.2 * std::asin(ratio);
  // Starts at the top, half a gap in, so that one gap is centred there.
  double a = g.gap / 2 - M_PI / 2;
  const auto n = static_cast<double>(items.size());
  for (qsizetype i = 0; i < items.size(); ++i) {
    const double sweep = (2 * M_PI - n * g.gap) * items[i].value / sum;
    // With enough items the gaps alone exceed the circle (24 gaps of 0.267 make 6.41, over 2 pi)
    // and no sweep is positive. A skipped item does not move the angle, and arcs keep their item's
    // index.
    if (!(sweep > 0)) continue;
    g.arcs.append({static_cast<int>(i), a, sweep});
    a += sweep + g.gap;
  }
  return g;
}

ItemPosition sectionPosition(int index, int count) {
  // Must come first: a lone row is also the last one and would be reported as the end.
  if (count == 1) return ItemPosition::startAndEnd;
  if (index == count - 1) return ItemPosition::end;
  if (index == 0) return ItemPosition::start;
  return ItemPosition::middle;
}

QList<double> actionGaps(int count) {
  QList<double> out;
  for (int i = 1; i < count; ++i) out.append(4);
  // Added for any count: three actions give 4, 4, 8, and none still gives 8.
  out.append(8);
  return out;
}

QList<SectionEntry> generateSection(int count, bool titled) {
  QList<SectionEntry> out;
  if (count <= 0) return out;
  // Two titled rows become header, row 0, divider, row 1; an empty section has returned already,
  // without its header.
  if (titled) out.append({SectionEntry::header, -1});
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.append({SectionEntry::divider, -1});
    out.append({SectionEntry::row, i});
  }
  return out;
}

QString themeSvg(QString svg, QColor secondaryContainer, QColor primary, QColor surface, QColor outlineVariant) {
  // Padding restores leading zeros that number() drops: transparent red prints as ff0000, becomes
  // 00ff0000, and mid(2) then removes only the alpha.
  auto hex = [](QColor c) {
    // ARGB in lower-case hex without its alpha digits.
    return QStringLiteral("#") + QString::number(c.rgba(), 16).rightJustified(8, u'0').mid(2);
  };
  // replace() is case-sensitive and hex() writes lower case, so a colour put in here is not
  // mistaken for a later placeholder: an inserted #6750a4 does not match #6750A4.
  svg.replace(QStringLiteral("#E8DEF8"), hex(secondaryContainer));
  svg.replace(QStringLiteral("#6750A4"), hex(primary));
  svg.replace(QStringLiteral("#FDF7FF"), hex(surface));
  svg.replace(QStringLiteral("#C4C7C5"), hex(outlineVariant));
  return svg;
}

IconSource classifyIconSource(const QString& source) {
  IconSource out;
  if (source.isEmpty()) return out;
  const qsizetype marker = source.indexOf(QStringLiteral("base64,"));
  if (marker >= 0) {
    const QStringView encoded = QStringView(source).mid(marker + 7);
    // Base64 of at most 2 MiB of bytes.
    if (encoded.size() <= (kMaxIconBytes / 3 + 1) * 4) {
      auto decoded = QByteArray::fromBase64Encoding(encoded.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
      if (decoded && !decoded.decoded.isEmpty()) {
        out.kind = IconSource::inlineData;
        out.data = std::move(decoded.decoded);
        return out;
      }
    }
  }
  // Inline data that was too long, malformed or empty also arrives here; a data: scheme is not
  // http or https, so its kind stays none.
  const QUrl url(source, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty()) {
    out.kind = IconSource::download;
    out.url = source;
  }
  return out;
}

QImage decodeIcon(const QByteArray& bytes, int side) {
  if (bytes.isEmpty() || bytes.size() > kMaxIconBytes || side <= 0) return {};
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAllocationLimit(16);  // MiB: a hostile header cannot ask for more
  // Asks for the size before any pixels are decoded; an image whose size the reader cannot tell is
  // refused.
  const QSize full = reader.size();
  if (!full.isValid() || full.isEmpty()) return {};
  // Only shrinks, keeping the proportions: 512 x 256 with side 64 is read as 64 x 32, while a
  // smaller icon keeps its size.
  if (full.width() > side || full.height() > side) reader.setScaledSize(full.scaled(side, side, Qt::KeepAspectRatio));
  QImage image = reader.read();
  return image;
}

}  // namespace kalvento::widgets
