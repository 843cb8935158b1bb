#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <chrono>

#include "l10n/localizations.h"
#include "service/auth_controller.h"
#include "views/kalvento/service_context.h"

namespace kalvento {

// The sign-in page's state: what the auth state says about the form, the
// access-point picker and online support. The page's texts and fields stay
// in QML; every check and call is here.
class KalventoLoginModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool restoring READ restoring NOTIFY changed)
  Q_PROPERTY(bool authenticating READ authenticating NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool codeRequired READ codeRequired NOTIFY changed)
  Q_PROPERTY(bool connectionFailure READ connectionFailure NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString accessPointLabel READ accessPointLabel NOTIFY changed)
  Q_PROPERTY(bool pickerBusy READ pickerBusy NOTIFY changed)
  Q_PROPERTY(bool showUseAutomatic READ showUseAutomatic NOTIFY changed)
  Q_PROPERTY(QString desktopClientLabel READ desktopClientLabel CONSTANT)

 public:
  explicit KalventoLoginModel(QObject* parent = nullptr);
  ~KalventoLoginModel() override;

  bool restoring() const;
  bool authenticating() const;
  bool busy() const { return restoring() || authenticating(); }
  bool codeRequired() const { return isSecondStep(); }
  bool connectionFailure() const;
  QString errorText() const;
  QString accessPointLabel() const;
  bool pickerBusy() const { return picker_busy_; }
  bool showUseAutomatic() const;
  QString desktopClientLabel() const { return context_.platform.desktopClientLabel(); }

  // Field messages by name ("email", "password", "code"); absent when valid.
  // The code is checked only while the field shows.
  Q_INVOKABLE QVariantMap check(const QString& email, const QString& password, const QString& code) const;
  // Validates, then signs in; loggedIn() when the controller answers true.
  Q_INVOKABLE bool submit(const QString& email, const QString& password, const QString& code, bool remember);
  Q_INVOKABLE void chooseEndpoint();
  // The user is filling the form: the sign-in's connection is opened ahead,
  // at most once in kWarmEvery.
  Q_INVOKABLE void prepareSignIn();
  static constexpr std::chrono::milliseconds kWarmEvery{20'000};
  // The picker dialog's answer: an option number, or -1 for none.
  Q_INVOKABLE void answerPicker(int number);
  Q_INVOKABLE void useAutomatic();
  Q_INVOKABLE void openSupport();
  // The snack bar after the account access page closed with an e-mail
  // (mode 0 register, 1 password reset); empty when nothing is to be said.
  Q_INVOKABLE QString accessReturnedText(int mode, const QString& email) const;

 signals:
  void changed();
  void loggedIn();
  // Labels of the options (automatic first) and the selected option number.
  void pickerRequested(const QVariantList& options, int selected);
  void pickerFailed();
  void snack(const QString& text);

 private:
  KalventoAuthState state() const;
  bool isSecondStep() const;
  bool authBusyNow() const;
  quint64 generation() const;
  std::optional<AppLocalizations> localizations() const;
  QCoro::Task<void> runLogin(QString email, QString password, QString code, bool remember);
  QCoro::Task<void> runPicker();
  QCoro::Task<void> runSupport();
  void showPickerFailure();

  KalventoServiceContext context_;
  cells::Subscription watch_;
  bool picker_busy_ = false;
  quint64 picker_generation_ = 0;
  QStringList picker_roots_;
  bool picker_open_ = false;
  QElapsedTimer warmed_;
};

}  // namespace kalvento
