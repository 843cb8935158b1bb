/*
 * Paints rounded boxes, line charts, donut rings, stars and recoloured SVG drawings as Qt Quick
 * items. A property change emits a signal or runs a setter that schedules a repaint, and paint()
 * then works the shape out again from the fields. The two chart items hold an old and a new data
 * set and blend them by a progress value that is set from outside. Their inspection methods repeat
 * the same geometry calls as paint(), so what they report matches what is drawn.
 */
#include "widgets/painted_items.h"

#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>

namespace kalvento::widgets {

RoundedBox::RoundedBox(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // The properties write their fields directly without a setter, so this connection is what turns
  // a change into a repaint.
  connect(this, &RoundedBox::changed, this, [this] { update(); });
}

QPainterPath RoundedBox::outline(const QRectF& r, double tl, double tr, double br, double bl) {
  // Half the shorter side is the largest radius at which two neighbouring arcs still fit: in a 100
  // by 20 box a radius of 30 becomes 10.
  const double cap = std::min(r.width(), r.height()) / 2;
  tl = std::clamp(tl, 0.0, cap);
  tr = std::clamp(tr, 0.0, cap);
  br = std::clamp(br, 0.0, cap);
  bl = std::clamp(bl, 0.0, cap);
  QPainterPath p;
  p.moveTo(r.left() + tl, r.top());
  p.lineTo(r.right() - tr, r.top());
  // arcTo takes the box of the full circle, hence twice the radius, and counts degrees
  // anticlockwise from the right. Going from 90 by -90 runs clockwise from the top to the right
  // side. With a zero radius the line before has already reached the corner, which stays sharp.
  if (tr > 0) p.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
  p.lineTo(r.right(), r.bottom() - br);
  if (br > 0) p.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
  p.lineTo(r.left() + bl, r.bottom());
  if (bl > 0) p.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
  p.lineTo(r.left(), r.top() + tl);
  if (tl > 0) p.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
  p.closeSubpath();
  return p;
}

void RoundedBox::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  const QRectF r(0, 0, width(), height());
  painter->fillPath(outline(r, top_left_, top_right_, bottom_right_, bottom_left_), color_);
  // A zero width must be skipped, because QPen treats it as a one pixel cosmetic line and not as
  // no line.
  if (border_width_ > 0 && border_color_.alpha() > 0) {
    // Inside the outline: the stroke's centre half a width in.
    const double h = border_width_ / 2;
    QPen pen(border_color_, border_width_);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    // The radii shrink with the path so that the border stays concentric with the fill. A radius
    // of 12 with a border of 4 is stroked at 10, and its outer edge is at 12 again.
    painter->drawPath(outline(r.adjusted(h, h, -h, -h), std::max(0.0, top_left_ - h), std::max(0.0, top_right_ - h),
                              std::max(0.0, bottom_right_ - h), std::max(0.0, bottom_left_ - h)));
  }
}

namespace {

// Accepts both point values and script objects with x and y. A missing coordinate counts as 0, so
// the result has as many points as the list.
QList<QPointF> toPoints(const QVariantList& list) {
  QList<QPointF> out;
  out.reserve(list.size());
  for (const QVariant& v : list) {
    if (v.canConvert<QPointF>()) {
      out.append(v.toPointF());
    } else {
      const QVariantMap m = v.toMap();
      out.append(QPointF(m.value(QStringLiteral("x")).toDouble(), m.value(QStringLiteral("y")).toDouble()));
    }
  }
  return out;
}

}  // namespace

LineChartCanvas::LineChartCanvas(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &LineChartCanvas::changed, this, [this] { update(); });
}

void LineChartCanvas::setPoints(const QVariantList& points) {
  source_ = points;
  // The old target is saved before it is overwritten. Progress is left alone, so whoever sets new
  // points must also run it from 0 to 1 to see the line move.
  previous_ = current_;
  current_ = normalizePoints(toPoints(points));
  emit pointsChanged();
  update();
}

void LineChartCanvas::setProgress(double progress) {
  if (progress == progress_) return;
  progress_ = progress;
  emit progressChanged();
  update();
}

QVariantList LineChartCanvas::pathPoints() const {
  QVariantList out;
  // The list holds path elements, control points included, so three data points give five entries.
  const QPainterPath path = linePath(interpolatePoints(previous_, current_, progress_), QSizeF(width(), height()));
  for (int i = 0; i < path.elementCount(); ++i) out.append(QPointF(path.elementAt(i)));
  return out;
}

void LineChartCanvas::paint(QPainter* painter) {
  if (current_.isEmpty()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  const QSizeF size(width(), height());
  const QList<QPointF> points = interpolatePoints(previous_, current_, progress_);
  // The gradient ends 4 pixels below the item because the fill path does too.
  QLinearGradient gradient(0, 0, 0, size.height() + 4);
  QColor top = color_, bottom = color_;
  // About 38 percent opacity at the top fades to 6 percent at the bottom. These replace the alpha
  // of the colour itself.
  top.setAlpha(97);
  bottom.setAlpha(15);
  gradient.setColorAt(0, top);
  gradient.setColorAt(1, bottom);
  painter->fillPath(lineFillPath(points, size), gradient);
  painter->setPen(QPen(color_, 2));
  painter->setBrush(Qt::NoBrush);
  // The line is drawn after the fill so that the gradient does not tint it.
  painter->drawPath(linePath(points, size));
}

DonutChartCanvas::DonutChartCanvas(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &DonutChartCanvas::changed, this, [this] { update(); });
}

