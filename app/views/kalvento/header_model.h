#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include "views/kalvento/service_context.h"

namespace kalvento {

// What the header button row reads and does on its own: the core status,
// the theme mode (the only field it writes) and the line re-sync.
class KalventoHeaderModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString coreStatus READ coreStatus NOTIFY changed)
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY changed)
  Q_PROPERTY(bool lineSyncing READ lineSyncing NOTIFY changed)
  // Only a row with an announcements button reads the announcements.
  Q_PROPERTY(bool watchAnnouncements READ watchAnnouncements WRITE setWatchAnnouncements NOTIFY changed)
  // The first page has items.
  Q_PROPERTY(bool hasAnnouncements READ hasAnnouncements NOTIFY changed)

 public:
  explicit KalventoHeaderModel(QObject* parent = nullptr);
  QString coreStatus() const;
  QString themeMode() const;
  bool lineSyncing() const { return context_.lineSyncing && context_.lineSyncing(); }
  bool watchAnnouncements() const { return watching_; }
  void setWatchAnnouncements(bool watch);
  bool hasAnnouncements() const;
  Q_INVOKABLE void setThemeMode(const QString& mode);
  Q_INVOKABLE void resync();

 signals:
  void changed();

 private:
  KalventoServiceContext context_;
  cells::Subscription core_, theme_, line_, announcements_;
  bool watching_ = false;
};

}  // namespace kalvento
