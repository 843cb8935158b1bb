// bench_ui: scrolls a ListView of 1,000 rows frame by frame on the software
// renderer (offscreen) and reports the mean frame time of decorated rows
// (DecorationListItem in its section) against the same rows as plain
// rectangles (the same height, texts and fonts), then the memory per row of
// 1,000 rows all built at once.
// Target: decorated / plain <= 1.5.
//   bench_ui [FRAMES [ROW]]: ROW, a QML body of a row 400 wide and as high as a
//   decorated row, is measured
//   against the plain rows instead (to find what a row costs).
//   bench_ui --shot FILE: writes the decorated rows' first screen to FILE
//   (to see that a change leaves them looking the same).
//   bench_ui --sheet [OPENINGS]: the side sheet opening over a page of rows
//   on the GL renderer (run under xvfb-run: llvmpipe), frame times with the
//   blurred backdrop against the dim alone. Target: blur <= 16 ms a frame.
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
#include <QSurfaceFormat>
#include <algorithm>
#include <cstdio>
#include <cstring>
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
// The same rows as plain rectangles: the same texts in the same fonts, and
// HEIGHT, the decorated row's own height, so that both lists show as many
// rows a frame; what differs is the decoration alone.
const char* kPlainRowTemplate = R"(
  Rectangle {
    required property int index
    width: ListView.view ? ListView.view.width : 400
    height: HEIGHT
    color: index % 7 === 0 ? "#e8def8" : "#f3edf7"
    Text { x: 16; y: 6; text: "Row " + index; textFormat: Text.PlainText; font: Theme.bodyLarge }
    Text { x: 16; y: 30; text: "subtitle " + index; textFormat: Text.PlainText; font: Theme.bodyMedium }
  })";
QByteArray plainRowStore;
const char* kPlainRow = nullptr;

// The height a decorated row takes (its fonts decide it), or -1.
double DecoratedRowHeight(QQmlEngine& engine) {
  QQmlComponent c(&engine);
  c.setData(QByteArray("import QtQuick\nimport Kalvento.Controls\n") + kDecoratedRow, QUrl());
  auto* o = qobject_cast<QQuickItem*>(c.createWithInitialProperties({{QStringLiteral("index"), 1}}));
  if (!o) {
    std::fprintf(stderr, "%s\n", qPrintable(c.errorString()));
    return -1;
  }
  const double h = o->height();
  delete o;
  return h;
}

