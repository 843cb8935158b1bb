// The app's start on a host without its window yet: main's stages, the
// global state and the core's connection, offscreen. Prints "home=<data
// root>" first; then "attached core=<status>" once the start sequence has
// ended (the core is then shut down and the probe exits 0), or, when a stage
// failed, "failure_screen children=none" and the page's error text, and
// exits 3. The failure and isolation-check exits are main's own.
// "--probe-exit-at-main" returns from main at once; "--probe-host-steps"
// gives main the start steps as a host does; "--probe-core-hold" holds the
// core's first launch until the state is built ("core_hold asked", then
// "held core_running=<0|1>" as the hold opens).
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/app_error.h"
#include "common/app_path.h"
#include "core/completer.h"
#include "core/core_service.h"
#include "core/socket_core_controller.h"
#include "main.h"
#include "models/enums.h"
#include "state/app_state.h"
#include "views/init_error_screen.h"

namespace {

using namespace kalvento;

// A mounted navigator whose every dialog is dismissed and every notice printed.
class PrintingDialogs : public DialogHost {
 public:
  bool mounted() const override { return true; }
  QCoro::Task<std::optional<bool>> open(CommonDialog dialog) override {
    std::printf("dialog %s\n", qPrintable(dialog.title));
    std::fflush(stdout);
    co_return std::nullopt;
  }
  void notify(const QString& text) override {
    std::printf("notice %s\n", qPrintable(text));
    std::fflush(stdout);
  }
};

// Throws from its event handler: what the application's delivery must survive.
class Thrower : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw AppError(QStringLiteral("PROBE"), QStringLiteral("thrown in a slot"));
    return QObject::event(e);
  }
};

QCoro::Task<void> WaitFor(Completer<bool> open) { co_await open; }

QCoro::Task<void> Finish() {
  const CoreStatus status = globalState().container->read(state::coreStatusProvider);
  std::printf("attached core=%s\n", name(status).toUtf8().constData());
  std::fflush(stdout);
  try {
    QCoro::Task<void> ending = coreController().destroy();
    co_await std::move(ending);
  } catch (...) {
    std::printf("core destroy failed\n");
  }
  std::printf("core ended\n");
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // The process's own launch and nothing after it (bench/startup's floor):
  // its libraries mapped and relocated, their initialisers run.
  if (argc == 2 && std::strcmp(argv[1], "--probe-exit-at-main") == 0) return 0;
  StartOptions options;
  options.environment.packageInfo = {QStringLiteral("Tellurio"), QStringLiteral("com.kalvento.macos.divid1"),
                                     QStringLiteral("1.0.0"), QStringLiteral("1")};
  // The core is read while the application and its platform are set up.
  options.storage = startStorageCheck(options.environment.packageInfo);
  GuardedApplication<QGuiApplication> app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Tellurio"));
  QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
  std::printf("home=%s\n", qPrintable(appPath().homeDirPath()));
  std::fflush(stdout);

  options.dialogs = std::make_shared<PrintingDialogs>();
  QStringList args = app.arguments().mid(1);
  // The start steps a host gives as its own (as Tellurio does), in place of main's default.
  if (args.removeAll(QStringLiteral("--probe-host-steps")) > 0)
    options.steps = std::make_shared<CoreStartSteps>(globalState(), nullptr);
  // Whether the core's start is under way while the state is built, ahead
  // of the start sequence's connect.
  Completer<bool> coreHold;
  const bool holding = args.removeAll(QStringLiteral("--probe-core-hold")) > 0;
  if (holding) {
    options.coreLaunchHold = [coreHold] {
      std::printf("core_hold asked\n");
      std::fflush(stdout);
      return WaitFor(coreHold);
    };
  }
  options.environment.restoreAccount = [holding, coreHold](cells::Container&) mutable {
    std::printf("state core_ahead=%d\n", coreService().starting() || coreService().started() ? 1 : 0);
    if (holding) {
      std::printf("held core_running=%d\n", coreService().pid() > 0 ? 1 : 0);
      coreHold.complete(true);
    }
    std::fflush(stdout);
  };
  options.onRunning = [](Application&) {
    // Looked at each millisecond: the line's time is the launch's figure in
    // bench/startup, and a coarser look would add to it what the app never spends.
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, poll, [poll] {
      if (!globalState().isAttached) return;
      poll->stop();
      QCoro::Task<void> done = Finish();
      (void)done;
    });
    poll->setTimerType(Qt::PreciseTimer);
    poll->start(1);
  };
  options.showFailure = [](const ErrorReport& report) {
    showInitErrorScreen(report);
    QString shown;
    if (QQmlApplicationEngine* engine = initErrorEngine(); engine && !engine->rootObjects().isEmpty())
      if (auto* text = engine->rootObjects().first()->findChild<QQuickItem*>(QStringLiteral("errorText")))
        shown = text->property("text").toString();
    // Whether a core was ever started: this process's children (a core that
    // started is still running: nothing stops it on this path).
    QFile children(QStringLiteral("/proc/self/task/%1/children").arg(QCoreApplication::applicationPid()));
    const bool opened = children.open(QIODevice::ReadOnly);
    const QByteArray kids = opened ? children.readAll().trimmed() : QByteArray("unknown");
    std::printf("failure_screen children=%s\n%s\n", kids.isEmpty() ? "none" : kids.constData(), qPrintable(shown));
    std::fflush(stdout);
    flushLogNow();
    std::_Exit(3);
  };
  Thrower thrower;
  if (args.removeAll(QStringLiteral("--probe-throw-in-slot")) > 0)
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
  // Inside the event loop, so that an exit the start asks for ends it.
  QTimer::singleShot(0, &app, [args, options = std::move(options)]() mutable {
    QCoro::Task<void> started = startApp(args, std::move(options));
    (void)started;
  });
  return app.exec();
}
