/*
 * Start-up, showing, hiding and exit of the app's window, driven through an abstract host so that
 * the steps can be replaced. init comes first: the lock decides whether this process goes on, then
 * the listener, the run marker and the geometry follow, and a later show makes the window visible.
 * Showing and hiding pair the host's calls with resuming and pausing the rendering. The QWindow
 * adapter turns a close event into a signal while prevent-close is on, except for closes made
 * through its own close. Saving a file stands apart: it asks for a path, then writes.
 */
#include "common/app_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QWindow>
#include <cstdlib>

#include "common/app_error.h"
#include "common/app_logger.h"
#include "common/file_ext.h"
#include "common/single_instance.h"

namespace kalvento {

QWindowHost::QWindowHost(QWindow* window) : window_(window) { window_->installEventFilter(this); }

void QWindowHost::applyGeometry(const WindowGeometry& g) {
  window_->setMinimumSize(g.minimum);
  // The larger value wins in each dimension: 300x700 asked with a minimum of 380x400 gives
  // 380x700.
  window_->resize(g.size.expandedTo(g.minimum));
  Qt::WindowFlags flags = window_->flags();
  flags.setFlag(Qt::WindowMaximizeButtonHint, g.maximizable);
  window_->setFlags(flags);
  // The hidden title bar with visible buttons is a native style of the
  // macOS window; the host's native layer reads it from here.
  geometry_ = g;
}

void QWindowHost::showAndFocus() {
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void QWindowHost::hide() { window_->hide(); }

void QWindowHost::setSkipTaskbar(bool skip) {
  // A tool window is left out of the task bar.
  Qt::WindowFlags flags = window_->flags();
  // Read before the flags change, so that a hidden window stays hidden: AppWindow::hide hides
  // first and then calls this, and an unconditional show would bring the window back.
  const bool visible = window_->isVisible();
  flags.setFlag(Qt::Tool, skip);
  window_->setFlags(flags);
  if (visible) window_->show();
}

void QWindowHost::minimize() { window_->showMinimized(); }

bool QWindowHost::isVisible() const { return window_->isVisible(); }

void QWindowHost::close() {
  // Lets this one close pass the event filter although prevent-close is on; once it is cleared,
  // close requests are refused again.
  closing_ = true;
  window_->close();
  closing_ = false;
}

bool QWindowHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Close && prevent_close_ && !closing_) {
    event->ignore();
    emit closeRequested();
    // Returning true keeps the event from the window; the ignore above tells Qt that the close was
    // refused.
    return true;
  }
  return QObject::eventFilter(watched, event);
}

AppWindow::AppWindow(WindowHost& host, Render& render, Steps steps)
    : host_(host), render_(render), steps_(std::move(steps)) {
  // Steps left empty get their real counterparts here, so the methods below call them without a
  // check.
  if (!steps_.acquireLock) steps_.acquireLock = [] { return singleInstanceLock().tryAcquire(); };
  if (!steps_.exitProcess) steps_.exitProcess = [](int status) { std::exit(status); };
  if (!steps_.session) steps_.session = &diagnosticSession();
}

AppWindow::~AppWindow() = default;

QString AppWindow::instanceSocket() const { return steps_.instanceSocket ? *steps_.instanceSocket : instanceSocketPath(); }

void AppWindow::listenForLaterCopies() {
  try {
    auto server = std::make_unique<InstanceServer>();
    if (!server->listen(instanceSocket())) {
      commonPrint().log(QStringLiteral("instance server not listening"), LogLevel::warning);
      return;
    }
    connect(server.get(), &InstanceServer::argumentsReceived, this, &AppWindow::linksReceived);
    // Stored only once it listens; a server that failed is destroyed on return and the member
    // stays null.
    instance_server_ = std::move(server);
  } catch (const AppError& e) {
    // Later copies then only exit; this one runs on.
    commonPrint().log(QStringLiteral("instance server not listening: ") + e.message(), LogLevel::warning);
  }
}

bool AppWindow::init(int osMajorVersion, int storedWidth, int storedHeight) {
  // Taken before anything else, so that a second copy never touches the running copy's socket or
  // marker.
  const LockOutcome lock = steps_.acquireLock();
  if (lock.kind == LockOutcome::heldElsewhere) {
    bool forwarded = false;
    try {
      // mid(1) drops the program's own name.
      const QStringList arguments = steps_.arguments ? *steps_.arguments : QCoreApplication::arguments().mid(1);
      forwarded = forwardArguments(instanceSocket(), arguments);
    } catch (const AppError&) {
      // No channel to the running copy: this one ends all the same.
    }
    commonPrint().log(forwarded ? QStringLiteral("another copy runs: arguments handed over")
                                : QStringLiteral("another copy runs: arguments not handed over"));
    steps_.exitProcess(0);
    // The default step does not return; a replaced one may, and false then tells the caller to
    // stop.
    return false;
  }
  if (lock.kind == LockOutcome::failed) {
    // Thrown rather than handled as another copy, which would end the process with status 0 and
    // hide the failure.
    throw FileError(QStringLiteral("FILE_ERROR"), QStringLiteral("cannot take the single-instance lock: ") + lock.error);
  }
  listenForLaterCopies();
  try {
    steps_.session->start(steps_.logsDirectory);
  } catch (const AppError&) {
    // The marker is only a hint for the next start; the app runs on without it.
  }
  // Three answers are kept apart in the log: true, false, and null when there is none.
  const std::optional<bool> unclean = steps_.session->previousUncleanExit();
  commonPrint().log(QStringLiteral("session_started previous_unclean_exit=") +
                    (unclean ? (*unclean ? QStringLiteral("true") : QStringLiteral("false")) : QStringLiteral("null")));
  host_.applyGeometry(windowGeometry(storedWidth, storedHeight, osMajorVersion));
  host_.setPreventClose(true);
  return true;
}

void AppWindow::show() {
  render_.resume();
  host_.showAndFocus();
  host_.setSkipTaskbar(false);
}

void AppWindow::hide() {
  // Paused on both paths below, so a minimised window stops rendering as a hidden one does.
  render_.pause();
  if (!trayAvailable()) {
    // Hidden with no tray icon to bring it back, the app would be lost.
    commonPrint().log(QStringLiteral("no tray: the window is minimised instead of hidden"));
    host_.minimize();
    return;
  }
  host_.hide();
  host_.setSkipTaskbar(true);
}

bool AppWindow::isVisible() {
  const bool visible = host_.isVisible();
  commonPrint().log(QStringLiteral("window visible check: ") + (visible ? QStringLiteral("true") : QStringLiteral("false")));
  return visible;
}

void AppWindow::exit() {
  // Comes before the process ends, since the default exit step never returns; a marker left behind
  // would make the next start report an unclean exit.
  steps_.session->close();
  host_.close();
  forceExit();
}

// The parameters are taken by value because the coroutine can be suspended in the chooser after
// the caller's own objects are gone.
QCoro::Task<std::optional<QString>> saveFile(QString suggestedName, QByteArray bytes, QString downloadsDirectory,
                                             SavePathChooser choose) {
  const std::optional<QString> path = co_await choose(suggestedName, downloadsDirectory);
  if (!path) co_return std::nullopt;
  co_return FileExt::safeWriteAsBytes(*path, bytes);
}

}  // namespace kalvento
