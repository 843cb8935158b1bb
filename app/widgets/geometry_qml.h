#pragma once

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace kalvento::widgets {

// The arithmetic of geometry.h as QML calls it.
class Geometry : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  // {segmentWidth, width, height, segments: [rect]} for labels of these widths.
  Q_INVOKABLE QVariantMap layoutTabBar(const QVariantList& labelWidths, double labelHeight, double minWidth,
                                       double maxWidth) const;
  Q_INVOKABLE int segmentIndexForX(const QVariantMap& layout, double x) const;
  Q_INVOKABLE QRectF thumbTarget(const QVariantMap& layout, int index) const;
  Q_INVOKABLE QRectF moveThumbRectInBound(const QVariantMap& layout, const QRectF& rect) const;
  Q_INVOKABLE QRectF scaleThumb(const QRectF& rect, double scale, int index, int count) const;
  Q_INVOKABLE QRectF lerpRect(const QRectF& a, const QRectF& b, double t) const;
  // The thumb spring's position and whether it has settled, at t seconds.
  Q_INVOKABLE double spring(double seconds) const;
  Q_INVOKABLE bool springDone(double seconds) const;
  Q_INVOKABLE QPointF placePopup(const QSizeF& area, const QSizeF& popup, const QPointF& target) const;
  // "start", "middle", "end" or "startAndEnd".
  Q_INVOKABLE QString sectionPosition(int index, int count) const;
  Q_INVOKABLE QVariantList actionGaps(int count) const;
  // [{kind: "header" | "row" | "divider", index}] of a section of `count` rows.
  Q_INVOKABLE QVariantList generateSection(int count, bool titled) const;
};

}  // namespace kalvento::widgets
