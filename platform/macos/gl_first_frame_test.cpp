// Runs under xvfb-run. The GL driver's shader cache is read from its own
// folder (MESA_SHADER_CACHE_DIR): what the warm-up leaves there, and what a
// window drawing the sign-in page's kinds of items then adds to it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/macos/gl_driver.h"
#include "platform/macos/gl_first_frame.h"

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

// Drops a window's requests to draw once its first frame was swapped.
struct FirstFrameOnly : QObject {
  bool swapped = false;
  bool eventFilter(QObject*, QEvent* e) override {
    return swapped && (e->type() == QEvent::UpdateRequest || e->type() == QEvent::Expose);
  }
};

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
  // frame. The X server exposes the window again at once, and that second
  // frame (in the same pass of the event loop, its vertex array changed
  // more often) would compile what the first did not: dropped.
  FirstFrameOnly firstOnly;
  window->installEventFilter(&firstOnly);
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &app,
      [&firstOnly] {
        firstOnly.swapped = true;
        QCoreApplication::exit(0);
      },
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

TEST(GlFirstFrame, ThePagesFirstFrameCompilesNothingTheWarmUpDidNot) {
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
  // warm-up left and compiles nothing of its own. A warm-up whose programs
  // the page took from the driver's cache in another form than they were
  // drawn, or whose draws missed a vertex layout the page's draws use (the
  // driver lays inputs out apart once the page's vertex array has changed
  // often), leaves the page to compile those itself.
  QTemporaryDir both;
  ASSERT_TRUE(drawPage(both.path(), true));
  const QStringList after = entries(both.path());
  for (const QString& name : cached) EXPECT_TRUE(after.contains(name)) << name.toStdString();
  QStringList own;
  for (const QString& name : after)
    if (!cached.contains(name)) own << name;
  EXPECT_TRUE(own.isEmpty()) << "compiled by the page: " << own.join(u' ').toStdString()
                             << "\nby the warm-up: " << cached.join(u' ').toStdString();
  EXPECT_LE(after.size(), compiledAlone.size()) << "alone: " << compiledAlone.join(u' ').toStdString()
                                                << "\nwith the warm-up: " << after.join(u' ').toStdString();
}

// The three kinds of start: a new home draws; a home whose Qt program cache
// is filled, and a copy that only hands over to the one running, draw
// nothing and leave the driver's cache as it was.
TEST(GlFirstFrame, OnlyAFirstCopyInANewHomeDraws) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  struct Case {
    const char* what;
    bool mayDraw;
    bool qtProgramsCached;
    bool draws;
  };
  const Case cases[] = {
      {"a new home", true, false, true},
      {"Qt's programs cached", true, true, false},
      {"a copy that hands over", false, false, false},
  };
  for (const Case& c : cases) {
    QTemporaryDir driverCache, userCache;
    if (c.qtProgramsCached) {
      ASSERT_TRUE(QDir(userCache.path()).mkdir(QStringLiteral("qtshadercache-x86_64-little_endian-lp64")));
    }
    ::setenv("MESA_SHADER_CACHE_DIR", driverCache.path().toLocal8Bit().constData(), 1);
    ::setenv("XDG_CACHE_HOME", userCache.path().toLocal8Bit().constData(), 1);
    {
      std::unique_ptr<GlDriverWarmUp> warm = GlDriverWarmUp::Start(c.mayDraw);
      ASSERT_TRUE(warm) << c.what;
      EXPECT_EQ(warm->drawsFirstFrame(), c.draws) << c.what;
      EXPECT_EQ(warm->firstFrameDrawn(), c.draws) << c.what;
      EXPECT_TRUE(warm->loaded()) << c.what;
      warm->release();
    }
    EXPECT_EQ(!entries(driverCache.path()).isEmpty(), c.draws) << c.what;
  }
  ::unsetenv("MESA_SHADER_CACHE_DIR");
  ::unsetenv("XDG_CACHE_HOME");
}

