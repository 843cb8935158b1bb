#pragma once

#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "service/auth_controller.h"
#include "views/kalvento/service_context.h"

namespace kalvento {

// The root of the service side: the first restore once the window has
// drawn, the offline retries at 5, 10 and 20 s while the window is in the
// foreground, and which screen shows: "login", "restore" (offline without an
// account) or "home".
class KalventoAuthGateModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString screen READ screen NOTIFY changed)
  // Shown and not minimised; an unfocused window still counts (X11 calls it inactive).
  Q_PROPERTY(bool foreground READ foreground WRITE setForeground NOTIFY foregroundChanged)
  // The first retry's wait; tests shorten it.
  Q_PROPERTY(int retryBase READ retryBase WRITE setRetryBase NOTIFY changed)
  Q_PROPERTY(int attempts READ attempts NOTIFY changed)
  Q_PROPERTY(bool retryPending READ retryPending NOTIFY changed)
  // The sign-in page waits for its user: signed out, no restore or sign-in
  // under way.
  Q_PROPERTY(bool awaitingUser READ awaitingUser NOTIFY changed)

 public:
  explicit KalventoAuthGateModel(QObject* parent = nullptr);

  QString screen() const;
  bool foreground() const { return foreground_; }
  void setForeground(bool v);
  int retryBase() const { return base_ms_; }
  void setRetryBase(int ms);
  int attempts() const { return attempts_; }
  bool retryPending() const { return timer_.isActive(); }
  int pendingDelay() const { return timer_.isActive() ? timer_.interval() : -1; }
  bool awaitingUser() const;

  // What the home shell's first frame may draw before any account data is
  // there, each character once: its QML files' string literals, the
  // catalogue of the current locale, the dashboard's own texts, the
  // navigation's labels and printable ASCII.
  Q_INVOKABLE static QString fixedText(const QStringList& qmlUrls);
  // The icon names it may draw: the navigation's and the files' literals
  // that read as one (lower case and "_").
  Q_INVOKABLE static QStringList fixedIcons(const QStringList& qmlUrls);

  // After the first frame: restores when the state is still unknown.
  Q_INVOKABLE void firstFrame();

  static constexpr int kMaxRetries = 3;

 signals:
  void changed();
  void foregroundChanged();

 private:
  KalventoAuthState state() const;
  void scheduleRestore();
  void restore();

  KalventoServiceContext context_;
  cells::Subscription watch_;
  QTimer timer_;
  int attempts_ = 0;
  int base_ms_ = 5000;
  bool foreground_ = true;
};

}  // namespace kalvento

namespace kalvento {

// The offline notice: its message, whether it offers to reconnect, and the
// two actions on the auth controller.
class KalventoRestoreNoticeModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool uncertain READ uncertain NOTIFY changed)
  Q_PROPERTY(bool canReconnect READ canReconnect NOTIFY changed)
  Q_PROPERTY(bool retrying READ retrying NOTIFY changed)

 public:
  explicit KalventoRestoreNoticeModel(QObject* parent = nullptr);
  bool shown() const { return state().status == KalventoAuthStatus::offline; }
  bool uncertain() const { return state().errorCode == QStringLiteral("RESTORE_REFRESH_UNCERTAIN"); }
  bool canReconnect() const { return state().canRetryRestore; }
  bool retrying() const { return state().retryingRestore; }
  Q_INVOKABLE void reconnect();
  Q_INVOKABLE void signInAgain();

 signals:
  void changed();

 private:
  KalventoAuthState state() const;
  KalventoServiceContext context_;
  cells::Subscription watch_;
};

}  // namespace kalvento
