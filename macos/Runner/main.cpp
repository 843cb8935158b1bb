// Tellurio: the app's host. One window, hidden until the app shows it; the
// app's start sequence inside; later starts hand their links over and end.
#include <sys/prctl.h>

#include <QApplication>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "actions/app_connection.h"
#include "common/app_window.h"
#include "common/single_instance.h"
#include "desktop_plugins.h"
#include "host.h"
#include "main.h"
#include "manager/manager_stack.h"
#include "state/app_state.h"
#include "state/global_state.h"
#include "system_proxy.h"
#include "views/qml_dialog_host.h"

using namespace kalvento;

namespace {
constexpr char kVersion[] = "1.0.0";
}  // namespace

int main(int argc, char** argv) {
  // Nobody of the same user may attach to or read the host: the launcher
  // refuses a dumpable one, since its rights would be anyone's.
  ::prctl(PR_SET_DUMPABLE, 0);
  GuardedApplication<QApplication> app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Tellurio"));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
  // The identity the session and proxy channels answer to.
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kAppIdentity));
  // Closing the window never ends the process: the app decides.
  QApplication::setQuitOnLastWindowClosed(false);

  TellurioHost::Options hostOptions;
  hostOptions.executable = QCoreApplication::applicationFilePath().toStdString();
  TellurioHost host(std::move(hostOptions));
  auto dialogs = std::make_shared<QmlDialogHost>();
  host.createWindow(dialogs);
  QWindowHost windowHost(host.window());
  // A hidden window draws nothing: there are no frames to pause beyond that.
  Render render([] {}, [] {});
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
  options.environment.packageInfo = {QStringLiteral("Tellurio"), QString::fromLatin1(kAppIdentity),
                                     QString::fromLatin1(kVersion), QStringLiteral("1")};
  options.dialogs = dialogs;
  auto steps = std::make_shared<CoreStartSteps>(globalState(), &window);
  options.steps = steps;
  std::unique_ptr<ManagerStack> managers;
  QtTrayPlugin tray;
  XcbHotKeyPlugin hotKeys;
  options.onRunning = [&](Application& running) {
    root = &running;
    // The state is there: the managers follow the desktop from now on.
    managers = std::make_unique<ManagerStack>(
        ManagerStack::Host{&globalState(), steps.get(), host.window(), &window, &render, &tray, &hotKeys, &windowHost,
                           [&running](const QStringList& kinds) { running.onConnectivityChanged(kinds); }, true,
                           [&host](double scale) { host.setTextScale(scale); }});
  };
  QTimer::singleShot(0, &app, [args = app.arguments().mid(1), options = std::move(options)]() mutable {
    QCoro::Task<void> started = startApp(args, std::move(options));
    (void)started;
  });
  const int status = app.exec();
  managers.reset();
  WindowExtPlugin::setSharedInstance(nullptr);
  return status;
}
