#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "views/kalvento/service_context.h"

namespace kalvento {

// The core status page: the core's status, how the connection is set up,
// and the start or restart that leads to the recovery guidance on failure.
class KalventoCoreStatusModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString coreStatus READ coreStatus NOTIFY changed)
  Q_PROPERTY(QString connectionText READ connectionText NOTIFY changed)
  Q_PROPERTY(QString modeText READ modeText NOTIFY changed)
  Q_PROPERTY(QString methodText READ methodText NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  explicit KalventoCoreStatusModel(QObject* parent = nullptr);
  QString coreStatus() const;
  QString connectionText() const;
  QString modeText() const;
  QString methodText() const;
  bool busy() const { return busy_; }
  // Asks first when confirm is set; a failure emits recoveryRequested.
  Q_INVOKABLE void restart(bool confirm = true);

 signals:
  void changed();
  void recoveryRequested();

 private:
  QCoro::Task<void> run(bool confirm);
  KalventoServiceContext context_;
  std::vector<cells::Subscription> watches_;
  bool busy_ = false;
};

}  // namespace kalvento
