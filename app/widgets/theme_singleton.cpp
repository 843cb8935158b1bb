/*
 * Works out the colours, fonts and durations of the QML theme from a few settings. Each colour
 * setter compares, stores, calls rebuild() and only then emits, so a handler reads the new scheme.
 * The scale and family setters have nothing to rebuild, since fonts and durations are computed
 * when asked for. Two values are shared by the whole process: the motion scale new themes start
 * with, and whether blur is drawn.
 */
#include "widgets/theme_singleton.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <algorithm>

#include "common/formatting.h"
#include "common/theme.h"
#include "models/enums.h"
#include "models/record.h"

namespace kalvento::widgets {

Theme::Theme(QObject* parent) : QObject(parent) { rebuild(); }

namespace {
double g_default_motion_scale = 1;
}

bool Theme::softwareRasterizer(const QString& renderer) {
  const QString r = renderer.toLower();
  // A substring is enough, as drivers put details around the name. A name that matches none, the
  // empty one included, counts as hardware.
  return r.contains(QStringLiteral("llvmpipe")) || r.contains(QStringLiteral("softpipe")) ||
         r.contains(QStringLiteral("swrast")) || r.contains(QStringLiteral("software rasterizer"));
}

bool Theme::blurEffects() const {
  // Asked once a process: the answer needs a GL context of its own.
  static const bool blur = [] {
    const QSGRendererInterface::GraphicsApi api = QQuickWindow::graphicsApi();
    if (api == QSGRendererInterface::Software) return false;
    if (api != QSGRendererInterface::OpenGL) return true;
    QOpenGLContext context;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    // The renderer name can be read only while a context is current; where none can be made, blur
    // is off.
    if (!context.create() || !context.makeCurrent(&surface)) return false;
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    // A null name counts as software.
    const bool software = !name || softwareRasterizer(QString::fromLatin1(name));
    context.doneCurrent();
    return !software;
  }();
  return blur;
}

void Theme::setDefaultMotionScale(double scale) { g_default_motion_scale = std::max(scale, 0.0); }

Theme* Theme::create(QQmlEngine* engine, QJSEngine*) {
  auto* theme = new Theme(nullptr);
  // Set straight in the field: nothing is connected yet, and setDefaultMotionScale() has already
  // raised negatives to 0.
  theme->motion_scale_ = g_default_motion_scale;
  QQmlEngine::setObjectOwnership(theme, QQmlEngine::JavaScriptOwnership);
  Q_UNUSED(engine);
  return theme;
}

void Theme::rebuild() {
  scheme_ = color::schemeFromSeed(seed_, variant_, dark_ ? Brightness::dark : Brightness::light);
}

void Theme::setDark(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  rebuild();
  emit schemeChanged();
}

void Theme::setSeed(const QColor& seed) {
  // Alpha is forced to 255 before the comparison, so 0x80D8C0C3 equals the initial seed 0xFFD8C0C3
  // and changes nothing.
  const quint32 argb = seed.rgba() | 0xFF000000u;
  if (argb == seed_) return;
  seed_ = argb;
  rebuild();
  emit schemeChanged();
}

QString Theme::variant() const { return name(variant_); }

void Theme::setVariant(const QString& variant) {
  const auto v = enumByName<SchemeVariant>(variant);
  if (!v || *v == variant_) return;
  variant_ = *v;
  rebuild();
  emit schemeChanged();
}

void Theme::setTextScale(double scale) {
  // The theme's range, as the settings allow it.
  scale = std::clamp(scale, 0.8, 1.4);
  // Compared after the clamp: at 1.4, a call with 2 emits nothing.
  if (scale == text_scale_) return;
  text_scale_ = scale;
  emit textScaleChanged();
}

void Theme::setMotionScale(double scale) {
  scale = std::max(scale, 0.0);
  if (scale == motion_scale_) return;
  motion_scale_ = scale;
  emit motionScaleChanged();
}

void Theme::setFontFamily(const QString& family) {
  if (family == family_) return;
  family_ = family;
  emit textScaleChanged();
}

QColor Theme::serviceNavigationIndicator() const {
  QColor c = accent();
  c.setAlphaF(dark_ ? 0.2f : 0.12f);
  return c;
}

double Theme::ap(double value) const { return NumExt::ap(value, text_scale_); }
double Theme::mAp(double value) const { return NumExt::mAp(value, text_scale_); }
// Rounds to the nearest millisecond: 75 at a scale of 0.5 gives 37.5 + 0.5, cut to 38.
int Theme::ms(int duration) const { return static_cast<int>(duration * motion_scale_ + 0.5); }

QColor Theme::alpha(const QColor& color, int alpha) const {
  QColor c = color;
  c.setAlpha(std::clamp(alpha, 0, 255));
  return c;
}

QFont Theme::font(double pixelSize, int weight) const {
  QFont f;
  if (!family_.isEmpty()) f.setFamily(family_);
  // Qt refuses a pixel size of 0 or less, hence the floor of 1.
  f.setPixelSize(std::max(1, static_cast<int>(pixelSize + 0.5)));
  f.setWeight(static_cast<QFont::Weight>(weight));
  // Set, so that no style turns labels to capitals.
  f.setCapitalization(QFont::MixedCase);
  return f;
}

QFont Theme::style(double size, int weight) const { return font(size * text_scale_, weight); }

}  // namespace kalvento::widgets
