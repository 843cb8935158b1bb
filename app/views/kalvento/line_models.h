#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "views/kalvento/line_source.h"
#include "views/kalvento/line_status.h"

namespace kalvento {

// The line status banner: what the current line state says, hidden while
// ready or while it is the very state the user dismissed: every state the
// line controller publishes afterwards shows it again.
class KalventoLineBannerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString description READ description NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString tone READ tone NOTIFY changed)
  Q_PROPERTY(bool syncing READ syncing NOTIFY changed)
  // The recovery issue's name, empty when the banner offers support instead.
  Q_PROPERTY(QString recoveryIssue READ recoveryIssue NOTIFY changed)
  Q_PROPERTY(bool dismissible READ dismissible NOTIFY changed)

 public:
  explicit KalventoLineBannerModel(QObject* parent = nullptr);
  bool shown() const;
  QString status() const { return name(state().status); }
  QString title() const { return presentKalventoLine(state()).title; }
  QString description() const { return presentKalventoLine(state()).description; }
  QString subtitle() const;
  QString tone() const { return name(presentKalventoLine(state()).tone); }
  bool syncing() const { return state().status == KalventoLineStatus::syncing; }
  QString recoveryIssue() const;
  bool dismissible() const { return state().status == KalventoLineStatus::staleCache; }

  Q_INVOKABLE void dismiss();
  Q_INVOKABLE void resync();

 signals:
  void changed();

 private:
  KalventoLineState state() const;
  KalventoServiceContext context_;
  cells::Subscription watch_;
  // The published states counted, and the count at the dismissal.
  quint64 published_ = 0;
  std::optional<quint64> dismissed_;
};

// Online support: opens the remote configuration's support address. The
// snack bar texts go to `snack`, and only while this object (its page) lives.
class KalventoSupportModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  explicit KalventoSupportModel(QObject* parent = nullptr) : QObject(parent) {}
  bool busy() const { return busy_; }
  Q_INVOKABLE void open();

 signals:
  void snack(const QString& text);
  void busyChanged();
  void finished();

 private:
  QCoro::Task<void> run();
  bool busy_ = false;
};

// The recovery guidance's fixed texts and the line recovery's buttons, by
// issue name ("portInUse").
class KalventoRecovery : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit KalventoRecovery(QObject* parent = nullptr) : QObject(parent) {}
  // The issue's name for an error code, empty for none.
  Q_INVOKABLE QString issueForCode(const QString& code) const;
  // {group, title, description, icon, tone ("warning"/"error"), steps}; empty for an unknown name.
  Q_INVOKABLE QVariantMap presentation(const QString& issue) const;
  // {primaryLabel, primary, secondaryLabel, secondary}: actions "purchase",
  // "recharge", "support", "sync"; no secondary keys without a second button.
  Q_INVOKABLE QVariantMap lineButtons(const QString& issue) const;
};

}  // namespace kalvento
