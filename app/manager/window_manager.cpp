/*
 * Turns events of the window, the application and the host into settings updates, rendering pauses
 * and calls of the steps handed in. QWindowPlugin listens to a QWindow and calls WindowContainer,
 * which stores position and size, pauses rendering on minimise and resumes it on restore or focus;
 * a termination call reaches the same container through WindowExtManager. WindowFrames holds back
 * a window's update requests while stopped. AppStateManager watches derived cells, the application
 * state, the palette and the pointer. Coroutine steps are started and left running, with failures
 * logged, so callers never learn their outcome. Events flow only after attach, followApplication
 * or followPointer has been called.
 */
#include "manager/window_manager.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <QWindow>
#include <algorithm>

#include "actions/app_connection.h"
#include "common/app_logger.h"
#include "state/app_state.h"
#include "state/global_state.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"

namespace kalvento {

namespace {

void logFailure(const char* what, const std::exception_ptr& e) {
  commonPrint().log(QString::fromLatin1(what) + QStringLiteral(" failed: ") + describeError(e).text, LogLevel::warning);
}

// A task nobody awaits: what it throws is logged.
QCoro::Task<void> runLogged(const char* what, std::function<QCoro::Task<void>()> task) {
  // task is a by-value parameter and so lives in the coroutine frame, which keeps its captures
  // alive across suspensions. It is called inside the try, so a throw before any task is returned
  // is logged too.
  try {
    QCoro::Task<void> running = task();
    co_await std::move(running);
  } catch (...) {
    logFailure(what, std::current_exception());
  }
}

}  // namespace

bool showsWindowHeader(int osMajorVersion, bool mobileView) { return osMajorVersion > 10 && mobileView; }

// ---- window_ext -------------------------------------------------------------------

WindowExtManager::WindowExtManager(ChannelRegistry& channels) : channels_(channels) {
  // The call's arguments are ignored. The handler holds this, which is why the destructor has to
  // take it off the registry.
  channels_.setHandler(QString::fromLatin1(kWindowExtChannelName), [this](QString method, Json) -> QCoro::Task<Json> {
    co_return handle(method);
  });
}

WindowExtManager::~WindowExtManager() { channels_.removeHandler(QString::fromLatin1(kWindowExtChannelName)); }

WindowExtManager& WindowExtManager::instance() {
  static WindowExtManager manager(appPluginChannels());
  return manager;
}

// Keeps a bare pointer without owning it or looking for duplicates: a listener added twice is
// called twice, and removeListener drops both entries. A listener must be removed before it is
// destroyed, as ~WindowContainer does.
void WindowExtManager::addListener(WindowExtListener* listener) { listeners_.push_back(listener); }

void WindowExtManager::removeListener(WindowExtListener* listener) { std::erase(listeners_, listener); }

Json WindowExtManager::handle(const QString& method) {
  if (method != u"shouldTerminate") return nullptr;  // "taskbarCreated" and others: nothing
  // A listener may add or remove listeners while it runs: the walk goes over
  // the list as it was, skipping those removed meanwhile.
  const std::vector<WindowExtListener*> walk = listeners_;
  for (WindowExtListener* l : walk) {
    // If the first listener removes the second, the second is still in walk but no longer in
    // listeners_, so it is skipped. The pointer is only compared here, never followed, so it may
    // already be destroyed. A listener added during the walk waits for the next call.
    if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end()) continue;
    // One try per listener, so a throw from one does not keep the notice from the rest.
    try {
      l->onShouldTerminate();
    } catch (...) {
      logFailure("shouldTerminate", std::current_exception());
    }
  }
  return nullptr;
}

// ---- the window container -----------------------------------------------------------

WindowContainer::WindowContainer(cells::Container& container, WindowPlugin& window, Render& render, Steps steps,
                                 WindowExtManager& ext)
    : container_(container), window_(window), render_(render), steps_(std::move(steps)), ext_(ext) {
  ext_.addListener(this);
}

// The default ext_ is a static that outlives this container and would otherwise keep calling it.
WindowContainer::~WindowContainer() { ext_.removeListener(this); }

void WindowContainer::guarded(const char* what, const std::function<void()>& reaction) {
  try {
    reaction();
  } catch (...) {
    logFailure(what, std::current_exception());
  }
}

