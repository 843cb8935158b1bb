#pragma once

#include <QHash>
#include <QString>
#include <optional>

namespace kalvento {

// The text scale the theme manager measures and renders with: the user's
// setting when it is on, else the platform's, within 0.8 .. 1.4.
double textScaleFactorFor(bool settingEnabled, double setting, double platformFactor);

// The colours the derived ones are made of (ARGB).
struct ColorScheme {
  bool dark = false;
  quint32 primary = 0xFF6750A4u;
  std::optional<quint32> primaryContainer;
  quint32 secondary = 0xFF625B71u;
  std::optional<quint32> secondaryContainer;
  quint32 surface = 0xFFFEF7FFu;
  std::optional<quint32> surfaceContainer;
  bool operator==(const ColorScheme&) const = default;
};

namespace ColorSchemeExtension {
// With the flag on: an opaque black surface and the surface container (or
// surface) darkened; off: the scheme unchanged.
ColorScheme toPureBlack(ColorScheme scheme, bool pureBlack);
}  // namespace ColorSchemeExtension

// The colours derived from a scheme, computed once per theme build, and the
// text scale factor the size scaling reads.
class CommonTheme {
 public:
  CommonTheme(ColorScheme scheme, double textScaleFactor) : scheme_(scheme), text_scale_factor_(textScaleFactor) {}

  double textScaleFactor() const { return text_scale_factor_; }
  // The primary container (or primary) 30 % towards black on a light theme,
  // towards white on a dark one.
  quint32 darken3PrimaryContainer();
  // The secondary container (or secondary), 20 %.
  quint32 darken2SecondaryContainer();
  int computed() const { return computed_; }

 private:
  ColorScheme scheme_;
  double text_scale_factor_;
  QHash<QString, std::optional<quint32>> cache_;
  int computed_ = 0;
};

}  // namespace kalvento
