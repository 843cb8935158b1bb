/*
 * Tests the host, the tray plugin and the first-frame hold with real Qt objects, while the
 * machine's state is replaced: HostTest gives its host an in-memory keychain, a JSON file as proxy
 * store and a temporary configuration directory. Calls go through the handlers that
 * registerChannels() installs, and Invoke() and FailureCode() wait for the answers. Signals are
 * really raised in this process. Results that come later, from the event loop or the render
 * thread, are awaited with Eventually() under a bound.
 */
#include "host.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

#include "actions/native_channels.h"
#include "desktop_plugins.h"
#include "first_draws.h"
#include "keychain_channel.h"
#include "launch_at_startup.h"
#include "platform/macos/autostart.h"
#include "system_proxy.h"
#include "testing/app_test_util.h"
#include "views/qml_dialog_host.h"

namespace kalvento {
namespace {

using namespace kalvento::testing;

namespace fs = std::filesystem;

// Waits for the handler's task and returns its answer; an error thrown by the handler comes out of
// here, which FailureCode() relies on.
Json Invoke(ChannelRegistry& r, const char* channel, const char* method, Json args = nullptr) {
  return Await(r.invoke(QString::fromLatin1(channel), QString::fromLatin1(method), std::move(args)));
}

// An empty result means the call succeeded, so comparing it with an expected code also fails when
// no error came. Exceptions other than AppError pass through and fail the test.
QString FailureCode(ChannelRegistry& r, const char* channel, const char* method, Json args = nullptr) {
  try {
    Invoke(r, channel, method, std::move(args));
    return {};
  } catch (const AppError& e) {
    return e.code();
  }
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    root = fs::path(dir.path().toStdString());
    // The keychain and proxy channels check this name when they are called, so it must be the
    // app's own before a test uses them.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kAppIdentity));
    // The machine has no network services, so a proxy start with good arguments gets as far as
    // PROXY_NO_SERVICE and changes nothing.
    std::ofstream(root / "machine.json") << R"({"services": []})";
    TellurioHost::Options o;
    // The space in the path forces quotes in the autostart entry's Exec line, which the first test
    // looks for.
    o.executable = root / "My Apps" / "Tellurio";
    o.keychain = std::make_shared<macos::MemoryKeychain>();
    o.proxyStore = std::make_shared<macos::FileProxyStore>(root / "machine.json");
    o.proxySnapshot = root / "ownership.json";
    o.configHome = root / "config";
    host = std::make_unique<TellurioHost>(std::move(o));
    host->registerChannels(channels);
  }
  // The name is process-wide and one test changes it. Restoring it here works even when an
  // assertion ends that test early.
  void TearDown() override { QGuiApplication::setDesktopFileName(QString::fromLatin1(kAppIdentity)); }

  // Members are destroyed in reverse order: the host first, then the registry with its handlers,
  // and the directory last, so the files outlive the services that use them.
  QTemporaryDir dir;
  fs::path root;
  ChannelRegistry channels;
  std::unique_ptr<TellurioHost> host;
};

TEST_F(HostTest, LaunchAtStartupRegistersThisExecutableOnly) {
  EXPECT_EQ(Invoke(channels, "launch_at_startup", "launchAtStartupIsEnabled"), Json(false));
  // Without arguments, or with a map lacking a boolean: null, nothing changes.
  for (const Json& args : {Json(nullptr), Json::array({true}), Json{{"setEnabled", "yes"}}, Json::object()})
    EXPECT_EQ(Invoke(channels, "launch_at_startup", "launchAtStartupSetEnabled", args), Json(nullptr));
  // The file is named after the app's identity, not the executable, which is why the second
  // LaunchAtLogin below writes to the same place.
  const fs::path entry = root / "config" / "autostart" / "com.kalvento.macos.divid1.desktop";
  EXPECT_FALSE(fs::exists(entry));

  EXPECT_EQ(Invoke(channels, "launch_at_startup", "launchAtStartupSetEnabled", Json{{"setEnabled", true}}),
            Json(nullptr));
  EXPECT_EQ(Invoke(channels, "launch_at_startup", "launchAtStartupIsEnabled"), Json(true));
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\"" + (root / "My Apps" / "Tellurio").string() + "\"\n"), std::string::npos) << text;

  // An entry that starts another program is not ours.
  macos::LaunchAtLogin other(kAppIdentity, "Tellurio", "/usr/bin/other", root / "config");
  // Overwrites the host's entry. The file still exists, so the answer below is false only if the
  // program inside it is compared.
  ASSERT_TRUE(other.setEnabled(true));
  EXPECT_EQ(Invoke(channels, "launch_at_startup", "launchAtStartupIsEnabled"), Json(false));

  // Switching off removes the file although it now names /usr/bin/other.
  EXPECT_EQ(Invoke(channels, "launch_at_startup", "launchAtStartupSetEnabled", Json{{"setEnabled", false}}),
            Json(nullptr));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(FailureCode(channels, "launch_at_startup", "launchAtStartupToggle"), u"NOT_IMPLEMENTED");
}

