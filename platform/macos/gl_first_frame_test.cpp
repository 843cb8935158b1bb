// Runs under xvfb-run. The GL driver's shader cache is read from its own
// folder (MESA_SHADER_CACHE_DIR): what the warm-up leaves there, and what a
// window drawing the sign-in page's kinds of items then adds to it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/macos/gl_driver.h"

namespace kalvento::macos {
namespace {

// The sign-in page's first frame as kinds of items, in its order: a plain
// page, a bordered rounded card and text in the page's sizes inside a clip,
// then the drag strip and its text outside the clip.
constexpr char kPage[] = R"(
import QtQuick
import QtQuick.Window
Window {
    visible: true
    width: 680
    height: 580
    color: "#f3f5f9"
    Item {
        y: 28
        width: parent.width
        height: parent.height - y
        clip: true
        Rectangle {
            width: parent.width; height: parent.height
            color: "#f3f5f9"
        }
        Rectangle {
            x: 120; y: 157; width: 440; height: 238; radius: 16
            color: "white"
            border.width: 1
            border.color: "#e3e7ee"
            Column {
                x: 30; y: 30; spacing: 12
                Text { text: "欢迎来到Tellurio"; font.pixelSize: 24; font.weight: Font.DemiBold }
                Text { text: "使用邮箱登录Tellurio账户"; font.pixelSize: 13 }
                Text { text: "请输入邮箱地址"; font.pixelSize: 14; color: "#8a93a3" }
                Text { text: "登录"; font.pixelSize: 15; font.weight: Font.Medium }
            }
        }
    }
    Rectangle {
        width: parent.width
        height: 28
        color: "#e9edf3"
        Text { anchors.centerIn: parent; text: "Tellurio"; font.pixelSize: 12; font.weight: Font.Medium }
    }
}
)";

// The page's first frame, in a process of its own that ends with it: the
// driver's cache writes are on disk once its connection has closed. With
// the warm-up, set up as the host sets it up: started before the
// application, its first frame waiting for the warm-up's draws.
int showPageOnce(int argc, char** argv, bool warmUp) {
  std::unique_ptr<GlDriverWarmUp> warm = warmUp ? GlDriverWarmUp::Start() : nullptr;
  if (warmUp && !warm) return 3;
  QGuiApplication app(argc, argv);
  if (warm) {
    if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>()) warm->useDisplay(x11->display());
    (void)warm->setUp();
  }
  QQmlApplicationEngine engine;
  engine.loadData(kPage);
  if (engine.rootObjects().isEmpty()) return 2;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) return 2;
  if (warm)
    QObject::connect(
        window, &QQuickWindow::beforeRendering, &app, [&warm] { (void)warm->firstFrameDrawn(); },
        static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
  // Drawn on this thread (the basic render loop): it ends right at its first
  // frame, before a second one draws what the first did not.
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &app, [] { QCoreApplication::exit(0); },
      static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
  const int status = app.exec();
  return warm && !warm->firstFrameDrawn() ? 4 : status;
}

QStringList entries(const QString& cache) {
  QStringList names;
  QDirIterator it(cache + QStringLiteral("/mesa_shader_cache"), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    // The folder's size index is rewritten with every entry.
    if (!path.endsWith(QStringLiteral("/index"))) names << path.mid(cache.size());
  }
  names.sort();
  return names;
}

// As in a new home: Qt's own cache of linked programs starts empty too (a
// program it loads from there is another program to the driver).
bool drawPage(const QString& cache, bool warmUp) {
  QTemporaryDir home;
  QProcess page;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home.path());
  env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
  env.insert(QStringLiteral("MESA_SHADER_CACHE_DIR"), cache);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("QSG_RENDER_LOOP"), QStringLiteral("basic"));
  page.setProcessEnvironment(env);
  page.setProcessChannelMode(QProcess::ForwardedChannels);
  page.start(QStringLiteral("/proc/self/exe"),
             {warmUp ? QStringLiteral("--show-page-once-warmed") : QStringLiteral("--show-page-once")});
  return page.waitForFinished(60'000) && page.exitStatus() == QProcess::NormalExit && page.exitCode() == 0;
}

TEST(GlFirstFrame, ThePagesFirstFrameTakesWhatTheWarmUpCompiled) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  // The warm-up alone: what it leaves cached, on disk once it says drawn
  // (the driver writes its cache on a thread of the lowest priority).
  QTemporaryDir warmed, userCache;
  ::setenv("MESA_SHADER_CACHE_DIR", warmed.path().toLocal8Bit().constData(), 1);
  ::setenv("XDG_CACHE_HOME", userCache.path().toLocal8Bit().constData(), 1);
  {
    std::unique_ptr<GlDriverWarmUp> warm = GlDriverWarmUp::Start();
    ASSERT_TRUE(warm);
    EXPECT_TRUE(warm->firstFrameDrawn());
    EXPECT_FALSE(entries(warmed.path()).isEmpty());
    warm->release();
  }
  ::unsetenv("MESA_SHADER_CACHE_DIR");
  const QStringList cached = entries(warmed.path());
  ASSERT_FALSE(cached.isEmpty());

  // Nothing cached, the page compiles its programs itself: the warm-up
  // made nothing the page does not draw.
  QTemporaryDir alone;
  ASSERT_TRUE(drawPage(alone.path(), false));
  const QStringList compiledAlone = entries(alone.path());
  ASSERT_FALSE(compiledAlone.isEmpty());
  for (const QString& name : cached) EXPECT_TRUE(compiledAlone.contains(name)) << name.toStdString();

  // With the warm-up in its process, the page's first frame takes what the
  // warm-up left and compiles only the rest: no more than it compiles alone.
  // A warm-up whose programs the page took from the driver's cache in
  // another form than they were drawn would leave each to be compiled again.
  QTemporaryDir both;
  ASSERT_TRUE(drawPage(both.path(), true));
  const QStringList after = entries(both.path());
  for (const QString& name : cached) EXPECT_TRUE(after.contains(name)) << name.toStdString();
  EXPECT_LE(after.size(), compiledAlone.size()) << "alone: " << compiledAlone.join(u' ').toStdString()
                                                << "\nwith the warm-up: " << after.join(u' ').toStdString();
}

}  // namespace
}  // namespace kalvento::macos

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--show-page-once") == 0)
    return kalvento::macos::showPageOnce(argc, argv, false);
  if (argc > 1 && std::strcmp(argv[1], "--show-page-once-warmed") == 0)
    return kalvento::macos::showPageOnce(argc, argv, true);
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
