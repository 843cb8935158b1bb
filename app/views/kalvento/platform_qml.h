/*
 * Exposes the service context's platform texts and tray flag to QML as a singleton. The getters
 * keep nothing themselves and read KalventoServiceContext::current() when called. The properties
 * are CONSTANT and have no change signal, so the context must be filled before QML first reads
 * them: a binding will not follow a later change.
 */
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "views/kalvento/service_context.h"

namespace kalvento {

// The platform's words for the service screens, from the service context.
class KalventoPlatform : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QString desktopClientLabel READ desktopClientLabel CONSTANT)
  Q_PROPERTY(QString systemProxyDescription READ systemProxyDescription CONSTANT)
  Q_PROPERTY(bool trayAvailable READ trayAvailable CONSTANT)

 public:
  explicit KalventoPlatform(QObject* parent = nullptr) : QObject(parent) {}
  QString name() const { return KalventoServiceContext::current().platform.name; }
  QString desktopClientLabel() const { return KalventoServiceContext::current().platform.desktopClientLabel(); }
  QString systemProxyDescription() const {
    return KalventoServiceContext::current().platform.systemProxyDescription();
  }
  bool trayAvailable() const { return KalventoServiceContext::current().trayAvailable; }
};

}  // namespace kalvento