double RssMiB() {
  QFile f(QStringLiteral("/proc/self/statm"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> parts = f.readAll().split(' ');
  return parts.size() > 1 ? parts[1].toDouble() * sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0) : 0;
}

// Mean milliseconds per frame over `frames` scroll steps; with `shot`, the
// first frame is saved there instead.
double FrameTime(QQmlEngine& engine, const char* row, int frames, const char* shot = nullptr) {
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
  const QImage first = view.grabWindow();  // the first frame: delegates made, caches warm
  if (shot) {
    delete list;
    return first.save(QString::fromLocal8Bit(shot)) ? 0 : -1;
  }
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

struct SheetFrames {
  double mean = 0;   // ms between frames while the sheet slides in
  double worst = 0;
  int frames = 0;
};

// Opens and closes the side sheet `openings` times over 200 decorated rows,
// timing the frames of each 300 ms opening (after one warm-up opening).
SheetFrames SheetOpening(QQmlEngine& engine, bool blur, int openings) {
  QQuickView view(&engine, nullptr);
  QSurfaceFormat format = view.format();
  format.setSwapInterval(0);  // frames back to back: the interval is the frame's cost
  view.setFormat(format);
  view.resize(1280, 800);
  QQmlComponent c(&engine);
  c.setData(QByteArray("import QtQuick\nimport Kalvento.Controls\nItem { width: 1280; height: 800\n"
                       "ListView { anchors.fill: parent; model: 200; delegate: ") +
                kDecoratedRow +
                "\n}\n"
                "property alias sheet: sheet\n"
                "SideSheet { id: sheet; drawBlur: " + (blur ? "true" : "false") +
                "; content: Component { Rectangle { implicitWidth: 360; implicitHeight: 800; color: Theme.surface } } }\n}",
            QUrl());
  auto* root = qobject_cast<QQuickItem*>(c.create());
  if (!root) {
    std::fprintf(stderr, "%s\n", qPrintable(c.errorString()));
    return {};
  }
  root->setParentItem(view.contentItem());
  view.show();
  QObject* sheet = root->property("sheet").value<QObject*>();
  QElapsedTimer clock;
  clock.start();
  QList<qint64> stamps;
  bool timing = false;
  QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&] {
    if (timing) stamps.append(clock.nsecsElapsed());
  });
  auto waitFor = [&](const char* property, bool value) {
    QElapsedTimer limit;
    limit.start();
    while (sheet->property(property).toBool() != value && limit.elapsed() < 10000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  };
  SheetFrames out;
  double sum = 0;
  int intervals = 0;
  for (int i = 0; i <= openings; ++i) {
    stamps.clear();
    timing = i > 0;
    QMetaObject::invokeMethod(sheet, "open");
    waitFor("opened", true);
    timing = false;
    for (qsizetype k = 1; k < stamps.size(); ++k) {
      const double ms = (stamps[k] - stamps[k - 1]) / 1e6;
      sum += ms;
      ++intervals;
      out.worst = std::max(out.worst, ms);
    }
    QMetaObject::invokeMethod(sheet, "close");
    waitFor("visible", false);
  }
  out.frames = intervals;
  out.mean = intervals > 0 ? sum / intervals : 0;
  return out;
}

int SheetBench(int argc, char** argv) {
  // The frames on this thread, so that their intervals are what they cost.
  qputenv("QSG_RENDER_LOOP", "basic");
  QGuiApplication app(argc, argv);
  QQmlEngine engine;
  kalvento::AppLocalizationDelegate::install(&engine);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  const int openings = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  SheetFrames blur, dim;
  // Interleaved, so that both see the same machine load.
  for (int round = 0; round < 2; ++round) {
    const SheetFrames d = SheetOpening(engine, false, openings);
    const SheetFrames b = SheetOpening(engine, true, openings);
    dim.mean += d.mean / 2;
    dim.worst = std::max(dim.worst, d.worst);
    dim.frames += d.frames;
    blur.mean += b.mean / 2;
    blur.worst = std::max(blur.worst, b.worst);
    blur.frames += b.frames;
  }
  std::printf("side sheet opening, 1280x800, %s, %d openings x 2:\n", qPrintable(QGuiApplication::platformName()), openings);
  std::printf("  dim only     %7.2f ms a frame (worst %.2f, %d frames)\n", dim.mean, dim.worst, dim.frames);
  std::printf("  blur + dim   %7.2f ms a frame (worst %.2f, %d frames)\n", blur.mean, blur.worst, blur.frames);
  std::printf("  blur %s (target <= 16 ms a frame); this renderer %s\n", blur.mean <= 16 ? "within" : "over the target",
              kalvento::widgets::Theme(nullptr).blurEffects() ? "draws the blur" : "dims alone");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--sheet") == 0) return SheetBench(argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  kalvento::widgets::Theme::setDefaultMotionScale(0);
  QQmlEngine engine;
  kalvento::AppLocalizationDelegate::install(&engine);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  const double rowHeight = DecoratedRowHeight(engine);
  if (rowHeight <= 0) return 1;
  plainRowStore = QByteArray(kPlainRowTemplate).replace("HEIGHT", QByteArray::number(rowHeight));
  kPlainRow = plainRowStore.constData();
  if (argc > 2 && std::strcmp(argv[1], "--shot") == 0) return FrameTime(engine, kDecoratedRow, 1, argv[2]) == 0 ? 0 : 1;
  const int frames = argc > 1 ? std::max(10, atoi(argv[1])) : 300;
  if (argc > 2) {
    const QByteArray row = "Item { required property int index; width: 400; height: " + QByteArray::number(rowHeight) + "; " + argv[2] +
                           " }";
    double p = 0, d = 0;
    for (int r = 0; r < 3; ++r) { p += FrameTime(engine, kPlainRow, frames); d += FrameTime(engine, row.constData(), frames); }
    std::printf("custom/plain %.2f\n", d / p);
    std::printf("memory per row: plain %.1f KiB, custom %.1f KiB\n", MemoryPerRow(engine, kPlainRow) * 1024,
                MemoryPerRow(engine, row.constData()) * 1024);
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
  std::printf("frame time, software renderer, 400x800, rows %.0f px high, %d frames x 3:\n", rowHeight, frames);
  std::printf("  plain rectangles  %8.3f ms\n", plain);
  std::printf("  decorated rows    %8.3f ms\n", decorated);
  std::printf("  ratio             %8.2f (target <= 1.5)\n", decorated / plain);
  const double plainRow = MemoryPerRow(engine, kPlainRow);
  const double decoratedRow = MemoryPerRow(engine, kDecoratedRow);
  std::printf("memory per row (1,000 alive): plain %.1f KiB, decorated %.1f KiB\n", plainRow * 1024, decoratedRow * 1024);
  return 0;
}
