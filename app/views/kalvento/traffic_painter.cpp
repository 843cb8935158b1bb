/*
 * Turns a shared list of traffic samples into two smoothed curves and draws them over a grid. The
 * samples are padded, scaled to one common peak, laid out as points and joined by cubic segments,
 * so both curves share a scale and can be compared. The QML item builds a new painter for each
 * change and compares it with the held one to decide whether to ask for an update.
 */
#include "views/kalvento/traffic_painter.h"

#include <QPainter>
#include <QPen>
#include <algorithm>

namespace kalvento {

QList<Traffic> KalventoTrafficPainter::padded() const {
  // A copy, so padding never alters the shared list. points() divides by n - 1 and curve() takes
  // the first point, so both rely on two entries.
  QList<Traffic> s = *samples_;
  while (s.size() < 2) s.prepend(Traffic{});
  return s;
}

double KalventoTrafficPainter::peak() const {
  // Starting at 1 keeps the division in points() defined when every sample is zero.
  double peak = 1.0;
  for (const Traffic& t : *samples_) peak = std::max(peak, static_cast<double>(std::max(t.up, t.down)));
  return peak;
}

QList<QPointF> KalventoTrafficPainter::points(QSizeF size, bool download) const {
  const QList<Traffic> s = padded();
  const double w = size.width(), h = size.height(), top = peak();
  const qsizetype n = s.size();
  QList<QPointF> out;
  out.reserve(n);
  for (qsizetype i = 0; i < n; ++i) {
    const double value = static_cast<double>(download ? s[i].down : s[i].up);
    // At height 100 and peak 200, a value of 200 lands at 98 - 96 = 2 and zero at 98, which leaves
    // room for the stroke.
    out.append({w * static_cast<double>(i) / static_cast<double>(n - 1),
                (h - 2) - (value / top) * std::max(1.0, h - 4)});
  }
  return out;
}

QPainterPath KalventoTrafficPainter::curve(QSizeF size, bool download) const {
  const QList<QPointF> p = points(size, download);
  QPainterPath path(p.first());
  for (qsizetype i = 1; i < p.size(); ++i) {
    // Both control points sit at the middle x with their own end's y, so the segments meet
    // horizontally, without a kink.
    const double mid = (p[i - 1].x() + p[i].x()) / 2;
    path.cubicTo(QPointF(mid, p[i - 1].y()), QPointF(mid, p[i].y()), p[i]);
  }
  return path;
}

void KalventoTrafficPainter::paint(QPainter& painter, QSizeF size) const {
  painter.setRenderHint(QPainter::Antialiasing);
  QColor grid = grid_;
  grid.setAlphaF(grid.alphaF() * 0.7);
  painter.setPen(QPen(grid, 1));
  for (double y : {0.0, size.height() / 2, size.height()}) painter.drawLine(QPointF(0, y), QPointF(size.width(), y));
  painter.setBrush(Qt::NoBrush);
  QPen down(QColor(kDownload), 2.2);
  down.setCapStyle(Qt::RoundCap);
  painter.setPen(down);
  painter.drawPath(curve(size, true));
  QPen up(QColor(kUpload), 1.8);
  up.setCapStyle(Qt::RoundCap);
  painter.setPen(up);
  painter.drawPath(curve(size, false));
}

KalventoTrafficPlot::KalventoTrafficPlot(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void KalventoTrafficPlot::replace(KalventoTrafficPainter next) {
  // Compared first, because the next line overwrites the old painter.
  const bool repaint = next.shouldRepaint(painter_);
  painter_ = std::move(next);
  if (repaint) update();
}

void KalventoTrafficPlot::setSamples(const QVariantList& samples) {
  samples_ = samples;
  auto list = std::make_shared<QList<Traffic>>();
  list->reserve(samples.size());
  for (const QVariant& v : samples) {
    const QPointF p = v.toPointF();
    list->append(Traffic{static_cast<qint64>(p.x()), static_cast<qint64>(p.y())});
  }
  replace(KalventoTrafficPainter(std::move(list), grid_));
  emit samplesChanged();
}

void KalventoTrafficPlot::setGridColor(const QColor& c) {
  if (c == grid_) return;
  grid_ = c;
  // Passes the same list pointer on, so only the colour can differ.
  replace(KalventoTrafficPainter(painter_.samplesList(), grid_));
  emit gridColorChanged();
}

void KalventoTrafficPlot::paint(QPainter* painter) {
  painter_.paint(*painter, size());
  ++paints_;
  emit painted();
}

}  // namespace kalvento
