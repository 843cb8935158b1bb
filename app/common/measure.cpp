/*
 * Measures texts with QTextLayout at the app's text scale and shortens those that pass their line
 * limit. computeText does the work with the font from fontFor, and lineHeight runs it on a sample
 * letter and caches the result by name. The scale multiplies both the font size and a style's
 * fixed line height, so the two grow together. The style and screen size helpers keep no state and
 * return new values.
 */
#include "common/measure.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <limits>

#include "common/formatting.h"

namespace kalvento {

namespace {

// Logical pixels per point of the screen texts are drawn on.
qreal PixelsPerPoint() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen 96 dots per inch are assumed, which gives 96 / 72 = 4/3 pixels per point.
  const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  return dpi / 72.0;
}

TextStyle Style(const QString& family, qreal size, int weight, qreal lineHeight) {
  // Takes the line height in pixels but stores it as a multiple of the size: 20 / 14 here becomes
  // 20 again when computeText multiplies by a size of 14.
  return {family, size, weight, lineHeight / size, std::nullopt};
}

}  // namespace

TextTheme TextTheme::standard(const QString& family) {
  return {Style(family, 12, QFont::Normal, 16), Style(family, 14, QFont::Normal, 20), Style(family, 16, QFont::Normal, 24),
          Style(family, 14, QFont::Medium, 20), Style(family, 16, QFont::Medium, 24)};
}

QFont Measure::fontFor(const TextStyle& style) const {
  QFont f;
  if (!style.family.isEmpty()) f.setFamily(style.family);
  // Style sizes are pixels and Qt takes points here: 14 at scale 1.4 and 96 dots per inch is 19.6
  // / (4/3) = 14.7 points.
  f.setPointSizeF(style.fontSize * factor_ / PixelsPerPoint());
  f.setWeight(static_cast<QFont::Weight>(style.weight));
  return f;
}

LaidOutText Measure::computeText(const TextElement& element, std::optional<qreal> maxWidth) const {
  const QFont font = fontFor(element.style);
  const qreal width = maxWidth.value_or(std::numeric_limits<qreal>::max() / 4);
  QTextLayout layout(element.text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(element.direction);
  layout.setTextOption(option);
  // The style's line height when it has one, as the renderer spaces lines.
  const bool fixed = element.style.height.has_value();
  const qreal fixedLine = fixed ? *element.style.height * element.style.fontSize * factor_ : 0;
  const int limit = element.maxLines.value_or(std::numeric_limits<int>::max());
  LaidOutText out;
  qreal height = 0;
  qreal widest = 0;
  int lastShownStart = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    ++out.lineCount;
    // One line past the limit is created just to learn that text is left over. It is counted but
    // adds no height or width: with a limit of 2, a longer text ends with lineCount 3 and the
    // height of two lines.
    if (out.lineCount > limit) {
      out.didExceedMaxLines = true;
      break;
    }
    lastShownStart = line.textStart();
    height += fixed ? fixedLine : line.height();
    widest = std::max(widest, line.naturalTextWidth());
  }
  layout.endLayout();
  // An empty text still takes up one line; the height is set, not added to.
  if (element.text.isEmpty()) height = fixed ? fixedLine : QFontMetricsF(font).height();
  out.size = QSizeF(widest, height);
  out.shownText = element.text;
  if (out.didExceedMaxLines) {
    // Cut the last shown line until it and "..." fit.
    const QFontMetricsF metrics(font);
    const QString head = element.text.left(lastShownStart);
    // Holds all the text from the last shown line on, hidden lines included, and loses characters
    // from its end until it fits. In a very narrow width only the dots remain of it. The size
    // keeps its value from before the cut.
    QString last = element.text.mid(lastShownStart);
    while (!last.isEmpty() && metrics.horizontalAdvance(last + QStringLiteral("...")) > width) last.chop(1);
    out.shownText = head + last + QStringLiteral("...");
  }
  return out;
}

namespace TextStyleExtension {
TextStyle adjustSize(TextStyle style, qreal n) {
  // A line height is a multiple of the size, so it grows or shrinks along with it.
  style.fontSize += n;
  return style;
}
TextStyle toLight(TextStyle style) {
  if (style.color) style.color = ColorExtension::opacity80(*style.color);
  return style;
}
TextStyle toLighter(TextStyle style) {
  if (style.color) style.color = ColorExtension::opacity60(*style.color);
  return style;
}
TextStyle toJetBrainsMono(TextStyle style) {
  style.family = QStringLiteral("JetBrainsMono");
  return style;
}
TextStyle toSoftBold(TextStyle style) {
  style.weight = 500;
  return style;
}
TextStyle toBold(TextStyle style) {
  style.weight = 700;
  return style;
}
}  // namespace TextStyleExtension

namespace ScreenSizes {
double getWidgetHeight(int rows, double f) {
  // Each row brings a card and a gap, and the gap after the last row is taken off. Zero rows would
  // give minus one gap, hence the lower bound.
  return std::max(0.0, rows * (NumExt::ap(80, f) + NumExt::mAp(14, f)) - NumExt::mAp(14, f));
}
EdgeInsets baseInfoEdgeInsets(double f) {
  const double v = NumExt::mAp(16, f);
  return {v, v, v, v};
}
EdgeInsets listHeaderPadding(double f) {
  return {NumExt::mAp(16, f), NumExt::mAp(24, f), NumExt::mAp(8, f), NumExt::mAp(8, f)};
}
double sheetTopPadding(SheetKind kind) { return kind == SheetKind::bottomSheet ? 68 : 10; }
}  // namespace ScreenSizes

qreal Measure::lineHeight(const QString& name, const TextStyle& style) {
  // The name alone is the cache key, so each style needs its own name.
  return *ListExt::updateCacheValue(cache_, name, [&] {
    ++measured_;
    return std::optional<qreal>(computeTextSize(TextElement{QStringLiteral("X"), style, std::nullopt}).height());
  });
}

}  // namespace kalvento
