// Tellurio: the app's host. One window, hidden until the app shows it; the
// app's start sequence inside; later starts hand their links over and end.
#include "tellurio.h"

#include <sys/prctl.h>

#include <QApplication>
#include <QGuiApplication>
#include <QFontDatabase>
#include <QQuickWindow>
#include <QSslConfiguration>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "actions/app_connection.h"
#include "common/app_window.h"
#include "common/preferences.h"
#include "common/single_instance.h"
#include "core/completer.h"
#include "desktop_plugins.h"
#include "first_draws.h"
#include "host.h"
#include "main.h"
#include "platform/macos/fonts.h"
#include "platform/macos/gl_driver.h"
#include "manager/manager_stack.h"
#include "manager/window_manager.h"
#include "service/storage_identity.h"
#include "state/app_state.h"
#include "state/global_state.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"
#include "system_proxy.h"
#include "views/kalvento/service_runtime.h"
#include "views/qml_dialog_host.h"

namespace kalvento {

namespace {
constexpr char kVersion[] = "1.0.0";

QCoro::Task<void> waitFor(Completer<bool> done) { co_await done; }

KalventoServiceRuntime::Options serviceOptions(CoreStartSteps* steps, bool trayAvailable, KalventoDeployment deployment) {
  KalventoServiceRuntime::Options o;
  o.container = globalState().container.get();
  o.deployment = std::move(deployment);
  o.preferences = preferences().store();
  o.trayAvailable = trayAvailable;
  // Signing out leaves no connection running and gives the system proxy back.
  o.logout.stopConnection = [steps]() -> QCoro::Task<void> {
    if (AppConnection* c = steps->connection()) co_await c->connection().updateStatus(false);
  };
  o.logout.connectionStopped = [] { return !globalState().container->read(state::runTimeProvider).has_value(); };
  o.logout.restoreSystemProxy = [steps]() -> QCoro::Task<bool> {
    AppConnection* c = steps->connection();
    if (!c) co_return true;
    QCoro::Task<bool> restoring = c->connection().system().restoreSystemProxy();
    co_return co_await std::move(restoring);
  };
  o.confirm = [](QString text) -> QCoro::Task<bool> {
    const std::optional<bool> answer = co_await globalState().showMessage(std::move(text));
    co_return answer == true;
  };
  return o;
}
}  // namespace

int runTellurio(int argc, char** argv, TellurioRun run) {
  // Nobody of the same user may attach to or read the host: the launcher
  // refuses a dumpable one, since its rights would be anyone's.
  ::prctl(PR_SET_DUMPABLE, 0);
  // The core's digest is read on a worker while the application and the
  // window are built: the core's start waits for it, and the digest of a
  // large file is the longest step before that start. The start's first
  // stage awaits it.
  const PackageInfo package{QStringLiteral("Tellurio"), QString::fromLatin1(kAppIdentity),
                            QString::fromLatin1(kVersion), QStringLiteral("1")};
  std::shared_ptr<StorageVerifier> storage = startStorageCheck(package);
  // Fontconfig loads on a worker while the application and the window's
  // QML and GL driver load; the window's first text finds it ready.
  const std::shared_future<bool> fonts = std::async(std::launch::async, macos::LoadFontConfiguration).share();
  // So does the GL driver, which the window's first context would load on
  // the window's thread. The single-instance lock is taken first: a copy
  // that will only hand over to the running one draws nothing ahead.
  const bool firstCopy = singleInstanceLock().tryAcquire().kind != LockOutcome::heldElsewhere;
  // Where the window's GL would be a software rasteriser (no GPU: many VMs
  // and remote desktops), Qt Quick's own software scene graph draws it: it
  // compiles nothing at its first frames, and the GL driver is never loaded,
  // so there is nothing to warm up.
  std::unique_ptr<macos::GlDriverWarmUp> glDriver;
  std::shared_ptr<void> askedServer;
  if (macos::WindowDrawsInSoftware(askedServer))
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  else
    glDriver = macos::GlDriverWarmUp::Start(firstCopy);
  GuardedApplication<QApplication> app(argc, argv);
  // The application has its own connection now.
  askedServer.reset();
  QCoreApplication::setApplicationName(QStringLiteral("Tellurio"));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
  // The identity the session and proxy channels answer to.
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kAppIdentity));
  // Closing the window never ends the process: the app decides.
  QApplication::setQuitOnLastWindowClosed(false);
  // The application's own connection gets its GL screens set up beside the
  // driver's loading; the window waits for that rather than doing it again.
  if (glDriver) {
    if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>()) glDriver->useDisplay(x11->display());
  }
  // Qt's font database, read from fontconfig's list of every font on its
  // first use, is filled on a worker as soon as fontconfig is ready: the
  // window's first text would fill it on the window's thread.
  std::future<void> fontDatabase = std::async(std::launch::async, [fonts] {
    fonts.wait();
    (void)QFontDatabase::families();
  });
  // The service's deployment is read on a worker while the window loads.
  // Nothing in it loads Qt's TLS backend: that waits for the first frame.
  std::shared_future<KalventoDeployment> deployment =
      std::async(std::launch::async, [read = run.deployment] { return read ? read() : currentDeployment(); }).share();

  TellurioHost::Options hostOptions;
  hostOptions.executable = QCoreApplication::applicationFilePath().toStdString();
  TellurioHost host(std::move(hostOptions));
  auto dialogs = std::make_shared<QmlDialogHost>();
  fonts.wait();
  host.createWindow(dialogs, [&glDriver] {
    if (glDriver) (void)glDriver->setUp();
  });
  if (glDriver) {
    // Once the window has drawn, its own context holds the driver.
    QObject::connect(host.window(), &QQuickWindow::frameSwapped, &app, [&glDriver] { glDriver->release(); },
                     Qt::SingleShotConnection);
    QTimer::singleShot(10'000, &app, [&glDriver] { glDriver->release(); });
    // The first frame's draws are being compiled for the driver's shader
    // cache: the render thread waits for them rather than compile the same
    // ones beside the warm-up, once it has made what comes before its draws.
    if (glDriver->drawsFirstFrame())
      holdFirstDraws(*host.window(), [&glDriver] { (void)glDriver->firstFrameDrawn(); });
  }
  QWindowHost windowHost(host.window());
  // Minimised or hidden for 5 s, the window draws no frames until it is back.
  WindowFrames frames(host.window());
  Render render([&frames] { frames.stop(); }, [&frames] { frames.start(); });
  AppWindow::Steps windowSteps;
  // The end of the exit: the log written out, then gone. The process-wide
  // services (the database's worker, the core's service) are not torn down
  // one by one under a running event loop.
  windowSteps.exitProcess = [](int status) {
    flushLogNow();
    std::fflush(nullptr);
    std::_Exit(status);
  };
  AppWindow window(windowHost, render, std::move(windowSteps));
  if (!window.init(kLinuxOsMajorVersion, 0, 0)) return 0;  // handed to the copy that runs

  // The home shell's close is the window's close.
  QObject::connect(host.window(), SIGNAL(closeRequested()), &windowHost, SIGNAL(closeRequested()));

  WindowExtPlugin windowExt(appPluginChannels());
  WindowExtPlugin::setSharedInstance(&windowExt);
  host.registerChannels(appChannels());
  host.watchTerminationRequests();

  Application* root = nullptr;
  QObject::connect(&window, &AppWindow::linksReceived, &host, [&root, &host](const QStringList& links) {
    if (links.isEmpty()) {
      host.reopen();
      return;
    }
    if (root) root->handleLinks(links);
  });

  StartOptions options;
  options.environment.packageInfo = package;
  options.storage = std::move(storage);
  options.dialogs = dialogs;
  // The core's first start (its process, its libraries, its set-up) would
  // share the cores with the window's first frame: it waits for that frame,
  // at most 1 s after the window is made (a window hidden at launch draws none).
  Completer<bool> firstFrame;
  QObject::connect(host.window(), &QQuickWindow::frameSwapped, &app, [firstFrame]() mutable { firstFrame.complete(true); },
                   static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
  QTimer::singleShot(1000, &app, [firstFrame]() mutable { firstFrame.complete(true); });
  options.coreLaunchHold = [firstFrame] { return waitFor(firstFrame); };
  // Qt's TLS backend (OpenSSL's libraries and their set-up, 10-30 ms) and
  // the deployment's trust anchors load on a worker once the window has
  // drawn: loaded before, they met the window's own loading on the dynamic
  // loader's lock. A request before then loads them itself.
  std::future<void> tlsWarmUp;
  firstFrame.onDone([&tlsWarmUp, deployment] {
    tlsWarmUp = std::async(std::launch::async, [deployment] {
      (void)QSslConfiguration::defaultConfiguration();
      (void)deployment.get().trustAnchors.certificates();
    });
  });
  auto steps = std::make_shared<CoreStartSteps>(globalState(), &window);
  options.steps = steps;
  std::unique_ptr<ManagerStack> managers;
  std::unique_ptr<KalventoServiceRuntime> service;
  cells::Subscription themeWatch, brightnessWatch;
  std::unique_ptr<QWindowPlugin> headerWindow;
  std::unique_ptr<WindowHeaderState> header;
  QtTrayPlugin tray;
  XcbHotKeyPlugin hotKeys;
  options.onRunning = [&](Application& running) {
    root = &running;
    // The state is there: the managers follow the desktop from now on.
    managers = std::make_unique<ManagerStack>(
        ManagerStack::Host{&globalState(), steps.get(), host.window(), &window, &render, &tray, &hotKeys, &windowHost,
                           [&running](const QStringList& kinds) { running.onConnectivityChanged(kinds); }, true,
                           [&host](double scale) { host.setTextScale(scale); }});
    // The pages' brightness follows the theme setting and, for "system", the desktop's.
    cells::Container& c = *globalState().container;
    const auto followTheme = [&c, &host] {
      const ThemeMode mode = c.read(state::themeSettingProvider).themeMode;
      host.setDark(mode == ThemeMode::dark ||
                   (mode == ThemeMode::system && c.read(state::systemBrightnessProvider) == Brightness::dark));
    };
    themeWatch = c.listen(state::themeSettingProvider, [followTheme](const auto&, const auto&) { followTheme(); });
    brightnessWatch =
        c.listen(state::systemBrightnessProvider, [followTheme](const auto&, const auto&) { followTheme(); });
    followTheme();
    // The narrow layout's drag strip.
    headerWindow = std::make_unique<QWindowPlugin>(host.window());
    header = std::make_unique<WindowHeaderState>(c, *headerWindow);
    host.window()->setProperty("header", QVariant::fromValue<QObject*>(header.get()));
    service = std::make_unique<KalventoServiceRuntime>(serviceOptions(steps.get(), tray.available(), deployment.get()));
    // The connection comes with the core's first connect, before or after this.
    steps->onConnection = [&service](AppConnection& connection, CoreAction& core) {
      if (service) service->attachConnection(connection, core);
    };
    if (AppConnection* connection = steps->connection()) service->attachConnection(*connection, *steps->coreAction());
    host.showService();
    if (run.onServiceShown) run.onServiceShown(*host.window());
  };
  QTimer::singleShot(0, &app, [args = app.arguments().mid(1), options = std::move(options)]() mutable {
    QCoro::Task<void> started = startApp(args, std::move(options));
    (void)started;
  });
  const int status = app.exec();
  // Done with the application's connection before it closes.
  glDriver.reset();
  steps->onConnection = {};
  service.reset();
  if (host.window()) host.window()->setProperty("header", QVariant::fromValue<QObject*>(nullptr));
  header.reset();
  headerWindow.reset();
  managers.reset();
  WindowExtPlugin::setSharedInstance(nullptr);
  return status;
}

}  // namespace kalvento