// The task runs at once up to its first suspension; dropping the Task object does not cancel it.
// The step is passed as a copy and this is not captured, so the wrapper can finish after the
// container is gone.
void WindowContainer::detached(const char* what, std::function<QCoro::Task<void>()> task) {
  QCoro::Task<void> running = runLogged(what, std::move(task));
  (void)running;
}

// Copies the current properties and replaces only the position, leaving the stored size as it was;
// onResized does the reverse.
void WindowContainer::onMoved() {
  guarded("window move", [this] {
    const QPointF at = window_.position();
    container_.notifier(state::windowSettingProvider)->update([&at](const WindowProps& p) {
      WindowProps n = p;
      n.top = at.y();
      n.left = at.x();
      return n;
    });
  });
}

void WindowContainer::onResized() {
  guarded("window resize", [this] {
    const QSizeF size = window_.size();
    container_.notifier(state::windowSettingProvider)->update([&size](const WindowProps& p) {
      WindowProps n = p;
      n.width = size.width();
      n.height = size.height();
      return n;
    });
  });
}

// Coming back from minimised can also activate the window, which QWindowPlugin reports separately,
// so onFocused may repeat these steps.
void WindowContainer::onRestored() {
  guarded("window restore", [this] {
    commonPrint().log(QStringLiteral("restore"));
    if (steps_.notifyFocus) steps_.notifyFocus();
    render_.resume();
  });
}

void WindowContainer::onMinimized() {
  guarded("window minimize", [this] {
    if (steps_.savePreferencesDebounce) steps_.savePreferencesDebounce();
    commonPrint().log(QStringLiteral("minimize"));
    // Ended by onRestored or onFocused, and also by AppStateManager when the app resumes or the
    // pointer moves over the followed window.
    render_.pause();
  });
}

void WindowContainer::onFocused() {
  guarded("window focus", [this] {
    commonPrint().log(QStringLiteral("focus"));
    if (steps_.notifyFocus) steps_.notifyFocus();
    render_.resume();
  });
}

void WindowContainer::onCloseRequested() {
  if (steps_.handleClose) detached("handleClose", steps_.handleClose);
}

// Reached from WindowExtManager::handle, which may answer the host while handleExit is still
// suspended.
void WindowContainer::onShouldTerminate() {
  if (steps_.handleExit) detached("handleExit", steps_.handleExit);
}

// ---- the header strip ----------------------------------------------------------------

WindowHeaderState::WindowHeaderState(cells::Container& container, WindowPlugin& window, QObject* parent)
    : QObject(parent), window_(window), container_(container) {
  version_ = container_.listen(state::versionProvider, [this](const auto&, const auto&) { refresh(); });
  mobile_ = container_.listen(state::isMobileViewProvider, [this](const auto&, const auto&) { refresh(); });
  // The listeners report later changes only, so the first value has to be read here.
  refresh();
  try {
    maximized_ = window_.isMaximized();
  } catch (...) {
    logFailure("window query", std::current_exception());
  }
}

// Emits on a change of the result, not of its inputs. With version 11, entering the mobile view
// turns shown_ from false to true and signals once; with version 10 the result stays false and
// nothing is emitted.
void WindowHeaderState::refresh() {
  const bool next = showsWindowHeader(container_.read(state::versionProvider), container_.read(state::isMobileViewProvider));
  if (next == shown_) return;
  shown_ = next;
  emit shownChanged();
}

void WindowHeaderState::startDragging() {
  try {
    window_.startDragging();
  } catch (...) {
    logFailure("window drag", std::current_exception());
  }
}

void WindowHeaderState::toggleMaximized() {
  try {
    // Asks the window, not maximized_, because the desktop may have changed the state since this
    // object last looked.
    if (window_.isMaximized())
      window_.unmaximize();
    else
      window_.maximize();
    // Read back, not assumed: the property changes only if the window reports the new state.
    const bool now = window_.isMaximized();
    if (now == maximized_) return;
    maximized_ = now;
    emit maximizedChanged();
  } catch (...) {
    logFailure("window maximize", std::current_exception());
  }
}

// ---- QWindow --------------------------------------------------------------------------

QWindowPlugin::QWindowPlugin(QWindow* window, QObject* parent) : QObject(parent), window_(window) {}

