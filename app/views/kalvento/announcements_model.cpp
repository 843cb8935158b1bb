/*
 * Feeds the announcements provider into a list model that QML can show. Values arrive in take(),
 * which keeps the last good page and passes its items to apply(), where the rows are edited in
 * place rather than reset.
 */
#include "views/kalvento/announcements_model.h"

#include <QHash>

namespace kalvento {

QString formatKalventoAnnouncementDate(const QDateTime& time, const QTimeZone& zone) {
  if (!time.isValid()) return {};
  // The zone is applied before the date is cut out: 23:30 UTC on the 1st is the 2nd in UTC+8.
  return time.toTimeZone(zone).date().toString(QStringLiteral("yyyy-MM-dd"));
}

QVariant KalventoAnnouncementList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= items_.size()) return {};
  const KalventoAnnouncement& a = items_[index.row()];
  switch (role) {
    case IdRole:
      return a.id;
    case TitleRole:
      return a.title;
    case BodyRole:
      return a.body;
    case DateRole:
      return a.publishedAt ? formatKalventoAnnouncementDate(*a.publishedAt) : QString();
    default:
      return {};
  }
}

QHash<int, QByteArray> KalventoAnnouncementList::roleNames() const {
  return {{IdRole, "announcementId"}, {TitleRole, "title"}, {BodyRole, "body"}, {DateRole, "date"}};
}

// Edits the rows step by step so that views keep the delegates of unchanged items. Rows 1, 2, 3
// against 3, 1, 4: 2 is removed, 3 moves to the front, 1 stays and 4 is inserted.
void KalventoAnnouncementList::apply(const QList<KalventoAnnouncement>& next) {
  QSet<qint64> wanted;
  for (const KalventoAnnouncement& a : next) wanted.insert(a.id);
  // Runs backwards so that a removal does not shift rows still to be visited.
  for (int i = int(items_.size()) - 1; i >= 0; --i) {
    if (wanted.contains(items_[i].id)) continue;
    beginRemoveRows({}, i, i);
    items_.removeAt(i);
    endRemoveRows();
  }
  for (int i = 0; i < next.size(); ++i) {
    int at = -1;
    // Rows before i are already in their final place, so the search starts at i.
    for (int j = i; j < items_.size(); ++j)
      if (items_[j].id == next[i].id) {
        at = j;
        break;
      }
    if (at < 0) {
      beginInsertRows({}, i, i);
      items_.insert(i, next[i]);
      endInsertRows();
      continue;
    }
    if (at != i) {
      // The row always moves up, since at is greater than i here, so i is a valid destination
      // without adjustment.
      beginMoveRows({}, at, at, {}, i);
      items_.move(at, i);
      endMoveRows();
    }
    if (!(items_[i] == next[i])) {
      items_[i] = next[i];
      emit dataChanged(index(i), index(i));
    }
  }
  // A service list that names one id twice leaves its later copies here.
  if (items_.size() > next.size()) {
    // Rows 5, 5 against a single 5 both survive the first pass, and the second is cut here.
    beginRemoveRows({}, int(next.size()), int(items_.size()) - 1);
    items_.resize(next.size());
    endRemoveRows();
  }
}

KalventoAnnouncementsModel::KalventoAnnouncementsModel(QObject* parent)
    : QObject(parent), context_(KalventoServiceContext::current()) {
  if (!context_.container) return;
  watch_ = context_.container->listen(
      state::kalventoAnnouncementsProvider,
      [this](const auto&, const cells::AsyncValue<KalventoAnnouncementPage>& next) { take(next); }, true);
}

void KalventoAnnouncementsModel::take(const cells::AsyncValue<KalventoAnnouncementPage>& value) {
  value_ = value;
  // A value with neither data nor error leaves the shown page alone, so a reload does not blank
  // the list.
  if (value.hasData()) {
    shown_ = *value.value;
    list_.apply(shown_->items);
  } else if (value.hasError()) {
    shown_.reset();
    list_.apply({});
  }
  emit changed();
}

QString KalventoAnnouncementsModel::state() const {
  if (value_.hasError()) return QStringLiteral("error");
  if (shown_) return QStringLiteral("data");
  return QStringLiteral("loading");
}

QString KalventoAnnouncementsModel::errorMessage() const {
  const QString message = value_.error.trimmed();
  // Trimming only decides whether the message is blank; the text itself is returned untrimmed.
  return message.isEmpty() ? QStringLiteral("公告暂时无法获取，请稍后重试") : value_.error;
}

void KalventoAnnouncementsModel::refresh() {
  if (context_.container) state::invalidateKalventoAnnouncements(*context_.container);
}

}  // namespace kalvento
