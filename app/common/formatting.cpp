/*
 * Turns raw values into what the user sees: byte counts, ages, dates and ARGB colours, with a few
 * checks and conversions on strings. Nothing is kept between calls, and the age functions take the
 * present moment as an argument. Both traffic forms share one scaling step that picks the unit,
 * then differ in rounding and spacing. An age is made in two steps, first a key with a count, then
 * localized text.
 */
#include "common/formatting.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QUrl>
#include <cmath>

#include "app_localizations.h"

namespace kalvento {

namespace {

// Divides by 1024 until the value is below 1024 or the fifth unit is reached, so 2048 TB stays
// 2048 TB. The step count is cast straight to TrafficUnit, so the enumerators must stay in
// ascending order from bytes, starting at 0.
std::pair<double, TrafficUnit> Scaled(double v) {
  int i = 0;
  while (v >= 1024 && i < 4) {
    v /= 1024;
    ++i;
  }
  return {v, static_cast<TrafficUnit>(i)};
}

// Halves the distance from 1: a factor of 1.4 becomes 1.2, and 0.8 becomes 0.9.
double ScaleOf(double f) { return (f - 1) * 0.5 + 1; }

}  // namespace

double NumExt::ap(double value, double f) { return value * ScaleOf(f); }
double NumExt::mAp(double value, double f) { return value * std::min(ScaleOf(f), 1.0); }

QString NumExt::fixed(double value) {
  // Rounding here, before formatting, is what sends halves away from zero.
  const double rounded = std::round(value * 10) / 10;
  QString text = QString::number(rounded, 'f', 1);
  if (text.contains(QLatin1Char('.'))) {
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
  }
  // A value such as -0.04 rounds to negative zero; this keeps a minus sign from showing before it.
  if (text == QLatin1String("-0")) text = QStringLiteral("0");
  return text;
}

TrafficShow NumExt::traffic(double bytes) {
  const auto [v, unit] = Scaled(bytes);
  return {fixed(v), name(unit)};
}

TrafficShow NumExt::shortTraffic(double bytes) {
  const auto [v, unit] = Scaled(bytes);
  // The unit is already chosen when rounding happens, so 1023.5 KB shows as 1024 KB, not 1 MB.
  return {QString::number(std::round(v), 'f', 0), QLatin1Char(' ') + name(unit)};
}

QString AgeText::text() const {
  const AppLocalizations l = currentAppLocalizations();
  switch (key) {
    case Key::justNow: return l.justNow();
    case Key::minutesAgo: return l.minutesAgo(count);
    case Key::hoursAgo: return l.hoursAgo(count);
    case Key::daysAgo: return l.daysAgo(count);
    case Key::monthsAgo: return l.monthsAgo(count);
    case Key::yearsAgo: return l.yearsAgo(count);
  }
  return QString();
}

QString DateTimeExtension::show(const QDateTime& t) { return t.toString(QStringLiteral("yyyy-MM-dd")); }
QString DateTimeExtension::showFull(const QDateTime& t) { return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

AgeText DateTimeExtension::getLastUpdateTimeDesc(const QDateTime& t, const QDateTime& now) {
  // Future times give a negative difference and invalid ones give 0, so both end as justNow.
  const qint64 ms = t.msecsTo(now);
  if (ms <= 0) return {AgeText::Key::justNow, 0};
  const qint64 days = ms / 86'400'000;
  // Units are tried from largest to smallest, and each threshold guarantees a count of at least 1.
  // Years are 365 days and months 30, so 364 days reads as 12 months and 365 days as 1 year.
  if (days > 364) return {AgeText::Key::yearsAgo, days / 365};
  if (days > 29) return {AgeText::Key::monthsAgo, days / 30};
  if (days > 0) return {AgeText::Key::daysAgo, days};
  const qint64 hours = ms / 3'600'000;
  if (hours > 0) return {AgeText::Key::hoursAgo, hours};
  const qint64 minutes = ms / 60'000;
  if (minutes < 1) return {AgeText::Key::justNow, 0};
  return {AgeText::Key::minutesAgo, minutes};
}

bool DateTimeExtension::isBeforeNow(const QDateTime& t, const QDateTime& now) { return t < now; }

QString StringExtension::takeFirstValid(const std::optional<QString>& self,
                                        const QList<std::optional<QString>>& candidates) {
  if (self && !self->trimmed().isEmpty()) return self->trimmed();
  for (const auto& c : candidates) {
    if (c && !c->trimmed().isEmpty()) return c->trimmed();
  }
  return QString();
}

QString StringExtension::toMd5(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

bool StringExtension::isUrl(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("ftp")) &&
         !url.host().isEmpty();
}

// Case matters, and the suffix must be the very end of the text, so a query after it gives false.
bool StringExtension::isSvg(const QString& text) { return text.endsWith(QLatin1String(".svg")); }

std::optional<QByteArray> StringExtension::getBase64(const QString& text) {
  const qsizetype at = text.indexOf(QLatin1String("base64,"));
  if (at < 0) return std::nullopt;
  // 7 is the length of the marker "base64,".
  QString rest = text.mid(at + 7);
  const qsizetype eol = rest.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
  if (eol >= 0) rest.truncate(eol);
  if (rest.isEmpty()) return std::nullopt;
  const auto decoded = QByteArray::fromBase64Encoding(rest.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // The Latin-1 and UTF-8 forms are equal only for pure ASCII, so text with other characters is
  // refused.
  if (!decoded || rest.toLatin1() != rest.toUtf8()) return std::nullopt;
  return decoded.decoded;
}

quint32 ColorExtension::withAlpha(quint32 argb, int alpha) {
  return (argb & 0x00FFFFFFu) | (static_cast<quint32>(std::clamp(alpha, 0, 255)) << 24);
}

quint32 ColorExtension::darken(quint32 argb) {
  const double r = ((argb >> 16) & 0xFF) / 255.0, g = ((argb >> 8) & 0xFF) / 255.0, b = (argb & 0xFF) / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double h = 0, s = 0, l = (mx + mn) / 2;
  const double d = mx - mn;
  if (d > 0) {
    s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
    if (mx == r) {
      // Hue is first counted in sixths of the circle. Adding 6 before fmod keeps it from going
      // negative when blue exceeds green.
      h = std::fmod((g - b) / d + 6, 6);
    } else if (mx == g) {
      h = (b - r) / d + 2;
    } else {
      h = (r - g) / d + 4;
    }
    h *= 60;
  }
  l = std::clamp(l - 0.05, 0.0, 1.0);
  // Back from HSL.
  const double c = (1 - std::abs(2 * l - 1)) * s;
  const double x = c * (1 - std::abs(std::fmod(h / 60, 2) - 1));
  const double m = l - c / 2;
  double r1 = 0, g1 = 0, b1 = 0;
  if (h < 60) { r1 = c; g1 = x; }
  else if (h < 120) { r1 = x; g1 = c; }
  else if (h < 180) { g1 = c; b1 = x; }
  else if (h < 240) { g1 = x; b1 = c; }
  else if (h < 300) { r1 = x; b1 = c; }
  else { r1 = c; b1 = x; }
  const auto ch = [](double v) { return static_cast<quint32>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return (argb & 0xFF000000u) | (ch(r1 + m) << 16) | (ch(g1 + m) << 8) | ch(b1 + m);
}

// Expects t within 0 .. 1, which keeps each result inside its own byte.
quint32 ColorExtension::blendDarken(quint32 argb, bool darkTheme, double t) {
  const quint32 target = darkTheme ? 0xFFFFFFFFu : 0xFF000000u;
  quint32 out = 0;
  // The loop includes the alpha byte, and both targets are opaque, so a translucent colour also
  // grows more opaque as t rises.
  for (int shift = 0; shift <= 24; shift += 8) {
    const double a = (argb >> shift) & 0xFF, b = (target >> shift) & 0xFF;
    out |= static_cast<quint32>(std::lround(a + (b - a) * t)) << shift;
  }
  return out;
}

}  // namespace kalvento
