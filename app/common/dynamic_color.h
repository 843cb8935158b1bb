#pragma once

// Material 3 dynamic colour: the HCT colour space (CAM16 hue and chroma under
// the default viewing conditions, L* tone), tonal palettes, and the schemes a
// seed colour gives in each variant, light or dark, at standard contrast.

#include <QString>
#include <QtGlobal>
#include <array>
#include <optional>
#include <string_view>

#include "models/enums.h"

namespace kalvento::color {

// A colour by hue (degrees, 0 <= h < 360), chroma and tone (0..100). Made
// from hue, chroma and tone it is the closest displayable sRGB colour, so
// its chroma may be lower than asked.
class Hct {
 public:
  static Hct fromInt(quint32 argb);
  static Hct from(double hue, double chroma, double tone);
  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  double tone() const { return tone_; }
  quint32 toInt() const { return argb_; }

 private:
  double hue_ = 0;
  double chroma_ = 0;
  double tone_ = 0;
  quint32 argb_ = 0xFF000000u;
};

// The colours of one hue and chroma at every tone, cached.
class TonalPalette {
 public:
  TonalPalette() = default;
  TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}
  static TonalPalette fromInt(quint32 argb);
  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  quint32 tone(double tone) const;
  bool operator==(const TonalPalette&) const = default;

 private:
  double hue_ = 0;
  double chroma_ = 0;
};

// The sRGB colour of an L* with no chroma; the L* of a colour.
quint32 argbFromLstar(double lstar);
double lstarFromArgb(quint32 argb);
// WCAG contrast ratio of two tones.
double ratioOfTones(double a, double b);

// The roles of a scheme, in the order of kRoleNames.
enum class Role {
  primary, onPrimary, primaryContainer, onPrimaryContainer, primaryFixed, primaryFixedDim, onPrimaryFixed,
  onPrimaryFixedVariant, secondary, onSecondary, secondaryContainer, onSecondaryContainer, secondaryFixed,
  secondaryFixedDim, onSecondaryFixed, onSecondaryFixedVariant, tertiary, onTertiary, tertiaryContainer,
  onTertiaryContainer, tertiaryFixed, tertiaryFixedDim, onTertiaryFixed, onTertiaryFixedVariant, error, onError,
  errorContainer, onErrorContainer, surface, onSurface, surfaceDim, surfaceBright, surfaceContainerLowest,
  surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest, onSurfaceVariant, outline,
  outlineVariant, shadow, scrim, inverseSurface, inverseOnSurface, inversePrimary, surfaceTint,
};
inline constexpr std::size_t kRoleCount = static_cast<std::size_t>(Role::surfaceTint) + 1;
inline constexpr std::array<std::string_view, kRoleCount> kRoleNames = {
    "primary", "onPrimary", "primaryContainer", "onPrimaryContainer", "primaryFixed", "primaryFixedDim",
    "onPrimaryFixed", "onPrimaryFixedVariant", "secondary", "onSecondary", "secondaryContainer",
    "onSecondaryContainer", "secondaryFixed", "secondaryFixedDim", "onSecondaryFixed", "onSecondaryFixedVariant",
    "tertiary", "onTertiary", "tertiaryContainer", "onTertiaryContainer", "tertiaryFixed", "tertiaryFixedDim",
    "onTertiaryFixed", "onTertiaryFixedVariant", "error", "onError", "errorContainer", "onErrorContainer",
    "surface", "onSurface", "surfaceDim", "surfaceBright", "surfaceContainerLowest", "surfaceContainerLow",
    "surfaceContainer", "surfaceContainerHigh", "surfaceContainerHighest", "onSurfaceVariant", "outline",
    "outlineVariant", "shadow", "scrim", "inverseSurface", "inverseOnSurface", "inversePrimary", "surfaceTint",
};

// Every role's opaque ARGB colour for one seed, variant and brightness.
struct Scheme {
  quint32 seed = 0;
  SchemeVariant variant = SchemeVariant::tonalSpot;
  Brightness brightness = Brightness::light;
  std::array<quint32, kRoleCount> colors{};

  quint32 operator[](Role r) const { return colors[static_cast<std::size_t>(r)]; }
  bool operator==(const Scheme&) const = default;
};

// The scheme of a seed (its alpha is ignored) at standard contrast.
Scheme schemeFromSeed(quint32 seed, SchemeVariant variant, Brightness brightness);

// A platform's dynamic palette: the key palettes it gives; the primary of its
// scheme is the primary palette at tone 40 (light) or 80 (dark).
struct CorePalette {
  TonalPalette a1;
  static CorePalette of(quint32 argb);
  quint32 primaryFor(Brightness brightness) const { return a1.tone(brightness == Brightness::dark ? 80 : 40); }
  bool operator==(const CorePalette&) const = default;
};

}  // namespace kalvento::color