QList<DonutItem> DonutChartCanvas::items(const QVariantList& values) const {
  QList<DonutItem> out;
  for (qsizetype i = 0; i < values.size(); ++i) {
    // Colours are matched by position, and values beyond the end of the colour list turn grey.
    const QColor c = i < colors_.size() ? colors_[i].value<QColor>() : QColor(Qt::gray);
    out.append(DonutItem::of(values[i].toDouble(), c));
  }
  return out;
}

void DonutChartCanvas::setValues(const QVariantList& values) {
  // The first list is also the one the first morph starts from.
  old_ = values_.isEmpty() && now_.isEmpty() ? items(values) : now_;
  values_ = values;
  // This must come after old_ is set, since old_ takes the previous contents of now_.
  now_ = items(values);
  emit valuesChanged();
  update();
}

void DonutChartCanvas::setProgress(double progress) {
  // Setting the same value again neither signals nor repaints.
  if (progress == progress_) return;
  progress_ = progress;
  emit progressChanged();
  update();
}

QVariantMap DonutChartCanvas::geometry() const {
  const DonutGeometry g = donutArcs(donutInterpolate(old_, now_, progress_), QSizeF(width(), height()), stroke_width_);
  QVariantList arcs;
  for (const DonutArc& a : g.arcs)
    arcs.append(QVariantMap{{QStringLiteral("index"), a.index}, {QStringLiteral("start"), a.start}, {QStringLiteral("sweep"), a.sweep}});
  return {{QStringLiteral("gap"), g.gap}, {QStringLiteral("diameter"), g.diameter}, {QStringLiteral("arcs"), arcs}};
}

void DonutChartCanvas::paint(QPainter* painter) {
  const QList<DonutItem> list = donutInterpolate(old_, now_, progress_);
  const DonutGeometry g = donutArcs(list, QSizeF(width(), height()), stroke_width_);
  if (g.arcs.isEmpty()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  // The diameter runs along the middle of the stroke, so half the stroke width lies outside this
  // square.
  const QRectF ring(width() / 2 - g.diameter / 2, height() / 2 - g.diameter / 2, g.diameter, g.diameter);
  // Arcs are in radians and clockwise, so both angles are negated for QPainter: a start of -M_PI /
  // 2 becomes 90 x 16 = 1440, the top of the ring.
  for (const DonutArc& a : g.arcs) {
    QPen pen(list[a.index].color, g.strokeWidth);
    // Round caps reach half a stroke beyond both ends of an arc; the gap between arcs makes room
    // for them.
    pen.setCapStyle(Qt::RoundCap);
    painter->setPen(pen);
    // QPainter counts sixteenths of a degree anticlockwise.
    painter->drawArc(ring, static_cast<int>(std::lround(-a.start * 180 / M_PI * 16)),
                     static_cast<int>(std::lround(-a.sweep * 180 / M_PI * 16)));
  }
}

StarShape::StarShape(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &StarShape::changed, this, [this] { update(); });
}

void StarShape::paint(QPainter* painter) {
  // A fractional count is rounded, so 4.6 draws five points, and two is the least.
  const int n = std::max(2, static_cast<int>(std::lround(points_)));
  const double r = std::min(width(), height()) / 2;
  if (r <= 0) return;
  const QPointF c(width() / 2, height() / 2);
  const double inner = r * std::clamp(inner_, 0.05, 1.0);
  QList<QPointF> corners;
  for (int i = 0; i < 2 * n; ++i) {
    // Corners start at the top and advance by half a point's angle, 36 degrees for five points.
    // Even ones are tips and odd ones valleys.
    const double a = rotation_ - M_PI / 2 + i * M_PI / n;
    const double rr = i % 2 == 0 ? r : inner;
    corners.append(c + QPointF(std::cos(a) * rr, std::sin(a) * rr));
  }
  QPainterPath path;
  auto towards = [](QPointF a, QPointF b, double t) { return a + (b - a) * t; };
  const int m = static_cast<int>(corners.size());
  for (int i = 0; i < m; ++i) {
    // Adding m before the modulo keeps the index from going negative at the first corner.
    const QPointF prev = corners[(i + m - 1) % m], cur = corners[i], next = corners[(i + 1) % m];
    // Halving limits a curve to the middle of its edge, where the neighbour's curve may begin, so
    // the two can meet but not cross.
    const double round = std::clamp((i % 2 == 0 ? rounding_ : valley_rounding_) * 0.5, 0.0, 0.5);
    const QPointF in = towards(cur, prev, round), out = towards(cur, next, round);
    if (i == 0) path.moveTo(in);
    else path.lineTo(in);
    path.quadTo(cur, out);
  }
  path.closeSubpath();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillPath(path, color_);
}

ThemedSvg::ThemedSvg(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &ThemedSvg::changed, this, [this] { update(); });
}

QByteArray ThemedSvg::document() const {
  QString path = source_;
  // QFile knows resources as ":/name", so "qrc:/name" loses its first three characters.
  if (path.startsWith(QStringLiteral("qrc:"))) path = path.mid(3);
  QFile file(path);
  // The drawings are the application's own, small; a bound all the same.
  if (!file.open(QIODevice::ReadOnly) || file.size() > 1024 * 1024) return {};
  const QString text = QString::fromUtf8(file.readAll());
  return themeSvg(text, secondary_container_, primary_, surface_, outline_variant_).toUtf8();
}

bool ThemedSvg::valid() const {
  // Reads and parses the drawing again on every call, as paint() does. A file that cannot be read
  // gives an empty document, which counts as invalid.
  QSvgRenderer renderer(document());
  return renderer.isValid();
}

void ThemedSvg::paint(QPainter* painter) {
  QSvgRenderer renderer(document());
  if (!renderer.isValid()) return;
  renderer.render(painter, QRectF(0, 0, width(), height()));
}

}  // namespace kalvento::widgets