// Qt Quick's own packages, as installed: each program the warm-up draws has
// the inputs it lays out, at distinct locations, and a batched vertex text
// and a fragment text for a desktop GL 4.5 context.
TEST(ShaderPackages, TheSceneGraphsProgramsReadFromQtsResources) {
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
  };
  const Case cases[] = {
      {"vertexcolor", {"vertexCoord", "vertexColor", "_qt_order"}},
      {"smoothcolor", {"vertex", "vertexColor", "vertexOffset", "_qt_order"}},
      {"hiqsubpixeldistancefieldtext", {"vCoord", "tCoord", "_qt_order"}},
  };
  for (const Case& c : cases) {
    const std::optional<ShaderPackage> vertex = SceneGraphPackage(c.name, "vert");
    ASSERT_TRUE(vertex) << c.name;
    std::set<unsigned> locations;
    for (const std::string& name : c.inputs) {
      const auto it = std::find_if(vertex->inputs.begin(), vertex->inputs.end(),
                                   [&name](const ShaderPackage::Input& in) { return in.name == name; });
      ASSERT_NE(it, vertex->inputs.end()) << c.name << " " << name;
      locations.insert(it->location);
    }
    EXPECT_EQ(locations.size(), c.inputs.size()) << c.name;
    const ShaderPackage::Text* vs = TextForContext(*vertex, 4, 5, true);
    ASSERT_TRUE(vs) << c.name;
    EXPECT_TRUE(vs->batchable);
    EXPECT_NE(vs->text.find("_qt_order"), std::string::npos) << c.name;
    EXPECT_TRUE(vs->text.starts_with("#version " + std::to_string(vs->version) + "\n")) << c.name;
    const std::optional<ShaderPackage> fragment = SceneGraphPackage(c.name, "frag");
    ASSERT_TRUE(fragment) << c.name;
    EXPECT_TRUE(TextForContext(*fragment, 4, 5, false)) << c.name;
  }
  // The text's fragment stage for alpha glyphs reads alpha.
  const std::optional<ShaderPackage> alpha = SceneGraphPackage("hiqsubpixeldistancefieldtext_a", "frag");
  ASSERT_TRUE(alpha);
  const ShaderPackage::Text* fs = TextForContext(*alpha, 4, 5, false);
  ASSERT_TRUE(fs);
  EXPECT_NE(fs->text.find(").w"), std::string::npos) << fs->text;
  EXPECT_FALSE(SceneGraphPackage("no-such-program", "vert"));
}

// Qt's GL backend takes, for a desktop context, the newest text at or below
// the context's own version; never a GLSL ES one.
TEST(ShaderPackages, TheTextForEachContextVersion) {
  ShaderPackage package;
  for (const auto& [version, es, batchable] :
       {std::tuple{100, true, false}, {120, false, false}, {150, false, false}, {150, false, true}, {330, false, false}})
    package.texts.push_back({version, es, batchable, "#version " + std::to_string(version) + "\n"});
  struct Case {
    int major, minor;
    bool batchable;
    int version;  // 0: none
  };
  const Case cases[] = {
      {4, 6, false, 330}, {4, 5, true, 150}, {3, 3, false, 330}, {3, 2, false, 150}, {3, 2, true, 150},
      {3, 1, false, 120}, {3, 0, false, 120}, {2, 1, false, 120},
      // No batched text at or below 1.2's: the standard one, as Qt's backend takes it.
      {2, 1, true, 120},
  };
  for (const Case& c : cases) {
    const ShaderPackage::Text* t = TextForContext(package, c.major, c.minor, c.batchable);
    const std::string what = std::to_string(c.major) + "." + std::to_string(c.minor) + (c.batchable ? " batched" : "");
    ASSERT_TRUE(t) << what;
    EXPECT_EQ(t->version, c.version) << what;
    EXPECT_FALSE(t->es) << what;
  }
  package.texts = {{100, true, false, "#version 100 es\n"}};
  EXPECT_FALSE(TextForContext(package, 4, 5, false));
}

// A package is read only in the layout this build knows, bounded at every
// length field; cut anywhere, it yields nothing or only whole texts.
TEST(ShaderPackages, AMalformedPackageIsRefused) {
  QFile file(QStringLiteral(":/qt-project.org/scenegraph/shaders_ng/vertexcolor.vert.qsb"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray unpacked = qUncompress(file.readAll());
  const std::string whole(unpacked.constData(), static_cast<size_t>(unpacked.size()));
  const std::optional<ShaderPackage> parsed = ParseShaderPackage(whole);
  ASSERT_TRUE(parsed);
  std::set<std::string> texts;
  for (const ShaderPackage::Text& t : parsed->texts) texts.insert(t.text);
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    const std::string_view kept = std::string_view(whole).substr(0, cut);
    const std::optional<ShaderPackage> part = ParseShaderPackage(kept);
    if (!part) continue;
    for (const ShaderPackage::Text& t : part->texts) {
      EXPECT_TRUE(texts.contains(t.text)) << "cut at " << cut;
      EXPECT_NE(kept.find(t.text), std::string_view::npos) << "read past the cut at " << cut;
    }
    EXPECT_LE(part->texts.size(), parsed->texts.size());
  }
  const auto withField = [&whole](size_t at, uint32_t value) {
    std::string s = whole;
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(value >> (24 - 8 * i));
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"another layout", withField(0, 7)},
      {"too many inputs", withField(8, 100000)},
      {"an input's name of 2 GiB", withField(12, 0x7ffffff0)},
      {"an odd name length", withField(12, 3)},
      // The first input's location, past its 22-byte name and its type.
      {"a location past GL's inputs", withField(42, 16)},
      {"empty", ""},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseShaderPackage(c.bytes)) << c.what;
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
