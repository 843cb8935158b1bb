#pragma once

// The managers of the running app, outermost first, each turning one kind of
// the desktop's events into the actions for as long as the app runs.

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>

#include "common/platform_helpers.h"
#include "state/cells.h"

class QWindow;

namespace kalvento {

class AppStateManager;
class ConnectivityManager;
class LinkMonitor;
class Permissions;
class ProxyManager;
class AppWindow;
class CoreStartSteps;
class GlobalState;
class HotKeyManager;
class HotKeyPlugin;
class QWindowHost;
class QWindowPlugin;
class TrayManager;
class TrayPlugin;
class WindowContainer;

// Ctrl+W (Command+W on the Mac) in the window: hidden to the tray, the
// settings saved, no close dialog.
class CloseShortcut : public QObject {
  Q_OBJECT

 public:
  CloseShortcut(QWindow* window, std::function<void()> close, QObject* parent = nullptr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWindow> window_;
  std::function<void()> close_;
};

class ManagerStack : public QObject {
  Q_OBJECT

 public:
  struct Host {
    GlobalState* state = nullptr;
    CoreStartSteps* steps = nullptr;
    QWindow* window = nullptr;
    AppWindow* appWindow = nullptr;
    Render* render = nullptr;
    TrayPlugin* tray = nullptr;       // none: no tray
    HotKeyPlugin* hotKeys = nullptr;  // none: no global keys
    QWindowHost* windowHost = nullptr;  // its close requests
    // The start-up code's handler of the connection kinds.
    std::function<void(const QStringList&)> onConnectivityChanged;
    bool followLinks = true;  // the kernel's links give the connection kinds
    // The text scale for the whole app's text.
    std::function<void(double)> applyTextScale;
  };
  explicit ManagerStack(Host host, QObject* parent = nullptr);
  ~ManagerStack() override;

 private:
  Host host_;
  SystemDns dns_;
  std::unique_ptr<QWindowPlugin> window_plugin_;
  std::unique_ptr<WindowContainer> window_;
  std::unique_ptr<Permissions> permissions_;
  std::unique_ptr<AppStateManager> app_state_;
  std::unique_ptr<CloseShortcut> close_shortcut_;
  std::unique_ptr<TrayManager> tray_;
  std::unique_ptr<HotKeyManager> hot_keys_;
  std::unique_ptr<ProxyManager> proxy_;
  std::unique_ptr<ConnectivityManager> connectivity_;
  std::unique_ptr<LinkMonitor> links_;
  cells::Subscription text_scale_;
};

}  // namespace kalvento
