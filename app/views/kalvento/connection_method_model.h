#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "actions/connection_methods.h"
#include "views/kalvento/service_context.h"

namespace kalvento {

// The notice that the TUN readiness check failed or timed out, with the way
// to the connection methods. Shown only for repairRequired and until the
// user says later; the manage action's end starts a fresh check.
class KalventoServiceNoticeModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  explicit KalventoServiceNoticeModel(QObject* parent = nullptr);
  bool shown() const;
  bool busy() const { return busy_; }
  // False while the manage action still runs.
  Q_INVOKABLE bool beginManage();
  Q_INVOKABLE void endManage();
  Q_INVOKABLE void later();

 signals:
  void changed();

 private:
  KalventoServiceContext context_;
  cells::Subscription watch_;
  bool busy_ = false;
  bool dismissed_ = false;
};

// The connection method dialog: the TUN readiness, one operation at a time
// (a switch or the TUN authorisation), and the failure text of the last one.
class ConnectionMethodDialogModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "systemProxy", "tun", "localProxy", or empty when the settings match none.
  Q_PROPERTY(QString currentMethod READ currentMethod WRITE setCurrentMethod NOTIFY changed)
  // "ready", "missing", "repairRequired", ...; empty until the first check ends.
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(bool tunReady READ tunReady NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)

 public:
  explicit ConnectionMethodDialogModel(QObject* parent = nullptr);
  QString currentMethod() const;
  void setCurrentMethod(const QString& method);
  QString status() const;
  bool tunReady() const { return status_ == ConnectionServiceStatus::ready; }
  bool busy() const { return busy_; }
  QString message() const { return message_; }

  // The first status check, once the dialog is shown.
  Q_INVOKABLE void start();
  // A tap on a row; ignored while busy and for TUN unless it is ready.
  Q_INVOKABLE void select(const QString& method);
  Q_INVOKABLE void authorize();

 signals:
  void changed();
  // The dialog closes: with the newly applied method, or empty for none.
  void done(const QString& method);

 private:
  QCoro::Task<void> checkStatus();
  QCoro::Task<void> runSelect(KalventoConnectionMethod method);
  QCoro::Task<void> runAuthorize();
  std::shared_ptr<const ConnectionMethodActions> actions() const;

  KalventoServiceContext context_;
  std::optional<KalventoConnectionMethod> current_;
  std::optional<ConnectionServiceStatus> status_;
  bool busy_ = false;
  QString message_;
};

}  // namespace kalvento
