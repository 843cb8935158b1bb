/*
 * Builds the desktop managers from the pointers and callbacks in Host and wires them to the state
 * container, the core's connection and the platform plugins. The constructor makes a manager only
 * when the host parts it needs are there, so an empty member such as the tray is a normal case
 * that the hooks test for. Actions are looked up when an event arrives, not at construction,
 * because the connection may not exist yet at that time. Hooks placed in the start-up steps point
 * back into this object, and the destructor takes them out again.
 */
#include "manager/manager_stack.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>

#include "actions/app_connection.h"
#include "common/app_logger.h"
#include "common/preferences.h"
#include "main.h"
#include "common/app_window.h"
#include "core/socket_core_controller.h"
#include "manager/permissions.h"
#include "manager/proxy_manager.h"
#include "manager/tray_manager.h"
#include "manager/window_manager.h"
#include "service/account_providers.h"
#include "service/auth_controller.h"
#include "state/catalogue.h"
#include "state/collection_cells.h"
#include "state/global_state.h"
#include "state/network_detection.h"
#include "state/settings_cells.h"

namespace kalvento {

// ---- the close shortcut ------------------------------------------------------------

CloseShortcut::CloseShortcut(QWindow* window, std::function<void()> close, QObject* parent)
    : QObject(parent), window_(window), close_(std::move(close)) {
  // A filter sees the window's events before the window itself does. With a null window nothing is
  // installed and the shortcut stays idle.
  if (window_) window_->installEventFilter(this);
}

bool CloseShortcut::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::KeyPress) {
    // The KeyPress test above makes this downcast valid. The modifiers must equal Control once the
    // keypad bit is masked out, so Ctrl+Shift+W does not match and goes on to the window.
    auto* key = static_cast<QKeyEvent*>(event);
    // Qt maps the Mac's Command to Control: one binding serves both.
    if (key->key() == Qt::Key_W && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
      if (close_) close_();
      // True ends the event here, so the window does not get the key press, even when no callback
      // was given.
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// ---- the stack -------------------------------------------------------------------------

namespace {

// Null stands both for absent steps and for steps whose connection is not there yet, so callers
// need a single test. They ask again for each event instead of keeping the pointer.
ConnectionAction* connectionOf(CoreStartSteps* steps) {
  AppConnection* c = steps ? steps->connection() : nullptr;
  return c ? &c->connection() : nullptr;
}

// Null until an action has been installed in the cell's notifier; the callers then drop the
// request.
template <class A, class C>
A* actionIn(cells::Container& container, const C& cell) {
  auto n = container.notifier(cell);
  return n->installed() ? &n->action() : nullptr;
}

}  // namespace

static void runTrayAction(cells::Container& c, CoreStartSteps* steps, AppWindow* window, const TrayAction& a);

// host_.state is dereferenced without a test and must be set. The callbacks below keep a reference
// to its container, which therefore has to outlive the stack.
ManagerStack::ManagerStack(Host host, QObject* parent) : QObject(parent), host_(host) {
  cells::Container& c = *host_.state->container;
  CoreStartSteps* steps = host_.steps;
  const auto saveDebounced = [&c] {
    if (auto* store = actionIn<StoreAction>(c, state::storeActionProvider)) store->savePreferencesDebounce();
  };

  if (host_.window && host_.render) {
    // The container below takes a reference to this plugin. The header declares the plugin first,
    // so on destruction the container goes before it.
    window_plugin_ = std::make_unique<QWindowPlugin>(host_.window);
    WindowContainer::Steps ws;
    ws.savePreferencesDebounce = saveDebounced;
    // The recharge page re-checks its pending payment on every focus.
    ws.notifyFocus = [container = &c] { container->notifier(state::kalventoWindowFocusProvider)->notifyFocus(); };
    ws.handleClose = [steps]() -> QCoro::Task<void> {
      if (ConnectionAction* a = connectionOf(steps)) co_await a->system().handleClose();
    };
    ws.handleExit = [steps]() -> QCoro::Task<void> {
      if (ConnectionAction* a = connectionOf(steps)) {
        co_await a->system().handleExit();
      } else {
        // Before the core's connection exists there is nothing to give back.
        commonPrint().log(QStringLiteral("safe_exit stage=begin before the connection"));
        // The steps are asked to exit directly here, because the usual path runs through an action
        // that only the connection provides.
        if (steps) steps->safeExit();
      }
    };
    window_ = std::make_unique<WindowContainer>(c, *window_plugin_, *host_.render, std::move(ws));
    // The plugin gets a plain pointer back to the container, so this has to wait until the
    // container is built.
    window_plugin_->attach(window_.get());
    if (host_.windowHost) {
      // The stack is the connection's context object, so Qt cuts the connection when the stack is
      // destroyed.
      connect(host_.windowHost, &QWindowHost::closeRequested, this, [this] {
        if (window_) window_->onCloseRequested();
      });
    }
    close_shortcut_ = std::make_unique<CloseShortcut>(host_.window, [steps] {
      if (ConnectionAction* a = connectionOf(steps)) {
        // A QCoro task starts at the call and runs on after its Task object is gone, so dropping
        // it does not cancel the closing.
        QCoro::Task<void> closing = a->system().handleClose(false);
        (void)closing;
      }
    });
  }

  // Built whatever the host offers, and before the callbacks that use it, which is why they
  // dereference it without a test.
  permissions_ = std::make_unique<Permissions>(c, WifiSsidManager::instance());
  if (host_.render) {
    AppStateManager::Steps as;
    as.checkPermissions = [this] { permissions_->check(); };
    as.startCheck = [&c] { c.notifier(state::networkDetectionProvider)->startCheck(); };
    as.savePreferencesDebounce = saveDebounced;
    as.updateGroupsDebounce = [&c] {
      if (auto* p = actionIn<ProxiesAction>(c, state::proxiesActionProvider)) p->updateGroupsDebounce();
    };
    as.updateDns = [this](bool restore) -> QCoro::Task<void> {
      QCoro::Task<void> updating = dns_.updateDns(restore);
      co_await std::move(updating);
    };
    as.afterFrame = [this](std::function<void()> fn) { afterNextFrame(host_.window, this, std::move(fn)); };
    as.tryCheckIp = [steps] {
      if (ConnectionAction* a = connectionOf(steps)) a->tryCheckIp();
    };
    as.updateBrightness = [&c] {
      if (auto* t = actionIn<ThemeAction>(c, state::themeActionProvider)) t->updateBrightness();
    };
    app_state_ = std::make_unique<AppStateManager>(c, *host_.render, std::move(as));
    app_state_->followApplication();
    if (host_.window) app_state_->followPointer(host_.window);
  }

  AppWindow* window = host_.appWindow;
  if (host_.tray && host_.render) {
    TrayPlugin* plugin = host_.tray;
    TrayManager::Steps ts;
    ts.signedIn = [&c] { return c.read(state::kalventoAuthControllerProvider).status == KalventoAuthStatus::active; };
    ts.show = [window] {
      if (window) window->show();
    };
    ts.run = [&c, steps, window](const TrayAction& a) { runTrayAction(c, steps, window, a); };
    tray_ = std::make_unique<TrayManager>(c, *plugin, *host_.render, std::move(ts));
    // The start-up's first drawing may have come before the managers.
    tray_->updateTray();
    // Without a tray to come back from, hiding minimises.
    if (window) window->setTrayAvailable([plugin] { return plugin->available(); });
  }
  if (host_.steps) {
    // The hook can be called in a run without a tray, hence the test inside.
    host_.steps->updateTrayHook = [this] {
      if (tray_) tray_->updateTray();
    };
    host_.steps->checkPermissionsHook = [this] { permissions_->check(); };
    // The tray goes first, then the DNS settings are restored, and the caller's await lasts until
    // that restore is over.
    host_.steps->cleanupUi = [this]() -> QCoro::Task<void> {
      if (tray_) tray_->removeTray();
      QCoro::Task<void> restoring = dns_.updateDns(true);
      co_await std::move(restoring);
    };
  }
  ProxyManager::Steps ps;
  // Without a connection this reads as false, so proxy updates are not held back.
  ps.exitRequested = [steps] {
    ConnectionAction* a = connectionOf(steps);
    return a && a->system().exitRequested;
  };
  ps.startListener = [] { return coreController().startListener(); };
  ps.stopListener = [] { return coreController().stopListener(); };
  ps.tunReady = [] { return coreController().tunReady(); };
  // The plain bool is wrapped in an optional that is never empty, so updateProxy takes either its
  // success or its failure branch when this returns.
  ps.apply = [](bool enabled, int port, QStringList bypass) -> QCoro::Task<std::optional<bool>> {
    QCoro::Task<bool> applying = appSystemProxyLayer().applySystemProxyState(enabled, port, std::move(bypass));
    const bool ok = co_await std::move(applying);
    co_return ok;
  };
  ps.setRecoveryPending = [](bool v) { preferences().setSystemProxyRecoveryPending(v); };
  // Without a connection the failure gets no further than the proxy manager's own log line.
  ps.handleFailure = [steps](std::exception_ptr e) -> QCoro::Task<void> {
    if (ConnectionAction* a = connectionOf(steps)) co_await a->handleMacProxyFailure(e);
  };
  proxy_ = std::make_unique<ProxyManager>(c, std::move(ps));

  ConnectivityManager::Steps cs;
  cs.getSsid = [] { return WifiSsidManager::instance().getSsid(); };
  cs.onConnectivityChanged = host_.onConnectivityChanged;
  connectivity_ = std::make_unique<ConnectivityManager>(c, std::move(cs));
  if (host_.followLinks) {
    links_ = std::make_unique<LinkMonitor>();
    if (links_->ok()) {
      connect(links_.get(), &LinkMonitor::changed, connectivity_.get(), &ConnectivityManager::report);
      // The monitor signals only differences from what it read at construction, so that first
      // reading has to be reported by hand.
      connectivity_->report(links_->current());
    }
  }

  // The theme manager: the text scale and the view size.
  if (host_.applyTextScale) {
    // The callback is copied into the listener, so it does not depend on host_.
    auto apply = host_.applyTextScale;
    text_scale_ = c.listen(
        state::themeSettingProvider, [&c, apply](const auto&, const auto&) { apply(themeTextScale(c, 1.0)); }, true);
  }
  if (QWindow* w = host_.window) {
    // A resize from 800x600 to 1000x700 raises both signals and so reports twice. The call below
    // gives the size at start, before any resize.
    const auto report = [&c, w = QPointer<QWindow>(w)] {
      if (!w) return;
      if (auto* t = actionIn<ThemeAction>(c, state::themeActionProvider)) t->updateViewSize(QSizeF(w->size()));
    };
    connect(w, &QWindow::widthChanged, this, report);
    connect(w, &QWindow::heightChanged, this, report);
    report();
  }

  if (host_.hotKeys) {
    hot_keys_ = std::make_unique<HotKeyManager>(c, *host_.hotKeys, [steps](HotAction a) {
      ConnectionAction* action = connectionOf(steps);
      if (!action) return;
      switch (a) {
        case HotAction::start: action->common().updateStart(); break;
        case HotAction::view: action->system().updateVisible(); break;
        case HotAction::mode: action->common().updateMode(); break;
        case HotAction::proxy: action->system().updateSystemProxy(); break;
        case HotAction::tun: action->system().updateTun(); break;
      }
    });
  }
}

// Two switches in a row: the first serves the kinds that work without the core's connection and
// returns, and its default case lets the others through to the second.
static void runTrayAction(cells::Container& c, CoreStartSteps* steps, AppWindow* window, const TrayAction& a) {
  using K = TrayAction::Kind;
  ConnectionAction* action = connectionOf(steps);
  switch (a.kind) {
    case K::none: return;
    case K::show:
      if (window) window->show();
      return;
    case K::copyEnv:
      if (QClipboard* clip = QGuiApplication::clipboard()) clip->setText(a.clipboard);
      return;
    case K::changeMode:
      if (auto* setup = actionIn<SetupAction>(c, state::setupActionProvider)) setup->changeMode(a.mode);
      return;
    case K::selectProxy:
      // The choice is recorded in the profile before the proxy change is started. Either half is
      // skipped by itself when its action is not installed.
      if (auto* profiles = actionIn<ProfilesAction>(c, state::profilesActionProvider))
        profiles->updateCurrentSelectedMap(a.group, a.proxy);
      if (auto* proxies = actionIn<ProxiesAction>(c, state::proxiesActionProvider))
        state::detachWrite(proxies->changeProxy(a.group, a.proxy), QStringLiteral("changeProxy"));
      return;
    case K::signOut: {
      auto auth = c.notifier(state::kalventoAuthControllerProvider);
      // The coroutine takes its values as parameters, which are copied into its frame. Captures
      // would live in the lambda object, which is gone once this case returns.
      auto run = [](std::shared_ptr<KalventoAuthController> auth, AppWindow* window) -> QCoro::Task<void> {
        // The window is shown after the logout has ended; if the logout throws, that line is not
        // reached.
        co_await auth->logout();
        if (window) window->show();
      };
      state::detachWrite(run(auth, window), QStringLiteral("logout"));
      return;
    }
    default: break;
  }
  // What remains acts through the connection, so until there is one these choices do nothing.
  if (!action) return;
  switch (a.kind) {
    case K::toggleStart: action->common().updateStart(); break;
    case K::toggleSpeedStatistics: action->common().updateSpeedStatistics(); break;
    case K::toggleTun: action->system().updateTun(); break;
    case K::toggleSystemProxy: action->system().updateSystemProxy(); break;
    case K::toggleAutoLaunch: action->system().updateAutoLaunch(); break;
    case K::exit: state::detachWrite(action->system().handleExit(), QStringLiteral("handleExit")); break;
    default: break;
  }
}

// The hooks capture this, while the steps belong to someone else. They are emptied before the
// members are destroyed, and the steps must still be alive at this point.
ManagerStack::~ManagerStack() {
  if (host_.steps) {
    host_.steps->updateTrayHook = {};
    host_.steps->checkPermissionsHook = {};
    host_.steps->cleanupUi = {};
  }
}

}  // namespace kalvento
