#pragma once

#include <QObject>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "views/kalvento/service_context.h"

namespace kalvento {

// Registration (mode 0) and password reset (mode 1) by e-mail code: the
// service's registration settings, the checks, the resend countdown and the
// two requests. The page closes with finished(email) on success.
class KalventoAccountAccessModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int mode READ mode WRITE setMode NOTIFY changed)
  Q_PROPERTY(bool loadingSettings READ loadingSettings NOTIFY changed)
  Q_PROPERTY(bool sendingCode READ sendingCode NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(bool registrationEnabled READ registrationEnabled NOTIFY changed)
  Q_PROPERTY(bool inviteRequired READ inviteRequired NOTIFY changed)
  Q_PROPERTY(bool showEmailVerification READ showEmailVerification NOTIFY changed)
  Q_PROPERTY(int minPasswordLength READ minPasswordLength NOTIFY changed)
  Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)
  Q_PROPERTY(QString sendCodeLabel READ sendCodeLabel NOTIFY changed)
  Q_PROPERTY(bool canSendCode READ canSendCode NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // The countdown's step; tests shorten it.
  Q_PROPERTY(int tickInterval READ tickInterval WRITE setTickInterval NOTIFY changed)

 public:
  explicit KalventoAccountAccessModel(QObject* parent = nullptr);

  int mode() const { return mode_; }
  void setMode(int mode);
  bool isRegistration() const { return mode_ == 0; }
  bool loadingSettings() const { return loading_; }
  bool sendingCode() const { return sending_; }
  bool submitting() const { return submitting_; }
  bool registrationEnabled() const { return enabled_; }
  bool inviteRequired() const { return invite_required_; }
  bool showEmailVerification() const { return isRegistration() ? verification_required_ : true; }
  int minPasswordLength() const { return min_length_; }
  int secondsLeft() const { return seconds_left_; }
  QString sendCodeLabel() const;
  bool canSendCode() const { return !busy() && seconds_left_ == 0; }
  QString errorText() const { return error_; }
  bool busy() const { return loading_ || sending_ || submitting_ || !enabled_; }
  int tickInterval() const { return timer_.interval(); }
  void setTickInterval(int ms);

  // Loads the registration settings (registration mode); once.
  Q_INVOKABLE void start();
  // Field messages by name (email, code, invite, password, confirmation).
  Q_INVOKABLE QVariantMap check(const QString& email, const QString& code, const QString& invite,
                                const QString& password, const QString& confirmation) const;
  Q_INVOKABLE void sendCode(const QString& email);
  Q_INVOKABLE bool submit(const QString& email, const QString& code, const QString& invite, const QString& password,
                          const QString& confirmation);
  // The countdown from a number of seconds, clamped to 1…900.
  Q_INVOKABLE void startCountdown(int seconds);

 signals:
  void changed();
  void finished(const QString& email);
  void snack(const QString& text);
  // The code field is emptied when the service needs no e-mail code.
  void clearCode();

 private:
  QCoro::Task<void> runLoad();
  QCoro::Task<void> runSend(QString email);
  QCoro::Task<void> runSubmit(QString email, QString code, QString invite, QString password, QString confirmation);
  void tick();
  QString unavailableText() const;

  KalventoServiceContext context_;
  int mode_ = 0;
  bool started_ = false;
  bool loading_ = false, sending_ = false, submitting_ = false;
  bool enabled_ = true, invite_required_ = false, verification_required_ = true;
  int min_length_ = 8;
  int seconds_left_ = 0;
  QString error_;
  QTimer timer_;
};

}  // namespace kalvento
