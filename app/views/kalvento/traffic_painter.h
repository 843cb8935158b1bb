#pragma once

// The live traffic plot of the connection card: a three-line grid and the
// download and upload curves of the newest samples, smoothed with Béziers
// through horizontal midpoints, scaled to the peak (at least 1 byte).

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>

#include "models/live.h"

namespace kalvento {

class KalventoTrafficPainter {
 public:
  static constexpr QRgb kUpload = 0xFF2F9468u;
  static constexpr QRgb kDownload = 0xFF3564DCu;

  KalventoTrafficPainter(std::shared_ptr<const QList<Traffic>> samples, QColor grid)
      : samples_(std::move(samples)), grid_(grid) {}

  // The samples with zero samples in front until there are two.
  QList<Traffic> padded() const;
  double peak() const;
  // The points of one curve on a canvas of that size.
  QList<QPointF> points(QSizeF size, bool download) const;
  QPainterPath curve(QSizeF size, bool download) const;
  void paint(QPainter& painter, QSizeF size) const;
  // A different list (even with equal contents) or another grid colour.
  bool shouldRepaint(const KalventoTrafficPainter& old) const {
    return old.samples_ != samples_ || old.grid_ != grid_;
  }
  const std::shared_ptr<const QList<Traffic>>& samplesList() const { return samples_; }

 private:
  std::shared_ptr<const QList<Traffic>> samples_;
  QColor grid_;
};

// The plot in QML: every new samples list repaints.
class KalventoTrafficPlot : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // Each a point of (up, down) bytes per second, oldest first.
  Q_PROPERTY(QVariantList samples READ samples WRITE setSamples NOTIFY samplesChanged)
  Q_PROPERTY(QColor gridColor READ gridColor WRITE setGridColor NOTIFY gridColorChanged)
  Q_PROPERTY(int paints READ paints NOTIFY painted)

 public:
  explicit KalventoTrafficPlot(QQuickItem* parent = nullptr);
  QVariantList samples() const { return samples_; }
  void setSamples(const QVariantList& samples);
  QColor gridColor() const { return grid_; }
  void setGridColor(const QColor& c);
  int paints() const { return paints_; }
  void paint(QPainter* painter) override;

 signals:
  void samplesChanged();
  void gridColorChanged();
  void painted();

 private:
  void replace(KalventoTrafficPainter next);
  QVariantList samples_;
  QColor grid_;
  KalventoTrafficPainter painter_{std::make_shared<const QList<Traffic>>(), QColor()};
  int paints_ = 0;
};

}  // namespace kalvento
