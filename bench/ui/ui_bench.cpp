// bench_ui: scrolls a ListView of 1,000 rows frame by frame on the software
// renderer (offscreen) and reports the mean frame time of decorated rows
// (DecorationListItem in its section) against plain rectangles of the same
// height, then the memory per row of 1,000 rows all built at once.
// Target: decorated / plain <= 1.5.
//   bench_ui [FRAMES [ROW]]: ROW, a QML body of a 400 x 60 row, is measured
//   against the plain rows instead (to find what a row costs).
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <cstdio>
#include <unistd.h>

#include "l10n/localizations.h"
#include "widgets/theme_singleton.h"

namespace {

const char* kDecoratedRow = R"(
  ItemPositionProvider {
    required property int index
    width: ListView.view ? ListView.view.width : 400
    position: Geometry.sectionPosition(index % 5, 5)
    DecorationListItem { width: parent.width; title: "Row " + index; subtitle: "subtitle " + index; isSelected: index % 7 === 0 }
  })";
const char* kPlainRow = R"(
  Rectangle {
    required property int index
    width: ListView.view ? ListView.view.width : 400
    height: 60
    color: index % 7 === 0 ? "#e8def8" : "#f3edf7"
    Text { x: 16; y: 10; text: "Row " + index; textFormat: Text.PlainText }
    Text { x: 16; y: 32; text: "subtitle " + index; textFormat: Text.PlainText }
  })";

double RssMiB() {
  QFile f(QStringLiteral("/proc/self/statm"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> parts = f.readAll().split(' ');
  return parts.size() > 1 ? parts[1].toDouble() * sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0) : 0;
}

// Mean milliseconds per frame over `frames` scroll steps.
double FrameTime(QQmlEngine& engine, const char* row, int frames) {
  QQuickView view(&engine, nullptr);
  view.resize(400, 800);
  QQmlComponent c(&engine);
  c.setData(QByteArray("import QtQuick\nimport Kalvento.Controls\nListView { width: 400; height: 800; model: 1000; "
                       "cacheBuffer: 0; reuseItems: true; delegate: ") + row + "\n}",
            QUrl());
  auto* list = qobject_cast<QQuickItem*>(c.create());
  if (!list) {
    std::fprintf(stderr, "%s\n", qPrintable(c.errorString()));
    return -1;
  }
  list->setParentItem(view.contentItem());
  view.show();
  view.grabWindow();  // the first frame: delegates made, caches warm
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < frames; ++i) {
    list->setProperty("contentY", (i * 23) % 50000);
    view.grabWindow();
  }
  const double ms = timer.nsecsElapsed() / 1e6 / frames;
  delete list;
  return ms;
}

// MiB per row with all 1,000 rows alive at once.
double MemoryPerRow(QQmlEngine& engine, const char* row) {
  QQmlComponent c(&engine);
  c.setData(QByteArray("import QtQuick\nimport Kalvento.Controls\nColumn { width: 400; Repeater { model: 1000; delegate: ") +
                row + "\n} }",
            QUrl());
  const double before = RssMiB();
  QObject* o = c.create();
  if (!o) {
    std::fprintf(stderr, "%s\n", qPrintable(c.errorString()));
    return -1;
  }
  const double after = RssMiB();
  delete o;
  return (after - before) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  kalvento::widgets::Theme::setDefaultMotionScale(0);
  QQmlEngine engine;
  kalvento::AppLocalizationDelegate::install(&engine);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  const int frames = argc > 1 ? std::max(10, atoi(argv[1])) : 300;
  if (argc > 2) {
    const QByteArray row = QByteArray("Item { required property int index; width: 400; height: 60; ") + argv[2] + " }";
    double p = 0, d = 0;
    for (int r = 0; r < 3; ++r) { p += FrameTime(engine, kPlainRow, frames); d += FrameTime(engine, row.constData(), frames); }
    std::printf("custom/plain %.2f\n", d / p);
    return 0;
  }

  // Interleaved, so that both see the same machine load.
  double decorated = 0, plain = 0;
  for (int round = 0; round < 3; ++round) {
    plain += FrameTime(engine, kPlainRow, frames);
    decorated += FrameTime(engine, kDecoratedRow, frames);
  }
  plain /= 3;
  decorated /= 3;
  std::printf("frame time, software renderer, 400x800, %d frames x 3:\n", frames);
  std::printf("  plain rectangles  %8.3f ms\n", plain);
  std::printf("  decorated rows    %8.3f ms\n", decorated);
  std::printf("  ratio             %8.2f (target <= 1.5)\n", decorated / plain);
  const double plainRow = MemoryPerRow(engine, kPlainRow);
  const double decoratedRow = MemoryPerRow(engine, kDecoratedRow);
  std::printf("memory per row (1,000 alive): plain %.1f KiB, decorated %.1f KiB\n", plainRow * 1024, decoratedRow * 1024);
  return 0;
}