// Two layers of escaping are undone in turn, the entry file's string escapes and then the quoting
// of the argument. A quote in the path is written as two backslashes and a quote: the first layer
// leaves one backslash and the quote, the second the bare quote. A backslash needs four, which
// become two and then one. A percent sign is doubled, since a single one starts a field code, and
// needs no quotes by itself.
TEST(ExecLineTest, ArgumentsAreQuotedAndReadBackAsTheyWere) {
  struct Case {
    std::string path;
    std::string written;
  };
  for (const Case& c : std::vector<Case>{
           {"/opt/tellurio/Tellurio", "/opt/tellurio/Tellurio"},
           {"/opt/My Apps/Tellurio", "\"/opt/My Apps/Tellurio\""},
           {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
           {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
           {"/opt/$HOME/`x`", "\"/opt/\\\\$HOME/\\\\`x\\\\`\""},
           {"/opt/100%", "/opt/100%%"},
           {"/opt/it's", "\"/opt/it's\""},
       }) {
    EXPECT_EQ(macos::desktopExecArgument(c.path), c.written) << c.path;
    // The added flag checks that reading stops after the program: a space inside the quotes
    // belongs to it, a bare one ends it.
    EXPECT_EQ(macos::desktopExecProgram(c.written + " --flag"), c.path) << c.written;
  }
  // Lines with no readable program: a quote never closed, a backslash with nothing after it, a
  // field code in place of a literal percent, and a reserved character outside quotes.
  for (const char* bad : {"\"/opt/open", "/opt/a b\\", "/opt/%f", "/opt/a;b"})
    EXPECT_EQ(macos::desktopExecProgram(bad), std::nullopt) << bad;
}

TEST_F(HostTest, TheChannelsAreServedAndCheckTheirCaller) {
  // Arguments that are no map reach the proxy as an empty map.
  EXPECT_EQ(FailureCode(channels, kProxyChannel, "start", Json::array({7890})), u"PROXY_ARGUMENTS");
  // No ownership snapshot was written in the temporary directory, so there is nothing to recover.
  EXPECT_EQ(Invoke(channels, kProxyChannel, "recoveryRequired"), Json(false));
  // These arguments pass the check that refused the list above, so the call goes on to the store
  // and fails there.
  EXPECT_EQ(FailureCode(channels, kProxyChannel, "start", Json{{"port", 7890}, {"bypass", Json::array()}}),
            u"PROXY_NO_SERVICE");
  EXPECT_EQ(Invoke(channels, kSessionChannel, "read"), Json(nullptr));
  // Changed after the handlers were registered, so this passes only if they read the name at call
  // time.
  QGuiApplication::setDesktopFileName(QStringLiteral("org.example.Impostor"));
  EXPECT_EQ(FailureCode(channels, kSessionChannel, "read"), u"KEYCHAIN_IDENTITY_MISMATCH");
  EXPECT_EQ(FailureCode(channels, kProxyChannel, "restore"), u"PROXY_IDENTITY");
}

TEST_F(HostTest, ATerminationSignalReachesTheAppAndTheProcessStays) {
  // Stands for the app's own registry. The fixture's one serves the opposite direction, from the
  // app to the host.
  ChannelRegistry appSide;
  int asked = 0;
  appSide.setHandler(QString::fromLatin1(kWindowExtChannel), [&asked](QString method, Json) -> QCoro::Task<Json> {
    if (method == u"shouldTerminate") ++asked;
    co_return Json(nullptr);
  });
  WindowExtPlugin plugin(appSide);
  WindowExtPlugin::setSharedInstance(&plugin);
  host->watchTerminationRequests();
  int seen = 0;
  QObject::connect(host.get(), &TellurioHost::terminationRequested, [&seen] { ++seen; });
  // raise() returns after the handler has run, so the byte is already waiting; the event loop then
  // turns it into a call. With the default action still in place the test process would end here.
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return asked == 1; }));
  // Raised only once the first request was counted: two bytes read in one drain would make a
  // single request, and asked would stop at 1.
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_TRUE(Eventually([&] { return asked == 2; }));
  EXPECT_EQ(seen, 2);
  // Without a shared instance the request is still refused, and nothing else happens.
  WindowExtPlugin::setSharedInstance(nullptr);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_TRUE(Eventually([&] { return seen == 3; }));
  EXPECT_EQ(asked, 2);
}