// Call once per window, since each call adds another set of connections. The container is a bare
// pointer used at every event, so it must live as long as events can arrive.
void QWindowPlugin::attach(WindowContainer* container) {
  container_ = container;
  QWindow* w = window_;
  if (!w) return;
  // Taken from the real state, so a window that is minimised at this point still yields onRestored
  // when it comes back.
  minimized_ = w->windowStates() & Qt::WindowMinimized;
  // A diagonal move raises both xChanged and yChanged. onMoved reads the whole position each time,
  // so the second call merely repeats the first.
  const auto moved = [this] {
    if (container_) container_->onMoved();
  };
  const auto resized = [this] {
    if (container_) container_->onResized();
  };
  connect(w, &QWindow::xChanged, this, moved);
  connect(w, &QWindow::yChanged, this, moved);
  connect(w, &QWindow::widthChanged, this, resized);
  connect(w, &QWindow::heightChanged, this, resized);
  connect(w, &QWindow::windowStateChanged, this, [this](Qt::WindowState state) {
    if (!container_) return;
    const bool minimized = state == Qt::WindowMinimized;
    // The signal also comes for maximising and full screen, and only crossing the minimised edge
    // matters. Normal to maximised compares false with false and stops; minimised to maximised
    // counts as a restore.
    if (minimized == minimized_) return;
    minimized_ = minimized;
    if (minimized)
      container_->onMinimized();
    else
      container_->onRestored();
  });
  connect(w, &QWindow::activeChanged, this, [this] {
    // activeChanged is raised on losing activation as well; isActive keeps only the gain.
    if (container_ && window_ && window_->isActive()) container_->onFocused();
  });
}

// window_ becomes null when the QWindow is deleted. The queries then answer (0, 0), an invalid
// size and false, and the commands do nothing.
QPointF QWindowPlugin::position() { return window_ ? QPointF(window_->position()) : QPointF(); }
QSizeF QWindowPlugin::size() { return window_ ? QSizeF(window_->size()) : QSizeF(); }
// windowStates is a set of flags, so a window that is both minimised and maximised still counts as
// maximised.
bool QWindowPlugin::isMaximized() { return window_ && (window_->windowStates() & Qt::WindowMaximized); }
void QWindowPlugin::maximize() {
  if (window_) window_->showMaximized();
}
void QWindowPlugin::unmaximize() {
  if (window_) window_->showNormal();
}
void QWindowPlugin::startDragging() {
  if (window_) window_->startSystemMove();
}

// ---- frames ----------------------------------------------------------------------------

WindowFrames::WindowFrames(QWindow* window, QObject* parent) : QObject(parent), window_(window) {
  if (window_) window_->installEventFilter(this);
}

void WindowFrames::stop() {
  // A repeated stop must not reset the count. Because it is cleared here and not in start,
  // dropped() can still be read after rendering resumes.
  if (stopped_) return;
  stopped_ = true;
  dropped_ = 0;
}

void WindowFrames::start() {
  if (!stopped_) return;
  // Cleared before the frame is requested: were it still set when that request arrived, the filter
  // would drop it.
  stopped_ = false;
  // The requests dropped meanwhile are owed one frame: QQuickWindow::update
  // marks the scene dirty and asks for it; a plain window only asks.
  if (auto* quick = qobject_cast<QQuickWindow*>(window_.data()))
    quick->update();
  else if (window_)
    window_->requestUpdate();
}

bool WindowFrames::eventFilter(QObject* watched, QEvent* event) {
  if (stopped_ && watched == window_ && event->type() == QEvent::UpdateRequest) {
    ++dropped_;
    // Returning true consumes the event, so the window never sees the request and draws nothing
    // for it.
    return true;
  }
  return QObject::eventFilter(watched, event);
}

// If context is destroyed first, fn does not run, since both the connection and the timer are
// bound to it. The signal is connected before update() so that the requested frame cannot slip
// past.
void afterNextFrame(QWindow* window, QObject* context, std::function<void()> fn) {
  if (auto* quick = qobject_cast<QQuickWindow*>(window)) {
    // The threaded render loop emits frameSwapped on its own thread: the
    // context's thread runs fn.
    QObject::connect(quick, &QQuickWindow::frameSwapped, context, std::move(fn),
                     Qt::ConnectionType(Qt::AutoConnection | Qt::SingleShotConnection));
    quick->update();
    return;
  }
  QTimer::singleShot(0, context, std::move(fn));
}

// ---- life cycle --------------------------------------------------------------------------

