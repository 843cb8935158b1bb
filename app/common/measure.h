#pragma once

#include <QFont>
#include <QHash>
#include <QSizeF>
#include <QString>
#include <optional>

namespace kalvento {

// A text style as the screens give it: family, size in logical pixels,
// weight, optionally the line height as a multiple of the size, and the
// colour (ARGB; none: the theme's).
struct TextStyle {
  QString family;
  qreal fontSize = 14;
  int weight = QFont::Normal;
  std::optional<qreal> height;
  std::optional<quint32> color;
  bool operator==(const TextStyle&) const = default;
};

// The style variants the screens use.
namespace TextStyleExtension {
TextStyle adjustSize(TextStyle style, qreal n);
// The colour at alpha 204 / 153; a style without colour stays without.
TextStyle toLight(TextStyle style);
TextStyle toLighter(TextStyle style);
TextStyle toJetBrainsMono(TextStyle style);
TextStyle toSoftBold(TextStyle style);  // weight 500
TextStyle toBold(TextStyle style);      // weight 700
}  // namespace TextStyleExtension

// Insets in logical pixels.
struct EdgeInsets {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const EdgeInsets&) const = default;
};

// Fixed sizes of the screens, scaled by the text scale factor f.
namespace ScreenSizes {
inline constexpr double kHeaderHeight = 28;  // the window header band on the desktop
// n rows of dashboard cards: n x (80.ap + 14.mAp) - 14.mAp, never below 0.
double getWidgetHeight(int rows, double f);
EdgeInsets baseInfoEdgeInsets(double f);  // 16.mAp all round
EdgeInsets listHeaderPadding(double f);   // 16, 24, 8, 8 .mAp
// The gap above a sheet's content: 68 in a bottom sheet, else 10.
enum class SheetKind { bottomSheet, sideSheet };
double sheetTopPadding(SheetKind kind);
}  // namespace ScreenSizes

// The five styles whose line heights the lists lay out with.
struct TextTheme {
  TextStyle bodySmall, bodyMedium, bodyLarge, titleSmall, titleMedium;
  // The toolkit's standard sizes: 12/16, 14/20, 16/24, 14/20 medium, 16/24 medium.
  static TextTheme standard(const QString& family = {});
};

// A text to measure, with its line limit (none: unlimited) and direction.
struct TextElement {
  QString text;
  TextStyle style;
  std::optional<int> maxLines;
  Qt::LayoutDirection direction = Qt::LeftToRight;
};

// A laid-out text: its size, the lines it needs, whether they pass the
// limit, and what is shown (the last shown line cut with "..." when they do).
struct LaidOutText {
  QSizeF size;
  int lineCount = 0;
  bool didExceedMaxLines = false;
  QString shownText;
};

// Text measuring with the app's text scale, so measured and rendered texts
// agree; the common line heights are measured once per instance (one theme
// build). Needs a QGuiApplication.
class Measure {
 public:
  static Measure of(TextTheme theme, double textScaleFactor) { return Measure(std::move(theme), textScaleFactor); }

  LaidOutText computeText(const TextElement& element, std::optional<qreal> maxWidth = std::nullopt) const;
  QSizeF computeTextSize(const TextElement& element) const { return computeText(element).size; }
  bool computeTextIsOverflow(const TextElement& element, qreal maxWidth) const {
    return computeText(element, maxWidth).didExceedMaxLines;
  }

  qreal bodySmallHeight() { return lineHeight(QStringLiteral("bodySmallHeight"), theme_.bodySmall); }
  qreal bodyMediumHeight() { return lineHeight(QStringLiteral("bodyMediumHeight"), theme_.bodyMedium); }
  qreal bodyLargeHeight() { return lineHeight(QStringLiteral("bodyLargeHeight"), theme_.bodyLarge); }
  qreal titleSmallHeight() { return lineHeight(QStringLiteral("titleSmallHeight"), theme_.titleSmall); }
  qreal titleMediumHeight() { return lineHeight(QStringLiteral("titleMediumHeight"), theme_.titleMedium); }

  double textScaleFactor() const { return factor_; }
  int measured() const { return measured_; }
  // The font a style renders with at this scale.
  QFont fontFor(const TextStyle& style) const;

 private:
  Measure(TextTheme theme, double factor) : theme_(std::move(theme)), factor_(factor) {}
  qreal lineHeight(const QString& name, const TextStyle& style);

  TextTheme theme_;
  double factor_;
  QHash<QString, std::optional<qreal>> cache_;
  int measured_ = 0;
};

}  // namespace kalvento