TEST_F(HostTest, TheWindowStartsHiddenAndAReopenShowsItOnlyWhenHidden) {
  auto dialogs = std::make_shared<QmlDialogHost>();
  host->createWindow(dialogs);
  QQuickWindow* w = host->window();
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(dialogs->mounted());
  EXPECT_EQ(w->title(), u"Tellurio");
  EXPECT_TRUE(host->reopen());
  EXPECT_TRUE(w->isVisible());
  // Taken after the first show, so the next reopen is compared with the place the window really
  // got.
  const QRect placed = w->geometry();
  EXPECT_TRUE(host->reopen());  // visible: nothing changes
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->geometry(), placed);
  w->hide();
  EXPECT_TRUE(host->reopen());
  EXPECT_TRUE(w->isVisible());
  // A minimised window can still report itself visible, so this case depends on reopen() checking
  // the window state too.
  w->setWindowStates(Qt::WindowMinimized);
  EXPECT_TRUE(host->reopen());
  EXPECT_FALSE(w->windowStates() & Qt::WindowMinimized);
}

// The first frame's draws wait for the warm-up only once the frame is made:
// its passes recorded, none of its commands yet at the driver; later frames
// never wait.
TEST(FirstDrawsOnAnXServer, TheHoldComesAfterTheFrameIsRecordedAndBeforeItEnds) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  // The QML sets no visible property, and a Window is hidden by default, so every connection below
  // is in place before the first frame.
  component.setData(R"(
    import QtQuick
    Window {
      width: 200; height: 120
      color: "#f3f5f9"
      Rectangle { x: 10; y: 10; width: 120; height: 60; radius: 12; color: "white"
        Text { anchors.centerIn: parent; text: "Tellurio"; font.pixelSize: 14 } }
    })",
                    QUrl());
  std::unique_ptr<QObject> root(component.create());
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  ASSERT_NE(window, nullptr);
  // The order of GL draws is what is tested, so another graphics backend ends the test here
  // instead of giving results that mean nothing.
  ASSERT_EQ(window->rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL) << "run under Xvfb with xcb";
  // Set on the render thread, read there by the hold and here afterwards.
  std::atomic<int> recorded = 0, ended = 0, holds = 0, recordedAtHold = -1, endedAtHold = -1;
  std::atomic<QThread*> renderThread = nullptr;
  std::atomic<bool> onRenderThread = false;
  // A direct connection runs the lambda on the emitting thread, in the middle of the frame.
  // Queued, the counts would come later and say nothing about the order.
  QObject::connect(
      window, &QQuickWindow::afterRenderPassRecording, window,
      [&] {
        renderThread = QThread::currentThread();
        ++recorded;
      },
      Qt::DirectConnection);
  QObject::connect(window, &QQuickWindow::afterFrameEnd, window, [&] { ++ended; }, Qt::DirectConnection);
  // Copies the counters at the moment of the hold: one pass recorded and no frame ended is the
  // expected picture. A value still at -1 afterwards means the hold never ran.
  holdFirstDraws(*window, [&] {
    recordedAtHold = recorded.load();
    endedAtHold = ended.load();
    onRenderThread = QThread::currentThread() == renderThread.load();
    ++holds;
  });
  window->show();
  // Software GL's first frame on a loaded machine: seconds, at most.
  ASSERT_TRUE(Eventually([&] { return ended >= 1; }, 60'000));
  // Two more frames, which pass by the hold.
  for (int i = 0; i < 2; ++i) {
    // Waits for the count to grow rather than to reach an exact number, since extra frames may be
    // drawn meanwhile.
    const int before = ended;
    window->update();
    ASSERT_TRUE(Eventually([&] { return ended > before; }, 60'000));
  }
  // Still 1 after at least three frames: the single-shot connection is gone after its first call.
  EXPECT_EQ(holds, 1);
  EXPECT_EQ(recordedAtHold, 1) << "the first frame's passes were recorded before the hold";
  EXPECT_EQ(endedAtHold, 0) << "no frame ended before the hold";
  EXPECT_TRUE(onRenderThread);
}

TEST(TrayPluginTest, AnOpenMenuStaysOpenAndShowsTheNewestItemsOnceClosed) {
  // The icon name is left empty, which draws the unfilled ring; one item's label is enough to tell
  // the views apart.
  auto view = [](const char* label) {
    TrayView v;
    v.tooltip = QStringLiteral("Tellurio");
    TrayMenuItem item;
    item.label = QString::fromLatin1(label);
    v.menu = {item};
    return v;
  };
  auto firstLabel = [](QMenu* m) { return m->actions().isEmpty() ? QString() : m->actions().first()->text(); };
  QtTrayPlugin tray;
  tray.draw(view("first"));
  // A QPointer turns null when the menu is deleted, which a plain pointer could not show.
  QPointer<QMenu> open = tray.menu();
  ASSERT_FALSE(open.isNull());
  EXPECT_EQ(firstLabel(open), u"first");

  // A state change while the user has the menu open: the menu stays under the
  // pointer, as it was.
  open->popup(QPoint(10, 10));
  QCoreApplication::processEvents();
  ASSERT_TRUE(open->isVisible());
  tray.draw(view("second"));
  // Replaces the waiting items of the second view, so that one is never built.
  tray.draw(view("third"));
  QCoreApplication::processEvents();
  // processEvents() can leave deferred deletions waiting. Sending them here makes a deleteLater()
  // on the open menu take effect before the check that follows.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(open.isNull()) << "the open menu was deleted";
  EXPECT_EQ(tray.menu(), open.data());
  EXPECT_TRUE(open->isVisible());
  EXPECT_EQ(firstLabel(open), u"first");

  // Closed, it is built again from the newest view alone.
  open->hide();
  // Hiding only posts the rebuild through a zero timer, so the event loop has to run first. The
  // limit of five rounds keeps the test from hanging when no rebuild comes.
  for (int i = 0; i < 5 && tray.menu() == open.data(); ++i) QCoreApplication::processEvents();
  ASSERT_NE(tray.menu(), nullptr);
  EXPECT_NE(tray.menu(), open.data());
  EXPECT_EQ(firstLabel(tray.menu()), u"third");

  // A closed menu is rebuilt at once.
  tray.draw(view("fourth"));
  EXPECT_EQ(firstLabel(tray.menu()), u"fourth");
}

}  // namespace
}  // namespace kalvento
