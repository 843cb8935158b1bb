/*
 * Checks the day formatting for a time zone and the in-place update of the announcement rows. The
 * list test listens to the model's own signals, so it proves how the rows change and not just what
 * they hold at the end.
 */
#include "views/kalvento/announcements_model.h"

#include <gtest/gtest.h>
#include <QSignalSpy>

namespace kalvento {
namespace {

KalventoAnnouncement Item(qint64 id, const char* title) {
  KalventoAnnouncement a;
  a.id = id;
  a.title = QString::fromUtf8(title);
  return a;
}

TEST(AnnouncementDate, TheDayInTheViewersZone) {
  // 23:30 UTC is already 07:30 on the 8th in Shanghai (UTC+8), but still 18:30 on the 7th in New
  // York, so one instant gives two dates.
  const QDateTime late = QDateTime::fromString("2026-03-07T23:30:00Z", Qt::ISODate);
  EXPECT_EQ(formatKalventoAnnouncementDate(late, QTimeZone("Asia/Shanghai")), "2026-03-08");
  EXPECT_EQ(formatKalventoAnnouncementDate(late, QTimeZone::utc()), "2026-03-07");
  EXPECT_EQ(formatKalventoAnnouncementDate(late, QTimeZone("America/New_York")), "2026-03-07");
  EXPECT_EQ(
      formatKalventoAnnouncementDate(QDateTime::fromString("2026-01-05T01:00:00Z", Qt::ISODate), QTimeZone::utc()),
      "2026-01-05");
  // An invalid time gives an empty text, not a made-up date.
  EXPECT_EQ(formatKalventoAnnouncementDate(QDateTime()), "");
}

TEST(AnnouncementList, ANewListKeepsTheRowsOfTheSameAnnouncements) {
  KalventoAnnouncementList list;
  list.apply({Item(1, "a"), Item(2, "b"), Item(3, "c")});
  ASSERT_EQ(list.rowCount(), 3);
  // The spies are attached after the first apply, so they count only what the second one does.
  QSignalSpy reset(&list, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&list, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
  // 2 goes, 4 arrives at the front, 3 gets a new title, 1 stays.
  list.apply({Item(4, "d"), Item(1, "a"), Item(3, "c2")});
  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(changed.count(), 1);
  QStringList titles;
  for (int i = 0; i < list.rowCount(); ++i)
    titles << list.data(list.index(i), KalventoAnnouncementList::TitleRole).toString();
  EXPECT_EQ(titles, (QStringList{"d", "a", "c2"}));
  // Reordered: moved, not rebuilt.
  QSignalSpy moved(&list, &QAbstractItemModel::rowsMoved);
  // The order 4, 1, 3 becomes 3, 4, 1. One move of the last row is enough, but more moves also
  // pass.
  list.apply({Item(3, "c2"), Item(4, "d"), Item(1, "a")});
  EXPECT_GE(moved.count(), 1);
  EXPECT_EQ(list.data(list.index(0), KalventoAnnouncementList::IdRole).toLongLong(), 3);
  EXPECT_EQ(list.data(list.index(2), KalventoAnnouncementList::IdRole).toLongLong(), 1);
  list.apply({});
  EXPECT_EQ(list.rowCount(), 0);
}

}  // namespace
}  // namespace kalvento
