/*
 * Gives QML one object per engine from which components read colours, fonts and durations.
 * Brightness, seed and variant feed a cached colour scheme, which the role getters look up; the
 * service colours depend on brightness at most, and the fonts on the text scale and family.
 * Changes reach QML through three signals: one for all that follows the scheme inputs, one for the
 * fonts, one for motion. Values declared CONSTANT have no signal, so they must stay the same for
 * the life of the object.
 */
#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "common/dynamic_color.h"

// Pointers in create() are all that needs these two, so users of this header do not pull in the
// QML engine.
class QQmlEngine;
class QJSEngine;

namespace kalvento::widgets {

// The look of every component: the Material 3 roles of the scheme made from
// the seed colour, variant and brightness, the service tokens in light and
// dark, the text styles scaled by the text scale, and the motion scale that
// every duration passes through (0 in tests: no animation runs).
class Theme : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY schemeChanged)
  Q_PROPERTY(QColor seed READ seed WRITE setSeed NOTIFY schemeChanged)
  Q_PROPERTY(QString variant READ variant WRITE setVariant NOTIFY schemeChanged)
  Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY textScaleChanged)
  Q_PROPERTY(double motionScale READ motionScale WRITE setMotionScale NOTIFY motionScaleChanged)
  Q_PROPERTY(QString fontFamily READ fontFamily WRITE setFontFamily NOTIFY textScaleChanged)
  Q_PROPERTY(QColor primary READ primary NOTIFY schemeChanged)
  Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY schemeChanged)
  Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor primaryFixed READ primaryFixed NOTIFY schemeChanged)
  Q_PROPERTY(QColor primaryFixedDim READ primaryFixedDim NOTIFY schemeChanged)
  Q_PROPERTY(QColor onPrimaryFixed READ onPrimaryFixed NOTIFY schemeChanged)
  Q_PROPERTY(QColor onPrimaryFixedVariant READ onPrimaryFixedVariant NOTIFY schemeChanged)
  Q_PROPERTY(QColor secondary READ secondary NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSecondary READ onSecondary NOTIFY schemeChanged)
  Q_PROPERTY(QColor secondaryContainer READ secondaryContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSecondaryContainer READ onSecondaryContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor secondaryFixed READ secondaryFixed NOTIFY schemeChanged)
  Q_PROPERTY(QColor secondaryFixedDim READ secondaryFixedDim NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSecondaryFixed READ onSecondaryFixed NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSecondaryFixedVariant READ onSecondaryFixedVariant NOTIFY schemeChanged)
  Q_PROPERTY(QColor tertiary READ tertiary NOTIFY schemeChanged)
  Q_PROPERTY(QColor onTertiary READ onTertiary NOTIFY schemeChanged)
  Q_PROPERTY(QColor tertiaryContainer READ tertiaryContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor onTertiaryContainer READ onTertiaryContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor tertiaryFixed READ tertiaryFixed NOTIFY schemeChanged)
  Q_PROPERTY(QColor tertiaryFixedDim READ tertiaryFixedDim NOTIFY schemeChanged)
  Q_PROPERTY(QColor onTertiaryFixed READ onTertiaryFixed NOTIFY schemeChanged)
  Q_PROPERTY(QColor onTertiaryFixedVariant READ onTertiaryFixedVariant NOTIFY schemeChanged)
  Q_PROPERTY(QColor error READ error NOTIFY schemeChanged)
  Q_PROPERTY(QColor onError READ onError NOTIFY schemeChanged)
  Q_PROPERTY(QColor errorContainer READ errorContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor onErrorContainer READ onErrorContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor surface READ surface NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSurface READ onSurface NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceDim READ surfaceDim NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceBright READ surfaceBright NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainerLowest READ surfaceContainerLowest NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainerLow READ surfaceContainerLow NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainer READ surfaceContainer NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainerHigh READ surfaceContainerHigh NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest NOTIFY schemeChanged)
  Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY schemeChanged)
  Q_PROPERTY(QColor outline READ outline NOTIFY schemeChanged)
  Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY schemeChanged)
  Q_PROPERTY(QColor shadow READ shadow NOTIFY schemeChanged)
  Q_PROPERTY(QColor scrim READ scrim NOTIFY schemeChanged)
  Q_PROPERTY(QColor inverseSurface READ inverseSurface NOTIFY schemeChanged)
  Q_PROPERTY(QColor inverseOnSurface READ inverseOnSurface NOTIFY schemeChanged)
  Q_PROPERTY(QColor inversePrimary READ inversePrimary NOTIFY schemeChanged)
  Q_PROPERTY(QColor surfaceTint READ surfaceTint NOTIFY schemeChanged)
  Q_PROPERTY(QColor serviceText READ serviceText NOTIFY schemeChanged)
  Q_PROPERTY(QColor serviceMuted READ serviceMuted NOTIFY schemeChanged)
  Q_PROPERTY(QColor serviceBorder READ serviceBorder NOTIFY schemeChanged)
  Q_PROPERTY(QColor serviceSurface READ serviceSurface NOTIFY schemeChanged)
  Q_PROPERTY(QColor servicePage READ servicePage NOTIFY schemeChanged)
  Q_PROPERTY(QColor serviceSoft READ serviceSoft NOTIFY schemeChanged)
  Q_PROPERTY(QColor serviceField READ serviceField NOTIFY schemeChanged)
  Q_PROPERTY(QColor serviceDisabledSurface READ serviceDisabledSurface NOTIFY schemeChanged)
  Q_PROPERTY(QColor serviceDisabledForeground READ serviceDisabledForeground NOTIFY schemeChanged)
  Q_PROPERTY(QColor serviceNavigation READ serviceNavigation NOTIFY schemeChanged)
  Q_PROPERTY(QColor serviceWindowHeader READ serviceWindowHeader NOTIFY schemeChanged)
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(QColor darkHighlight READ darkHighlight CONSTANT)
  Q_PROPERTY(QColor success READ success CONSTANT)
  Q_PROPERTY(QColor warning READ warning CONSTANT)
  Q_PROPERTY(QColor danger READ danger CONSTANT)
  Q_PROPERTY(QColor serviceNavigationIndicator READ serviceNavigationIndicator NOTIFY schemeChanged)
  Q_PROPERTY(QFont titleLarge READ titleLarge NOTIFY textScaleChanged)
  Q_PROPERTY(QFont titleMedium READ titleMedium NOTIFY textScaleChanged)
  Q_PROPERTY(QFont titleSmall READ titleSmall NOTIFY textScaleChanged)
  Q_PROPERTY(QFont bodyLarge READ bodyLarge NOTIFY textScaleChanged)
  Q_PROPERTY(QFont bodyMedium READ bodyMedium NOTIFY textScaleChanged)
  Q_PROPERTY(QFont bodySmall READ bodySmall NOTIFY textScaleChanged)
  Q_PROPERTY(QFont labelLarge READ labelLarge NOTIFY textScaleChanged)
  Q_PROPERTY(QFont labelMedium READ labelMedium NOTIFY textScaleChanged)
  Q_PROPERTY(QFont labelSmall READ labelSmall NOTIFY textScaleChanged)
  // Whether blurred backdrops are drawn: not on the software renderer, nor
  // where OpenGL is a software rasterizer (llvmpipe takes several times the
  // 16 ms of a frame for the blur, bench/ui), which dim alone.
  Q_PROPERTY(bool blurEffects READ blurEffects CONSTANT)

 public:
  // Not default-constructible, so that QML makes it through create().
  explicit Theme(QObject* parent);
  // Makes a new Theme at each call, so two engines share no settings. The object has no parent and
  // is handed to the JavaScript side, which deletes it; C++ code must not.
  static Theme* create(QQmlEngine* engine, QJSEngine*);
  // The motion scale new themes start with: tests set 0 before any engine.
  static void setDefaultMotionScale(double scale);

  bool dark() const { return dark_; }
  // Switches both the role colours, through a new scheme, and the service colours, which test the
  // flag at each read.
  void setDark(bool dark);
  // Opaque whatever was written: a half-transparent seed reads back with full alpha.
  QColor seed() const { return QColor::fromRgba(seed_); }
  void setSeed(const QColor& seed);
  QString variant() const;
  // Takes the name of a SchemeVariant, the form variant() returns. A name that is not found is
  // ignored without a signal, and the old variant stays.
  void setVariant(const QString& variant);
  double textScale() const { return text_scale_; }
  // Values outside 0.8 to 1.4 are moved to the nearer end, so textScale() may read back another
  // number than was set.
  void setTextScale(double scale);
  // A factor on durations: 1 leaves them as they are, 2 doubles them, and 0 turns each into 0 ms.
  double motionScale() const { return motion_scale_; }
  void setMotionScale(double scale);
  QString fontFamily() const { return family_; }
  // An empty name goes back to Qt's default family.
  void setFontFamily(const QString& family);

  // The role getters only look up the cached scheme, so they cost little in bindings. A new one
  // needs a value in color::Role, a getter here and a property that notifies with schemeChanged;
  // without the notify, a binding would keep the old colour.
  QColor primary() const { return role(color::Role::primary); }
  QColor onPrimary() const { return role(color::Role::onPrimary); }
  QColor primaryContainer() const { return role(color::Role::primaryContainer); }
  QColor onPrimaryContainer() const { return role(color::Role::onPrimaryContainer); }
  // In Material 3 the fixed roles keep their tone between light and dark, but they still follow
  // the seed and variant, so they need schemeChanged like the rest.
  QColor primaryFixed() const { return role(color::Role::primaryFixed); }
  QColor primaryFixedDim() const { return role(color::Role::primaryFixedDim); }
  QColor onPrimaryFixed() const { return role(color::Role::onPrimaryFixed); }
  QColor onPrimaryFixedVariant() const { return role(color::Role::onPrimaryFixedVariant); }
  QColor secondary() const { return role(color::Role::secondary); }
  QColor onSecondary() const { return role(color::Role::onSecondary); }
  QColor secondaryContainer() const { return role(color::Role::secondaryContainer); }
  QColor onSecondaryContainer() const { return role(color::Role::onSecondaryContainer); }
  QColor secondaryFixed() const { return role(color::Role::secondaryFixed); }
  QColor secondaryFixedDim() const { return role(color::Role::secondaryFixedDim); }
  QColor onSecondaryFixed() const { return role(color::Role::onSecondaryFixed); }
  QColor onSecondaryFixedVariant() const { return role(color::Role::onSecondaryFixedVariant); }
  QColor tertiary() const { return role(color::Role::tertiary); }
  QColor onTertiary() const { return role(color::Role::onTertiary); }
  QColor tertiaryContainer() const { return role(color::Role::tertiaryContainer); }
  QColor onTertiaryContainer() const { return role(color::Role::onTertiaryContainer); }
  QColor tertiaryFixed() const { return role(color::Role::tertiaryFixed); }
  QColor tertiaryFixedDim() const { return role(color::Role::tertiaryFixedDim); }
  QColor onTertiaryFixed() const { return role(color::Role::onTertiaryFixed); }
  QColor onTertiaryFixedVariant() const { return role(color::Role::onTertiaryFixedVariant); }
  QColor error() const { return role(color::Role::error); }
  QColor onError() const { return role(color::Role::onError); }
  QColor errorContainer() const { return role(color::Role::errorContainer); }
  QColor onErrorContainer() const { return role(color::Role::onErrorContainer); }
  QColor surface() const { return role(color::Role::surface); }
  QColor onSurface() const { return role(color::Role::onSurface); }
  QColor surfaceDim() const { return role(color::Role::surfaceDim); }
  QColor surfaceBright() const { return role(color::Role::surfaceBright); }
  QColor surfaceContainerLowest() const { return role(color::Role::surfaceContainerLowest); }
  QColor surfaceContainerLow() const { return role(color::Role::surfaceContainerLow); }
  QColor surfaceContainer() const { return role(color::Role::surfaceContainer); }
  QColor surfaceContainerHigh() const { return role(color::Role::surfaceContainerHigh); }
  QColor surfaceContainerHighest() const { return role(color::Role::surfaceContainerHighest); }
  QColor onSurfaceVariant() const { return role(color::Role::onSurfaceVariant); }
  QColor outline() const { return role(color::Role::outline); }
  QColor outlineVariant() const { return role(color::Role::outlineVariant); }
  QColor shadow() const { return role(color::Role::shadow); }
  QColor scrim() const { return role(color::Role::scrim); }
  QColor inverseSurface() const { return role(color::Role::inverseSurface); }
  QColor inverseOnSurface() const { return role(color::Role::inverseOnSurface); }
  QColor inversePrimary() const { return role(color::Role::inversePrimary); }
  QColor surfaceTint() const { return role(color::Role::surfaceTint); }
  // The service colours are fixed pairs, the dark value first, and take nothing from the seed or
  // variant. The literals are 0xAARRGGBB: without the leading FF the alpha would be 0 and the
  // colour invisible.
  QColor serviceText() const { return QColor::fromRgba(dark_ ? 0xFFF2F5FAu : 0xFF18243Au); }
  QColor serviceMuted() const { return QColor::fromRgba(dark_ ? 0xFFA5B1C4u : 0xFF7888A3u); }
  QColor serviceBorder() const { return QColor::fromRgba(dark_ ? 0xFF344155u : 0xFFD9E2F1u); }
  QColor serviceSurface() const { return QColor::fromRgba(dark_ ? 0xFF1A2230u : 0xFFFFFFFFu); }
  QColor servicePage() const { return QColor::fromRgba(dark_ ? 0xFF111722u : 0xFFF3F6FCu); }
  QColor serviceSoft() const { return QColor::fromRgba(dark_ ? 0xFF202A3Au : 0xFFF5F8FFu); }
  // White in light, like serviceSurface(), but darker than it in dark: 0xFF151D2A against
  // 0xFF1A2230. A field and a surface can be told apart by fill only in dark.
  QColor serviceField() const { return QColor::fromRgba(dark_ ? 0xFF151D2Au : 0xFFFFFFFFu); }
  QColor serviceDisabledSurface() const { return QColor::fromRgba(dark_ ? 0xFF2A3548u : 0xFFDCE6F8u); }
  QColor serviceDisabledForeground() const { return QColor::fromRgba(dark_ ? 0xFF7E8AA0u : 0xFF8493ADu); }
  QColor serviceNavigation() const { return QColor::fromRgba(dark_ ? 0xFF0D1522u : 0xFFF8FAFFu); }
  QColor serviceWindowHeader() const { return QColor::fromRgba(dark_ ? 0xFF0B121Eu : 0xFFFFFFFFu); }
  // The same in light and dark, which is what lets its property be CONSTANT. Making it, or one of
  // the four below, depend on the brightness needs schemeChanged as the notify signal, or bindings
  // would never update.
  QColor accent() const { return QColor::fromRgba(0xFF3564DCu); }
  // Does not test the brightness, in spite of the name: light themes get the same value.
  QColor darkHighlight() const { return QColor::fromRgba(0xFFC7D7F5u); }
  QColor success() const { return QColor::fromRgba(0xFF2F9468u); }
  QColor warning() const { return QColor::fromRgba(0xFFB87516u); }
  // Separate from error(), which comes from the scheme and can change with it.
  QColor danger() const { return QColor::fromRgba(0xFFC64F4Fu); }
  // The accent at an alpha of 0.2 in dark and 0.12 in light. It is translucent, so what is seen
  // depends on the colour beneath; only the alpha follows the brightness, and that is why it
  // notifies while accent() does not.
  QColor serviceNavigationIndicator() const;

  // Sizes are pixels at a text scale of 1, and style() scales and rounds them. This one at 1.4 is
  // 22 * 1.4 = 30.8, so 31 pixels.
  QFont titleLarge() const { return style(22, QFont::Normal); }
  QFont titleMedium() const { return style(16, QFont::Medium); }
  QFont titleSmall() const { return style(14, QFont::Medium); }
  QFont bodyLarge() const { return style(16, QFont::Normal); }
  QFont bodyMedium() const { return style(14, QFont::Normal); }
  QFont bodySmall() const { return style(12, QFont::Normal); }
  // Equal to titleSmall() in size and weight; a change to one alone makes them differ.
  QFont labelLarge() const { return style(14, QFont::Medium); }
  QFont labelMedium() const { return style(12, QFont::Medium); }
  // The smallest style: at the lowest scale, 0.8, it is 8.8, rounded to 9 pixels.
  QFont labelSmall() const { return style(11, QFont::Medium); }

  // The first call in the process may create an OpenGL context to find out, and later calls return
  // the stored answer. It does not change afterwards, so the property is CONSTANT.
  bool blurEffects() const;
  // Whether an OpenGL renderer name is that of a software rasterizer.
  static bool softwareRasterizer(const QString& renderer);

  // Sizes that follow the text scale: half its effect, and never above the value.
  Q_INVOKABLE double ap(double value) const;
  // Like ap(), reads the text scale inside C++, where a QML binding does not see the read. A
  // binding that must follow a change of scale has to read textScale as well.
  Q_INVOKABLE double mAp(double value) const;
  // A duration in milliseconds through the motion scale.
  Q_INVOKABLE int ms(int duration) const;
  // A colour at an alpha of 0..255.
  Q_INVOKABLE QColor alpha(const QColor& color, int alpha) const;
  // A font of the given pixel size and weight in the theme's family.
  Q_INVOKABLE QFont font(double pixelSize, int weight) const;

 signals:
  // Emitted after the scheme is rebuilt, never before, since bindings read the colours again as
  // soon as it arrives. One change of seed, variant or brightness emits it once for all the
  // colours.
  void schemeChanged();
  // Also emitted when the font family changes: the text styles carry both size and family, and a
  // property has a single notify signal.
  void textScaleChanged();
  void motionScaleChanged();

 private:
  // Scheme entries are 0xAARRGGBB numbers. fromRgba() keeps their alpha, which the plain QColor
  // constructor from such a number would drop.
  QColor role(color::Role r) const { return QColor::fromRgba(scheme_[r]); }
  // Applies the text scale and leaves rounding to font(). Calling font() directly gives the size
  // unscaled: 14 stays 14 at any scale.
  QFont style(double size, int weight) const;
  // Must run after each change to the brightness, seed or variant and before schemeChanged;
  // otherwise the role colours stay those of the old inputs.
  void rebuild();

  // This and the next two are the inputs of the scheme. Their initial values are in place before
  // the constructor's body runs, so its rebuild() can use them.
  bool dark_ = false;
  // Kept with full alpha, which setSeed() relies on when it compares.
  quint32 seed_ = 0xFFD8C0C3u;
  SchemeVariant variant_ = SchemeVariant::tonalSpot;
  double text_scale_ = 1;
  // Never negative. The 1 here lasts only until create() puts in the process default.
  double motion_scale_ = 1;
  // Empty until set; font() then names no family.
  QString family_;
  // Derived data: written only by rebuild(), so that it matches the three inputs above.
  color::Scheme scheme_;
};

}  // namespace kalvento::widgets
