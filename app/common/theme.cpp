/*
 * Derives display values from settings and a colour scheme: a bounded text scale, a pure black
 * variant, and darkened container colours that CommonTheme looks up by name in cache_.
 */
#include "common/theme.h"

#include <algorithm>

#include "common/formatting.h"

namespace kalvento {

// The bounds hold for either source: 2.0 gives 1.4 and 0.5 gives 0.8.
double textScaleFactorFor(bool settingEnabled, double setting, double platformFactor) {
  return std::clamp(settingEnabled ? setting : platformFactor, 0.8, 1.4);
}

namespace ColorSchemeExtension {
ColorScheme toPureBlack(ColorScheme scheme, bool pureBlack) {
  if (!pureBlack) return scheme;
  // Must come before surface is overwritten, since a scheme without surfaceContainer darkens its
  // original surface instead.
  scheme.surfaceContainer = ColorExtension::darken(scheme.surfaceContainer.value_or(scheme.surface));
  scheme.surface = 0xFF000000u;
  return scheme;
}
}  // namespace ColorSchemeExtension

quint32 CommonTheme::darken3PrimaryContainer() {
  return *ListExt::updateCacheValue(cache_, QStringLiteral("darken3PrimaryContainer"), [&] {
    // Counts runs of this lambda, not calls of the method.
    ++computed_;
    return std::optional<quint32>(
        ColorExtension::blendDarken(scheme_.primaryContainer.value_or(scheme_.primary), scheme_.dark, 0.3));
  });
}

quint32 CommonTheme::darken2SecondaryContainer() {
  return *ListExt::updateCacheValue(cache_, QStringLiteral("darken2SecondaryContainer"), [&] {
    ++computed_;
    return std::optional<quint32>(
        ColorExtension::blendDarken(scheme_.secondaryContainer.value_or(scheme_.secondary), scheme_.dark, 0.2));
  });
}

}  // namespace kalvento