QString name(AppStateManager::LifeCycle state) {
  switch (state) {
    case AppStateManager::LifeCycle::resumed: return QStringLiteral("resumed");
    case AppStateManager::LifeCycle::inactive: return QStringLiteral("inactive");
    case AppStateManager::LifeCycle::hidden: return QStringLiteral("hidden");
    case AppStateManager::LifeCycle::paused: return QStringLiteral("paused");
    case AppStateManager::LifeCycle::detached: return QStringLiteral("detached");
  }
  return {};
}

AppStateManager::AppStateManager(cells::Container& container, Render& render, Steps steps, QObject* parent)
    : QObject(parent), container_(container), render_(render), steps_(std::move(steps)) {
  cells::Container& c = container_;
  // None fires for the value at start; each only on a change by value.
  subs_.push_back(c.listen(state::checkIpProvider, [this](const auto&, const state::IpCheckTrigger& next) {
    if (next.a && next.c && steps_.startCheck) steps_.startCheck();
  }));
  subs_.push_back(c.listen(state::configProvider, [this](const auto&, const auto&) {
    if (steps_.savePreferencesDebounce) steps_.savePreferencesDebounce();
  }));
  subs_.push_back(c.listen(state::needUpdateGroupsProvider, [this](const auto&, const auto&) {
    if (steps_.updateGroupsDebounce) steps_.updateGroupsDebounce();
  }));
  subs_.push_back(c.listen(state::suspendProvider, [](const auto&, const auto&) {}));
  subs_.push_back(c.listen(state::autoSetSystemDnsStateProvider, [this](const auto&, const state::SystemDnsState& next) {
    if (!steps_.updateDns) return;
    // The step's argument means restore, the opposite of add: a and b both true calls it with
    // false, and either one false calls it with true.
    const bool add = next.a && next.b;
    auto dns = steps_.updateDns;
    QCoro::Task<void> running = runLogged("updateDns", [dns, add] { return dns(!add); });
    (void)running;
  }));
}

void AppStateManager::onLifeCycle(LifeCycle state) {
  try {
    commonPrint().log(name(state));
    // Every other state is logged and nothing more; this function does not pause rendering.
    if (state != LifeCycle::resumed) return;
    if (steps_.checkPermissions) steps_.checkPermissions();
    // Comes before afterFrame, because a step that waits for a frame needs rendering to be
    // running.
    render_.resume();
    if (steps_.afterFrame && steps_.tryCheckIp) {
      auto check = steps_.tryCheckIp;
      // The callback may run after this function has returned, outside its try, so it carries its
      // own, along with a copy of the step.
      steps_.afterFrame([check] {
        try {
          check();
        } catch (...) {
          logFailure("tryCheckIp", std::current_exception());
        }
      });
    }
  } catch (...) {
    logFailure("life cycle", std::current_exception());
  }
}

void AppStateManager::onBrightnessChanged() {
  try {
    if (steps_.updateBrightness) steps_.updateBrightness();
  } catch (...) {
    logFailure("updateBrightness", std::current_exception());
  }
}

void AppStateManager::onHover() { render_.resume(); }

void AppStateManager::followPointer(QWindow* window) {
  // One window is followed at a time; passing null stops following.
  if (pointer_window_) pointer_window_->removeEventFilter(this);
  pointer_window_ = window;
  if (window) window->installEventFilter(this);
}

void AppStateManager::followApplication() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // Without a GUI application, as under a plain QCoreApplication, nothing is connected.
  if (!app) return;
  connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    switch (s) {
      case Qt::ApplicationActive: onLifeCycle(LifeCycle::resumed); break;
      case Qt::ApplicationInactive: onLifeCycle(LifeCycle::inactive); break;
      case Qt::ApplicationHidden: onLifeCycle(LifeCycle::hidden); break;
      case Qt::ApplicationSuspended: onLifeCycle(LifeCycle::paused); break;
    }
  });
  // Qt 6.4 reports a new colour scheme of the desktop as a palette change.
  app->installEventFilter(this);
}

bool AppStateManager::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application sees events bound for other objects too, so the receiver is
  // checked before the type.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
    onBrightnessChanged();
  // With both filters installed, one pointer event can arrive twice, first through the application
  // and then through the window, so onHover has to tolerate repeats.
  if (watched == pointer_window_) {
    switch (event->type()) {
      case QEvent::Enter:
      case QEvent::MouseMove:
      case QEvent::HoverEnter:
      case QEvent::HoverMove: onHover(); break;
      default: break;
    }
  }
  // Only observes: false lets the event go on to its receiver.
  return false;
}

}  // namespace kalvento
