#pragma once

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

#include "models/enums.h"
#include "models/live.h"

namespace kalvento {


// Sizes scaled by the text scale factor f (clamped to 0.8 .. 1.4 by the theme).
namespace NumExt {
// Half of the text scale's effect.
double ap(double value, double textScaleFactor);
// Like ap, but never larger than the value.
double mAp(double value, double textScaleFactor);
// "1.5" and "KB": up to one decimal.
TrafficShow traffic(double bytes);
// "2" and " KB": no decimals, the unit after a blank.
TrafficShow shortTraffic(double bytes);
// One decimal, rounded half away from zero, trailing zeros and point dropped.
QString fixed(double value);
}  // namespace NumExt

// How long ago a point in time was, as a message key and its count.
struct AgeText {
  enum class Key { justNow, minutesAgo, hoursAgo, daysAgo, monthsAgo, yearsAgo };
  Key key;
  qint64 count = 0;
  bool operator==(const AgeText&) const = default;
  // The message in the current locale: "Just now", "1 day ago", "3 days ago", ...
  QString text() const;
};

namespace DateTimeExtension {
QString show(const QDateTime& t);      // yyyy-MM-dd
QString showFull(const QDateTime& t);  // yyyy-MM-dd HH:mm:ss
AgeText getLastUpdateTimeDesc(const QDateTime& t, const QDateTime& now = QDateTime::currentDateTime());
bool isBeforeNow(const QDateTime& t, const QDateTime& now = QDateTime::currentDateTime());
}  // namespace DateTimeExtension

namespace StringExtension {
// The receiver trimmed when it is not blank, else the first candidate that is
// not blank, trimmed, else "".
QString takeFirstValid(const std::optional<QString>& self, const QList<std::optional<QString>>& candidates);
QString toMd5(const QString& text);
// http, https or ftp with a host.
bool isUrl(const QString& text);
bool isSvg(const QString& text);
// The bytes after "base64," up to the end of that line, decoded; none when
// absent, empty or not valid Base64.
std::optional<QByteArray> getBase64(const QString& text);
}  // namespace StringExtension

// Colours as 32-bit ARGB.
namespace ColorExtension {
quint32 withAlpha(quint32 argb, int alpha);
inline quint32 opacity0(quint32 c) { return withAlpha(c, 0); }
inline quint32 opacity10(quint32 c) { return withAlpha(c, 15); }
inline quint32 opacity30(quint32 c) { return withAlpha(c, 77); }
inline quint32 opacity38(quint32 c) { return withAlpha(c, 97); }
inline quint32 opacity50(quint32 c) { return withAlpha(c, 128); }
inline quint32 opacity60(quint32 c) { return withAlpha(c, 153); }
inline quint32 opacity80(quint32 c) { return withAlpha(c, 204); }
// HSL lightness lowered by 0.05, kept within 0 .. 1.
quint32 darken(quint32 argb);
// Linear blend towards white on a dark theme, black on a light one, by t.
quint32 blendDarken(quint32 argb, bool darkTheme, double t);
}  // namespace ColorExtension

namespace ListExt {
template <class T>
void truncate(QList<T>& list, int capacity) {
  if (capacity > 0 && list.size() > capacity) list.remove(0, list.size() - capacity);
}

// The first item passing the test replaced by item; else item put first.
template <class T, class Test>
QList<T> copyAndPut(const QList<T>& list, const T& item, Test test) {
  QList<T> out = list;
  for (T& v : out) {
    if (test(v)) {
      v = item;
      return out;
    }
  }
  out.prepend(item);
  return out;
}

// The element at from taken out and put back at to of the shortened list.
// Built in one pass of copies: taking out and inserting in a copy would move
// every element between the two places twice, which in a long list of
// records costs more than the copy itself.
template <class T>
QList<T> copyAndReorder(const QList<T>& list, qsizetype from, qsizetype to) {
  const qsizetype n = list.size();
  if (from < 0 || from >= n || to < 0 || to >= n) throw std::out_of_range("copyAndReorder: index out of range");
  QList<T> out;
  out.reserve(n);
  for (qsizetype k = 0; k < n; ++k) {
    if (k == to)
      out.append(list.at(from));
    else if (from < to && k >= from && k < to)
      out.append(list.at(k + 1));
    else if (from > to && k > to && k <= from)
      out.append(list.at(k - 1));
    else
      out.append(list.at(k));
  }
  return out;
}

template <class T>
QList<QList<T>> batch(const QList<T>& list, qsizetype size = 100) {
  QList<QList<T>> out;
  for (qsizetype i = 0; i < list.size(); i += size) out.append(list.mid(i, size));
  return out;
}

template <class T>
T safeLast(const QList<T>& list, T fallback) {
  return list.isEmpty() ? fallback : list.last();
}

template <class T>
QList<T> separated(const QList<T>& list, const T& separator) {
  QList<T> out;
  for (qsizetype i = 0; i < list.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(list[i]);
  }
  return out;
}

template <class T>
void addOrRemove(QSet<T>& set, const T& value) {
  if (!set.remove(value)) set.insert(value);
}

// The cached value for key, computed once; a stored none computes again.
template <class Map, class Key, class Producer>
auto updateCacheValue(Map& map, const Key& key, Producer produce) {
  auto it = map.find(key);
  if (it == map.end() || !*it) it = map.insert(key, produce());
  return *it;
}
}  // namespace ListExt

}  // namespace kalvento
