#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "widgets/geometry.h"

namespace kalvento::widgets {

// A filled box with its own radius on each corner and an inner border,
// painted: RoundedBox.qml uses it only where plain rectangles cannot draw
// the shape (mixed radii with a border).
class RoundedBox : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(RoundedBoxPainter)
  Q_PROPERTY(QColor color MEMBER color_ NOTIFY changed)
  Q_PROPERTY(QColor borderColor MEMBER border_color_ NOTIFY changed)
  Q_PROPERTY(double borderWidth MEMBER border_width_ NOTIFY changed)
  Q_PROPERTY(double topLeftRadius MEMBER top_left_ NOTIFY changed)
  Q_PROPERTY(double topRightRadius MEMBER top_right_ NOTIFY changed)
  Q_PROPERTY(double bottomLeftRadius MEMBER bottom_left_ NOTIFY changed)
  Q_PROPERTY(double bottomRightRadius MEMBER bottom_right_ NOTIFY changed)

 public:
  explicit RoundedBox(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
  // The outline for a size and four radii (each capped at half the shorter side).
  static QPainterPath outline(const QRectF& rect, double tl, double tr, double br, double bl);

 signals:
  void changed();

 private:
  QColor color_ = Qt::transparent;
  QColor border_color_ = Qt::transparent;
  double border_width_ = 0;
  double top_left_ = 0, top_right_ = 0, bottom_left_ = 0, bottom_right_ = 0;
};

// The smoothed line over the given points with its soft gradient below;
// a new list moves from the old line to the new over `duration` ms.
class LineChartCanvas : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList points READ points WRITE setPoints NOTIFY pointsChanged)
  Q_PROPERTY(QColor color MEMBER color_ NOTIFY changed)
  Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)

 public:
  explicit LineChartCanvas(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
  QVariantList points() const { return source_; }
  void setPoints(const QVariantList& points);
  double progress() const { return progress_; }
  void setProgress(double progress);
  // The line as drawn now, for tests.
  Q_INVOKABLE QVariantList pathPoints() const;

 signals:
  void pointsChanged();
  void progressChanged();
  void changed();

 private:
  QVariantList source_;
  QList<QPointF> previous_, current_;
  QColor color_ = Qt::black;
  double progress_ = 1;
};

// Arcs in proportion to `values` (each drawn as value + 1) with round ends
// and gaps, morphing on a log scale from the previous values.
class DonutChartCanvas : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList values READ values WRITE setValues NOTIFY valuesChanged)
  Q_PROPERTY(QVariantList colors MEMBER colors_ NOTIFY changed)
  Q_PROPERTY(double strokeWidth MEMBER stroke_width_ NOTIFY changed)
  Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)

 public:
  explicit DonutChartCanvas(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
  QVariantList values() const { return values_; }
  void setValues(const QVariantList& values);
  double progress() const { return progress_; }
  void setProgress(double progress);
  // {start, sweep} of every drawn arc, and the gap, for tests.
  Q_INVOKABLE QVariantMap geometry() const;

 signals:
  void valuesChanged();
  void progressChanged();
  void changed();

 private:
  QList<DonutItem> items(const QVariantList& values) const;
  QVariantList values_;
  QList<DonutItem> old_, now_;
  QVariantList colors_;
  double stroke_width_ = 10;
  double progress_ = 1;
};

// A star with rounded points, filled: the empty states' backdrops and the
// busy indicator. `points` may be fractional while it animates.
class StarShape : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double points MEMBER points_ NOTIFY changed)
  Q_PROPERTY(double innerRadius MEMBER inner_ NOTIFY changed)
  Q_PROPERTY(double rounding MEMBER rounding_ NOTIFY changed)
  Q_PROPERTY(double valleyRounding MEMBER valley_rounding_ NOTIFY changed)
  Q_PROPERTY(double starRotation MEMBER rotation_ NOTIFY changed)
  Q_PROPERTY(QColor color MEMBER color_ NOTIFY changed)

 public:
  explicit StarShape(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

 signals:
  void changed();

 private:
  double points_ = 5, inner_ = 0.5, rounding_ = 0.5, valley_rounding_ = 0.1, rotation_ = 0;
  QColor color_ = Qt::black;
};

// An SVG document drawn by QSvgRenderer, its placeholder colours replaced by
// the theme's (the empty-state drawings).
class ThemedSvg : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString source MEMBER source_ NOTIFY changed)
  Q_PROPERTY(QColor secondaryContainer MEMBER secondary_container_ NOTIFY changed)
  Q_PROPERTY(QColor primary MEMBER primary_ NOTIFY changed)
  Q_PROPERTY(QColor surface MEMBER surface_ NOTIFY changed)
  Q_PROPERTY(QColor outlineVariant MEMBER outline_variant_ NOTIFY changed)
  Q_PROPERTY(bool valid READ valid NOTIFY changed)

 public:
  explicit ThemedSvg(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;
  bool valid() const;

 signals:
  void changed();

 private:
  QByteArray document() const;
  QString source_;
  QColor secondary_container_, primary_, surface_, outline_variant_;
};

}  // namespace kalvento::widgets
