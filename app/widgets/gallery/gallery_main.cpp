// Renders a QML page of the component library to a PNG: the screenshots of
// scripts/screens. Arguments: QML_FILE OUT_PNG WIDTH HEIGHT light|dark.
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "l10n/localizations.h"
#include "widgets/theme_singleton.h"

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 6) {
    std::fprintf(stderr, "usage: %s QML_FILE OUT_PNG WIDTH HEIGHT light|dark\n", argv[0]);
    return 2;
  }
  bool okW = false, okH = false;
  const int width = args[3].toInt(&okW), height = args[4].toInt(&okH);
  if (!okW || !okH || width <= 0 || height <= 0 || width > 8192 || height > 8192) {
    std::fprintf(stderr, "bad size\n");
    return 2;
  }
  kalvento::widgets::Theme::setDefaultMotionScale(0);
  QQuickView view;
  kalvento::AppLocalizationDelegate::install(view.engine());
  view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setInitialProperties({{QStringLiteral("dark"), args[5] == QStringLiteral("dark")}});
  view.setSource(QUrl::fromLocalFile(QDir::current().absoluteFilePath(args[1])));
  if (view.status() != QQuickView::Ready) {
    for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
    return 1;
  }
  view.resize(width, height);
  // The pointer away from the page, in the screen's far corner: a picture
  // shows no hovered component, whatever the window manager did with it.
  if (QScreen* screen = view.screen()) QCursor::setPos(screen, screen->geometry().bottomRight());
  view.show();
  int result = 1;
  // A few frames for the layout to settle, then the picture.
  QTimer::singleShot(800, &view, [&] {
    const QImage image = view.grabWindow();
    result = !image.isNull() && image.save(args[2]) ? 0 : 1;
    if (result != 0) std::fprintf(stderr, "could not write %s\n", qPrintable(args[2]));
    app.quit();
  });
  app.exec();
  return result;
}
