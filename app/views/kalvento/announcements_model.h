#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QTimeZone>

#include "service/announcements.h"
#include "views/kalvento/service_context.h"

namespace kalvento {

// The card's date: the day in the given zone, as 2026-03-07.
QString formatKalventoAnnouncementDate(const QDateTime& time, const QTimeZone& zone = QTimeZone::systemTimeZone());

// The announcements as cards, one row per announcement in the service's
// order. A new list is applied by id: rows of the same announcement stay
// (and keep their delegates), others are moved, inserted or removed.
class KalventoAnnouncementList : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("given by the announcements model")

 public:
  enum Role { IdRole = Qt::UserRole + 1, TitleRole, BodyRole, DateRole };
  explicit KalventoAnnouncementList(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(items_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void apply(const QList<KalventoAnnouncement>& next);
  const QList<KalventoAnnouncement>& items() const { return items_; }

 private:
  QList<KalventoAnnouncement> items_;
};

// The announcements page: loading, a failure with its message, or the list
// (with the notice when it is the last page received). A refresh keeps the
// shown list until the new one arrives.
class KalventoAnnouncementsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString state READ state NOTIFY changed)  // "loading", "error" or "data"
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(bool cached READ cached NOTIFY changed)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(KalventoAnnouncementList* items READ items CONSTANT)

 public:
  explicit KalventoAnnouncementsModel(QObject* parent = nullptr);
  QString state() const;
  QString errorMessage() const;
  bool cached() const { return shown_ && shown_->cached; }
  bool empty() const { return !shown_ || shown_->items.isEmpty(); }
  bool refreshing() const { return shown_ && value_.isLoading(); }
  KalventoAnnouncementList* items() { return &list_; }
  Q_INVOKABLE void refresh();

 signals:
  void changed();

 private:
  void take(const cells::AsyncValue<KalventoAnnouncementPage>& value);
  KalventoServiceContext context_;
  cells::Subscription watch_;
  cells::AsyncValue<KalventoAnnouncementPage> value_;
  // The last page shown; kept while a refresh loads.
  std::optional<KalventoAnnouncementPage> shown_;
  KalventoAnnouncementList list_;
};

}  // namespace kalvento
